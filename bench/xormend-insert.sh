#!/usr/bin/env bash
# Which changes suit a mend file: the sizes of what is sent for two changes
# to a 10 MiB file of random bytes, side by side with xdelta3 and bsdiff.
#
#   bench/xormend-insert.sh [XORMEND]
#
# - in place: one byte changed in the middle, every other byte where it was
#   (an edit of a disk image, a ROM or firmware patch, a VM disk);
# - inserted: one byte put before the first, so that every byte moves by one.
#
# For each: the mend file's length and its disk use, the mend file after
# `zstd -19` and after `xz -9`, the delta of `xdelta3 -e -9 -s OLD NEW` and
# the patch of `bsdiff OLD NEW`. Sizes do not vary from run to run, so one
# run is the figure. The mend file is XOR by position: in place, it is all
# zeros but one byte (holes on disk, a few bytes compressed); inserted, it
# is as random as the file and no compressor shrinks it, where the two
# delta tools find the moved bytes. Exits 1 when the in-place mend file,
# compressed with zstd, is not within 1 KiB, or the inserted one is smaller
# than the file (the figures the manual gives).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
xormend=$(realpath -m "${1:-$here/build/release/xormend/xormend}")
for tool in xdelta3 bsdiff zstd xz; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done
if [ ! -x "$xormend" ]; then
  echo "bench: no $xormend (cmake --workflow --preset release builds it)" >&2
  exit 1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/xormend-insert.XXXXXX")
trap 'rm -rf "$work"' EXIT
size=$((10 << 20))
head -c "$size" /dev/urandom >"$work/old"
missed=0

bytes() { stat -c %s "$1"; }

measure() {
  local change=$1 dir=$work/$1
  mkdir "$dir"
  cp "$work/old" "$dir/old"
  case $change in
    in-place) cp "$work/old" "$dir/new" && printf 'X' | dd of="$dir/new" bs=1 seek=$((size / 2)) conv=notrunc status=none ;;
    inserted) { printf 'X'; cat "$work/old"; } >"$dir/new" ;;
  esac
  (cd "$dir" && "$xormend" old new old.bak >/dev/null)
  zstd -q -19 -k "$dir/xormend.dat" -o "$dir/xormend.dat.zst"
  xz -9 -k -c "$dir/xormend.dat" >"$dir/xormend.dat.xz"
  xdelta3 -e -9 -s "$dir/old" "$dir/new" "$dir/delta.xd3"
  bsdiff "$dir/old" "$dir/new" "$dir/delta.bsdiff"
  printf '%-9s %12s %10s %10s %10s %9s %9s\n' "$change" "$(bytes "$dir/xormend.dat")" \
    "$(du -k "$dir/xormend.dat" | cut -f1) KiB" "$(bytes "$dir/xormend.dat.zst")" "$(bytes "$dir/xormend.dat.xz")" \
    "$(bytes "$dir/delta.xd3")" "$(bytes "$dir/delta.bsdiff")"
}

echo "10 MiB of random bytes ($size bytes); sizes in bytes"
printf '%-9s %12s %10s %10s %10s %9s %9s\n' change "mend file" "its disk" "+zstd -19" "+xz -9" xdelta3 bsdiff
measure in-place
measure inserted
in_place=$(bytes "$work/in-place/xormend.dat.zst")
inserted=$(bytes "$work/inserted/xormend.dat.zst")
[ "$in_place" -le 1024 ] || { echo "MISSED: the in-place mend file takes $in_place bytes with zstd" >&2; missed=1; }
[ "$inserted" -ge "$size" ] || { echo "MISSED: the inserted byte's mend file shrinks to $inserted bytes" >&2; missed=1; }
exit "$missed"
