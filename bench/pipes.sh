#!/usr/bin/env bash
# Mend files through pipes, side by side with the same job done through a
# file on the disk, on a pair of 1 GiB files (random bytes; the new file has
# one byte changed in every MiB, as in README.md's compression figures):
#
#   apply:  zstd -dc m.zst | xormend -f -
#           against  zstd -dq m.zst -o xormend.dat && xormend
#   create: xormend -f - old new old.bak | zstd -T0 -q >m.zst
#           against  xormend -f m.dat old new old.bak && zstd -T0 -q m.dat -o m.zst
#
#   bench/pipes.sh [XORMEND] [SIZE_MIB]     (default: 1024)
#
# XORMEND defaults to build/release/xormend/xormend (`cmake --workflow
# --preset release`). Files lie in DIR (default $TMPDIR or /tmp), inputs in
# the page cache. Times: the median of RUNS rounds (default 5) after one
# warm-up, each round running every command once after a `sync`, in an
# order turned by one from round to round (bench/rounds.py); the ratio is
# the median of the ratios within each round. Disk written: the bytes that
# each command and its children sent to be written (the block output of
# their resource usage, from the kernel's write_bytes), the median of three
# runs. Every command's result is checked once: the applied file against
# the new one, the compressed mend files against each other. Exits 1 when a
# result is wrong, or when a pipe writes more to the disk than the file way
# does.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
xormend=$(realpath -m "${1:-$here/build/release/xormend/xormend}")
mib=${2:-1024}
runs=${RUNS:-5}
rounds=$here/bench/rounds.py
for tool in python3 zstd; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is not installed" >&2; exit 1; }
done
if [ ! -x "$xormend" ]; then
  echo "bench: no $xormend (cmake --workflow --preset release builds it)" >&2
  exit 1
fi
work=$(mktemp -d "${DIR:-${TMPDIR:-/tmp}}/xormend-pipes.XXXXXX")
trap 'rm -rf "$work"' EXIT
missed=0

echo "bench: $mib MiB in $work ($(df -T "$work" | awk 'NR == 2 { print $2 }')), $runs rounds after one warm-up"
# The pair: random bytes, one byte changed in every MiB.
python3 - "$work/old" "$work/new" "$mib" <<'EOF'
import os, sys
old, new, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(old, "wb") as a, open(new, "wb") as b:
    for i in range(mib):
        block = bytearray(os.urandom(1 << 20))
        a.write(block)
        block[i * 4099 % (1 << 20)] ^= 0x5A
        b.write(block)
EOF
mkdir "$work/apply" "$work/create"
cp "$work/old" "$work/apply/old"
ln "$work/old" "$work/new" "$work/create/"
(cd "$work/apply" && "$xormend" -f ../m.dat old ../new old.bak)
zstd -T0 -q "$work/m.dat" -o "$work/m.zst"

# The apply folder is put back between runs: the backup becomes the old
# file again, and a decompressed mend file goes.
reset_apply="cd '$work/apply' && { [ ! -e old.bak ] || mv -f old.bak old; } && rm -f xormend.dat && sync"
reset_create="rm -f '$work/create/'*.zst '$work/create/m.dat' && sync"
apply_pipe="cd '$work/apply' && zstd -dc ../m.zst | '$xormend' -f - >/dev/null"
apply_file="cd '$work/apply' && zstd -dq ../m.zst -o xormend.dat && '$xormend' >/dev/null"
create_pipe="cd '$work/create' && '$xormend' -f - old new old.bak | zstd -T0 -q >piped.zst"
create_file="cd '$work/create' && '$xormend' -f m.dat old new old.bak && zstd -T0 -q m.dat -o file.zst"

# The results, once.
check() {
  sh -c "$reset_apply" && sh -c "$apply_pipe" && cmp -s "$work/apply/old" "$work/new" || { echo "bench: the piped apply is wrong" >&2; missed=1; }
  sh -c "$reset_apply" && sh -c "$apply_file" && cmp -s "$work/apply/old" "$work/new" || { echo "bench: the apply from a file is wrong" >&2; missed=1; }
  sh -c "$reset_create" && sh -c "$create_pipe" && sh -c "$create_file" &&
    cmp -s <(zstd -dc "$work/create/piped.zst") <(zstd -dc "$work/create/file.zst") ||
    { echo "bench: the piped mend file differs" >&2; missed=1; }
}
check

# written RESET COMMAND: the median over three runs of the bytes COMMAND
# and its children sent to be written.
written() {
  python3 - "$1" "$2" <<'EOF'
import os, statistics, subprocess, sys
reset, command = sys.argv[1], sys.argv[2]
counts = []
for _ in range(3):
    subprocess.run(["sh", "-c", reset], check=True)
    child = subprocess.Popen(["sh", "-c", command])
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        sys.exit("bench: failed: " + command)
    counts.append(usage.ru_oublock * 512)
print(int(statistics.median(counts)))
EOF
}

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

median_of() { awk -F, -v name="$2" '$1 == name { printf "%.2f", $4 }' "$1"; }
mib_of() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

report() {
  local job=$1 reset=$2 pipe=$3 file=$4 csv=$work/$1.csv
  python3 "$rounds" --runs "$runs" --warmup 1 --prepare "$reset" --csv "$csv" --log "$work/$job.log" \
    pipe="$pipe" file="$file" 2>/dev/null
  local pipe_written file_written
  pipe_written=$(written "$reset" "$pipe")
  file_written=$(written "$reset" "$file")
  printf '%-7s %-52s %6s s  %8s MiB written\n' "$job" "through a pipe" "$(median_of "$csv" pipe)" \
    "$(mib_of "$pipe_written")"
  printf '%-7s %-52s %6s s  %8s MiB written\n' "" "through a file" "$(median_of "$csv" file)" "$(mib_of "$file_written")"
  printf '%-7s pipe / file, median of the rounds' "ratios:"
  printf ' %s\n' "$(paired_ratio "$work/$job.log" pipe file)"
  if [ "$pipe_written" -gt "$file_written" ]; then
    echo "bench: $job through a pipe wrote more than through a file" >&2
    missed=1
  fi
}

printf '\n%s MiB, %s rounds; %s processors, load %s\n' "$mib" "$runs" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
report apply "$reset_apply" "$apply_pipe" "$apply_file"
report create "$reset_create" "$create_pipe" "$create_file"
exit "$missed"
