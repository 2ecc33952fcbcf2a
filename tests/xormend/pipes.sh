#!/usr/bin/env bash
# Mend files through pipes: apply mode reading one from a pipe, a FIFO,
# standard input ("-f -", also a socket) or /dev/fd/N, in its one pass and with the same
# all-or-nothing promise; create mode writing one to standard output or a
# pipe, its sums from a first pass; --check, which verifies as apply mode
# does and makes nothing; and the hint for a mend file left compressed.
#
#   pipes.sh XORMEND CALL_SHIM
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
CALL_SHIM=$2
MIB=$((1 << 20))
CORRUPTED="is corrupted (perhaps it wasn't transferred in BINARY mode)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0

# The base: an old file of 20 MiB and a mend file that turns it into a new
# one of 24 MiB (long enough for the pass's threads, and ending in bytes
# that are not zero, so that a stream cut short anywhere fails its sum).
base=$WORK/base
mkdir -p "$base"
random_file "$base/old" $((20 * MIB))
cp "$base/old" "$WORK/new"
scatter "$WORK/new" 40
random_file "$WORK/tail" $((4 * MIB))
cat "$WORK/tail" >>"$WORK/new"
make_mend_file "$base" old "$WORK/new" old.bak
cp "$base/xormend.dat" "$WORK/mend.dat"

# piped DIR FEED ARGS...: xormend ARGS in DIR, its standard input the
# output of the shell command FEED (run in DIR).
piped() {
  local dir=$1 feed=$2
  shift 2
  (cd "$dir" && eval "$feed" | timeout 60 "$XORMEND" "$@" >"$WORK/stdout" 2>"$WORK/stderr"
    exit "${PIPESTATUS[1]}")
  STATUS=$?
}

# Each way of handing apply mode a stream: the new file, the lines with
# the name it was given, and nothing else left (the FIFO's name aside).
# how @ the command, X standing for xormend @ the mend file's name in the lines
WAYS=(
  "a pipe as -f -@cat xormend.dat | X -f -@standard input"
  "a pipe as /dev/stdin@cat xormend.dat | X -f /dev/stdin@/dev/stdin"
  "a pipe as /dev/fd/N@exec 9< <(cat xormend.dat); X -f /dev/fd/9@/dev/fd/9"
  "a FIFO@mkfifo feed && { cat xormend.dat >feed & }; X -f feed@feed"
  "standard input a file@X -f - <xormend.dat@standard input"
)
for row in "${WAYS[@]}"; do
  IFS='@' read -r how command name <<<"$row"
  CASE="apply from $how"
  fresh_case
  (cd "$dir" && X="timeout 60 $XORMEND" && eval "${command//X/\$X}" >"$WORK/stdout" 2>"$WORK/stderr")
  STATUS=$?
  expect_status 0
  expect_stdout "$(apply_lines "$name" old old.bak)\n"
  expect_stderr ""
  expect_same "$dir/old" "$WORK/new"
  expect_same "$dir/old.bak" "$base/old"
  left=$(cd "$dir" && ls -A | tr '\n' ' ')
  want="old old.bak xormend.dat $([ "$how" = "a FIFO" ] && echo "feed ")"
  if [ "$(tr ' ' '\n' <<<"$left" | sort | xargs)" = "$(tr ' ' '\n' <<<"$want" | sort | xargs)" ]; then pass; else
    fail "files left: $left"
  fi
done

# A socket: standard input that is one takes the mend file (-f -), while
# Linux opens no socket by name, so /dev/fd/N of one is "Can't open", and
# nothing changes. from_socket DIR ARGS...: xormend ARGS in DIR, the mend
# file sent through a socket that is its standard input and descriptor N
# (/dev/fd/N in ARGS stands for it).
from_socket() {
  local dir=$1
  shift
  (cd "$dir" && python3 - "$XORMEND" "$@" >"$WORK/stdout" 2>"$WORK/stderr" <<'PYTHON'
import socket, subprocess, sys, threading
ours, theirs = socket.socketpair()
data = open("xormend.dat", "rb").read()
def feed():
    try:
        ours.sendall(data)
        ours.shutdown(socket.SHUT_WR)
    except OSError:
        pass
threading.Thread(target=feed, daemon=True).start()
args = [a.replace("/dev/fd/N", f"/dev/fd/{theirs.fileno()}") for a in sys.argv[1:]]
sys.exit(subprocess.run(args, stdin=theirs, pass_fds=(theirs.fileno(),), timeout=60).returncode)
PYTHON
  )
  STATUS=$?
}
if ! on_windows && command -v python3 >/dev/null; then
  CASE="apply from a socket as standard input (-f -)"
  fresh_case
  from_socket "$dir" -f -
  expect_status 0
  expect_stdout "$(apply_lines "standard input" old old.bak)\n"
  expect_stderr ""
  expect_same "$dir/old" "$WORK/new"
  CASE="a socket as /dev/fd/N: Can't open, nothing changed"
  fresh_case
  from_socket "$dir" -f /dev/fd/N
  expect_status 1
  if grep -q "^Can't open /dev/fd/[0-9]" "$WORK/stderr"; then pass; else fail "stderr: $(head -c 300 "$WORK/stderr")"; fi
  expect_same "$dir/old" "$base/old"
  if [ ! -e "$dir/old.bak" ]; then pass; else fail "old.bak was made"; fi
fi

# A stream long enough for the pass's threads (past 32 MiB) is worked on by
# them, as a file is.
CASE="apply from a pipe on threads"
dir=$WORK/threads
mkdir -p "$dir"
random_file "$dir/old" $((40 * MIB))
cp "$dir/old" "$WORK/threads-new"
scatter "$WORK/threads-new" 40
(cd "$dir" && "$XORMEND" old "$WORK/threads-new" old.bak) || fail "cannot make the mend file"
XORMEND_THREADS=4 XORMEND_COUNT_THREADS=1 piped "$dir" "cat xormend.dat" -f -
expect_status 0
expect_same "$dir/old" "$WORK/threads-new"
worked=$(sed -n 's/^threads that worked: \([0-9]*\) of [0-9]*$/\1/p' "$WORK/stderr")
if [ "${worked:-0}" -gt 1 ]; then pass; else fail "threads that worked: '$worked'"; fi
rm -rf "$dir"

# "./-" is a file named "-", both ways.
CASE="a mend file named ./-"
fresh_case
(cd "$dir" && "$XORMEND" -f ./- old "$WORK/new" old.bak && "$XORMEND" -f ./- >"$WORK/stdout" 2>"$WORK/stderr")
STATUS=$?
expect_status 0
expect_stdout "$(apply_lines ./- old old.bak)\n"
expect_same "$dir/old" "$WORK/new"

# A stream that is cut short or wrong, and a change that cannot be made,
# change nothing and leave nothing: the tree is as it was.
# what | setup | feed | stdout | stderr
V="Verifying standard input\n"
VV="${V}Verifying old\n"
FAILS=(
  "cut short in the XOR data|true|head -c $((24 * MIB - 5000)) xormend.dat|$V|standard input $CORRUPTED\n"
  "cut short in the header|true|head -c 100 xormend.dat|$V|standard input is truncated\n"
  "a byte of the XOR data changed|bump_byte xormend.dat 5000|cat xormend.dat|$V|standard input $CORRUPTED\n"
  "the old file changed|bump_byte old 5000|cat xormend.dat|$VV|old $CORRUPTED\nold is not the file that the mend file was made from\n"
  "the backup name taken|echo other >old.bak|cat xormend.dat|${VV}Moving old to old.bak\n|Can't move old to old.bak: the backup name exists\n"
  "not a mend file|true|head -c 1000 /dev/zero|$V|Unknown version for mend file\n"
)
for row in "${FAILS[@]}"; do
  IFS='|' read -r what setup feed out err <<<"$row"
  CASE="apply from a pipe: $what"
  fresh_case
  (cd "$dir" && eval "$setup")
  before=$(snapshot "$dir")
  piped "$dir" "$feed" -f -
  expect_status 1
  expect_stdout "$out"
  expect_stderr "$err"
  expect_unchanged "$dir" "$before"
done

# A read of the stream that fails is no end of it: the run fails as a read
# (the first read is the header's, the second and later the XOR data's).
CASE="apply from a pipe: a read of the XOR data fails"
fresh_case
before=$(snapshot "$dir")
(cd "$dir" && cat xormend.dat | timeout 60 env LD_PRELOAD="$CALL_SHIM" XORMEND_FAIL=read:3:EIO "$XORMEND" -f - \
  >"$WORK/stdout" 2>"$WORK/stderr")
STATUS=$?
expect_status 1
expect_stdout "$V"
expect_stderr "Couldn't read standard input\n"
expect_unchanged "$dir" "$before"

# Out of memory is one line and a failure like any other, nothing left:
# apply mode from a pipe, whose two windows of 16 MiB cannot be had under
# a limit of 24 MiB of address space (from a file, whose windows are mapped
# and read without them where they cannot be, it works); create mode into
# a pipe, whose hashes of a sparse new file of 4 TiB (8 bytes a MiB) cannot
# be had, which writes nothing. A build with AddressSanitizer cannot run
# under such a limit.
if ! grep -q __asan_init "$XORMEND"; then
  CASE="apply from a pipe out of memory"
  fresh_case
  before=$(snapshot "$dir")
  (cd "$dir" && ulimit -v 24576 && cat xormend.dat | timeout 60 "$XORMEND" -f - >"$WORK/stdout" 2>"$WORK/stderr")
  STATUS=$?
  expect_status 1
  expect_stdout "$V"
  expect_stderr "Out of memory\n"
  expect_unchanged "$dir" "$before"
  CASE="apply from a file under the same limit"
  run_limited "$dir" "ulimit -v 24576" "$XORMEND"
  expect_status 0
  expect_same "$dir/old" "$WORK/new"

  CASE="create into a pipe out of memory"
  dir=$WORK/huge
  mkdir -p "$dir"
  printf 'old\n' >"$dir/old"
  truncate -s 4T "$dir/new"
  (cd "$dir" && ulimit -v 24576 && timeout 60 "$XORMEND" -f - old new old.bak 2>"$WORK/stderr" | wc -c >"$WORK/count"
    exit "${PIPESTATUS[0]}")
  STATUS=$?
  expect_status 1
  expect_stderr "Out of memory\n"
  if [ "$(cat "$WORK/count")" = 0 ]; then pass; else fail "$(cat "$WORK/count") bytes went into the pipe"; fi
  if [ "$(ls -A "$dir" | tr '\n' ' ')" = "new old " ]; then pass; else fail "files: $(ls -A "$dir")"; fi
  rm -rf "$dir"

  # Threads that the system cannot give, or no room for their blocks, are
  # no failure: the pass goes on with those it has, or on one, and asks once
  # a pass (each pool of threads tells how many worked), not at each block.
  CASE="create into a pipe with room for few threads"
  dir=$WORK/few
  mkdir -p "$dir"
  random_file "$dir/old" $((40 * MIB))
  cp "$dir/old" "$dir/new"
  scatter "$dir/new" 40
  (cd "$dir" && "$XORMEND" -f - old new old.bak >"$WORK/unlimited.dat") || fail "cannot make the stream"
  (cd "$dir" && ulimit -v 40960 && XORMEND_THREADS=8 XORMEND_COUNT_THREADS=1 timeout 60 "$XORMEND" -f - old new old.bak \
    2>"$WORK/stderr" | cat >"$WORK/limited.dat"; exit "${PIPESTATUS[0]}")
  STATUS=$?
  expect_status 0
  expect_same "$WORK/limited.dat" "$WORK/unlimited.dat"
  asked=$(grep -c '^threads that worked: ' "$WORK/stderr")
  if [ "$asked" = 2 ] && [ "$(grep -vc '^threads that worked: ' "$WORK/stderr")" = 0 ]; then pass; else
    fail "threads asked for $asked times; stderr: $(head -c 300 "$WORK/stderr")"
  fi
  rm -rf "$dir" "$WORK/limited.dat" "$WORK/unlimited.dat"
fi

# A stop signal ends a run whose stream's writer stalls, in the header or
# in the XOR data, as it ends any other run: killed by it, nothing left.
for sent in 0 $((4 * MIB)); do
  CASE="apply from a FIFO whose writer stalls after $sent bytes, stopped"
  fresh_case
  mkfifo "$dir/feed"
  before=$(snapshot "$dir")
  (cd "$dir" && exec "$XORMEND" -f feed >"$WORK/stdout" 2>"$WORK/stderr") &
  pid=$!
  exec 8>"$dir/feed"
  head -c "$sent" "$dir/xormend.dat" >&8
  sleep 0.5
  kill -TERM $pid
  # A run that does not stop within 10 s is killed, and fails the case.
  for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -KILL $pid 2>/dev/null
  wait $pid
  STATUS=$?
  exec 8>&-
  expect_status $((128 + 15))
  expect_stderr ""
  expect_unchanged "$dir" "$before"
done

# The holes of a sparse old file stay holes in the new file made from a
# stream: 64 MiB with 1 MiB of data, changed in its first MiB.
CASE="apply from a pipe: holes stay holes"
dir=$WORK/sparse
mkdir -p "$dir"
truncate -s $((64 * MIB)) "$dir/old"
head -c "$MIB" /dev/urandom | dd of="$dir/old" conv=notrunc status=none
cp --sparse=always "$dir/old" "$WORK/sparse-new"
put_at "$WORK/sparse-new" 100 ZZZZ
(cd "$dir" && "$XORMEND" old "$WORK/sparse-new" old.bak) || fail "cannot make the sparse mend file"
piped "$dir" "cat xormend.dat" -f -
expect_status 0
expect_same "$dir/old" "$WORK/sparse-new"
used=$(($(stat -c '%b * %B' "$dir/old")))
if [ "$used" -le $((4 * MIB)) ]; then pass; else fail "the new file takes $used bytes of disk"; fi

# Create mode into standard output: a pipe, or a file opened to append
# (written forward too, the header first), gets the mend file that a name
# gets; a failure before the first byte writes none.
CASE="create into a pipe"
fresh_case
(cd "$dir" && "$XORMEND" -f - old "$WORK/new" old.bak 2>"$WORK/stderr" | cat >"$WORK/piped.dat"
  exit "${PIPESTATUS[0]}")
STATUS=$?
expect_status 0
expect_stderr ""
expect_same "$WORK/piped.dat" "$WORK/mend.dat"

CASE="create into standard output opened to append"
printf 'before\n' >"$WORK/appended.dat"
(cd "$dir" && "$XORMEND" -f - old "$WORK/new" old.bak >>"$WORK/appended.dat" 2>"$WORK/stderr")
STATUS=$?
expect_status 0
if cmp -s <(tail -c +8 "$WORK/appended.dat") "$WORK/mend.dat" && [ "$(head -n 1 "$WORK/appended.dat")" = before ]; then
  pass
else fail "the appended mend file differs"; fi

CASE="create into a pipe: the new file missing"
(cd "$dir" && "$XORMEND" -f - old missing old.bak 2>"$WORK/stderr" | wc -c >"$WORK/count"; exit "${PIPESTATUS[0]}")
STATUS=$?
expect_status 1
expect_stderr "Couldn't open missing\n"
if [ "$(cat "$WORK/count")" = 0 ]; then pass; else fail "$(cat "$WORK/count") bytes went into the pipe"; fi

# A terminal gets no mend file.
need_tool python3
CASE="create onto a terminal"
outcome=$(cd "$dir" && python3 - "$XORMEND" "$WORK/new" 2>"$WORK/stderr" <<'EOF'
import os, pty, subprocess, sys
master, slave = pty.openpty()
child = subprocess.run([sys.argv[1], "-f", "-", "old", sys.argv[2], "old.bak"], stdin=subprocess.DEVNULL,
                       stdout=slave, stderr=subprocess.PIPE)
os.close(slave)
os.set_blocking(master, False)
try:
    shown = os.read(master, 1 << 16)
except OSError:
    shown = b""
sys.stderr.buffer.write(child.stderr)
print(child.returncode, len(shown))
EOF
)
if [ "$outcome" = "1 0" ]; then pass; else fail "status and bytes on the terminal: $outcome, expected 1 0"; fi
expect_stderr "Refusing to write the mend file to a terminal\n"

# An input changed between the two passes fails the run, and the stream it
# wrote does not apply. The call shim slows each mapping of an input: each
# input is mapped once a pass (new, then old), so the third mapping is the
# new file's in the second pass, and the fourth the old file's.
WAITER=$(cd "$(dirname "$0")" && pwd)/waiter.py
for row in "new|3|new" "old|4|old"; do
  IFS='|' read -r input at name <<<"$row"
  CASE="create into a pipe: the $input file changed between the passes"
  dir=$WORK/changed
  rm -rf "$dir" && mkdir -p "$dir"
  head -c $((4 * MIB)) "$base/old" >"$dir/old"
  head -c $((4 * MIB)) "$WORK/new" >"$dir/new"
  outcome=$(cd "$dir" && python3 "$WAITER" --mark "$WORK/marks" --at "mmap:$at" --then "printf ZZZZ | dd of=$input bs=1 seek=100 conv=notrunc status=none" \
    --stdout "$WORK/streamed.dat" --stderr "$WORK/stderr" -- env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" \
    XORMEND_SLOW=mmap:300 "$XORMEND" -f - old new old.bak)
  if [ "$outcome" = "exit 1" ]; then pass; else fail "$outcome, expected exit 1"; fi
  expect_stderr "$name changed while it was read\n"
  piped "$dir" "cat '$WORK/streamed.dat'" -f -
  expect_status 1
  if grep -q "$CORRUPTED" "$WORK/stderr"; then pass; else fail "the stream applied: $(cat "$WORK/stderr")"; fi
done

# A change between the passes that keeps each input's size and byte sum,
# and the XOR data's sum: two pairs of bytes swapped, one pair behind the
# second pass and one ahead of it, by stores through a shared mapping whose
# pages were written to before the run (which change no time of the file)
# or by writes. The hashes of the inputs' data see what is ahead; the
# system's times what is behind, where they change. The run fails naming
# the file that changed, and what it streamed is refused by apply mode and
# by --check. The inputs are 24 MiB, two windows each, mapped once each a
# pass (new, old, new, old): at the seventh mapping the second pass has
# read the first 16 MiB of both. At the pairs of one file the other holds
# equal bytes, so that a swap keeps the XOR data's sum.
MAPPER=$(cd "$(dirname "$0")" && pwd)/mapped_store.py
swaps=$WORK/swaps
mkdir -p "$swaps"
random_file "$swaps/old" $((24 * MIB))
cp "$swaps/old" "$swaps/new"
NEW_PAIRS="1000:5000 $((17 * MIB + 1000)):$((17 * MIB + 5000))"
OLD_PAIRS="2000:6000 $((17 * MIB + 2000)):$((17 * MIB + 6000))"
for pair in $NEW_PAIRS $OLD_PAIRS; do
  for at in ${pair/:/ }; do put_at "$swaps/old" "$at" A; put_at "$swaps/new" "$at" A; done
done
for pair in $NEW_PAIRS; do put_at "$swaps/new" "${pair%:*}" B; put_at "$swaps/new" "${pair#*:}" C; done
for pair in $OLD_PAIRS; do put_at "$swaps/old" "${pair%:*}" B; put_at "$swaps/old" "${pair#*:}" C; done
# The last case: a change in the last bytes of the new file, where the XOR
# data were zeros at the first pass (the two files end alike), so that what
# the second pass writes there is all that differs. The stream must hold it:
# cut before it, the stream would sum to its header's sum.
tail_at=$((24 * MIB - 50))
# what | file | how (mapped, written) | pairs | line
SWAPS=(
  "a mapping swaps bytes of the new file|new|mapped|$NEW_PAIRS|new"
  "writes swap bytes of the new file|new|written|$NEW_PAIRS|new"
  "a mapping swaps bytes of the old file|old|mapped|$OLD_PAIRS|old"
  "writes swap bytes of the old file behind the second pass|old|written|${OLD_PAIRS%% *}|old"
  "writes change the end of the new file, where the XOR data were zeros|new|tail||new"
)
# A disk's file system may write the mapped pages out during the run (when
# others write much): a store then marks the file changed. The cases of a
# mapping run on tmpfs where there is one (/dev/shm), which writes nothing
# out, and are run again where a store still changed the times.
changed_base=$WORK
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
  changed_base=$(mktemp -d /dev/shm/xormend-pipes.XXXXXX)
fi
for row in "${SWAPS[@]}"; do
  IFS='|' read -r what file how pairs name <<<"$row"
  CASE="create into a pipe: $what between the passes"
  for attempt in 1 2 3 4 5; do
    dir=$WORK/changed
    [ "$how" = mapped ] && dir=$changed_base/changed
    rm -rf "$dir" && cp -a "$swaps" "$dir"
    rm -f "$WORK/go" "$WORK/done" "$WORK/done.ready"
    mapper=""
    if [ "$how" = mapped ]; then
      # shellcheck disable=SC2086  # the pairs are words
      python3 "$MAPPER" "$dir/$file" "$WORK/go" "$WORK/done" $pairs &
      mapper=$!
      for _ in $(seq 500); do [ -e "$WORK/done.ready" ] && break; sleep 0.01; done
      act="touch '$WORK/go'; for i in \$(seq 500); do [ -e '$WORK/done' ] && break; sleep 0.01; done"
    elif [ "$how" = written ]; then
      act="python3 '$MAPPER' --write $file $pairs"
    else
      act="printf ZZ | dd of=new bs=1 seek=$tail_at conv=notrunc status=none"
    fi
    outcome=$(cd "$dir" && python3 "$WAITER" --mark "$WORK/marks" --at mmap:7 --then "$act" \
      --stdout "$WORK/streamed.dat" --stderr "$WORK/stderr" -- env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" \
      XORMEND_SLOW=mmap:200 "$XORMEND" -f - old new old.bak)
    [ -n "$mapper" ] && wait "$mapper"
    [ "$how" != mapped ] || [ "$(cat "$WORK/done" 2>/dev/null)" = "same times" ] && break
  done
  if [ "$how" = mapped ] && [ "$(cat "$WORK/done" 2>/dev/null)" != "same times" ]; then
    fail "the stores through the mapping changed the file's times in every attempt"
  fi
  if [ "$outcome" = "exit 1" ]; then pass; else fail "$outcome, expected exit 1"; fi
  expect_stderr "$name changed while it was read\n"
  for run in apply check; do
    rm -rf "$WORK/applied" && cp -a "$dir" "$WORK/applied"
    before=$(snapshot "$WORK/applied")
    piped "$WORK/applied" "cat '$WORK/streamed.dat'" $([ $run = check ] && echo --check) -f -
    expect_status 1
    expect_stderr "standard input $CORRUPTED\n"
    expect_unchanged "$WORK/applied" "$before"
  done
done
rm -rf "$swaps" "$WORK/applied" "$WORK/changed" "$changed_base/changed"
[ "$changed_base" = "$WORK" ] || rmdir "$changed_base"

# --check: the lines and the status of apply mode up to its verdict, then
# what applying would do; and nothing written, from a file or a pipe. Each
# setup is run once with --check and once applied, in two copies.
# what | setup
CHECKS=(
  "all is well|true"
  "the old file changed|bump_byte old 5000"
  "the XOR data changed|bump_byte xormend.dat 5000"
  "the old file missing|rm old"
  "the backup name taken|echo other >old.bak"
  "the backup's directory missing|put_at xormend.dat 88 'nodir/old.bak\\0'"
  "the header cut short|head -c 100 xormend.dat >short && mv short xormend.dat"
)
CHECKED="Checked.  Applying would move old to old.bak\nand make the new file old, $((24 * MIB)) bytes\n"
for from in file pipe; do
  for row in "${CHECKS[@]}"; do
    IFS='|' read -r what setup <<<"$row"
    CASE="--check from a $from: $what"
    rm -rf "$WORK/applied" && cp -a "$base" "$WORK/applied" && (cd "$WORK/applied" && eval "$setup")
    fresh_case && (cd "$dir" && eval "$setup")
    before=$(snapshot "$dir")
    if [ $from = file ]; then
      run_in "$dir" "$XORMEND" --check
    else
      piped "$dir" "cat xormend.dat" --check -f -
    fi
    check_status=$STATUS
    cp "$WORK/stdout" "$WORK/check.out" && cp "$WORK/stderr" "$WORK/check.err"
    expect_unchanged "$dir" "$before"
    if [ $from = file ]; then run_in "$WORK/applied" "$XORMEND"; else piped "$WORK/applied" "cat xormend.dat" -f -; fi
    if [ "$check_status" = "$STATUS" ]; then pass; else fail "status $check_status, applying gave $STATUS"; fi
    if cmp -s "$WORK/check.err" "$WORK/stderr"; then pass; else
      fail "--check said: $(cat "$WORK/check.err"); applying: $(cat "$WORK/stderr")"
    fi
    mend=$([ $from = file ] && echo xormend.dat || echo "standard input")
    if [ "$STATUS" = 0 ]; then
      [ "$(cat "$WORK/stdout")" = "$(apply_lines "$mend" old old.bak)" ] || fail "applying failed: $(cat "$WORK/stderr")"
      want="Verifying $mend\nVerifying old\n$CHECKED"
    else
      want=$(grep -v -e '^Moving ' -e '^Xormendrifying' "$WORK/stdout" | sed 's/$/\\n/' | tr -d '\n')
    fi
    if printf '%b' "$want" | cmp -s - "$WORK/check.out"; then pass; else
      fail "--check printed: $(cat "$WORK/check.out")"
    fi
  done
done

# A mend file left compressed: the usual line, then a command that
# applies it, which does.
for tool in zstd xz gzip bzip2; do
  need_tool "$tool"
  CASE="a mend file compressed with $tool"
  fresh_case
  "$tool" -c "$WORK/mend.dat" >"$dir/m.dat.c"
  run_in "$dir" "$XORMEND" -f m.dat.c
  expect_status 1
  expect_stdout "Verifying m.dat.c\n"
  expect_stderr "Unknown version for mend file\nm.dat.c looks compressed with $tool: try  $tool -dc m.dat.c | xormend -f -\n"
  hint=$(sed -n '2s/.*try  //p' "$WORK/stderr")
  (cd "$dir" && PATH=$(dirname "$XORMEND"):$PATH eval "$hint" >/dev/null) && cmp -s "$dir/old" "$WORK/new" && pass ||
    fail "the hint's command did not apply it: $hint"
done
CASE="a small mend file compressed, from standard input"
fresh_case
printf 'a\n' >"$dir/small" && printf 'b\n' >"$dir/small2" && (cd "$dir" && "$XORMEND" -f small.dat small small2 small.bak)
piped "$dir" "zstd -c small.dat" -f -
expect_status 1
expect_stderr "standard input is truncated\nstandard input looks compressed with zstd: try  ... | zstd -dc | xormend -f -\n"

finish
