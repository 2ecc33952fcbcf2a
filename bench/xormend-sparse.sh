#!/usr/bin/env bash
# Sparse pairs, as virtual machine disks and emulator images make them: an
# old file of SIZE GiB with 20 MiB of data in pieces of 1 MiB spread over
# it, and the new one with 7 bytes changed. Times create and apply against
# `cp --sparse=always NEW OUT`, which skips the holes too, on xormend's
# threads (8, or nproc where fewer) and on one (XORMEND_THREADS=1), and
# reports the disk use of the new file each leaves, on a tmpfs (DIR_MEMORY,
# default /dev/shm) and on the disk (DIR_DISK, default $TMPDIR or /tmp),
# with the output flushed there (`sync OUT DIR` after cp; xormend flushes
# its own). Every timing is the median of RUNS rounds (7 by default) after
# one warm-up round, each round running every command once in an order
# turned by one from round to round (bench/rounds.py).
#
#   bench/xormend-sparse.sh [XORMEND] [SIZES_GIB]       (default: 16 256)
#
# WINDOWS_XORMEND=build/windows/xormend/xormend.exe adds the Windows build
# under Wine on 1 GiB of the same shape (Wine tells no holes, so the pass
# reads all of it) and on a dense 256 MiB pair, on one thread and on the
# threads, in memory.
#
# Targets: create and apply each <= 2 x cp; at 256 GiB and more, each under
# 1 s; on the threads <= 1.1 x one thread; the new file takes no more disk
# than cp's copy plus 1 MiB. Exits 1 when a target is missed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
xormend=$(realpath -m "${1:-$here/build/release/xormend/xormend}")
sizes=${2:-16 256}
runs=${RUNS:-7}
threads=$(n=$(nproc) && echo $((n < 8 ? n : 8)))
rounds=$here/bench/rounds.py
windows_xormend=${WINDOWS_XORMEND:+$(realpath -m "$WINDOWS_XORMEND")}
command -v python3 >/dev/null || { echo "bench: python3 is not installed" >&2; exit 1; }
[ -x "$xormend" ] || { echo "bench: no $xormend (cmake --workflow --preset release builds it)" >&2; exit 1; }
missed=0
work=
trap '[ -z "$work" ] || rm -rf "$work"' EXIT

# make_pair DIR BYTES [DENSE]: DIR/old and DIR/new.
make_pair() {
  python3 - "$@" <<'END'
import os, sys
d, size, dense = sys.argv[1], int(sys.argv[2]), len(sys.argv) > 3
M = 1 << 20
with open(d + '/old', 'wb') as old, open(d + '/new', 'wb') as new:
    old.truncate(size)
    new.truncate(size)
    pieces = size // M if dense else 20
    for i in range(pieces):
        at = size // pieces * i // M * M
        block = bytearray(os.urandom(M))
        old.seek(at)
        old.write(block)
        if i < 7:
            block[12345 + i] ^= 0x5A
        new.seek(at)
        new.write(block)
END
}

# same FILE1 FILE2: true where the two are the same bytes, read only where
# either holds data (cmp would read every zero of the holes).
same() {
  python3 - "$1" "$2" <<'END'
import os, sys
files = [open(name, 'rb') for name in sys.argv[1:]]
size = os.fstat(files[0].fileno()).st_size
if os.fstat(files[1].fileno()).st_size != size:
    sys.exit(1)
for f in files:
    at = 0
    while at < size:
        try:
            data = os.lseek(f.fileno(), at, os.SEEK_DATA)
        except OSError:
            break
        hole = os.lseek(f.fileno(), data, os.SEEK_HOLE)
        for g in files:
            g.seek(data)
        if files[0].read(hole - data) != files[1].read(hole - data):
            sys.exit(1)
        at = hole
END
}

# medians CSV: the medians of its rows, in order.
medians() { python3 -c "import csv, sys; print(*[r['median'] for r in csv.DictReader(open(sys.argv[1]))])" "$1"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
# judge TEXT VALUE LIMIT: TEXT, and whether VALUE is within LIMIT (a miss
# makes the exit status 1).
judge() {
  if python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) <= float(sys.argv[2]) else 1)" "$2" "$3"; then
    echo "  $1: ok"
  else
    missed=1
    echo "  $1: MISSED"
  fi
}
# threads_against_one: the two ratios of the last time_both, judged.
threads_against_one() {
  judge "threads / one, create $(ratio "$t_create" "$t_create1") (target <= 1.1)" "$(ratio "$t_create" "$t_create1")" 1.1
  judge "threads / one, apply $(ratio "$t_apply" "$t_apply1") (target <= 1.1)" "$(ratio "$t_apply" "$t_apply1")" 1.1
}

# time_both NAME PROGRAM RUNNER DIR SYNC: create and apply on the threads,
# on one, and cp, in DIR; sets t_create t_create1 t_apply t_apply1 t_cp.
time_both() {
  local name=$1 program=$2 runner=$3 dir=$4 sync=$5
  (cd "$dir" && $runner "$program" old new old.bak)
  mkdir -p "$dir/run"
  local flush=${sync:+ && sync $dir/out $dir}
  python3 "$rounds" --runs "$runs" --warmup 1 --prepare "rm -f $dir/out && sync" --csv "$dir/create.csv" \
    "create=cd $dir && XORMEND_THREADS=$threads $runner $program -f m.dat old new old.bak" \
    "create1=cd $dir && XORMEND_THREADS=1 $runner $program -f m.dat old new old.bak" \
    "cp=cp --sparse=always $dir/new $dir/out$flush" >/dev/null
  python3 "$rounds" --runs "$runs" --warmup 1 --csv "$dir/apply.csv" \
    --prepare "rm -rf $dir/run/* && cp --sparse=always $dir/old $dir/xormend.dat $dir/run/ && sync" \
    "apply=cd $dir/run && XORMEND_THREADS=$threads $runner $program >/dev/null" \
    "apply1=cd $dir/run && XORMEND_THREADS=1 $runner $program >/dev/null" >/dev/null
  read -r t_create t_create1 t_cp < <(medians "$dir/create.csv")
  read -r t_apply t_apply1 < <(medians "$dir/apply.csv")
  same "$dir/m.dat" "$dir/xormend.dat" || { echo "bench: $name: the mend files differ" >&2; exit 1; }
}

for gib in $sizes; do
  for where in memory disk; do
    if [ $where = memory ]; then base=${DIR_MEMORY:-/dev/shm} sync=; else base=${DIR_DISK:-${TMPDIR:-/tmp}} sync=1; fi
    work=$(mktemp -d "$base/xormend-sparse.XXXXXX")
    make_pair "$work" $((gib << 30))
    time_both "$where $gib GiB" "$xormend" "" "$work" "$sync"
    rm -rf "$work/run" && mkdir "$work/run" && cp --sparse=always "$work/old" "$work/xormend.dat" "$work/run/"
    (cd "$work/run" && "$xormend" >/dev/null)
    same "$work/run/old" "$work/new" || { echo "bench: the new file is wrong" >&2; exit 1; }
    cp --sparse=always "$work/new" "$work/out"
    used=$(($(stat -c %b "$work/run/old") * 512)) used_cp=$(($(stat -c %b "$work/out") * 512))
    echo "$where, $gib GiB, 20 MiB of data ($runs rounds, medians; $threads threads, 1 thread in brackets):"
    printf '  create %.3f s (%.3f), apply %.3f s (%.3f), cp --sparse=always%s %.3f s\n' \
      "$t_create" "$t_create1" "$t_apply" "$t_apply1" "${sync:+ && sync}" "$t_cp"
    judge "create / cp $(ratio "$t_create" "$t_cp") ($(ratio "$t_create1" "$t_cp")) (target <= 2)" \
      "$(ratio "$t_create" "$t_cp")" 2
    judge "apply / cp $(ratio "$t_apply" "$t_cp") ($(ratio "$t_apply1" "$t_cp")) (target <= 2)" \
      "$(ratio "$t_apply" "$t_cp")" 2
    threads_against_one
    if [ "$gib" -ge 256 ]; then
      judge "create under 1 s" "$t_create" 1
      judge "apply under 1 s" "$t_apply" 1
    fi
    judge "disk use: new file $((used >> 20)) MiB, cp's $((used_cp >> 20)) MiB (target <= cp's + 1 MiB)" \
      "$used" $((used_cp + (1 << 20)))
    rm -rf "$work"
    work=
  done
done

if [ -n "$windows_xormend" ]; then
  command -v wine >/dev/null || { echo "bench: wine is not installed" >&2; exit 1; }
  export WINEDEBUG=-all
  for shape in sparse dense; do
    work=$(mktemp -d "${DIR_MEMORY:-/dev/shm}/xormend-sparse.XXXXXX")
    if [ $shape = sparse ]; then make_pair "$work" $((1 << 30)); else make_pair "$work" $((256 << 20)) dense; fi
    time_both "Wine, $shape" "$windows_xormend" wine "$work" ""
    echo "Windows build under Wine, memory, $shape $([ $shape = sparse ] && echo 1 GiB || echo 256 MiB) ($runs rounds, medians; $threads threads, 1 thread in brackets):"
    printf '  create %.3f s (%.3f), apply %.3f s (%.3f), cp --sparse=always %.3f s\n' \
      "$t_create" "$t_create1" "$t_apply" "$t_apply1" "$t_cp"
    threads_against_one
    rm -rf "$work"
    work=
  done
fi
exit $missed
