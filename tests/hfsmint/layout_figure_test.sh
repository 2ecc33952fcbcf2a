#!/usr/bin/env bash
# The figure of the image layout in docs/hfsmint-image.md, docs/layout.svg,
# is the one that docs/layout_figure.py draws from an image of the hfsmint
# built now.
# Usage: layout_figure_test.sh HFSMINT SOURCE_DIR
source "$E2E_LIB"
need_tool python3
HFSMINT=$1
SOURCE_DIR=$2

CASE="docs/layout.svg is drawn from an image of this hfsmint"
if python3 "$SOURCE_DIR/docs/layout_figure.py" "$HFSMINT" >"$WORK/layout.svg" 2>"$WORK/stderr"; then pass; else
  fail "layout_figure.py failed: $(head -c 300 "$WORK/stderr")"
fi
if cmp -s "$WORK/layout.svg" "$SOURCE_DIR/docs/layout.svg"; then pass; else
  fail "the committed figure is not the one drawn now; draw it again with
  python3 docs/layout_figure.py build/release/hfsmint/hfsmint > docs/layout.svg
$(diff "$SOURCE_DIR/docs/layout.svg" "$WORK/layout.svg" | head -n 20)"
fi

finish
