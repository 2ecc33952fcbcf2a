#!/usr/bin/env bash
# Both modes on a file system that is too small for what they write: a
# tmpfs of a few MiB, mounted in a mount namespace of the test's own (as
# root, or through a user namespace where the system allows one). The run
# fails with its message, the old file and any earlier mend file are as they
# were, nothing of the run is left, and the room is free again.
#
#   disk_full.sh XORMEND
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
MIB=$((1 << 20))

if [ -z "${DISK_FULL_INSIDE:-}" ]; then
  # Start again inside a private mount namespace, where mounts vanish with
  # the test.
  for how in "unshare --mount" "unshare --user --map-root-user --mount"; do
    if $how true 2>/dev/null; then
      DISK_FULL_INSIDE=1 exec $how bash "$0" "$@"
    fi
  done
  if [ -n "${CI:-}" ]; then echo "FAIL: cannot make a mount namespace (needs root or user namespaces)" >&2; exit 1; fi
  echo "skipped: cannot make a mount namespace (needs root or user namespaces)" >&2
  exit 77
fi

# small_fs SIZE_MIB: $fs, a fresh tmpfs of that size.
small_fs() {
  fs=$WORK/fs
  mountpoint -q "$fs" && umount "$fs"
  mkdir -p "$fs"
  mount -t tmpfs -o "size=$1m" tmpfs "$fs" || { echo "cannot mount a tmpfs" >&2; exit 1; }
}
free_bytes() { echo $(($(stat -f -c '%a * %S' "$1"))); }

expect_room_back() {
  if [ "$(free_bytes "$fs")" -eq "$1" ]; then pass; else
    fail "free room $(free_bytes "$fs"), was $1 before the run"
  fi
}

# Apply: the old file (3 MiB) and the mend file (6 MiB) fit, the new file
# (6 MiB) does not. No room is reserved in memory: the writes find it full,
# on one thread and where threads work on the blocks from the start (the
# blocks after the refused one still in flight).
for threads in 1 8; do
  CASE="apply: the new file does not fit ($threads thread$([ "$threads" -gt 1 ] && echo s))"
  small_fs 12
  random_file "$WORK/new" $((6 * MIB))
  random_file "$fs/old" $((3 * MIB))
  (cd "$fs" && "$XORMEND" -f "$WORK/m.dat" old "$WORK/new" old.bak) && cp "$WORK/m.dat" "$fs/xormend.dat"
  before=$(snapshot "$fs")
  free=$(free_bytes "$fs")
  XORMEND_THREADS=$threads XORMEND_THREADS_FROM=0 run_in "$fs" "$XORMEND"
  expect_status 1
  expect_stdout "Verifying xormend.dat\nVerifying old\nMoving old to old.bak\nXormendrifying...\n"
  expect_stderr "Trouble writing file\nCouldn't write the new file old: No space left on device\n"
  expect_unchanged "$fs" "$before"
  expect_room_back "$free"
done

# The same from a pipe, where the new file's size is not known ahead and
# no room is had first: the writes find the disk full.
CASE="apply from a pipe: the new file does not fit"
cp "$fs/old" "$WORK/old"
small_fs 8
cp "$WORK/old" "$fs/old"
before=$(snapshot "$fs")
free=$(free_bytes "$fs")
(cd "$fs" && cat "$WORK/m.dat" | "$XORMEND" -f - >"$WORK/stdout" 2>"$WORK/stderr")
STATUS=$?
expect_status 1
expect_stdout "Verifying standard input\nVerifying old\nMoving old to old.bak\nXormendrifying...\n"
expect_stderr "Trouble writing file\nCouldn't write the new file old: No space left on device\n"
expect_unchanged "$fs" "$before"
expect_room_back "$free"

# Create: an unrelated new file makes a mend file as large as itself.
for earlier in no yes; do
  CASE="create: the mend file does not fit$([ $earlier = yes ] && echo ', over an earlier one')"
  small_fs 8
  random_file "$fs/old" $((3 * MIB))
  random_file "$fs/new" $((3 * MIB))
  if [ $earlier = yes ]; then echo "an earlier mend file" >"$fs/xormend.dat"; fi
  before=$(snapshot "$fs")
  free=$(free_bytes "$fs")
  run_in "$fs" "$XORMEND" old new old.bak
  expect_status 1
  expect_stdout ""
  expect_stderr "Trouble writing file\nCouldn't write the mend file xormend.dat: No space left on device\n"
  expect_unchanged "$fs" "$before"
  expect_room_back "$free"
done

# Where new and old agree, the XOR data are zeros, left as holes: the mend
# file of two 3 MiB files that differ in a few bytes fits in what is left.
CASE="create: the mend file of a small change fits, being mostly holes"
small_fs 8
random_file "$fs/old" $((3 * MIB))
cp "$fs/old" "$fs/new"
put_at "$fs/new" 1000000 'changed'
run_in "$fs" "$XORMEND" old new old.bak
expect_status 0
if [ "$(stat -c %s "$fs/xormend.dat")" -eq $((184 + 3 * MIB)) ]; then pass; else fail "mend file length"; fi
used=$(du -k "$fs/xormend.dat" | cut -f1)
if [ "$used" -le 16 ]; then pass; else fail "the mend file takes $used KiB"; fi

# Reading the holes would fill them (a mapped page of tmpfs is a page of
# the file), and the room with them.
CASE="apply: the holes of the mend file are not read"
mv "$fs/new" "$WORK/new"
run_in "$fs" "$XORMEND"
expect_status 0
expect_same "$fs/old" "$WORK/new"
used=$(du -k "$fs/xormend.dat" | cut -f1)
if [ "$used" -le 16 ]; then pass; else fail "the mend file takes $used KiB after apply mode read it"; fi

umount "$fs"
finish
