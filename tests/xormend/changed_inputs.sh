#!/usr/bin/env bash
# Inputs that another process changes while apply mode reads them. The sums
# are taken over the very bytes that are combined, so a change that comes
# before those bytes are read fails their check, and one that comes after
# cannot reach the new file; either way the result is true. A preloaded
# helper makes each mapping of an input slow, so that the test knows which
# part of a file has been read when it changes it.
#
#   changed_inputs.sh XORMEND CALL_SHIM
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
CALL_SHIM=$2
MIB=$((1 << 20))
CORRUPTED="is corrupted (perhaps it wasn't transferred in BINARY mode)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0
# Inputs are mapped 8 MiB at a time: eight windows of each 64 MiB input,
# one every 400 ms in turn, so the last windows are read after 6 s.
export XORMEND_SLOW=mmap:400

base=$WORK/base
mkdir -p "$base"
random_file "$base/old" $((64 * MIB))
cp "$base/old" "$WORK/new"
scatter "$WORK/new" 64
make_mend_file "$base" old "$WORK/new" old.bak

# disturb NAME DELAY COMMAND: runs apply mode in a copy of the base, and
# COMMAND (in the copy) DELAY seconds after it starts.
disturb() {
  CASE=$1
  dir=$WORK/case
  rm -rf "$dir" && cp -a "$base" "$dir"
  (cd "$dir" && LD_PRELOAD="$CALL_SHIM" exec "$XORMEND" >"$WORK/stdout" 2>"$WORK/stderr") &
  local pid=$!
  sleep "$2"
  (cd "$dir" && eval "$3")
  wait $pid
  STATUS=$?
  expected_old=$(md5sum <"$dir/old")  # the old file as the other process left it
}

expect_nothing_changed() {
  if [ "$(cd "$dir" && ls -A | tr '\n' ' ')" = "old xormend.dat " ]; then pass; else
    fail "files left: $(cd "$dir" && ls -A | tr '\n' ' ')"
  fi
}

disturb "the end of the old file changed before it is read" 0.5 "put_at old $((60 * MIB)) ZZZZ"
expect_status 1
expect_stdout "Verifying xormend.dat\nVerifying old\n"
expect_stderr "old $CORRUPTED\nold is not the file that the mend file was made from\n"
expect_nothing_changed
if [ "$(md5sum <"$dir/old")" = "$expected_old" ]; then pass; else fail "the old file changed"; fi

disturb "the end of the XOR data changed before it is read" 0.5 "put_at xormend.dat $((63 * MIB)) ZZZZ"
expect_status 1
expect_stdout "Verifying xormend.dat\n"
expect_stderr "xormend.dat $CORRUPTED\n"
expect_nothing_changed

# (truncate(1) opens without waiting, and is told to try again while the
# run holds its lease: truncate(2) waits for the lease to be given up.)
disturb "the old file cut short while it is read" 1.0 "python3 -c 'import os; os.truncate(\"old\", $((20 * MIB)))'"
expect_status 1
expect_stdout "Verifying xormend.dat\nVerifying old\n"
expect_stderr "Couldn't read old\n"
expect_nothing_changed

disturb "the XOR data cut short while they are read" 1.0 "truncate -s $((20 * MIB)) xormend.dat"
expect_status 1
expect_stdout "Verifying xormend.dat\n"
expect_stderr "Couldn't read xormend.dat\n"
expect_nothing_changed

# Where an input cannot be mapped, it is read a block at a time: a file
# that ends before the size it had when it was opened has been cut short,
# and that is no end. The waiter cuts the new file as its first read waits.
need_tool python3
WAITER=$(cd "$(dirname "$0")" && pwd)/waiter.py
CASE="create: the new file cut short while it is read without mapping"
dir=$WORK/create
rm -rf "$dir" && mkdir -p "$dir"
cp "$base/old" "$WORK/new" "$dir/"
outcome=$(cd "$dir" && python3 "$WAITER" --mark "$WORK/marks" --at pread \
  --then "truncate -s $MIB new" --stderr "$WORK/stderr" -- env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" \
  XORMEND_FAIL=mmap:0:EINVAL XORMEND_SLOW=pread:50 "$XORMEND" old new old.bak)
if [ "$outcome" = "exit 1" ]; then pass; else fail "$outcome, expected exit 1"; fi
expect_stderr "Couldn't read new\n"
if [ "$(ls -A "$dir" | tr '\n' ' ')" = "new old " ]; then pass; else fail "files: $(ls -A "$dir")"; fi

# A new file shorter than the old: past its end the old file is only
# summed, and a cut there fails the run as a read; no mend file is made with
# a sum of part of the old file.
CASE="create: the old file cut short past the new file's end, while its rest is summed"
dir=$WORK/create
rm -rf "$dir" && mkdir -p "$dir"
cp "$base/old" "$dir/"
head -c $((8 * MIB)) "$WORK/new" >"$dir/new"
outcome=$(cd "$dir" && python3 "$WAITER" --mark "$WORK/marks" --at mmap:3 \
  --then "truncate -s $((40 * MIB)) old" --stderr "$WORK/stderr" -- env LD_PRELOAD="$CALL_SHIM" \
  XORMEND_MARK="$WORK/marks" "$XORMEND" old new old.bak)
if [ "$outcome" = "exit 1" ]; then pass; else fail "$outcome, expected exit 1"; fi
expect_stderr "Couldn't read old\n"
if [ "$(ls -A "$dir" | tr '\n' ' ')" = "new old " ]; then pass; else fail "files: $(ls -A "$dir")"; fi

# On the pass's threads the mapped bytes are combined where they lie, as on
# one thread: a page past the new end of a file cut short under them faults
# on a thread, which ends the run as the one look does, also where the
# caller left SIGBUS blocked (a blocked fault would kill the process). The
# new file is cut inside its third window, once the threads have started.
CASE="create: the new file cut short under the pass's threads, SIGBUS blocked by the caller"
dir=$WORK/create
# A short pass may leave a thread without a block: two or more worked. On a
# busy machine the calling thread, which runs blocks not yet begun while it
# waits, may take them all; such a run shows nothing of the threads, and
# the case is run again, three times at most.
threads_told() { sed -n 's/^threads that worked: \([2-4]\) of 4$/many/p' "$WORK/stderr"; }
for attempt in 1 2 3; do
  rm -rf "$dir" && mkdir -p "$dir"
  cp "$base/old" "$WORK/new" "$dir/"
  outcome=$(cd "$dir" && python3 "$WAITER" --mark "$WORK/marks" --at mmap:5 \
    --then "truncate -s $((36 * MIB)) new" --stderr "$WORK/stderr" -- python3 -c \
    'import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGBUS}); os.execvp(sys.argv[1], sys.argv[1:])' \
    env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" XORMEND_THREADS=4 XORMEND_COUNT_THREADS=1 "$XORMEND" old new \
    old.bak)
  [ "$outcome" = "exit 1" ] && [ "$(threads_told)" != many ] && [ $attempt -lt 3 ] || break
done
if [ "$outcome" = "exit 1" ]; then pass; else fail "$outcome, expected exit 1"; fi
if [ "$(threads_told)" = many ]; then pass; else fail "threads: $(cat "$WORK/stderr")"; fi
if [ "$(grep -v '^threads' "$WORK/stderr")" = "Couldn't read new" ]; then pass; else fail "stderr: $(cat "$WORK/stderr")"; fi
if [ "$(ls -A "$dir" | tr '\n' ' ')" = "new old " ]; then pass; else fail "files: $(ls -A "$dir")"; fi

# The threads read no mapped input by position: with every read by position
# failing (but apply's first, of the mend header), create and apply on four
# threads still succeed.
dir=$WORK/mapped
for mode in create apply; do
  CASE="$mode on threads from mapped inputs, without reads by position"
  if [ $mode = create ]; then
    args=(-f again.dat old "$WORK/new" old.bak) fail_reads=pread:0:EIO
  else
    args=() fail_reads=pread:2:EIO
  fi
  for attempt in 1 2 3; do  # again where the calling thread took every block, as above
    rm -rf "$dir" && cp -a "$base" "$dir"
    (cd "$dir" && LD_PRELOAD="$CALL_SHIM" XORMEND_SLOW= XORMEND_FAIL=$fail_reads XORMEND_THREADS=4 \
      XORMEND_COUNT_THREADS=1 "$XORMEND" "${args[@]}" >"$WORK/stdout" 2>"$WORK/stderr")
    STATUS=$?
    [ $STATUS -eq 0 ] && [ "$(threads_told)" != many ] && [ $attempt -lt 3 ] || break
  done
  expect_status 0
  if [ "$(threads_told)" = many ] && [ "$(wc -l <"$WORK/stderr")" = 1 ]; then pass; else
    fail "stderr: $(cat "$WORK/stderr")"
  fi
done
expect_same "$dir/old" "$WORK/new"

# After its first window has been read, a change to the start of the old
# file cannot reach the new one, but the backup (the same file) would hold
# bytes never verified: the writer's open broke the run's lease, and the run
# fails, nothing changed but what the other process wrote.
disturb "the start of the old file changed after it is read" 1.8 "put_at old 100 ZZZZ"
expect_status 1
expect_stdout "Verifying xormend.dat\nVerifying old\n"
expect_stderr "old $CORRUPTED\nold was changed, or opened for writing, while it was read\n"
expect_nothing_changed
if [ "$(md5sum <"$dir/old")" = "$(cd "$base" && put_at old 100 ZZZZ && md5sum <old)" ]; then pass; else
  fail "the old file is not as the other process left it"
fi

# A hole is looked at when the pass comes to it, as data are: data written
# into a hole of the old file before then are read and summed, and fail the
# old file's check. Its last 24 MiB are a hole, as are the new file's and
# so the mend file's, and the pass comes to them after five slow windows.
base=$WORK/holed
mkdir -p "$base"
random_file "$base/old" $((40 * MIB))
truncate -s $((64 * MIB)) "$base/old"
cp --sparse=always "$base/old" "$WORK/new"
scatter "$WORK/new" 16
truncate -s $((64 * MIB)) "$WORK/new"
make_mend_file "$base" old "$WORK/new" old.bak
disturb "a hole of the old file written before the pass comes to it" 0.5 "put_at old $((60 * MIB)) ZZZZ"
expect_status 1
expect_stdout "Verifying xormend.dat\nVerifying old\n"
expect_stderr "old $CORRUPTED\nold is not the file that the mend file was made from\n"
expect_nothing_changed

finish
