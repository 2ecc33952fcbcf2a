#!/usr/bin/env bash
# A pass over files of a few MiB is over before threads could help: it
# stays on one thread, and a create or an apply takes no more memory with
# eight threads allowed than with one (each thread's blocks would add half
# a MiB, its stack more). A long pass does go on threads.
#
#   thread_start.sh XORMEND
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
need_tool python3
MIB=$((1 << 20))

# peak_kib DIR ARGS...: runs xormend in DIR, keeping its status and streams
# as run_in does, and its peak resident memory in KiB as $PEAK.
peak_kib() {
  local dir=$1
  shift
  (cd "$dir" && python3 -c '
import resource, subprocess, sys
with open(sys.argv[1], "wb") as out, open(sys.argv[2], "wb") as err:
    status = subprocess.run(sys.argv[5:], stdin=subprocess.DEVNULL, stdout=out, stderr=err).returncode
open(sys.argv[3], "w").write(str(status))
open(sys.argv[4], "w").write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))' \
    "$WORK/stdout" "$WORK/stderr" "$WORK/status" "$WORK/peak" "$XORMEND" "$@")
  STATUS=$(cat "$WORK/status")
  PEAK=$(cat "$WORK/peak")
}

base=$WORK/base
mkdir -p "$base"
random_file "$base/old" $((8 * MIB))
random_file "$base/new" $((8 * MIB + 4097))
make_mend_file "$base" old new old.bak
rm "$base/old.bak"

for mode in create apply; do
  declare -A peak=()
  for threads in 1 8; do
    CASE="$mode of 8 MiB, $threads threads allowed"
    fresh_case
    export XORMEND_THREADS=$threads XORMEND_COUNT_THREADS=1
    if [ $mode = create ]; then
      rm "$dir/xormend.dat"
      peak_kib "$dir" old new old.bak
      expect_stdout ""
    else
      peak_kib "$dir"
      expect_stdout "$(apply_lines xormend.dat old old.bak)\n"
      expect_same "$dir/old" "$base/new"
    fi
    expect_status 0
    expect_stderr ""  # no line of threads that worked: none were started
    peak[$threads]=$PEAK
    unset XORMEND_THREADS XORMEND_COUNT_THREADS
  done
  CASE="$mode of 8 MiB: peak memory on 8 threads allowed against one"
  if [ "${peak[8]}" -le $((${peak[1]} + 1024)) ]; then pass; else
    fail "${peak[8]} KiB against ${peak[1]} KiB"
  fi
done

CASE="create of 40 MiB, 8 threads allowed"
fresh_case
random_file "$dir/new" $((40 * MIB))
rm "$dir/xormend.dat"
export XORMEND_THREADS=8 XORMEND_COUNT_THREADS=1
run_in "$dir" "$XORMEND" old new old.bak
unset XORMEND_THREADS XORMEND_COUNT_THREADS
expect_status 0
if grep -q '^threads that worked: [0-9]* of 8$' "$WORK/stderr"; then pass; else fail "$(cat "$WORK/stderr")"; fi

finish
