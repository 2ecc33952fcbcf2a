#!/usr/bin/env bash
# Sparse files stay sparse: apply leaves a hole wherever the new file holds
# a block of zeros, and reserves room only where it can hold data, so that
# an apply fits wherever its data fit. Files of several GiB with a few MiB
# of data, on a 1 GiB tmpfs and on a small ext4, in a mount namespace of the
# test's own. Needs root (and loop devices for ext4).
#
#   sparse.sh XORMEND
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
MIB=$((1 << 20))
GIB=$((1 << 30))

if [ -z "${SPARSE_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip_or_fail "needs root, to mount file systems"
  need_tool mkfs.ext4 losetup python3
  SPARSE_INSIDE=1 exec unshare --mount bash "$0" "$@"
fi

# sparse_pair DIR SIZE: a pair with 3 MiB of data (see sparse_pair.py).
sparse_pair() { python3 "$(dirname "$0")/sparse_pair.py" "$@"; }

# expect_same_sparse FILE1 FILE2: byte-for-byte equality, read where
# either file holds data (both are zeros elsewhere): cmp would read every
# zero of the holes.
expect_same_sparse() {
  if python3 - "$1" "$2" <<'END'; then pass; else fail "$1 and $2 differ"; fi
import os, sys
files = [open(name, 'rb') for name in sys.argv[1:]]
size = os.fstat(files[0].fileno()).st_size
if os.fstat(files[1].fileno()).st_size != size: sys.exit(1)
ranges = []
for f in files:
    at = 0
    while at < size:
        try: data = os.lseek(f.fileno(), at, os.SEEK_DATA)
        except OSError: break
        hole = os.lseek(f.fileno(), data, os.SEEK_HOLE)
        ranges.append((data, hole)); at = hole
for start, end in ranges:
    for f in files: f.seek(start)
    if files[0].read(end - start) != files[1].read(end - start): sys.exit(1)
END
}

# used FILE: the bytes of disk it takes.
used() { echo $(($(stat -c %b "$1") * 512)); }

mount_fs() {
  fs=$WORK/mnt-$1
  mkdir -p "$fs"
  case $1 in
    tmpfs) mount -t tmpfs -o size=1g tmpfs "$fs" ;;
    ext4)
      truncate -s 1G "$WORK/ext4.img"
      mkfs.ext4 -q "$WORK/ext4.img" && mount -o loop "$WORK/ext4.img" "$fs" ;;
  esac || { echo "cannot mount a $1 file system" >&2; exit 1; }
}

for type in tmpfs ext4; do
  if [ $type = ext4 ]; then
    loop=$(losetup -f 2>/dev/null) && [ -e "$loop" ] || { echo "skipped: ext4, no loop devices" >&2; continue; }
  fi
  mount_fs $type
  for size in $((4 * GIB)) $((10 * GIB)); do
    CASE="$type: a sparse file of $((size / GIB)) GiB with 3 MiB of data"
    dir=$fs/case
    rm -rf "$dir" && mkdir "$dir"
    sparse_pair "$dir" $size
    (cd "$dir" && "$XORMEND" old new old.bak) || fail "cannot make the mend file"
    mv "$dir/new" "$WORK/new"  # out of the way: the tmpfs holds it, and no more
    run_in "$dir" "$XORMEND"
    expect_status 0
    expect_stdout "$(apply_lines xormend.dat old old.bak)\n"
    expect_stderr ""
    if [ "$(used "$dir/old")" -le $((3 * MIB + 256 * 1024)) ]; then pass; else
      fail "the new file takes $(used "$dir/old") bytes of disk for 3 MiB of data"
    fi
    if [ "$(stat -c %s "$dir/old")" -eq $((size + MIB)) ]; then pass; else fail "size $(stat -c %s "$dir/old")"; fi
    expect_same_sparse "$dir/old" "$WORK/new"
    rm -f "$WORK/new"
  done
  # Room is reserved where the old file holds data; the new file's blocks
  # of zeros there are given back, every block of them: every other 8 KiB
  # of 8 MiB made zeros takes 4 MiB of disk (and the extents' own blocks).
  CASE="$type: a new file whose every other 8 KiB is zeros, over an old file of data"
  dir=$fs/case
  rm -rf "$dir" && mkdir "$dir"
  random_file "$dir/old" $((8 * MIB))
  python3 -c "
import sys
new = bytearray(open(sys.argv[1], 'rb').read())
for at in range(0, len(new), 16384):
    new[at:at + 8192] = bytes(8192)
open(sys.argv[2], 'wb').write(new)" "$dir/old" "$WORK/new"
  (cd "$dir" && "$XORMEND" old "$WORK/new" old.bak) || fail "cannot make the mend file"
  run_in "$dir" "$XORMEND"
  expect_status 0
  expect_same "$dir/old" "$WORK/new"
  if [ "$(used "$dir/old")" -le $((4 * MIB + 64 * 1024)) ]; then pass; else
    fail "the new file takes $(used "$dir/old") bytes of disk for 4 MiB of data"
  fi
  rm -f "$WORK/new"
  umount "$fs"
  rm -f "$WORK/ext4.img"
done

finish
