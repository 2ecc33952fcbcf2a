#!/usr/bin/env bash
# Runs progress_test.py (see there) in a scratch folder.
#   progress_test.sh XORMEND CALL_SHIM
source "$E2E_LIB"
need_tool python3
python3 "$(dirname "$0")/progress_test.py" "$1" "$WORK" "$2"
