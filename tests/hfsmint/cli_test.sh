#!/usr/bin/env bash
# hfsmint's command line: every argument error, its message and status, the
# order of the checks, and that an error touches no file; --help and --version.
# Usage: cli_test.sh HFSMINT VERSION MAN_PAGE (VERSION: the project's; MAN_PAGE:
# the page as built for installing, compressed)
source "$E2E_LIB"
HFSMINT=$1
VERSION=$2
MAN_PAGE=$3
unset SOURCE_DATE_EPOCH

USAGE="hfsmint: DOSfilename volumename numberofsectors\\nTry 'hfsmint --help' for more information.\\n"
LONG_NAME='Volume name must be <= 27 characters long\n'
SEPARATOR="Volume name must not contain ':'\\n"
FEW='Need nsecs >= 100\n'
MANY='Need nsecs <= 1073676290\n'
EPOCH='SOURCE_DATE_EPOCH must be a decimal number of seconds from 0 to 4102444799\n'
NAME27=ABCDEFGHIJKLMNOPQRSTUVWXYZ!
NAME28=${NAME27}x

expect_no_file() {
  if [ ! -e "$WORK/$1" ]; then pass; else fail "$1 was created"; fi
}

expect_size() {
  local size
  size=$(stat -c %s "$WORK/$1" 2>/dev/null || echo missing)
  if [ "$size" = "$2" ]; then pass; else fail "$1 is $size bytes, expected $2"; fi
}

# Each case: status, message, then the arguments (img is the image name).
error_cases=(
  "255|$USAGE|"
  "255|$USAGE|img"
  "255|$USAGE|img Test"
  "255|$USAGE|img Test 100 extra"
  "255|$USAGE|--help img"
  "255|$USAGE|--version --help"
  "255|$USAGE|-h"
  "255|$USAGE|--versio"
  "253|$LONG_NAME|img $NAME28 100"
  "253|$LONG_NAME|img $NAME28 99"
  "253|$LONG_NAME|img ${NAME27}: 100"
  "253|$SEPARATOR|img Disk:Folder 100"
  "253|$SEPARATOR|img : 100"
  "253|$SEPARATOR|img Test: 99"
  "254|$FEW|img Test 99"
  "254|$FEW|img Test abc"
  "254|$FEW|img Test -200"
  "254|$FEW|img Test 2147483648"
  "254|$FEW|img Test 3000000000"
  "254|$MANY|img Test 1073676291"
  "254|$MANY|img Test 2147483647"
  "254|$MANY|img Test 4294967296"
  "254|$MANY|img Test 4294967396"
  "254|$MANY|img Test +4294967396x"
  "254|$MANY|img Test 99999999999999999999999999"
  "254|$FEW|img Test -4294967196"
  "254|$FEW|img Test -99999999999999999999999999"
)
for c in "${error_cases[@]}"; do
  IFS='|' read -r status message args <<<"$c"
  CASE="hfsmint $args"
  # shellcheck disable=SC2086  # the arguments are words
  run "$HFSMINT" $args
  expect_status "$status"
  expect_stderr "$message"
  expect_stdout ''
  expect_no_file img
done

CASE="an error leaves an existing file as it was"
printf 'precious' >"$WORK/img"
cp "$WORK/img" "$WORK/img.before"
for args in "img" "img $NAME28 100" "img Disk:Name 100" "img Test 99" "img Test 1073676291" "img Test 4294967396"; do
  # shellcheck disable=SC2086
  run "$HFSMINT" $args
  expect_same "$WORK/img" "$WORK/img.before"
done
SOURCE_DATE_EPOCH=-1 run "$HFSMINT" img Test 100
expect_status 251
expect_same "$WORK/img" "$WORK/img.before"
rm -f "$WORK/img" "$WORK/img.before"

CASE="the volume name may be empty or 27 bytes"
for name in "" "$NAME27"; do
  run "$HFSMINT" img "$name" 100
  expect_status 0
  expect_stderr ''
  expect_stdout ''
  expect_size img 51200
done

CASE="the name's length counts bytes, not characters"
rm -f "$WORK/img"
run "$HFSMINT" img ÄÄÄÄÄÄÄÄÄÄÄÄÄÄ 100
expect_status 253
expect_stderr "$LONG_NAME"
expect_no_file img
run "$HFSMINT" img ÄÄÄÄÄÄÄÄÄÄÄÄÄx 100
expect_status 0
expect_bytes "$WORK/img" 1060 "1B C3 84"

CASE="sector counts that read as 100"
for count in 100 "  +100" 100sectors; do
  rm -f "$WORK/img"
  run "$HFSMINT" img Test "$count"
  expect_status 0
  expect_size img 51200
done

CASE="SOURCE_DATE_EPOCH that is not a number of seconds up to the end of 2099"
rm -f "$WORK/img"
for value in "" " 5" "5 " +5 -1 1.5 0x10 12abc 4102444800 99999999999999999999; do
  SOURCE_DATE_EPOCH=$value run "$HFSMINT" img Test 100
  expect_status 251
  expect_stderr "$EPOCH"
  expect_no_file img
done

CASE="SOURCE_DATE_EPOCH is checked after the arguments and before the image is opened"
SOURCE_DATE_EPOCH=x run "$HFSMINT" img Test 99
expect_status 254
SOURCE_DATE_EPOCH=x run "$HFSMINT" img "$NAME28" 100
expect_status 253
SOURCE_DATE_EPOCH=x run "$HFSMINT" "$WORK/no/such/dir/img" Test 100
expect_status 251
expect_stderr "$EPOCH"

CASE="an image that cannot be opened"
run "$HFSMINT" "$WORK/no/such/dir/img" Test 100
expect_status 252
expect_stderr "Could not open \"$WORK/no/such/dir/img\"\\nReason: No such file or directory\\n"
mkdir "$WORK/adir"
run "$HFSMINT" adir Test 100
expect_status 252
# Windows refuses to open a folder as a file with "access denied".
if on_windows; then reason="Permission denied"; else reason="Is a directory"; fi
expect_stderr "Could not open \"adir\"\\nReason: $reason\\n"

CASE="--help in GNU's form: usage, each argument and option, an example that works, the manual's exit statuses"
run "$HFSMINT" --help
expect_status 0
expect_stderr ''
cp "$WORK/stdout" "$WORK/help"
usage=$(printf '%b' "$USAGE" | head -n 1)
if [ "$(head -n 1 "$WORK/help")" = "Usage: hfsmint ${usage#hfsmint: }" ]; then pass; else
  fail "the first line is not the usage line: $(head -n 1 "$WORK/help")"
fi
for word in DOSfilename volumename numberofsectors --help --version; do
  if grep -qE "^  $word  " "$WORK/help"; then pass; else fail "$word is not explained"; fi
done
mapfile -t example < <(sed -n '/^Example:$/{n;p;}' "$WORK/help" | xargs printf '%s\n')
if [ "${example[0]:-}" = hfsmint ]; then
  run "$HFSMINT" "${example[@]:1}"
  expect_status 0
  expect_size "${example[1]}" $((example[3] * 512))
  rm -f "$WORK/${example[1]}"
else
  fail "no example after a line 'Example:'"
fi
in_help=$(sed -n '/^Exit status:$/,/^$/s/^  \([0-9][0-9]*\)  .*/\1/p' "$WORK/help" | sort -n | tr '\n' ' ')
in_manual=$(gzip -dc "$MAN_PAGE" | sed -n '/^\.SH EXIT STATUS/,/^\.SH [^E]/s/^\.B \([0-9][0-9]*\)$/\1/p' |
  sort -n | tr '\n' ' ')
if [ -n "$in_help" ] && [ "$in_help" = "$in_manual" ]; then pass; else
  fail "exit statuses in --help: '$in_help', in the manual: '$in_manual'"
fi
if [ "$(awk 'length > 79' "$WORK/help" | wc -l)" -eq 0 ]; then pass; else fail "lines over 79 columns"; fi

CASE="--version as the only argument"
run "$HFSMINT" --version
expect_status 0
expect_stdout "hfsmint $VERSION\n"
expect_stderr ''
expect_no_file --help
expect_no_file --version

CASE="the man page is of the program's version"
if gzip -dc "$MAN_PAGE" | grep -q -x "\\.TH HFSMINT 1 \"[0-9]*\" \"hfsmint $VERSION\" \"User Commands\""; then pass; else
  fail "the .TH line of $MAN_PAGE does not name hfsmint $VERSION"
fi

CASE="--help and --version on a full device"
for option in --help --version; do
  (cd "$WORK" && $RUNNER "$HFSMINT" $option >/dev/full 2>"$WORK/stderr" </dev/null)
  STATUS=$?
  expect_status 252
  expect_stderr 'Could not write standard output: No space left on device\n'
done

CASE="with three arguments --help is a file name"
run "$HFSMINT" --help Test 100
expect_status 0
expect_stdout ''
expect_size --help 51200

for value in 0 4102444799; do
  CASE="SOURCE_DATE_EPOCH=$value is valid"
  rm -f "$WORK/img"
  SOURCE_DATE_EPOCH=$value run "$HFSMINT" img Test 100
  expect_status 0
  expect_size img 51200
done

finish
