#!/usr/bin/env bash
# lintian finds no error and no warning in the Debian package. Its other
# findings (info, pedantic) are shown in the log.
# Usage: deb_lintian.sh PACKAGE.deb
source "$E2E_LIB"
source "$(dirname "$0")/package_lib.sh"
need_tool lintian
need_built "$1"

CASE="lintian $(basename "$1")"
lintian --fail-on error,warning --display-info --pedantic --color never "$1" >"$WORK/tags" 2>"$WORK/log"
STATUS=$?
cat "$WORK/tags"
if [ "$STATUS" -le 1 ]; then pass; else fail "lintian did not run (status $STATUS): $(cat "$WORK/log")"; fi
expect_equal "errors and warnings" "$(grep -E '^[EW]: ' "$WORK/tags")" ""
expect_status 0

finish
