#!/usr/bin/env bash
# Apply mode where it shares blocks with the old file (XFS, btrfs), with
# another process and the disk against it, and its holes there and on ext4,
# each in a small image on a loop device in a mount namespace of the test's
# own. The steps that decide the new file's bytes are made slow by the call
# shim, so that what happens inside them happens every time:
# - the mend file rewritten, or cut short, after the pass has summed a block
#   and before its blocks are shared or written: the new file comes from
#   the bytes summed, or the run fails "Couldn't read", leaving nothing;
# - the old file written just before its last run is shared: caught;
# - a write of a short unchanged run, or of a run copied where sharing was
#   refused, failing: the run fails, nothing changed;
# - blocks of zeros are holes, and an apply fits wherever its data fit.
# Needs root, loop devices and the file systems' mkfs programs.
#
#   sharing_faults.sh XORMEND CALL_SHIM
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
CALL_SHIM=$2
MIB=$((1 << 20))
HERE=$(cd "$(dirname "$0")" && pwd)
WAITER=$HERE/waiter.py
export ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0
VVMX="Verifying xormend.dat\nVerifying old\nMoving old to old.bak\nXormendrifying...\n"

if [ -z "${SHARING_FAULTS_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip_or_fail "needs root, to mount file systems on loop devices"
  need_tool mkfs.xfs mkfs.btrfs mkfs.ext4 losetup python3 setpriv
  loop=$(losetup -f 2>/dev/null) && [ -e "$loop" ] || skip_or_fail "this machine has no loop devices" always
  SHARING_FAULTS_INSIDE=1 exec unshare --mount bash "$0" "$@"
fi

# mount_fs TYPE: $fs, a fresh file system of that type, 768 MiB.
mount_fs() {
  fs=$WORK/mnt-$1
  mkdir -p "$fs"
  truncate -s 768M "$WORK/$1.img"
  case $1 in
    xfs) mkfs.xfs -q -m reflink=1 "$WORK/$1.img" ;;
    btrfs) mkfs.btrfs -q "$WORK/$1.img" >/dev/null ;;
    ext4) mkfs.ext4 -q -m 0 "$WORK/$1.img" ;;
  esac && mount -o loop "$WORK/$1.img" "$fs" || { echo "cannot mount a $1 file system" >&2; exit 1; }
}

unmount_fs() {
  umount "$fs"
  rm -f "$WORK/$1.img"
}

# pair SIZE CHANGE: in $fs/made an old file of SIZE random bytes, the new
# file that the python lines CHANGE make of it (`new`, a bytearray; M is a
# MiB), and their mend file; in $dir the old file and the mend file.
pair() {
  rm -rf "$fs/made" "$fs/case"
  mkdir -p "$fs/made" "$fs/case"
  dir=$fs/case
  random_file "$fs/made/old" "$1"
  python3 -c "
import sys
M = 1 << 20
new = bytearray(open(sys.argv[1], 'rb').read())
$2
open(sys.argv[2], 'wb').write(new)" "$fs/made/old" "$fs/made/new"
  (cd "$fs/made" && "$XORMEND" old new old.bak) || fail "cannot make the mend file"
  cp --reflink=never "$fs/made/old" "$fs/made/xormend.dat" "$dir/"
}

# waited "THEN" [--at CALL:N] ENV...: the program in $dir, run by the waiter
# with the call shim and ENV, THEN run once the mark is reached; $outcome.
waited() {
  local then=$1 at=$2
  shift 2
  outcome=$(cd "$dir" && python3 "$WAITER" --mark "$WORK/marks" --at "$at" --then "$then" \
    --stdout "$WORK/stdout" --stderr "$WORK/stderr" -- env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" "$@" \
    "$XORMEND")
}

expect_outcome() {
  if [ "$outcome" = "$1" ]; then pass; else fail "$outcome, expected $1; stderr: $(head -c 300 "$WORK/stderr")"; fi
}

expect_files() {
  if [ "$(ls -A "$dir" | tr '\n' ' ')" = "$1" ]; then pass; else fail "files: $(ls -A "$dir")"; fi
}

# used FILE: the bytes of disk it takes.
used() { echo $(($(stat -c %b "$1") * 512)); }

expect_used_at_most() {
  if [ "$(used "$1")" -le "$2" ]; then pass; else fail "$1 takes $(used "$1") bytes of disk, more than $2"; fi
}

# One thread, so that the blocks are combined where they lie in the mapped
# mend file. Every block from 4 MiB + 8 KiB to 4 MiB + 68 KiB changes: one
# run of data in the mend file, which the pass takes as one block. What
# comes before is one unchanged run, shared (the second share, after the
# probe) at the first change, while the rest of that block is still to be
# decided; the mend file is changed then. Its last block, were it taken to
# be unchanged, would join the unchanged run that follows, to the end.
AT=$((4 * MIB))
CHANGES="[new.__setitem__(k, new[k] ^ 1) for k in range($AT + 8192, $AT + 69632, 4096)]"
ONE_LOOK=(XORMEND_THREADS=1 XORMEND_SLOW=share:500)
LAST_XOR=$((184 + AT + 65536))  # the mend file's bytes of that last block

for type in xfs btrfs; do
  mount_fs $type

  CASE="$type: the mend file's XOR data zeroed after the pass summed them"
  pair $((8 * MIB)) "$CHANGES"
  waited "python3 -c \"f = open('xormend.dat', 'r+b'); f.seek($LAST_XOR); f.write(bytes(4096))\"" share:2 "${ONE_LOOK[@]}"
  expect_outcome "exit 0"
  expect_same "$dir/old" "$fs/made/new"
  expect_same "$dir/old.bak" "$fs/made/old"

  CASE="$type: the mend file cut short after the pass summed a block, the temporary file named"
  pair $((8 * MIB)) "$CHANGES"
  waited "truncate -s $((184 + AT + 32768)) xormend.dat" share:2 "${ONE_LOOK[@]}" XORMEND_FAIL=tmpfile:0:EOPNOTSUPP
  expect_outcome "exit 1"
  expect_stderr "Couldn't read xormend.dat\n"
  expect_files "old xormend.dat "
  expect_same "$dir/old" "$fs/made/old"

  # The last run, from 4 KiB to the end, is shared when the pass has ended
  # (the second share); the old file is written just before. The writer's
  # open breaks the lease and returns at once: its note comes before the
  # new file's flush.
  CASE="$type: the old file written just before its last run is shared"
  pair $((8 * MIB)) "new[0] ^= 1"
  writer="python3 -c \"f = open('old', 'r+b'); f.seek(6 << 20); f.write(b'meanwhile'); f.close()\""
  waited "$writer && echo written >>'$WORK/marks'" share:2 XORMEND_SLOW_BEFORE=share:800 XORMEND_SLOW=fsync:1
  expect_outcome "exit 1"
  expect_stderr "old is corrupted (perhaps it wasn't transferred in BINARY mode)\nold was changed, or opened for writing, while it was read\n"
  expect_files "old xormend.dat "
  if grep -x 'written\|fsync' "$WORK/marks" | head -1 | grep -qx written; then pass; else
    fail "the writer waited for the run: $(tr '\n' ' ' <"$WORK/marks")"
  fi

  # name | changes | failing calls: each ends "Trouble writing file" and
  # the line that names the new file with the reason of the last failing
  # call, with nothing changed
  FAILURES=(
    "the write of a short unchanged run failing|new[16 * 4096] ^= 1|pwrite:1:EIO"
    "the write of a run copied where sharing was refused failing|new[4 * M] ^= 1|share:2:EINVAL,pwrite:1:EIO"
    "the disk full in the copy of the last run, where sharing was refused|new[M // 2] ^= 1|share:2:EOPNOTSUPP,pwrite:3:ENOSPC"
  )
  for row in "${FAILURES[@]}"; do
    IFS='|' read -r name changes failing <<<"$row"
    CASE="$type: $name"
    pair $((8 * MIB)) "$changes"
    before=$(snapshot "$dir")
    run_in "$dir" env LD_PRELOAD="$CALL_SHIM" XORMEND_FAIL="$failing" "$XORMEND"
    expect_status 1
    expect_stdout "$VVMX"
    reason=$(python3 -c 'import errno, os, sys; print(os.strerror(getattr(errno, sys.argv[1])))' "${failing##*:}")
    expect_stderr "Trouble writing file\nCouldn't write the new file old: $reason\n"
    expect_unchanged "$dir" "$before"
  done

  # Without the lease (a file of another owner, to a runner without
  # CAP_LEASE) nothing is shared, also while another process holds the old
  # file open for writing, and the probe's shared block must not show where
  # the new file's first block is a hole.
  CASE="$type: no lease, the old file open for writing elsewhere, the new file's first block zeros"
  pair $((8 * MIB)) "new[:8192] = bytes(8192); new[3 * M] ^= 1"
  chown 4242 "$dir/old"
  sleep 60 7>>"$dir/old" &
  holder=$!
  run_in "$dir" setpriv --bounding-set -lease "$XORMEND"
  kill $holder
  wait $holder 2>/dev/null
  expect_status 0
  expect_same "$dir/old" "$fs/made/new"
  if python3 "$HERE/shared_blocks.py" "$fs/made/old" "$fs/made/new" "$dir/old" "$dir/old.bak" $((1 << 40)) \
    >"$WORK/shared" 2>&1; then pass; else fail "$(cat "$WORK/shared")"; fi

  unmount_fs $type
done

# Holes where blocks are shared and where they are not: a block of zeros is
# never written, and room is had only where data go.
BIG=$WORK/big
mkdir -p "$BIG"
random_file "$BIG/old" $((8 * MIB))
cp "$BIG/old" "$BIG/new"
truncate -s $((8 * MIB + 1536 * MIB)) "$BIG/new"
(cd "$BIG" && "$XORMEND" old new old.bak && rm new) || fail "cannot make the mend file of a file grown with zeros"
for type in xfs btrfs ext4; do
  mount_fs $type
  HOLES=(
    "half of the file zeroed|new[16 * M:48 * M] = bytes(32 * M)"
    "every other block zeroed|[new.__setitem__(slice(k, k + 4096), bytes(4096)) for k in range(0, len(new), 8192)]"
  )
  for row in "${HOLES[@]}"; do
    IFS='|' read -r name change <<<"$row"
    CASE="$type: 64 MiB, $name"
    pair $((64 * MIB)) "$change"
    run_in "$dir" "$XORMEND"
    expect_status 0
    expect_same "$dir/old" "$fs/made/new"
    expect_used_at_most "$dir/old" $((33 * MIB))
  done

  if [ $type = ext4 ]; then
    # Room for all that can hold data is not there (a block of data can
    # become zeros), but the data fit.
    CASE="$type: 64 MiB, half of the file zeroed, with 48 MiB free"
    pair $((64 * MIB)) "new[16 * M:48 * M] = bytes(32 * M)"
    mv "$fs/made/new" "$WORK/expected" && rm -rf "$fs/made"
    sync
    fallocate -l $(($(df --output=avail -B1 "$fs" | tail -1) - 48 * MIB)) "$fs/filler"
    run_in "$dir" "$XORMEND"
    expect_status 0
    expect_same "$dir/old" "$WORK/expected"
    expect_used_at_most "$dir/old" $((33 * MIB))
    rm -f "$fs/filler" "$WORK/expected"
  fi

  # 8 MiB of data grown with zeros to 1.5 GiB, on a file system of 768 MiB
  # (the mend file, with as many bytes, lies elsewhere).
  CASE="$type: 8 MiB grown with zeros to 1.5 GiB"
  rm -rf "$fs/made" "$fs/case" && mkdir -p "$fs/case"
  dir=$fs/case
  cp "$BIG/old" "$dir/old"
  run_in "$dir" "$XORMEND" -f "$BIG/xormend.dat"
  expect_status 0
  expect_stdout "$(apply_lines "$BIG/xormend.dat" old old.bak)\n"
  expect_used_at_most "$dir/old" $((9 * MIB))
  if python3 - "$dir/old" "$BIG/old" $((8 * MIB + 1536 * MIB)) <<'END'; then pass; else fail "the new file differs"; fi
import os, sys
new, old, size = open(sys.argv[1], 'rb'), open(sys.argv[2], 'rb').read(), int(sys.argv[3])
assert os.fstat(new.fileno()).st_size == size
assert new.read(len(old)) == old
try:
    at = os.lseek(new.fileno(), len(old), os.SEEK_DATA)
except OSError:
    at = size
new.seek(at)
assert new.read(1 << 20).count(0) == min(1 << 20, size - at)
END
  unmount_fs $type
done

finish
