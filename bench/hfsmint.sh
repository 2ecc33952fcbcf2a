#!/usr/bin/env bash
# Times hfsmint side by side with the usual alternatives on this machine:
#   - a 1 GiB image (2097152 sectors) in a regular file, against
#     `truncate -s 1G` followed by `hformat` (hfsutils) on a file of the same size;
#   - the disk space that image takes (`du`; it must stay under 64 KiB);
#   - the same image written to /dev/null, against
#     `dd if=/dev/zero of=/dev/null bs=1M count=1024`;
#   - peak memory (/usr/bin/time -f %M) for 100 sectors and for the largest
#     count, 1073676290 (a 512 GiB sparse image): it must be the same.
#
#   bench/hfsmint.sh [HFSMINT]      (default: build/release/hfsmint/hfsmint,
#                                    made by `cmake --workflow --preset release`)
#
# Timings are hyperfine's median over at least RUNS runs (20 by default) after
# 3 warm-up runs, each command started without a shell; every image timing
# starts from a removed file. Peak memory is
# measured with address-space randomisation off (setarch -R) when possible, so
# that equal use shows as equal numbers. Exits 1 when a target is missed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
hfsmint=$(realpath -m "${1:-$here/build/release/hfsmint/hfsmint}")
runs=${RUNS:-20}
if [ ! -x "$hfsmint" ]; then
  echo "bench: no $hfsmint (cmake --workflow --preset release builds it)" >&2
  exit 1
fi
for tool in hyperfine hformat /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/hfsmint-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp # hformat records the volume it made in $HOME/.hcwd
export SOURCE_DATE_EPOCH=0
missed=0

# median CSV ROW: the median in seconds of the ROW-th command (from 1); the
# command names hold no commas, so the fields split plainly.
median() { awk -F, -v row="$2" 'NR == row + 1 { print $4 }' "$1"; }
ms() { awk -v s="$1" 'BEGIN { printf "%8.2f ms", s * 1000 }'; }
verdict() { # TEXT CONDITION(awk expression)
  if awk "BEGIN { exit !($2) }"; then echo "  ok:     $1"; else echo "  MISSED: $1"; missed=1; fi
}
bench() { # CSV COMMAND...
  local csv=$1
  shift
  hyperfine -N --style none --warmup 3 --min-runs "$runs" --export-csv "$csv" "$@" >/dev/null
}

echo "hfsmint: $hfsmint"
echo "machine: $(nproc) CPUs, $(uname -sr), $(df -hT "$tmp" | awk 'NR == 2 { print $2 }') file system for $tmp"
echo "timings: hyperfine $(hyperfine --version | cut -d' ' -f2), median of >= $runs runs"
echo

img=$tmp/hfsmint.img ref=$tmp/hformat.img
# truncate and hformat are timed apart, each without a shell, and added up.
bench "$tmp/file.csv" \
  --prepare "rm -f '$img'" -n "hfsmint to a 1 GiB file" "'$hfsmint' '$img' Bench 2097152" \
  --prepare "rm -f '$ref'" -n "truncate -s 1G" "truncate -s 1G '$ref'" \
  --prepare "sh -c \"rm -f '$ref' && truncate -s 1G '$ref'\"" -n "hformat" "hformat -l Bench '$ref'"
ours=$(median "$tmp/file.csv" 1) truncate=$(median "$tmp/file.csv" 2) hformat=$(median "$tmp/file.csv" 3)
theirs=$(awk -v a="$truncate" -v b="$hformat" 'BEGIN { print a + b }')
echo "1 GiB image in a regular file"
echo "  hfsmint IMG Bench 2097152            $(ms "$ours")"
echo "  truncate -s 1G IMG                   $(ms "$truncate")"
echo "  hformat -l Bench IMG                 $(ms "$hformat")"
echo "  truncate + hformat                   $(ms "$theirs")"
verdict "hfsmint is no slower than truncate + hformat" "$ours <= $theirs"

"$hfsmint" "$img" Bench 2097152
kib=$(du -k "$img" | cut -f1)
echo "  du of the hfsmint image: $kib KiB (apparent size $(stat -c %s "$img") bytes)"
verdict "the image takes under 64 KiB of disk" "$kib < 64"
echo

bench "$tmp/null.csv" \
  -n "hfsmint to /dev/null" "'$hfsmint' /dev/null Bench 2097152" \
  -n "dd 1 GiB of zeros" "dd if=/dev/zero of=/dev/null bs=1M count=1024 status=none"
ours=$(median "$tmp/null.csv" 1) theirs=$(median "$tmp/null.csv" 2)
echo "1 GiB image to /dev/null"
echo "  hfsmint /dev/null Bench 2097152      $(ms "$ours")"
echo "  dd ... bs=1M count=1024              $(ms "$theirs")"
verdict "hfsmint is no slower than dd" "$ours <= $theirs"
echo

norandom=()
setarch -R true 2>/dev/null && norandom=(setarch -R)
peak() { # NSECTORS: the smallest peak resident set of 5 runs, in KiB
  local n=$1 best='' kib i
  for i in 1 2 3 4 5; do
    kib=$("${norandom[@]}" /usr/bin/time -f %M "$hfsmint" "$tmp/peak.img" Bench "$n" 2>&1 >/dev/null)
    rm -f "$tmp/peak.img"
    if [ -z "$best" ] || [ "$kib" -lt "$best" ]; then best=$kib; fi
  done
  echo "$best"
}
small=$(peak 100) large=$(peak 1073676290)
echo "Peak memory (maximum resident set${norandom[*]:+, ${norandom[*]}}, least of 5 runs)"
echo "  N = 100         $small KiB"
echo "  N = 1073676290  $large KiB"
verdict "peak memory is the same for both counts" "$small == $large"

exit "$missed"
