#!/usr/bin/env bash
# Times xormend side by side with cp and xdelta3 on files of 256 MiB and
# 1 GiB, and reports the mend file's disk use and the program's memory.
#
#   bench/xormend.sh [XORMEND] [SIZES_MIB]     (default: 256 1024)
#
# SETTINGS="memory disk" (the default) chooses the settings below.
#
# XORMEND defaults to build/release/xormend/xormend, made by
# `cmake --workflow --preset release`. The new file is the old one (random
# bytes) with one byte changed in every MiB, 4 KiB replaced every 64 MiB
# and 1 MiB appended.
#
# xormend runs twice in each comparison: on as many threads as it takes by
# default (one for each processor, at most 8; or XORMEND_THREADS) and on one
# (XORMEND_THREADS=1). BASELINE=PROGRAM adds a third xormend, run as it
# runs by default (an earlier build, to compare one thread with).
#
# Two settings, with the inputs in the page cache; every timing is the
# median of RUNS rounds (5 by default) after one warm-up round, each round
# running every command once, each after a `sync`, in an order turned by
# one from round to round (bench/rounds.py): a slow stretch of the shared
# machine, or the write-back that one command leaves behind, then falls on
# all commands alike instead of on the consecutive runs of one.
#   - memory: all files on a tmpfs (DIR_MEMORY, default /dev/shm), where
#     every output stays in the page cache and flushing costs nothing;
#     against `cp NEW OUT`.
#   - disk: all files on the disk (DIR_DISK, default $TMPDIR or /tmp);
#     xormend flushes the file it writes and its directory itself, as it
#     always does; against `cp NEW OUT && sync OUT DIR`, which flushes the
#     same two (not `sync`, which also waits for whatever else the machine
#     has written).
# The ratios are the medians of the ratios within each round, where the two
# commands ran side by side. Targets (xormend on its threads): create
# <= 0.3 and apply <= 0.8 in memory; create <= 1.0 and apply <= 1.0 on disk;
# both below xdelta3. On one thread: create <= 1.0 and apply <= 1.5 in
# memory, create <= 1.0 and apply <= 1.1 on disk.
# Memory: resident memory at exit, anonymous (xormend's own: buffers and
# heap, allocated at the start and kept, and the threads' blocks) apart from
# the mapped page cache of its inputs, for a 1 KiB, a 64 MiB and the largest
# pair. It must not grow with the files: the same for 1 KiB and the largest
# pair on one thread, and for 64 MiB and the largest on the threads. Exits 1
# when a target is missed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
xormend=$(realpath -m "${1:-$here/build/release/xormend/xormend}")
sizes=${2:-256 1024}
runs=${RUNS:-5}
threads=${XORMEND_THREADS:-$(n=$(nproc) && echo $((n < 8 ? n : 8)))}
baseline=${BASELINE:+$(realpath -m "$BASELINE")}
rounds=$here/bench/rounds.py
for tool in python3 xdelta3 cc; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done
if [ ! -x "$xormend" ]; then
  echo "bench: no $xormend (cmake --workflow --preset release builds it)" >&2
  exit 1
fi
memory_dir=$(mktemp -d "${DIR_MEMORY:-/dev/shm}/xormend-bench.XXXXXX")
disk_dir=$(mktemp -d "${DIR_DISK:-${TMPDIR:-/tmp}}/xormend-bench.XXXXXX")
trap 'rm -rf "$memory_dir" "$disk_dir"' EXIT
missed=0

# A preloaded helper that reports the process's memory as it exits.
cat >"$disk_dir/memory_at_exit.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
__attribute__((destructor)) static void report(void) {
  const char* to = getenv("MEMORY_REPORT");
  FILE* status = fopen("/proc/self/status", "r");
  FILE* out = to ? fopen(to, "w") : NULL;
  char line[256];
  while (status && out && fgets(line, sizeof line, status)) {
    if (!strncmp(line, "VmHWM:", 6) || !strncmp(line, "RssAnon:", 8) || !strncmp(line, "RssFile:", 8)) fputs(line, out);
  }
  if (status) fclose(status);
  if (out) fclose(out);
}
EOF
cc -shared -fPIC -O2 -o "$disk_dir/memory_at_exit.so" "$disk_dir/memory_at_exit.c"

make_files() {
  local dir=$1 mib=$2
  mkdir -p "$dir"
  head -c $((mib << 20)) /dev/urandom >"$dir/old"
  python3 - "$dir/old" "$dir/new" "$mib" <<'EOF'
import os, shutil, sys
old, new, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
shutil.copyfile(old, new)
with open(new, "r+b") as f:
    for at in range(777, mib << 20, 1 << 20):
        f.seek(at); f.write(b"X")
    for at in range(5000, mib << 20, 64 << 20):
        f.seek(at); f.write(os.urandom(4096))
    f.seek(0, 2); f.write(os.urandom(1 << 20))
EOF
}

median_of() { awk -F, -v row="$2" 'NR == row + 1 { print $4 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# paired_ratio LOG A B: the median over the rounds of A's time over B's in
# the same round, where the two ran side by side.
paired_ratio() {
  awk -F': ' -v a="$2" -v b="$3" '
    /^warm-up/ { next }
    $2 == a { ta[$1] = $3 }
    $2 == b { tb[$1] = $3 }
    END {
      n = 0
      for (r in ta) if (r in tb) v[++n] = ta[r] / tb[r]
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      printf "%.2f", n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }' "$1"
}
# check NAME RATIO LIMIT [strict]: prints the ratio against its target.
check() {
  local verdict
  if awk -v r="$2" -v l="$3" -v s="${4:-}" 'BEGIN { exit !(s ? r < l : r <= l) }'; then verdict=met; else
    verdict=MISSED
    missed=1
  fi
  printf '    %-40s %6s   (target %s %s: %s)\n' "$1" "$2" "$([ -n "${4:-}" ] && echo '<' || echo '<=')" "$3" "$verdict"
}

# time_commands CSV PREPARE NAME=COMMAND...: the rounds, their log beside the CSV.
time_commands() {
  local csv=$1 prepare=$2
  shift 2
  python3 "$rounds" --runs "$runs" --warmup 1 --prepare "$prepare" --csv "$csv" --log "${csv%.csv}.log" "$@" 2>/dev/null
}

# bench_setting SETTING DIR MIB
bench_setting() {
  local setting=$1 dir=$2 mib=$3 then=""
  local files=$dir/files apply=$dir/apply out=$dir/out
  # Only the output and its directory: a plain sync would also flush what
  # the rest of the shared machine has written.
  [ "$setting" = disk ] && then=" && sync '$out' '$dir'"
  make_files "$files" "$mib"
  mkdir -p "$apply"
  (cd "$files" && "$xormend" -f mend.dat old new old.bak)
  xdelta3 -e -f -s "$files/old" "$files/new" "$files/delta.xd3"
  cat "$files"/* >/dev/null  # the inputs in the page cache

  local many="XORMEND_THREADS=$threads '$xormend'" one="XORMEND_THREADS=1 '$xormend'"
  local create_base=() apply_base=()
  if [ -n "$baseline" ]; then
    create_base=("baseline create=cd '$files' && '$baseline' -f '$out' old new old.bak")
    apply_base=("baseline apply=cd '$apply' && '$baseline' -f '$files/mend.dat' >/dev/null")
  fi
  echo "bench: $mib MiB, $setting: $runs rounds after one warm-up, xormend on $threads threads and on 1"
  time_commands "$dir/create.csv" "rm -f '$out' && sync" \
    "create=cd '$files' && $many -f '$out' old new old.bak" \
    "create 1 thread=cd '$files' && $one -f '$out' old new old.bak" \
    "cp NEW OUT=cp '$files/new' '$out'$then" \
    "xdelta3 -e=xdelta3 -e -f -s '$files/old' '$files/new' '$out'$then" "${create_base[@]}"
  time_commands "$dir/apply.csv" "rm -f '$apply/old' '$apply/old.bak' '$out' && ln '$files/old' '$apply/old' && sync" \
    "apply=cd '$apply' && $many -f '$files/mend.dat' >/dev/null" \
    "apply 1 thread=cd '$apply' && $one -f '$files/mend.dat' >/dev/null" \
    "cp NEW OUT=cp '$files/new' '$out'$then" \
    "xdelta3 -d=xdelta3 -d -f -s '$files/old' '$files/delta.xd3' '$out'$then" "${apply_base[@]}"

  local c_many c_one cp_c xd_e a_many a_one cp_a xd_d
  c_many=$(median_of "$dir/create.csv" 1) c_one=$(median_of "$dir/create.csv" 2)
  cp_c=$(median_of "$dir/create.csv" 3) xd_e=$(median_of "$dir/create.csv" 4)
  a_many=$(median_of "$dir/apply.csv" 1) a_one=$(median_of "$dir/apply.csv" 2)
  cp_a=$(median_of "$dir/apply.csv" 3) xd_d=$(median_of "$dir/apply.csv" 4)
  local cp_word="cp NEW OUT"
  [ "$setting" = disk ] && cp_word="cp NEW OUT && sync OUT"
  printf '\n%s MiB, %s, %s rounds; %s processors, load %s       median s\n' "$mib" "$setting" "$runs" "$(nproc)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '  %-30s %8.3f\n' "xormend create, $threads threads" "$c_many" "xormend create, 1 thread" "$c_one" \
    "$cp_word" "$cp_c" "xdelta3 -e" "$xd_e"
  [ -n "$baseline" ] && printf '  %-30s %8.3f\n' "baseline create" "$(median_of "$dir/create.csv" 5)"
  local log_c=$dir/create.log log_a=$dir/apply.log
  check "create / $cp_word, $threads thr" "$(paired_ratio "$log_c" create "cp NEW OUT")" \
    "$([ "$setting" = memory ] && echo 0.3 || echo 1.0)"
  check "create / $cp_word, 1 thread" "$(paired_ratio "$log_c" "create 1 thread" "cp NEW OUT")" 1.0
  check "create / xdelta3 -e, $threads thr" "$(paired_ratio "$log_c" create "xdelta3 -e")" 1 strict
  printf '  %-30s %8.3f\n' "xormend apply, $threads threads" "$a_many" "xormend apply, 1 thread" "$a_one" \
    "$cp_word" "$cp_a" "xdelta3 -d" "$xd_d"
  [ -n "$baseline" ] && printf '  %-30s %8.3f\n' "baseline apply" "$(median_of "$dir/apply.csv" 5)"
  check "apply / $cp_word, $threads thr" "$(paired_ratio "$log_a" apply "cp NEW OUT")" \
    "$([ "$setting" = memory ] && echo 0.8 || echo 1.0)"
  check "apply / $cp_word, 1 thread" "$(paired_ratio "$log_a" "apply 1 thread" "cp NEW OUT")" \
    "$([ "$setting" = memory ] && echo 1.5 || echo 1.1)"
  check "apply / xdelta3 -d, $threads thr" "$(paired_ratio "$log_a" apply "xdelta3 -d")" 1 strict
  printf '  mend file: %s bytes long, %s KiB on disk (du)\n\n' "$(stat -c %s "$files/mend.dat")" \
    "$(du -k "$files/mend.dat" | cut -f1)"

  rm -f "$apply/old" "$apply/old.bak" && ln "$files/old" "$apply/old"
  (cd "$apply" && "$xormend" -f "$files/mend.dat" >/dev/null)
  cmp -s "$apply/old" "$files/new" || { echo "bench: apply mode did not rebuild the new file" >&2; exit 1; }
}

# memory_of DIR THREADS ARGS...: "anonymous KiB, mapped file KiB" at exit.
memory_of() {
  local dir=$1 count=$2
  shift 2
  (cd "$dir" && XORMEND_THREADS=$count MEMORY_REPORT="$disk_dir/memory.txt" LD_PRELOAD="$disk_dir/memory_at_exit.so" \
    "$xormend" "$@" >/dev/null)
  awk '/RssAnon/ { a = $2 } /RssFile/ { f = $2 } END { printf "%d %d", a, f }' "$disk_dir/memory.txt"
}

largest=0
for mib in $sizes; do
  [ "$mib" -gt "$largest" ] && largest=$mib
  rm -rf "${memory_dir:?}"/* "${disk_dir:?}"/files "${disk_dir:?}"/apply
  for setting in ${SETTINGS:-memory disk}; do
    bench_setting "$setting" "$([ "$setting" = memory ] && echo "$memory_dir" || echo "$disk_dir")" "$mib"
    rm -rf "${memory_dir:?}"/*
  done
done
[ -d "$disk_dir/files" ] || { echo "bench: memory is measured in the disk setting"; exit $missed; }

small=$disk_dir/small middle=$disk_dir/middle
mkdir -p "$small/apply" "$middle/apply"
head -c 1024 /dev/urandom >"$small/old"
head -c 1024 /dev/urandom >"$small/new"
make_files "$middle" 64
rm -f "$disk_dir/apply/old" "$disk_dir/apply/old.bak" && ln "$disk_dir/files/old" "$disk_dir/apply/old"
cp "$small/old" "$small/apply/"
cp "$middle/old" "$middle/apply/"
echo "resident memory at exit (KiB)              anonymous  mapped files"
show() { printf '  %-38s %9d %13d\n' "$1" $2; }
# create_PAIR_one, apply_PAIR_one on one thread; create_PAIR_many, apply_PAIR_many on the threads.
for kind in one many; do
  count=$([ "$kind" = one ] && echo 1 || echo "$threads")
  label=$([ "$count" = 1 ] && echo "1 thread" || echo "$count threads")
  for pair in small middle large; do
    case $pair in
      small) dir=$small what="1 KiB files" ;;
      middle) dir=$middle what="64 MiB files" ;;
      large) dir=$disk_dir/files what="$largest MiB files" ;;
    esac
    if [ "$pair" = large ]; then
      c=$(memory_of "$dir" "$count" -f "$disk_dir/out" old new old.bak)
      rm -f "$disk_dir/apply/old" "$disk_dir/apply/old.bak" && ln "$disk_dir/files/old" "$disk_dir/apply/old"
      a=$(memory_of "$disk_dir/apply" "$count" -f "$disk_dir/files/mend.dat")
    else
      c=$(memory_of "$dir" "$count" -f mend.dat old new old.bak)
      rm -f "$dir/apply/old.bak" && cp "$dir/old" "$dir/apply/old"
      a=$(memory_of "$dir/apply" "$count" -f ../mend.dat)
    fi
    show "create, $what, $label" "$c"
    show "apply, $what, $label" "$a"
    eval "create_${pair}_$kind=\$c apply_${pair}_$kind=\$a"
  done
done
for pair in "$create_small_one|$create_large_one" "$apply_small_one|$apply_large_one" \
  "$create_middle_many|$create_large_many" "$apply_middle_many|$apply_large_many"; do
  IFS='|' read -r a b <<<"$pair"
  if [ $((${b%% *} - ${a%% *})) -gt 256 ]; then
    echo "  MISSED: anonymous memory grows with the files"
    missed=1
  fi
done
exit $missed
