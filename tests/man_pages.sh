#!/usr/bin/env bash
# Both man pages as they are in the sources: ASCII, with groff's escapes for
# other characters, so that groff finds nothing to warn about; read with
# man -l, they show the project's version in their footer; and the build
# refuses a page whose .TH line names another version, with a line that says
# what to set.
# Usage: man_pages.sh VERSION SOURCE_DIR
source "$E2E_LIB"
VERSION=$1 SRC=$2
need_tool groff man gzip cmake

for page in hfsmint/hfsmint.1 xormend/xormend.1; do
  name=$(basename "$page" .1)
  CASE="$page: ASCII alone"
  outside=$(LC_ALL=C grep -n -P '[^\t\n\x20-\x7e]' "$SRC/$page" | head -n 3)
  if [ -z "$outside" ]; then pass; else fail "bytes outside printable ASCII: $outside"; fi

  CASE="$page: groff -man -Tutf8 -ww -z warns of nothing"
  warnings=$(groff -man -Tutf8 -ww -z "$SRC/$page" 2>&1)
  STATUS=$?
  expect_status 0
  if [ -z "$warnings" ]; then pass; else fail "groff says: $(head -n 5 <<<"$warnings")"; fi

  CASE="$page: man -l shows $name $VERSION in the footer"
  footer=$(MANWIDTH=80 man -l "$SRC/$page" 2>"$WORK/man.err" | sed '/^ *$/d' | tail -n 1)
  if [[ $footer =~ ^${name}\ ${VERSION//./\\.}\ +[0-9]+\ +${name^^}\(1\)$ ]]; then pass; else
    fail "footer: '$footer'; stderr: $(head -c 300 "$WORK/man.err")"
  fi

  CASE="$page: the build refuses it with a .TH line of another version"
  sed "s/\"$name $VERSION\"/\"$name 0.0.1\"/" "$SRC/$page" >"$WORK/$name.1"
  (cd "$WORK" && cmake -DSOURCE="$WORK/$name.1" -DOUTPUT="$WORK/$name.1.gz" -DVERSION="$VERSION" -DGZIP=gzip \
    -P "$SRC/cmake/compress_man_page.cmake" >"$WORK/stdout" 2>"$WORK/stderr")
  STATUS=$?
  if [ "$STATUS" -ne 0 ]; then pass; else fail "the page was taken"; fi
  # cmake wraps its messages: one line of words.
  if tr -s ' \n' '  ' <"$WORK/stderr" | grep -q "names version 0.0.1, the project is at $VERSION: set \"$name $VERSION\" in it"; then
    pass
  else
    fail "no line that says what to set: $(head -c 400 "$WORK/stderr")"
  fi
  if [ -e "$WORK/$name.1.gz" ]; then fail "a compressed page was written"; else pass; fi
done

# The page says how a Mac shows a name given in UTF-8: groff's escapes come
# out as the characters themselves, in UTF-8.
CASE="hfsmint.1: caf\\['e] and caf\\[sr]\\[co] formatted as UTF-8"
text=$(groff -man -Tutf8 -P-cbou -rHY=0 "$SRC/hfsmint/hfsmint.1" 2>&1 | tr -s ' \n' '  ')
if grep -q $'caf\xc3\xa9 given in' <<<"$text" && grep -q $'caf\xe2\x88\x9a\xc2\xa9 on a Mac' <<<"$text"; then pass; else
  fail "no café and caf√© in: $(grep -i 'caf' <<<"$text")"
fi

finish
