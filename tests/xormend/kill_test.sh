#!/usr/bin/env bash
# Apply mode stopped at random moments: by SIGKILL, and by SIGINT, SIGTERM
# and SIGHUP, both in a plain run and with the narrow steps of the change
# (the backup link, the renames, the flushes) made slow by a preloaded
# helper so that the kills land inside them too. After each stop the tree
# must hold one of these, and a second run must end truthfully:
#
#   untouched  old file as it was, no backup   second run completes
#   backed up  old file as it was, backup too  "the backup name exists"
#   done       new file, old one as backup     "old is corrupted"
#
# and nothing else but the mend file and at most one temporary file named
# ".old.xormend-XXXXXX" (none at all after SIGINT, SIGTERM or SIGHUP, which
# undo what the run made).
#
#   kill_test.sh XORMEND CALL_SHIM [KILLS [SIZE_MIB]]
#
# The suite runs a few dozen stops; KILLS=1000 is a long run by hand.
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
CALL_SHIM=$2
KILLS=${3:-${KILLS:-10}}
SIZE_MIB=${4:-${SIZE_MIB:-24}}
export ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0

base=$WORK/base
mkdir -p "$base"
random_file "$base/old" $((SIZE_MIB << 20))
{ cat "$base/old"; head -c 300000 /dev/urandom; } >"$WORK/new"
scatter "$WORK/new" 50
(cd "$base" && "$XORMEND" old "$WORK/new" old.bak) || { echo "cannot make the mend file" >&2; exit 1; }
old_sum=$(md5sum <"$base/old")
new_sum=$(md5sum <"$WORK/new")

# state DIR: untouched, backed-up or done; anything else is a failure.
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
  else echo "old file is ${old/$old_sum/the old one}, backup ${bak/$old_sum/the old one}"
  fi
}

temporary_files() { ls -A "$1" | grep -c '^\.old\.xormend-'; }

# second_run DIR STATE: the run after the stop says what is true.
second_run() {
  local dir=$1
  run_in "$dir" "$XORMEND"
  case $2 in
    untouched)
      expect_status 0
      expect_stdout "$(apply_lines xormend.dat old old.bak)\n"
      if [ "$(state "$dir")" = done ]; then pass; else fail "after the second run: $(state "$dir")"; fi ;;
    backed-up)
      expect_status 1
      expect_stderr "Can't move old to old.bak: the backup name exists\n" ;;
    done)
      expect_status 1
      expect_stderr "old is corrupted (perhaps it wasn't transferred in BINARY mode)\n" ;;
  esac
}

# How long one run takes, with the helper's delays if any.
duration_ms() {
  local dir=$WORK/timing start
  rm -rf "$dir" && cp -a "$base" "$dir"
  start=$(date +%s%N)
  (cd "$dir" && env "$@" "$XORMEND" >/dev/null)
  echo $((($(date +%s%N) - start) / 1000000 + 1))
}

# stop_at_random SIGNAL COUNT ENVIRONMENT...
declare -A seen
stop_at_random() {
  local signal=$1 count=$2 length i dir at got
  shift 2
  length=$(duration_ms "$@")
  for ((i = 0; i < count; i++)); do
    dir=$WORK/run
    rm -rf "$dir" && cp -a "$base" "$dir"
    at=$((RANDOM * 32768 + RANDOM))
    at=$((at % (length + 20)))
    (cd "$dir" && exec env "$@" "$XORMEND" >/dev/null 2>"$WORK/stop-stderr") &
    local pid=$!
    sleep "$(printf '%d.%03d' $((at / 1000)) $((at % 1000)))"
    kill -s "$signal" $pid 2>/dev/null
    { wait $pid; } 2>/dev/null
    local status=$?
    CASE="SIG$signal after $at of $length ms${*:+ ($*)}"
    got=$(state "$dir")
    case $got in
      untouched | backed-up | done) pass ;;
      *) fail "$got"; continue ;;
    esac
    seen[$got]=$((${seen[$got]:-0} + 1))
    if [ "$signal" != KILL ]; then
      # Undone, or (when the signal came after the change was made) done.
      if [ "$got" = backed-up ]; then fail "a backup is left after SIG$signal"; fi
      if [ "$(temporary_files "$dir")" -eq 0 ]; then pass; else fail "a temporary file is left after SIG$signal"; fi
      local want=$((128 + $(kill -l "$signal")))
      if [ "$status" -eq "$want" ] || { [ "$got" = done ] && [ "$status" -eq 0 ]; }; then pass; else
        fail "status $status after SIG$signal ($got), expected $want; stderr: $(head -c 200 "$WORK/stop-stderr")"
      fi
    fi
    second_run "$dir" "$got"
  done
}

SLOW="XORMEND_SLOW=linkat:150,renameat:150,renameat2:150,fsync:100,unlinkat:50"
stop_at_random KILL "$KILLS"
stop_at_random KILL "$KILLS" LD_PRELOAD="$CALL_SHIM" "$SLOW"
for signal in INT TERM HUP; do
  stop_at_random "$signal" $(((KILLS + 2) / 3)) LD_PRELOAD="$CALL_SHIM" "$SLOW"
done
echo "states seen: untouched ${seen[untouched]:-0}, backed up ${seen[backed-up]:-0}, done ${seen[done]:-0}"
finish
