#!/usr/bin/env bash
# Windows: the old file held open by another program. Held with read
# sharing only (as many programs open the files they use), it cannot be
# replaced, and a backup link made meanwhile could not be removed either:
# apply mode finds that out before it makes the backup, refuses with
# "Can't move OLD to BAK" and leaves every file as it was. (Wine, unlike
# Windows, refuses the replace even where the other program shares delete
# access: there the run fails with "Trouble writing file", nothing left.)
# A helper cross-built with MinGW-w64 (hold_open.cpp) holds the file; the
# Windows programs run under Wine.
#
#   held_open.sh XORMEND_EXE
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
HERE=$(cd "$(dirname "$0")" && pwd)
need_tool x86_64-w64-mingw32-g++
x86_64-w64-mingw32-g++ -O1 -static -o "$WORK/hold_open.exe" "$HERE/hold_open.cpp" ||
  { echo "cannot build the helper" >&2; exit 1; }

base=$WORK/base
mkdir -p "$base"
random_file "$base/old" 300000
random_file "$WORK/new" 350000
make_mend_file "$base" old "$WORK/new" old.bak

# hold SHARING: the old file of $dir held open by the helper, until release.
hold() {
  rm -f "$dir/../ready" "$dir/../release"
  (cd "$dir" && exec $RUNNER "$WORK/hold_open.exe" old "$1" ../ready ../release) &
  holder=$!
  local i
  for ((i = 0; i < 1500; i++)); do
    [ -e "$dir/../ready" ] && break
    sleep 0.02
  done
  [ -e "$dir/../ready" ] || fail "the helper did not open the file"
}
release() {
  touch "$dir/../release"
  wait "$holder" || fail "the helper failed"
}

CASE="apply: the old file held open with read sharing only"
dir=$WORK/cases/case
mkdir -p "$WORK/cases"
rm -rf "$dir" && cp -a "$base" "$dir"
before=$(snapshot "$dir")
hold read
run_in "$dir" "$XORMEND"
release
expect_status 1
expect_stdout "Verifying xormend.dat\nVerifying old\nMoving old to old.bak\n"
expect_stderr "Can't move old to old.bak: Permission denied\n"
expect_unchanged "$dir" "$before"

CASE="apply: after the other program has closed it"
run_in "$dir" "$XORMEND"
expect_status 0
expect_same "$dir/old" "$WORK/new"
expect_same "$dir/old.bak" "$base/old"

finish
