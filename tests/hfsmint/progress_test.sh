#!/usr/bin/env bash
# hfsmint's progress line through a pseudo-terminal (progress_test.py).
# Usage: progress_test.sh HFSMINT
source "$E2E_LIB"
need_tool python3
python3 "$(dirname "$0")/progress_test.py" "$1" "$WORK"
