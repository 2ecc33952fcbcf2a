#!/usr/bin/env bash
# Ctrl-C ends each Windows program as the system ends a console program
# stopped by it: exit status STATUS_CONTROL_C_EXIT (0xC000013A, of which a
# shell under Wine sees the low byte, 58), never the status of a failure;
# xormend, stopped during its pass, first undoes its change. Wine turns a
# SIGINT of its process into the console's Ctrl-C.
# Usage: ctrl_c.sh HFSMINT.EXE XORMEND.EXE (RUNNER=wine)
source "$E2E_LIB"
need_tool wine
HFSMINT_EXE=$(realpath "$1") XORMEND_EXE=$(realpath "$2")
need_built "$HFSMINT_EXE" "$XORMEND_EXE"
control_c_exit=58

CASE="hfsmint.exe stopped by Ctrl-C while it writes"
# Into a FIFO, whose first bytes show that the program is under way; read
# to the end, so that no write finds the pipe closed.
mkfifo "$WORK/image"
(cd "$WORK" && exec wine "$HFSMINT_EXE" 'Z:'"${WORK//\//\\}"'\image' Test 1073676290 >"$WORK/stdout" \
  2>"$WORK/stderr" </dev/null) &
pid=$!
exec 3<"$WORK/image"
head -c 4096 <&3 >/dev/null
kill -INT "$pid"
cat <&3 >/dev/null
exec 3<&-
wait "$pid"
STATUS=$?
expect_status "$control_c_exit"
expect_stderr ""

CASE="xormend.exe stopped by Ctrl-C during its pass"
mkdir "$WORK/apply"
head -c $((512 << 20)) /dev/urandom >"$WORK/old"
cp "$WORK/old" "$WORK/new"
printf 'X' | dd of="$WORK/new" bs=1 seek=4097 conv=notrunc status=none
cp "$WORK/old" "$WORK/apply/prog.bin"
(cd "$WORK/apply" && wine "$XORMEND_EXE" prog.bin ../new prog.bak >/dev/null 2>&1 </dev/null)
(cd "$WORK/apply" && exec wine "$XORMEND_EXE" >"$WORK/stdout" 2>"$WORK/stderr" </dev/null) &
pid=$!
# The change is under way once the program holds its temporary file open.
for ((i = 0; i < 2000; i++)); do
  ls -l "/proc/$pid/fd" 2>/dev/null | grep -q 'xormend-' && break
  sleep 0.005
done
kill -INT "$pid"
wait "$pid"
STATUS=$?
expect_status "$control_c_exit"
expect_stderr ""
expect_same "$WORK/apply/prog.bin" "$WORK/old"
left=$(ls "$WORK/apply" | tr '\n' ' ')
if [ "$left" = "prog.bin xormend.dat " ]; then pass; else fail "the folder holds $left"; fi

finish
