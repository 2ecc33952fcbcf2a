#!/usr/bin/env bash
# Apply mode on a sparse pair: a 4 GiB old file with 3 MiB of data, the new
# one with two of those MiB changed, one zeroed and 1 MiB appended (the kind
# of pair that virtual machine disks and emulator images make; made by
# tests/xormend/sparse_pair.py). Times apply against
# `cp --sparse=always NEW OUT`, which keeps holes too, and reports the disk
# use of the new file each leaves, on a tmpfs (DIR_MEMORY, default /dev/shm)
# and on the disk (DIR_DISK, default $TMPDIR or /tmp), with the output
# flushed there (`sync` after cp; xormend flushes its own). Every timing is
# the median of RUNS hyperfine runs (7 by default) after one warm-up.
#
#   bench/xormend-sparse.sh [XORMEND] [SIZE_GIB]       (default: 4)
#
# Target: the new file takes no more disk than cp's copy plus 1 MiB. The
# time is told beside cp's; cp skips the holes with SEEK_DATA, where apply
# still passes over their zeros (at memory speed). Exits 1 when the target
# is missed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
xormend=$(realpath -m "${1:-$here/build/release/xormend/xormend}")
gib=${2:-4}
runs=${RUNS:-7}
for tool in hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done
[ -x "$xormend" ] || { echo "bench: no $xormend (cmake --workflow --preset release builds it)" >&2; exit 1; }
missed=0

make_pair() { python3 "$here/tests/xormend/sparse_pair.py" "$1" $((gib << 30)); }

median() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['results'][int(sys.argv[2])]['median'])" "$@"; }

for where in memory disk; do
  if [ $where = memory ]; then base=${DIR_MEMORY:-/dev/shm} sync_after=""; else base=${DIR_DISK:-${TMPDIR:-/tmp}} sync_after=" && sync"; fi
  work=$(mktemp -d "$base/xormend-sparse.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  make_pair "$work"
  (cd "$work" && "$xormend" old new old.bak)
  mkdir "$work/run"
  # Each run starts from the old file and the mend file, nothing else.
  prepare="bash -c 'rm -rf $work/run/* && cp --sparse=always $work/old $work/xormend.dat $work/run/ && rm -f $work/out && sync'"
  hyperfine -N --style none --runs "$runs" --warmup 1 --prepare "$prepare" --export-json "$work/times.json" \
    "bash -c 'cd $work/run && $xormend >/dev/null'" \
    "bash -c 'cp --sparse=always $work/new $work/out$sync_after'" >/dev/null
  (cd "$work/run" && "$xormend" >/dev/null)
  cp --sparse=always "$work/new" "$work/out"
  cmp "$work/run/old" "$work/new" || { echo "bench: the new file is wrong" >&2; exit 1; }
  t_apply=$(median "$work/times.json" 0) t_cp=$(median "$work/times.json" 1)
  used_apply=$(($(stat -c %b "$work/run/old") * 512)) used_cp=$(($(stat -c %b "$work/out") * 512))
  ratio=$(python3 -c "print(f'{$t_apply / $t_cp:.2f}')")
  verdict=ok
  python3 -c "import sys; sys.exit(0 if $used_apply <= $used_cp + (1 << 20) else 1)" || { verdict=MISSED; missed=1; }
  printf '%s (%s GiB, %s runs): apply %.3f s, %s MiB on disk; cp --sparse=always%s %.3f s, %s MiB; apply/cp %s; disk (target <= cp + 1 MiB) %s\n' \
    "$where" "$gib" "$runs" "$t_apply" "$((used_apply >> 20))" "$sync_after" "$t_cp" "$((used_cp >> 20))" "$ratio" "$verdict"
  rm -rf "$work"
done
exit $missed
