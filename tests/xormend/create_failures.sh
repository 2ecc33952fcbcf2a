#!/usr/bin/env bash
# Create mode's refusals and failures, and the command line rules: the
# message, its stream, the exit status, what is left of the mend file, and
# that the old and new files stay as they were.
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
UNSAFE="(absolute or with a .. part)"
NAME79=$(printf 'n%.0s' {1..79})
NAME80=${NAME79}n

# fresh_case: $dir with an old and a new file.
fresh_case() {
  dir=$WORK/case
  rm -rf "$dir"
  mkdir -p "$dir"
  printf 'old bytes\n' >"$dir/old"
  printf 'new bytes, more\n' >"$dir/new"
}

# expect_mend KIND: the mend file is absent, empty, or the 184-byte header
# of a run that stopped before its sums were filled in.
expect_mend() {
  local mend=$dir/${MEND:-xormend.dat}
  case $1 in
    absent) if [ ! -e "$mend" ]; then pass; else fail "a mend file was created"; fi ;;
    empty) if [ -f "$mend" ] && [ ! -s "$mend" ]; then pass; else fail "the mend file is not empty"; fi ;;
    header)
      if [ "$(stat -c %s "$mend" 2>/dev/null)" = 184 ]; then pass; else fail "the mend file is not 184 bytes"; fi
      expect_bytes "$mend" 0 "30 30 30 30 30 30 30 31"
      expect_bytes "$mend" 168 "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00" ;;
  esac
}

# name | arguments | setup | stderr | mend file afterwards
CASES=(
  "mend file cannot be created|-f no/m.dat old new bak||Can't open no/m.dat\n|absent"
  "old name of 80 characters|$NAME80 new bak|cp old $NAME80|old name too long|empty"
  "bak name of 80 characters|old new $NAME80||bak name too long|empty"
  "old name tested before bak name|$NAME80 new $NAME80||old name too long|empty"
  "old name with .. parts|../case/old new bak||Refusing unsafe file name ../case/old $UNSAFE\n|empty"
  "absolute old name|$WORK/case/old new bak||Refusing unsafe file name $WORK/case/old $UNSAFE\n|empty"
  "absolute bak name|old new /tmp/bak||Refusing unsafe file name /tmp/bak $UNSAFE\n|empty"
  "bak name with .. parts|old new sub/../../bak||Refusing unsafe file name sub/../../bak $UNSAFE\n|empty"
  "old file missing|none new bak||Couldn't open none\n|header"
  "new file missing|old none bak||Couldn't open none\n|header"
  "old file is a directory|adir new bak|mkdir adir|Couldn't read adir\n|header"
  "new file is a directory|old adir bak|mkdir adir|Couldn't read adir\n|header"
)

# What the Windows program prints instead: it opens no directory as a file,
# so there the open fails where POSIX systems open the directory and fail
# to read it.
declare -A ON_WINDOWS=(
  ["old file is a directory"]="Couldn't open adir\n|header"
  ["new file is a directory"]="Couldn't open adir\n|header"
)

for row in "${CASES[@]}"; do
  IFS='|' read -r name args setup err mend <<<"$row"
  if on_windows && [ -n "${ON_WINDOWS[$name]+set}" ]; then IFS='|' read -r err mend <<<"${ON_WINDOWS[$name]}"; fi
  CASE="create: $name"
  fresh_case
  (cd "$dir" && eval "$setup") || fail "setup failed"
  before=$(snapshot "$dir")
  # shellcheck disable=SC2086
  run_in "$dir" "$XORMEND" $args
  expect_status 1
  expect_stdout ""
  expect_stderr "$err"
  MEND="" expect_mend "$mend"
  rm -f "$dir/xormend.dat"
  expect_unchanged "$dir" "$before"
done

# On Windows a backslash parts names, "C:" names a drive, and the dots and
# spaces that end a part are dropped; elsewhere these are ordinary names.
for bak in 'C:bak' 'c:\bak' '\bak' '\\server\share\bak' '..\bak' 'sub\..\..\bak' 'sub/..\..\bak' '...' 'sub/. ./bak'; do
  CASE="create: backup name '$bak'"
  fresh_case
  before=$(snapshot "$dir")
  run_in "$dir" "$XORMEND" old new "$bak"
  if on_windows; then
    expect_status 1
    expect_stderr "Refusing unsafe file name ${bak//\\/\\\\} $UNSAFE\n"
    MEND="" expect_mend empty
  else
    expect_status 0
    expect_stderr ""
    expect_bytes "$dir/xormend.dat" 88 "$(printf '%s\0' "$bak" | od -An -v -tx1 | tr '\n' ' ')"
  fi
  rm -f "$dir/xormend.dat"
  expect_unchanged "$dir" "$before"
done

CASE="create: names of 79 characters are recorded"
fresh_case
cp "$dir/old" "$dir/$NAME79"
run_in "$dir" "$XORMEND" "$NAME79" new "$NAME79.x"
expect_status 1  # the backup name is 81 characters
expect_stderr "bak name too long"
run_in "$dir" "$XORMEND" "$NAME79" new "${NAME79%n}b"
expect_status 0
expect_bytes "$dir/xormend.dat" 86 "6e 00"
expect_bytes "$dir/xormend.dat" 166 "62 00"

# Output that fails when it is written or flushed is never success.
for size in 10 3000000; do
  CASE="create: mend file on /dev/full, new file of $size bytes"
  fresh_case
  head -c "$size" /dev/urandom >"$dir/new"
  run_in "$dir" "$XORMEND" -f /dev/full old new bak
  expect_status 1
  expect_stdout ""
  expect_stderr "Trouble writing file\n"
done

# arguments | stderr | mend file left: its name, or "-" for none
ARGUMENTS=(
  "|Can't open xormend.dat\n|-"
  "old|xormend [-f file] [old new bak]\n|-"
  "old new|xormend [-f file] [old new bak]\n|-"
  "-f|xormend [-f file] [old new bak]\n|-"
  "-f m.dat old|xormend [-f file] [old new bak]\n|-"
  "-f m.dat old new|xormend [-f file] [old new bak]\n|-"
  "-fxyz m.dat|Can't open m.dat\n|-"
  "-fold new bak|xormend [-f file] [old new bak]\n|-"
  "-F m.dat old|Couldn't open -F\n|xormend.dat"
  "old new bak extra words|-|xormend.dat"
  "-f m.dat old new bak|-|m.dat"
  "-fm m.dat old new bak|-|m.dat"
)
for row in "${ARGUMENTS[@]}"; do
  IFS='|' read -r args err mend <<<"$row"
  CASE="arguments: '$args'"
  fresh_case
  # shellcheck disable=SC2086
  run_in "$dir" "$XORMEND" $args
  if [ "$err" = - ]; then expect_status 0; expect_stderr ""; else expect_status 1; expect_stderr "$err"; fi
  expect_stdout ""
  left=$(cd "$dir" && ls | grep -v -x -e old -e new | tr '\n' ' ')
  want=$([ "$mend" = - ] || echo "$mend ")
  if [ "$left" = "$want" ]; then pass; else fail "files left: '$left', expected '$want'"; fi
done

finish
