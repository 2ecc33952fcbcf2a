#!/usr/bin/env bash
# Apply mode where the new file shares its unchanged blocks with the old
# one, on XFS (reflink) and btrfs, against the cost of reading the old file
# once; and on ext4, which cannot share, against cp. Each file system is a
# fresh image on a loop device (the image on the disk under TMPDIR), with
# the inputs in the page cache. Needs root, losetup, mkfs.xfs, mkfs.btrfs,
# mkfs.ext4 and python3.
#
#   bench/xormend-share.sh [XORMEND] [SIZE_MIB]       (default: 1024)
#
# The old file is random; the new one has 8 runs of 1 MiB changed. The mend
# file is the one create mode makes: sparse, its holes where nothing changed.
# xormend runs on as many threads as it takes by default (one for each
# processor, at most 8; or XORMEND_THREADS) and on one (XORMEND_THREADS=1).
# BASELINE=PROGRAM adds a third xormend, run as it runs by default (an
# earlier build, in the same rounds). CASES chooses the cases (default
# "xfs-runs btrfs-runs ext4-runs xfs-scattered").
# Reported, each the median of RUNS rounds (7 by default) after one warm-up
# round, every command once in each round after a `sync`, the order turned
# by one from round to round (bench/rounds.py):
#   - XFS and btrfs: apply (it flushes the new file itself; then `sync -f`
#     of that file system alone, as after cp: a plain sync would also wait
#     for whatever the rest of the shared machine has written) against
#     `cat OLD >/dev/null`, target <= 1.0 on the threads and <= 4 on
#     one; the bytes written to the device during apply and sync
#     (/sys/block/DEV/stat), target <= 12 MiB; the drop in free space with
#     the backup kept, target <= 12 MiB;
#   - ext4: apply against `cp NEW OUT && sync`, target <= 1.2; create's
#     write-back requests (sync_file_range, counted by strace) against the
#     8 MiB windows of the mend file that hold data, target <= those + 3;
#   - XFS and btrfs: the flush requests that reach the device during apply
#     (/sys/block/DEV/stat);
#   - on XFS, also with 10 % of the blocks changed at random, where most
#     unchanged runs are too short to share: apply against cp && sync.
# Exits 1 when a target is missed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
xormend=$(realpath -m "${1:-$here/build/release/xormend/xormend}")
mib=${2:-1024}
runs=${RUNS:-7}
threads=${XORMEND_THREADS:-$(n=$(nproc) && echo $((n < 8 ? n : 8)))}
baseline=${BASELINE:+$(realpath -m "$BASELINE")}
for tool in losetup mkfs.xfs mkfs.btrfs mkfs.ext4 python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "bench: needs root, to mount file systems on loop devices" >&2; exit 1; }
[ -x "$xormend" ] || { echo "bench: no $xormend (cmake --workflow --preset release builds it)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/xormend-share.XXXXXX")
mnt=$work/mnt
mkdir -p "$mnt"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT
missed=0

median_of() { awk -F, -v row="$2" 'NR == row + 1 { print $4 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Called in $(...): a miss is noted in a file, which the shell that
# reports sees.
verdict() { if awk -v r="$1" -v l="$2" 'BEGIN { exit !(r <= l) }'; then echo met; else touch "$work/missed"; echo MISSED; fi; }

# make_pair DIR CHANGE: old and new files of $mib MiB and the mend file;
# CHANGE is "runs" (8 runs of 1 MiB) or "scattered" (10 % of the blocks).
make_pair() {
  head -c $((mib << 20)) /dev/urandom >"$1/old"
  python3 - "$1/old" "$1/new" "$2" <<'EOF'
import os, random, shutil, sys
old, new, change = sys.argv[1:4]
shutil.copyfile(old, new)
size = os.path.getsize(old)
random.seed(8)
with open(new, "r+b") as f:
    if change == "runs":
        for k in range(8):
            f.seek(size // 8 * k + 12345)
            f.write(os.urandom(1 << 20))
    else:
        for block in random.sample(range(size // 4096), size // 4096 // 10):
            f.seek(block * 4096 + 100)
            f.write(os.urandom(16))
EOF
  (cd "$1" && "$xormend" old new old.bak)
  mkdir -p "$1/apply"
}

device_sectors_written() { awk '{ print $7 }' "/sys/block/$(basename "$1")/stat"; }
device_flushes() { awk '{ print $16 }' "/sys/block/$(basename "$1")/stat"; }
# The 8 MiB windows of FILE that hold data.
windows_with_data() {
  python3 - "$1" <<'EOF'
import os, sys
fd, windows, at = os.open(sys.argv[1], os.O_RDONLY), set(), 0
size = os.fstat(fd).st_size
while at < size:
    try:
        data = os.lseek(fd, at, os.SEEK_DATA)
    except OSError:
        break
    hole = os.lseek(fd, data, os.SEEK_HOLE)
    windows.update(range(data >> 23, ((hole - 1) >> 23) + 1))
    at = hole
print(len(windows))
EOF
}
free_kib() { df -k --output=avail "$mnt" | tail -n 1; }

# bench_fs TYPE CHANGE
bench_fs() {
  local type=$1 change=$2 image=$work/$1.img device files=$mnt/files
  truncate -s $((3 * mib + 1024))M "$image"
  case $type in
    xfs) mkfs.xfs -q -m reflink=1 "$image" ;;
    btrfs) mkfs.btrfs -q "$image" >/dev/null ;;
    ext4) mkfs.ext4 -q "$image" ;;
  esac
  device=$(losetup --find --show "$image")
  mount "$device" "$mnt"
  mkdir -p "$files"
  make_pair "$files" "$change"
  cat "$files/old" "$files/new" "$files/xormend.dat" >/dev/null
  local prepare="rm -f '$files/apply/old' '$files/apply/old.bak' '$mnt/out' && ln '$files/old' '$files/apply/old' && sync"
  local base=()
  [ -n "$baseline" ] && base=("baseline apply=cd '$files/apply' && '$baseline' -f ../xormend.dat >/dev/null && sync -f .")
  python3 "$here/bench/rounds.py" --runs "$runs" --warmup 1 --csv "$work/times.csv" --log "$work/times.log" \
    --prepare "$prepare" \
    "xormend apply=cd '$files/apply' && XORMEND_THREADS=$threads '$xormend' -f ../xormend.dat >/dev/null && sync -f ." \
    "xormend apply 1 thread=cd '$files/apply' && XORMEND_THREADS=1 '$xormend' -f ../xormend.dat >/dev/null && sync -f ." \
    "cat OLD >/dev/null=cat '$files/old' >/dev/null" \
    "cp NEW OUT && sync=cp --reflink=never '$files/new' '$mnt/out' && sync -f '$mnt'" "${base[@]}" 2>/dev/null
  local apply one cat cp
  apply=$(median_of "$work/times.csv" 1) one=$(median_of "$work/times.csv" 2)
  cat=$(median_of "$work/times.csv" 3) cp=$(median_of "$work/times.csv" 4)

  # One more run, for what it writes and the room it takes.
  eval "$prepare"
  local sectors free
  sectors=$(device_sectors_written "$device")
  free=$(free_kib)
  local flushes
  flushes=$(device_flushes "$device")
  (cd "$files/apply" && "$xormend" -f ../xormend.dat >/dev/null)
  flushes=$(($(device_flushes "$device") - flushes))
  sync
  cmp -s "$files/apply/old" "$files/new" || { echo "bench: apply mode did not rebuild the new file" >&2; exit 1; }
  local written_mib drop_mib
  written_mib=$(awk -v a="$sectors" -v b="$(device_sectors_written "$device")" 'BEGIN { printf "%.1f", (b - a) * 512 / 1048576 }')
  drop_mib=$(awk -v a="$free" -v b="$(free_kib)" 'BEGIN { printf "%.1f", (a - b) / 1024 }')

  printf '\n%s, %s MiB, %s; %s processors, load %s      median s\n' "$type" "$mib" \
    "$([ "$change" = runs ] && echo "8 runs of 1 MiB changed" || echo "10 % of blocks changed")" "$(nproc)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '  %-34s %8.3f\n' "xormend apply ($threads thr), then sync" "$apply" "xormend apply (1 thread), then sync" "$one" \
    "cat OLD >/dev/null" "$cat" "cp NEW OUT && sync" "$cp"
  if [ -n "$baseline" ]; then
    local before
    before=$(median_of "$work/times.csv" 5)
    printf '  %-34s %8.3f
' "baseline apply, then sync" "$before"
    printf '    %-32s %6s\n' "baseline / cat OLD" "$(ratio "$before" "$cat")" "baseline / cp && sync" "$(ratio "$before" "$cp")"
  fi
  case $type-$change in
    xfs-runs | btrfs-runs)
      printf '    %-32s %6s   (target <= 1.0: %s)\n' "apply / cat OLD, $threads threads" "$(ratio "$apply" "$cat")" "$(verdict "$(ratio "$apply" "$cat")" 1.0)"
      printf '    %-32s %6s   (target <= 4: %s)\n' "apply / cat OLD, 1 thread" "$(ratio "$one" "$cat")" "$(verdict "$(ratio "$one" "$cat")" 4)"
      printf '    %-32s %6s   (target <= 12 MiB: %s)\n' "MiB written to the device" "$written_mib" "$(verdict "$written_mib" 12)"
      printf '    %-32s %6s   (target <= 12 MiB: %s)\n' "MiB of free space taken" "$drop_mib" "$(verdict "$drop_mib" 12)"
      printf '    %-32s %6s\n' "flush requests to the device" "$flushes" ;;
    ext4-*)
      printf '    %-32s %6s   (target <= 1.2: %s)\n' "apply / cp && sync, $threads thr" "$(ratio "$apply" "$cp")" "$(verdict "$(ratio "$apply" "$cp")" 1.2)"
      printf '    %-32s %6s   (target <= 1.2: %s)\n' "apply / cp && sync, 1 thread" "$(ratio "$one" "$cp")" "$(verdict "$(ratio "$one" "$cp")" 1.2)"
      printf '    %-32s %6s\n' "MiB written to the device" "$written_mib" "flush requests to the device" "$flushes"
      if command -v strace >/dev/null; then
        local requests windows
        rm -f "$files/c.dat"
        (cd "$files" && strace -f -qq -e trace=sync_file_range -o "$work/strace" "$xormend" -f c.dat old new old.bak)
        requests=$(grep -c sync_file_range "$work/strace" || true)
        windows=$(windows_with_data "$files/c.dat")
        printf '    %-32s %6s   (target <= %s: %s)\n' "create: write-back requests" "$requests" "$((windows + 3))" \
          "$(verdict "$requests" $((windows + 3)))"
      fi ;;
    *)
      printf '    %-32s %6s\n' "apply / cp && sync, $threads thr" "$(ratio "$apply" "$cp")" \
        "apply / cp && sync, 1 thread" "$(ratio "$one" "$cp")" "MiB written to the device" "$written_mib" \
        "MiB of free space taken" "$drop_mib" ;;
  esac
  umount "$mnt"
  losetup -d "$device" 2>/dev/null || true
  rm -f "$image"
}

echo "bench: $mib MiB files, $runs rounds after one warm-up, xormend on $threads threads and on 1"
for case in ${CASES:-xfs-runs btrfs-runs ext4-runs xfs-scattered}; do
  bench_fs "${case%-*}" "${case#*-}"
done
[ -e "$work/missed" ] && missed=1
exit $missed
