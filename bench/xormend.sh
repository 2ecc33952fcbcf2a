#!/usr/bin/env bash
# Times xormend against cp and xdelta3 (and, optionally, bsdiff) on 1 GiB
# files with scattered changes, and reports peak memory for 1 KiB and 1 GiB
# files.
#
#   bench/xormend.sh [XORMEND] [SIZE_MIB]
#
# XORMEND defaults to build/release/xormend/xormend, made by
# `cmake --workflow --preset release`. Each
# timing is the median of RUNS runs of hyperfine (RUNS=5 by default), with
# the inputs in the page cache and a sync before each run, so that no run
# pays for the write-back of another; once with the outputs left in the page
# cache, once with each output synced to disk as part of its command. cp copies inside the kernel
# (copy_file_range); "cat NEW >OUT" shows a copy through user space beside
# it. BSDIFF=1 adds one run of bsdiff (slow; it holds both files in memory).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
size_mib=${2:-1024}
runs=${RUNS:-5}
for tool in hyperfine xdelta3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/xormend-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

xormend=$(realpath -m "${1:-$here/build/release/xormend/xormend}")
if [ ! -x "$xormend" ]; then
  echo "bench: no $xormend (cmake --workflow --preset release builds it)" >&2
  exit 1
fi

# old: pseudo-random bytes; new: the old file with one byte changed in every
# MiB, a run of 4 KiB replaced every 64 MiB, and 1 MiB more at its end.
make_files() {
  local dir=$1 mib=$2 at
  mkdir -p "$dir"
  head -c $((mib << 20)) /dev/urandom >"$dir/old"
  cp "$dir/old" "$dir/new"
  for ((at = 777; at < mib << 20; at += 1 << 20)); do
    printf 'X' | dd of="$dir/new" bs=1 seek=$at conv=notrunc status=none
  done
  for ((at = 5000; at < mib << 20; at += 64 << 20)); do
    head -c 4096 /dev/urandom | dd of="$dir/new" bs=4096 seek=$at oflag=seek_bytes conv=notrunc status=none
  done
  head -c $((1 << 20)) /dev/urandom >>"$dir/new"
}

# median_of CSV ROW: the median in seconds of the ROW-th command (from 1).
median_of() { awk -F, -v row="$2" 'NR == row + 1 { print $4 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

files=$tmp/files
apply=$tmp/apply
echo "bench: making ${size_mib} MiB old and new files in $tmp"
make_files "$files" "$size_mib"
mkdir -p "$apply"
(cd "$files" && "$xormend" -f mend.dat old new old.bak)
xdelta3 -e -f -s "$files/old" "$files/new" "$files/delta.xd3"

# time_both_modes DURABLE: with DURABLE=1 every command ends by syncing its
# output file to the disk (sync FILE), so that the time covers the writing
# itself and not only the copy into the page cache.
time_both_modes() {
  local then_out="" then_new="" title="outputs left in the page cache"
  if [ "$1" = 1 ]; then
    then_out=" && sync '$tmp/out'" then_new=" && sync '$apply/old'" title="outputs synced to disk"
  fi
  echo "bench: hyperfine, $runs runs each after one warm-up, $title"
  hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$tmp/create.csv" \
    --prepare "rm -f '$tmp/out' && sync" \
    -n "xormend create" "cd '$files' && '$xormend' -f '$tmp/out' old new old.bak$then_out" \
    -n "cp NEW OUT" "cp '$files/new' '$tmp/out'$then_out" \
    -n "cat NEW >OUT" "cat '$files/new' >'$tmp/out'$then_out" \
    -n "xdelta3 -e" "xdelta3 -e -f -s '$files/old' '$files/new' '$tmp/out'$then_out" >"$tmp/create.log"
  hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$tmp/apply.csv" \
    --prepare "rm -f '$apply/old' '$apply/old.bak' '$tmp/out' && ln '$files/old' '$apply/old' && sync" \
    -n "xormend apply" "cd '$apply' && '$xormend' -f '$files/mend.dat' >/dev/null$then_new" \
    -n "cp NEW OUT" "cp '$files/new' '$tmp/out'$then_out" \
    -n "cat NEW >OUT" "cat '$files/new' >'$tmp/out'$then_out" \
    -n "xdelta3 -d" "xdelta3 -d -f -s '$files/old' '$files/delta.xd3' '$tmp/out'$then_out" >"$tmp/apply.log"

  local create cp_create cat_create xd_e apply_t cp_apply cat_apply xd_d
  create=$(median_of "$tmp/create.csv" 1) cp_create=$(median_of "$tmp/create.csv" 2)
  cat_create=$(median_of "$tmp/create.csv" 3) xd_e=$(median_of "$tmp/create.csv" 4)
  apply_t=$(median_of "$tmp/apply.csv" 1) cp_apply=$(median_of "$tmp/apply.csv" 2)
  cat_apply=$(median_of "$tmp/apply.csv" 3) xd_d=$(median_of "$tmp/apply.csv" 4)
  printf '\n%s MiB files, %s         median s\n' "$size_mib" "$title"
  printf '  %-16s %10.3f\n' "xormend create" "$create" "cp NEW OUT" "$cp_create" "cat NEW >OUT" "$cat_create" \
    "xdelta3 -e" "$xd_e"
  printf '    create / cp         = %s   (target <= 1.30)\n' "$(ratio "$create" "$cp_create")"
  printf '    create / cat        = %s\n' "$(ratio "$create" "$cat_create")"
  printf '    create / xdelta3 -e = %s   (target < 1)\n' "$(ratio "$create" "$xd_e")"
  printf '  %-16s %10.3f\n' "xormend apply" "$apply_t" "cp NEW OUT" "$cp_apply" "cat NEW >OUT" "$cat_apply" \
    "xdelta3 -d" "$xd_d"
  printf '    apply / cp          = %s   (target <= 1.80)\n' "$(ratio "$apply_t" "$cp_apply")"
  printf '    apply / cat         = %s\n' "$(ratio "$apply_t" "$cat_apply")"
  printf '    apply / xdelta3 -d  = %s\n\n' "$(ratio "$apply_t" "$xd_d")"
}

time_both_modes 0
time_both_modes 1
rm -f "$apply/old" "$apply/old.bak" && ln "$files/old" "$apply/old"
(cd "$apply" && "$xormend" -f "$files/mend.dat" >/dev/null)
cmp -s "$apply/old" "$files/new" || { echo "bench: apply mode did not rebuild the new file" >&2; exit 1; }

if [ "${BSDIFF:-0}" = 1 ] && command -v bsdiff >/dev/null; then
  start=$(date +%s.%N)
  bsdiff "$files/old" "$files/new" "$tmp/out.bsdiff"
  printf '%-16s %10.3f   (one run)\n' "bsdiff" "$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')"
fi

# Peak resident memory of both modes, for a 1 KiB pair and the large pair.
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
small=$tmp/small
mkdir -p "$small/apply"
head -c 1024 /dev/urandom >"$small/old"
head -c 1024 /dev/urandom >"$small/new"
rm -f "$apply/old" "$apply/old.bak" && ln "$files/old" "$apply/old"
echo
echo "peak RSS (KiB)     create   apply"
printf '1 KiB files     %9s %7s\n' \
  "$(cd "$small" && peak_kib "$xormend" -f mend.dat old new old.bak)" \
  "$(cp "$small/old" "$small/apply/" && cd "$small/apply" && peak_kib "$xormend" -f ../mend.dat)"
printf '%-15s %9s %7s\n' "${size_mib} MiB files" \
  "$(cd "$files" && peak_kib "$xormend" -f "$tmp/out" old new old.bak)" \
  "$(cd "$apply" && peak_kib "$xormend" -f "$files/mend.dat")"
