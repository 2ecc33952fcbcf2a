#!/usr/bin/env bash
# Apply mode stopped: first by a signal sent inside a chosen step, which a
# preloaded helper makes slow and marks as the program enters it; then at
# random moments, by SIGKILL, and by SIGINT, SIGTERM and SIGHUP, both in a
# plain run and with the narrow steps of the change (the backup link, the
# renames, the flushes) made slow so that the kills land inside them too.
# A waiter (waiter.py) tells a death by the signal from an exit. After
# each stop the tree must hold one of these, and no leftover may block a
# second run of the same apply:
#
#   untouched  old file as it was, no backup   second run completes
#   backed up  old file as it was, the backup  --check says it would take the
#              name a second name of it        name back; the second run does,
#                                              and completes
#   done       new file, old one as backup     "old is corrupted": the job is
#                                              done
#   moved      no old file, the old one as     --check says it would take the
#              backup (no hard links only:     job up; the second run does,
#              the old file is moved there)    and completes
#
# and nothing else but the mend file and at most one temporary file named
# ".old.xormend-XXXXXX" (none at all after the stop signals, which undo
# what the run made, and then end it as the signal does), which the second
# run removes, saying so, and --check says it would.
#
#   kill_test.sh XORMEND CALL_SHIM [KILLS [SIZE_MIB]]
#
# The suite runs a few dozen stops; KILLS=1000 is a long run by hand. With
# KILL_FS=vfat the runs are made on a vfat file system of their own (a loop
# device, as root), which has no hard links, and only the random stops are
# made. (A kernel without vfat of its own can run it in User-Mode Linux,
# whose modules include fat, vfat and loop, as tests/crash/uml.sh boots it.)
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
need_tool python3
WAITER=$(cd "$(dirname "$0")" && pwd)/waiter.py
XORMEND=$1
CALL_SHIM=$2
KILLS=${3:-${KILLS:-10}}
SIZE_MIB=${4:-${SIZE_MIB:-24}}
export ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0

# Where the runs are made: here, or with KILL_FS=exfat (or vfat, where the
# kernel has it) on a file system of that kind on a loop device of its own,
# which has no hard links (as root, in a mount namespace).
RUNS=$WORK
if [ -n "${KILL_FS:-}" ]; then
  if [ -z "${KILL_TEST_INSIDE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || skip_or_fail "needs root, for a mount namespace and a loop device"
    need_tool "mkfs.$KILL_FS" losetup unshare
    [ "$KILL_FS" = exfat ] && need_tool mount.exfat-fuse
    loop=$(losetup -f 2>/dev/null) && [ -e "$loop" ] || skip_or_fail "this machine has no loop devices" always
    KILL_TEST_INSIDE=1 exec unshare --mount bash "$0" "$@"
  fi
  truncate -s 256M "$WORK/runs.img"
  "mkfs.$KILL_FS" "$WORK/runs.img" >/dev/null || { echo "cannot make a $KILL_FS file system" >&2; exit 1; }
  RUNS=$WORK/runs
  mkdir -p "$RUNS"
  loop=$(losetup -f --show "$WORK/runs.img") || { echo "cannot set up a loop device" >&2; exit 1; }
  trap 'umount "$RUNS"; losetup -d "$loop"; rm -rf "$WORK"' EXIT
  # exFAT through FUSE (the kernel here may have no driver of its own);
  # vfat quiet: the owner and mode bits that a file cannot carry there are
  # dropped without a word, as cp -a and the new file's attributes meet them.
  if [ "$KILL_FS" = exfat ]; then
    mount.exfat-fuse -o blkdev "$loop" "$RUNS" >/dev/null 2>&1
  else
    mount -t "$KILL_FS" -o quiet "$loop" "$RUNS"
  fi || { echo "cannot mount a $KILL_FS file system" >&2; exit 1; }
  : >"$RUNS/probe"
  if ln "$RUNS/probe" "$RUNS/probe2" 2>/dev/null; then
    echo "$KILL_FS has hard links here" >&2
    exit 1
  fi
  rm -f "$RUNS/probe"
fi

base=$WORK/base
mkdir -p "$base"
random_file "$base/old" $((SIZE_MIB << 20))
{ cat "$base/old"; head -c 300000 /dev/urandom; } >"$WORK/new"
scatter "$WORK/new" 50
make_mend_file "$base" old "$WORK/new" old.bak
old_sum=$(md5sum <"$base/old")
new_sum=$(md5sum <"$WORK/new")

# state DIR: untouched, backed-up, moved or done; anything else is a failure.
state() {
  local dir=$1 extra
  extra=$(cd "$dir" && ls -A | grep -v -x -e old -e old.bak -e xormend.dat -e '\.old\.xormend-[A-Za-z0-9]\{6\}')
  if [ -n "$extra" ]; then echo "unexpected files: $extra"; return; fi
  if [ "$(ls -A "$dir" | grep -c '^\.old\.xormend-')" -gt 1 ]; then echo "more than one temporary file"; return; fi
  local old bak=absent
  old=$( [ -f "$dir/old" ] && md5sum <"$dir/old" || echo absent)
  [ -e "$dir/old.bak" ] && bak=$(md5sum <"$dir/old.bak")
  if [ "$old" = "$old_sum" ] && [ "$bak" = absent ]; then echo untouched
  elif [ "$old" = "$old_sum" ] && [ "$bak" = "$old_sum" ]; then echo backed-up
  elif [ "$old" = "$new_sum" ] && [ "$bak" = "$old_sum" ]; then echo done
  elif [ -n "${KILL_FS:-}" ] && [ "$old" = absent ] && [ "$bak" = "$old_sum" ]; then echo moved
  else echo "old file is ${old/$old_sum/the old one}, backup ${bak/$old_sum/the old one}"
  fi
}

temporary_files() { ls -A "$1" | grep -c '^\.old\.xormend-'; }

new_size=$(stat -c %s "$WORK/new")
would_take_back="and take back old.bak first: a second name of old, left by a run cut short\n"
taken_up_lines="Verifying xormend.dat\nVerifying old\nTook up old from old.bak: a run cut short had moved it there\nXormendrifying...\nDone.  old.bak is the backup file.\nThe new file is old\n"
taken_back_lines=$(apply_lines xormend.dat old old.bak | sed '3a Took back old.bak: a second name of old, left by a run cut short')"\n"

leftovers_removed=0
# second_run DIR STATE: the run after the stop finishes the job, or (done)
# says that it is done. A temporary file that a kill left is removed by it
# first, and said to be.
second_run() {
  local dir=$1 left removed="" would_remove=""
  left=$(cd "$dir" && ls -A | grep '^\.old\.xormend-')
  if [ -n "$left" ]; then
    leftovers_removed=$((leftovers_removed + 1))
    removed="1a Removed $left: a temporary file left by a run cut short"
    would_remove="and remove $left first: a temporary file left by a run cut short\n"
  fi
  case $2 in
    untouched)
      run_in "$dir" "$XORMEND"
      expect_status 0
      expect_stdout "$(apply_lines xormend.dat old old.bak | sed -e "$removed")\n"
      if [ "$(state "$dir")" = done ]; then pass; else fail "after the second run: $(state "$dir")"; fi ;;
    backed-up)
      # The backup name is a second name of the old file: taken back, and
      # the job done. --check says so first.
      run_in "$dir" "$XORMEND" --check
      expect_status 0
      expect_stdout "Verifying xormend.dat\nVerifying old\nChecked.  Applying would move old to old.bak\nand make the new file old, $new_size bytes\n$would_remove$would_take_back"
      run_in "$dir" "$XORMEND"
      expect_status 0
      expect_stdout "$(printf "$taken_back_lines" | sed -e "$removed")\n"
      if [ "$(state "$dir")" = done ]; then pass; else fail "after the second run: $(state "$dir")"; fi ;;
    moved)
      # The old file was moved to the backup name: verified there, it is
      # what the new file is made from, and the job is done. --check says
      # so first.
      run_in "$dir" "$XORMEND" --check
      expect_status 0
      expect_stdout "Verifying xormend.dat\nVerifying old\nChecked.  Applying would take up old from old.bak, where a run cut short had moved it,\nand make the new file old, $new_size bytes\n$would_remove"
      run_in "$dir" "$XORMEND"
      expect_status 0
      expect_stdout "$(printf "$taken_up_lines" | sed -e "$removed")\n"
      if [ "$(state "$dir")" = done ]; then pass; else fail "after the second run: $(state "$dir")"; fi ;;
    done)
      run_in "$dir" "$XORMEND"
      expect_status 1
      expect_stderr "old is corrupted (perhaps it wasn't transferred in BINARY mode)\nold looks patched already: old.bak holds the file it was patched from\n" ;;
  esac
  if [ "$2" = done ] || [ "$(temporary_files "$dir")" -eq 0 ]; then pass; else fail "a temporary file is left after the second run"; fi
}

# How long one run takes, with the helper's delays if any.
duration_ms() {
  local dir=$RUNS/timing start
  rm -rf "$dir" && cp -a "$base" "$dir"
  start=$(date +%s%N)
  (cd "$dir" && env "$@" "$XORMEND" >/dev/null)
  echo $((($(date +%s%N) - start) / 1000000 + 1))
}

# stop_at_random SIGNAL COUNT ENVIRONMENT...
declare -A seen
stop_at_random() {
  local signal=$1 count=$2 length i dir at got outcome
  shift 2
  length=$(duration_ms "$@")
  for ((i = 0; i < count; i++)); do
    dir=$RUNS/run
    rm -rf "$dir" && cp -a "$base" "$dir"
    at=$((RANDOM * 32768 + RANDOM))
    at=$((at % (length + 20)))
    outcome=$(cd "$dir" && python3 "$WAITER" --delay "$at" --send "$signal" --stderr "$WORK/stop-stderr" \
      -- env "$@" "$XORMEND")
    CASE="SIG$signal after $at of $length ms${*:+ ($*)}"
    got=$(state "$dir")
    case $got in
      untouched | backed-up | done | moved) pass ;;
      *) fail "$got"; continue ;;
    esac
    seen[$got]=$((${seen[$got]:-0} + 1))
    if [ "$signal" != KILL ]; then
      # Undone and ended by the signal; or, when the signal came once the
      # new file had its name (too late to undo), done, with exit status 0.
      if [ "$got" = backed-up ] || [ "$got" = moved ]; then fail "a backup is left after SIG$signal"; fi
      if [ "$(temporary_files "$dir")" -eq 0 ]; then pass; else fail "a temporary file is left after SIG$signal"; fi
      if { [ "$got" = untouched ] && [ "$outcome" = "signal $signal" ]; } ||
        { [ "$got" = done ] && [[ $outcome == "exit 0"* ]]; }; then
        pass
      else
        fail "$outcome after SIG$signal ($got); stderr: $(head -c 200 "$WORK/stop-stderr")"
      fi
    fi
    second_run "$dir" "$got"
  done
}

# Signals inside chosen steps. The helper marks each slowed call in $MARKS
# as it enters it; the waiter sends the signals once the step is marked
# (the second of two to the process group, as timeout does). Without
# /proc or O_TMPFILE (here: O_TMPFILE failing), the temporary file has a
# name from the start.
#   name | environment | waiter's options | state | outcome | standard output
#   (a file): "all" lines of a run that completes, the lines printed before
#   the stop (VV: the two "Verifying" lines, M "Moving", X
#   "Xormendrifying..."), or "-" unchecked. No line printed is lost, however
#   the run ends.
MARKS=$WORK/marks
NAMED="XORMEND_FAIL=tmpfile:0:EOPNOTSUPP"
STEPS=(
  "SIGTERM while the backup link is made|XORMEND_SLOW=linkat:600|--at linkat:2 --send TERM|untouched|signal TERM|VVMX"
  "SIGINT while the backup link is made|XORMEND_SLOW=linkat:600|--at linkat --send INT|untouched|signal INT|-"
  "SIGQUIT while the backup link is made|XORMEND_SLOW=linkat:600|--at linkat --send QUIT|untouched|signal QUIT|-"
  "SIGPIPE from another process while the backup link is made|XORMEND_SLOW=linkat:600|--at linkat --send PIPE|untouched|signal PIPE|-"
  "SIGHUP ignored by the parent (nohup) while the backup link is made|XORMEND_SLOW=linkat:600|--at linkat --send HUP --ignore HUP|done|exit 0|all"
  "SIGTERM ignored by the parent during the pass|XORMEND_SLOW=mmap:300|--at mmap --send TERM --ignore TERM,INT|done|exit 0|all"
  "SIGKILL after the backup link|XORMEND_SLOW=linkat:600|--at linkat:2 --send KILL|backed-up|signal KILL|VVM"
  "SIGTERM while the new file is flushed|XORMEND_SLOW=fsync:600|--at fsync --send TERM|untouched|signal TERM|VV"
  "SIGTERM during the rename over the old file (too late to undo)|XORMEND_SLOW=renameat:600|--at renameat --send TERM|done|exit 0|all"
  "SIGINT during the rename, standard output a file|XORMEND_SLOW=renameat:600|--at renameat --send INT|done|exit 0|all"
  "SIGTERM during the pass, the temporary file named|$NAMED XORMEND_SLOW=mmap:400|--at mmap --send TERM|untouched|signal TERM|-"
  "SIGQUIT during the pass, the temporary file named|$NAMED XORMEND_SLOW=mmap:400|--at mmap --send QUIT|untouched|signal QUIT|-"
  "two SIGTERMs during the pass, the temporary file named|$NAMED XORMEND_SLOW=mmap:400|--at mmap --send TERM,TERM|untouched|signal TERM|-"
  "SIGINT and SIGHUP during the pass, the temporary file named|$NAMED XORMEND_SLOW=mmap:400|--at mmap --send INT,HUP|untouched|signal HUP|-"
  "two SIGTERMs while the backup link is made, the temporary file named|$NAMED XORMEND_SLOW=linkat:600|--at linkat --send TERM,TERM|untouched|signal TERM|-"
  "SIGINT, then SIGTERM from the handler, with the backup link and the named temporary file to undo|$NAMED XORMEND_SLOW=linkat:600|--at linkat --send INT,TERM|untouched|signal TERM|VVM"
)
[ -n "${KILL_FS:-}" ] && STEPS=()  # made for a file system with hard links
for row in "${STEPS[@]}"; do
  IFS='|' read -r name environment options want_state want_outcome want_stdout <<<"$row"
  CASE="stopped: $name"
  dir=$WORK/run
  rm -rf "$dir" && cp -a "$base" "$dir"
  # shellcheck disable=SC2086  # the options and the environment are words
  outcome=$(cd "$dir" && python3 "$WAITER" --mark "$MARKS" $options --stdout "$WORK/stdout" --stderr "$WORK/stderr" \
    -- env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$MARKS" $environment "$XORMEND")
  got=$(state "$dir")
  if [ "$got" = "$want_state" ]; then pass; else fail "$got, expected $want_state"; fi
  if [ "$outcome" = "$want_outcome" ]; then pass; else fail "$outcome, expected $want_outcome"; fi
  # SIGKILL undoes nothing: the named temporary file may stay (one at most).
  if [ "$want_outcome" = "signal KILL" ] || [ "$(temporary_files "$dir")" -eq 0 ]; then pass; else
    fail "a temporary file is left"
  fi
  expect_stderr ""
  case $want_stdout in
    all) expect_stdout "$(apply_lines xormend.dat old old.bak)\n" ;;
    V*)
      lines="Verifying xormend.dat\nVerifying old\n"
      [[ $want_stdout == *M* ]] && lines+="Moving old to old.bak\n"
      [[ $want_stdout == *X ]] && lines+="Xormendrifying...\n"
      expect_stdout "$lines" ;;
  esac
  case $got in untouched | backed-up | done) second_run "$dir" "$got" ;; esac
done

if [ -z "${KILL_FS:-}" ]; then
# A stop that comes once the new file has its name is too late to undo:
# the run finishes, prints every line and exits 0. Here SIGTERM comes as
# "Done." is about to be printed (the call shim runs the hook before the
# line's first byte leaves), after the rename and its flush.
CASE="stopped: SIGTERM as Done. is printed"
dir=$WORK/run
rm -rf "$dir" && cp -a "$base" "$dir"
# shellcheck disable=SC2016  # expanded by the hook's shell
outcome=$(cd "$dir" && python3 "$WAITER" --stdout "$WORK/stdout" --stderr "$WORK/stderr" \
  -- env LD_PRELOAD="$CALL_SHIM" XORMEND_LINE_HOOK='[ "$1" -ne 5 ] || kill -TERM $PPID' "$XORMEND")
if [ "$outcome" = "exit 0" ]; then pass; else fail "$outcome, expected exit 0"; fi
if [ "$(state "$dir")" = done ]; then pass; else fail "$(state "$dir")"; fi
expect_stdout "$(apply_lines xormend.dat old old.bak)\n"
expect_stderr ""

# A stop during the pass is noted, and the run ends after the undo: it
# lives until the slowed mapping returns, where a run with nothing noted as
# pending would die at once inside it.
CASE="stopped: SIGTERM during the pass waits for the step and the undo"
dir=$WORK/run
rm -rf "$dir" && cp -a "$base" "$dir"
outcome=$(cd "$dir" && python3 "$WAITER" --mark "$MARKS" --at mmap --send TERM --elapsed "$WORK/elapsed" \
  -- env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$MARKS" XORMEND_SLOW=mmap:1500 "$XORMEND")
if [ "$outcome" = "signal TERM" ]; then pass; else fail "$outcome, expected signal TERM"; fi
if [ "$(cat "$WORK/elapsed")" -ge 750 ]; then pass; else fail "ended $(cat "$WORK/elapsed") ms after the signal"; fi
if [ "$(state "$dir")" = untouched ] && [ "$(temporary_files "$dir")" -eq 0 ]; then pass; else fail "$(state "$dir")"; fi

fi

SLOW="XORMEND_SLOW=linkat:150,renameat:150,renameat2:150,fsync:100,unlinkat:50"
stop_at_random KILL "$KILLS"
stop_at_random KILL "$KILLS" LD_PRELOAD="$CALL_SHIM" "$SLOW"
for signal in INT TERM HUP; do
  stop_at_random "$signal" $(((KILLS + 2) / 3)) LD_PRELOAD="$CALL_SHIM" "$SLOW"
done
echo "states seen: untouched ${seen[untouched]:-0}, backed up ${seen[backed-up]:-0}, moved ${seen[moved]:-0}, done ${seen[done]:-0}; temporary files removed by the second run: $leftovers_removed"
finish
