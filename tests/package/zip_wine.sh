#!/usr/bin/env bash
# The programs of the Windows zip, run under Wine from the unpacked folder,
# do what the Linux programs of the build do: the same images and the same
# mend file, byte for byte, and a mend round trip; a mend file through a
# pipe in cmd and on standard input.
# Usage: zip_wine.sh HFSMINT.EXE XORMEND.EXE HFSMINT XORMEND (RUNNER=wine)
source "$E2E_LIB"
source "$(dirname "$0")/package_lib.sh"
HFSMINT_EXE=$(realpath "$1") XORMEND_EXE=$(realpath "$2") LINUX_HFSMINT=$(realpath "$3") LINUX_XORMEND=$(realpath "$4")
need_built "$XORMEND_EXE" "$LINUX_HFSMINT" "$LINUX_XORMEND"
export SOURCE_DATE_EPOCH=680017507

for n in 1600 65539; do
  CASE="hfsmint.exe from the zip, $n sectors"
  run "$HFSMINT_EXE" windows.img "Package test" "$n"
  expect_status 0
  expect_stderr ""
  expect_equal "image size" "$(stat -c %s "$WORK/windows.img")" $((n * 512))
  RUNNER="" run "$LINUX_HFSMINT" linux.img "Package test" "$n"
  expect_same "$WORK/windows.img" "$WORK/linux.img"
done

CASE="xormend.exe from the zip, round trip"
mkdir -p "$WORK/made" "$WORK/applied"
make_pair "$WORK/made"
(cd "$WORK/made" && wine "$XORMEND_EXE" prog.bin prog.new prog.bak) >"$WORK/stdout" 2>"$WORK/stderr" </dev/null
STATUS=$?
expect_status 0
(cd "$WORK/made" && "$LINUX_XORMEND" -f linux.dat prog.bin prog.new prog.bak)
expect_same "$WORK/made/xormend.dat" "$WORK/made/linux.dat"
cp "$WORK/made/prog.bin" "$WORK/made/xormend.dat" "$WORK/applied/"
(cd "$WORK/applied" && wine "$XORMEND_EXE") >"$WORK/stdout" 2>"$WORK/stderr" </dev/null
STATUS=$?
expect_status 0
expect_stderr ""
expect_same "$WORK/applied/prog.bin" "$WORK/made/prog.new"
expect_same "$WORK/applied/prog.bak" "$WORK/made/prog.bin"

# README.txt's pipe, as typed in cmd (without the compressor, which the zip
# lacks): create mode writes the mend file into the pipe, apply mode reads it
# from there; and a mend file from a file through standard input. Standard
# input is read in binary mode: in text mode, a byte 0x1A would end the mend
# file and a CR LF lose its CR, and the mend file here holds both.
CASE="README.txt's pipe in cmd: xormend -f - old new bak | xormend -f -"
mkdir -p "$WORK/piped"
head -c 50000 /dev/zero >"$WORK/piped/prog.bin"
{ head -c 30000 /dev/urandom; printf '\x1a\r\n\x1a'; head -c 30000 /dev/urandom; } >"$WORK/piped/prog.new"
cp "$WORK/piped/prog.bin" "$WORK/piped/prog.new" "$WORK/"
cp "$XORMEND_EXE" "$WORK/piped/"
(cd "$WORK/piped" && wine cmd /c "xormend -f - prog.bin prog.new prog.bak | xormend -f -") \
  >"$WORK/stdout" 2>"$WORK/stderr" </dev/null
STATUS=$?
expect_status 0
expect_same "$WORK/piped/prog.bin" "$WORK/prog.new"
expect_same "$WORK/piped/prog.bak" "$WORK/prog.bin"

CASE="xormend.exe --check and apply, the mend file on standard input"
mkdir -p "$WORK/stdin"
cp "$WORK/prog.bin" "$WORK/prog.new" "$WORK/stdin/"
(cd "$WORK/stdin" && "$LINUX_XORMEND" prog.bin prog.new prog.bak && rm prog.new)
(cd "$WORK/stdin" && wine "$XORMEND_EXE" --check -f - <xormend.dat) >"$WORK/stdout" 2>"$WORK/stderr"
STATUS=$?
expect_status 0
expect_stderr ""
(cd "$WORK/stdin" && wine "$XORMEND_EXE" -f - <xormend.dat) >"$WORK/stdout" 2>"$WORK/stderr"
STATUS=$?
expect_status 0
expect_same "$WORK/stdin/prog.bin" "$WORK/prog.new"

finish
