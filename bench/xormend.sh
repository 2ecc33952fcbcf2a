#!/usr/bin/env bash
# Times xormend side by side with cp and xdelta3 on files of 256 MiB and
# 1 GiB, and reports the mend file's disk use and the program's memory.
#
#   bench/xormend.sh [XORMEND] [SIZES_MIB]     (default: 256 1024)
#
# XORMEND defaults to build/release/xormend/xormend, made by
# `cmake --workflow --preset release`. The new file is the old one (random
# bytes) with one byte changed in every MiB, 4 KiB replaced every 64 MiB
# and 1 MiB appended.
#
# Two settings, every timing the median of RUNS hyperfine runs (5 by
# default) after one warm-up, with the inputs in the page cache:
#   - memory: all files on a tmpfs (DIR_MEMORY, default /dev/shm), where
#     every output stays in the page cache and flushing costs nothing;
#     against `cp NEW OUT`.
#   - disk: all files on the disk (DIR_DISK, default $TMPDIR or /tmp), the
#     caches synced before each run; xormend flushes the file it writes and
#     its directory itself, as it always does; against `cp NEW OUT && sync`.
# Targets (ratios to cp from the same run): apply <= 1.5 and create <= 1.0 in
# memory; apply <= 1.1 and create <= 1.0 on disk; both below xdelta3.
# Memory: resident memory at exit, anonymous (xormend's own: buffers and
# heap, allocated at the start and kept) apart from the mapped page cache of
# its inputs, for a 1 KiB and the largest pair. Exits 1 when a target is
# missed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
xormend=$(realpath -m "${1:-$here/build/release/xormend/xormend}")
sizes=${2:-256 1024}
runs=${RUNS:-5}
for tool in hyperfine xdelta3 cc; do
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
# check NAME RATIO LIMIT [strict]: prints the ratio against its target.
check() {
  local verdict
  if awk -v r="$2" -v l="$3" -v s="${4:-}" 'BEGIN { exit !(s ? r < l : r <= l) }'; then verdict=met; else
    verdict=MISSED
    missed=1
  fi
  printf '    %-28s %6s   (target %s %s: %s)\n' "$1" "$2" "$([ -n "${4:-}" ] && echo '<' || echo '<=')" "$3" "$verdict"
}

# bench_setting SETTING DIR MIB
bench_setting() {
  local setting=$1 dir=$2 mib=$3 then="" prepare_sync=""
  local files=$dir/files apply=$dir/apply out=$dir/out
  if [ "$setting" = disk ]; then then=" && sync" prepare_sync=" && sync"; fi
  make_files "$files" "$mib"
  mkdir -p "$apply"
  (cd "$files" && "$xormend" -f mend.dat old new old.bak)
  xdelta3 -e -f -s "$files/old" "$files/new" "$files/delta.xd3"
  cat "$files"/* >/dev/null  # the inputs in the page cache

  echo "bench: $mib MiB, $setting: hyperfine, $runs runs each after one warm-up"
  hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$dir/create.csv" \
    --prepare "rm -f '$out'$prepare_sync" \
    -n "xormend create" "cd '$files' && '$xormend' -f '$out' old new old.bak" \
    -n "cp NEW OUT" "cp '$files/new' '$out'$then" \
    -n "xdelta3 -e" "xdelta3 -e -f -s '$files/old' '$files/new' '$out'$then" >"$dir/create.log"
  hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$dir/apply.csv" \
    --prepare "rm -f '$apply/old' '$apply/old.bak' '$out' && ln '$files/old' '$apply/old'$prepare_sync" \
    -n "xormend apply" "cd '$apply' && '$xormend' -f '$files/mend.dat' >/dev/null" \
    -n "cp NEW OUT" "cp '$files/new' '$out'$then" \
    -n "xdelta3 -d" "xdelta3 -d -f -s '$files/old' '$files/delta.xd3' '$out'$then" >"$dir/apply.log"

  local create cp_c xd_e apply_t cp_a xd_d
  create=$(median_of "$dir/create.csv" 1) cp_c=$(median_of "$dir/create.csv" 2) xd_e=$(median_of "$dir/create.csv" 3)
  apply_t=$(median_of "$dir/apply.csv" 1) cp_a=$(median_of "$dir/apply.csv" 2) xd_d=$(median_of "$dir/apply.csv" 3)
  local cp_word="cp"
  [ "$setting" = disk ] && cp_word="cp && sync"
  printf '\n%s MiB, %s                  median s\n' "$mib" "$setting"
  printf '  %-26s %8.3f\n' "xormend create" "$create" "$cp_word NEW OUT" "$cp_c" "xdelta3 -e" "$xd_e"
  check "create / $cp_word" "$(ratio "$create" "$cp_c")" 1.0
  check "create / xdelta3 -e" "$(ratio "$create" "$xd_e")" 1 strict
  printf '  %-26s %8.3f\n' "xormend apply" "$apply_t" "$cp_word NEW OUT" "$cp_a" "xdelta3 -d" "$xd_d"
  check "apply / $cp_word" "$(ratio "$apply_t" "$cp_a")" "$([ "$setting" = memory ] && echo 1.5 || echo 1.1)"
  check "apply / xdelta3 -d" "$(ratio "$apply_t" "$xd_d")" 1 strict
  printf '  mend file: %s bytes long, %s KiB on disk (du)\n\n' "$(stat -c %s "$files/mend.dat")" \
    "$(du -k "$files/mend.dat" | cut -f1)"

  rm -f "$apply/old" "$apply/old.bak" && ln "$files/old" "$apply/old"
  (cd "$apply" && "$xormend" -f "$files/mend.dat" >/dev/null)
  cmp -s "$apply/old" "$files/new" || { echo "bench: apply mode did not rebuild the new file" >&2; exit 1; }
}

# memory_of DIR ARGS...: "anonymous KiB, mapped file KiB" at exit.
memory_of() {
  local dir=$1
  shift
  (cd "$dir" && MEMORY_REPORT="$disk_dir/memory.txt" LD_PRELOAD="$disk_dir/memory_at_exit.so" "$xormend" "$@" >/dev/null)
  awk '/RssAnon/ { a = $2 } /RssFile/ { f = $2 } END { printf "%d %d", a, f }' "$disk_dir/memory.txt"
}

largest=0
for mib in $sizes; do
  [ "$mib" -gt "$largest" ] && largest=$mib
  rm -rf "${memory_dir:?}"/* "${disk_dir:?}"/files "${disk_dir:?}"/apply
  bench_setting memory "$memory_dir" "$mib"
  rm -rf "${memory_dir:?}"/*
  bench_setting disk "$disk_dir" "$mib"
done

small=$disk_dir/small
mkdir -p "$small/apply"
head -c 1024 /dev/urandom >"$small/old"
head -c 1024 /dev/urandom >"$small/new"
rm -f "$disk_dir/apply/old" "$disk_dir/apply/old.bak" && ln "$disk_dir/files/old" "$disk_dir/apply/old"
echo "resident memory at exit (KiB)     anonymous  mapped files"
create_small=$(memory_of "$small" -f mend.dat old new old.bak)
cp "$small/old" "$small/apply/"
apply_small=$(memory_of "$small/apply" -f ../mend.dat)
create_large=$(memory_of "$disk_dir/files" -f "$disk_dir/out" old new old.bak)
apply_large=$(memory_of "$disk_dir/apply" -f "$disk_dir/files/mend.dat")
show() { printf '  %-30s %9d %13d\n' "$1" $2; }
show "create, 1 KiB files" "$create_small"
show "create, $largest MiB files" "$create_large"
show "apply, 1 KiB files" "$apply_small"
show "apply, $largest MiB files" "$apply_large"
for pair in "$create_small|$create_large" "$apply_small|$apply_large"; do
  IFS='|' read -r a b <<<"$pair"
  if [ $((${b%% *} - ${a%% *})) -gt 256 ]; then
    echo "  MISSED: anonymous memory grows with the files"
    missed=1
  fi
done
exit $missed
