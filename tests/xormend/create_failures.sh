#!/usr/bin/env bash
# Create mode's refusals and failures, and the command line rules: the
# message, its stream, the exit status, what is left of the mend file, and
# that the old and new files stay as they were.
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
VERSION=$2
UNSAFE="(absolute or with a .. part)"
NAME79=$(printf 'n%.0s' {1..79})
NAME80=${NAME79}n
# The usage line, then the line that points to --help.
USAGE="xormend [-f file] [old new bak]\\nTry 'xormend --help' for more information.\\n"

# fresh_inputs [EARLIER]: $dir with an old and a new file, and with EARLIER
# "yes" a mend file from an earlier run too.
fresh_inputs() {
  dir=$WORK/case
  rm -rf "$dir"
  mkdir -p "$dir"
  printf 'old bytes\n' >"$dir/old"
  printf 'new bytes, more\n' >"$dir/new"
  if [ "${1:-no}" = yes ]; then printf 'an earlier mend file\n' >"$dir/xormend.dat"; fi
}

# name | arguments | setup | stderr
CASES=(
  "mend file cannot be created|-f no/m.dat old new bak||Can't open no/m.dat\n"
  "mend file is a directory|-f adir old new bak|mkdir adir|Can't open adir\n"
  "old name of 80 characters|$NAME80 new bak|cp old $NAME80|old name too long"
  "bak name of 80 characters|old new $NAME80||bak name too long"
  "old name tested before bak name|$NAME80 new $NAME80||old name too long"
  "old name with .. parts|../case/old new bak||Refusing unsafe file name ../case/old $UNSAFE\n"
  "absolute old name|$WORK/case/old new bak||Refusing unsafe file name $WORK/case/old $UNSAFE\n"
  "absolute bak name|old new /tmp/bak||Refusing unsafe file name /tmp/bak $UNSAFE\n"
  "bak name with .. parts|old new sub/../../bak||Refusing unsafe file name sub/../../bak $UNSAFE\n"
  "old file missing|none new bak||Couldn't open none\n"
  "new file missing|old none bak||Couldn't open none\n"
  "old file is a directory|adir new bak|mkdir adir|Refusing adir: not a regular file\n"
  "new file is a directory|old adir bak|mkdir adir|Refusing adir: not a regular file\n"
)

# A failed run leaves no mend file, and an earlier one as it was.
for row in "${CASES[@]}"; do
  IFS='|' read -r name args setup err <<<"$row"
  for earlier in no yes; do
    CASE="create: $name$([ $earlier = yes ] && echo ', over an earlier mend file')"
    fresh_inputs $earlier
    (cd "$dir" && eval "$setup") || fail "setup failed"
    before=$(snapshot "$dir")
    # shellcheck disable=SC2086
    run_in "$dir" "$XORMEND" $args
    expect_status 1
    expect_stdout ""
    expect_stderr "$err"
    expect_unchanged "$dir" "$before"
  done
done

# On Windows a backslash parts names, "C:" names a drive, and the dots and
# spaces that end a part are dropped; elsewhere these are ordinary names.
for bak in 'C:bak' 'c:\bak' '\bak' '\\server\share\bak' '..\bak' 'sub\..\..\bak' 'sub/..\..\bak' '...' 'sub/. ./bak'; do
  CASE="create: backup name '$bak'"
  fresh_inputs
  before=$(snapshot "$dir")
  run_in "$dir" "$XORMEND" old new "$bak"
  if on_windows; then
    expect_status 1
    expect_stderr "Refusing unsafe file name ${bak//\\/\\\\} $UNSAFE\n"
  else
    expect_status 0
    expect_stderr ""
    expect_bytes "$dir/xormend.dat" 88 "$(printf '%s\0' "$bak" | od -An -v -tx1 | tr '\n' ' ')"
  fi
  rm -f "$dir/xormend.dat"
  expect_unchanged "$dir" "$before"
done

CASE="create: names of 79 characters are recorded"
fresh_inputs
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
  fresh_inputs
  head -c "$size" /dev/urandom >"$dir/new"
  run_in "$dir" "$XORMEND" -f /dev/full old new bak
  expect_status 1
  expect_stdout ""
  expect_trouble_writing "mend file" /dev/full "No space left on device"
done

# Warnings: one line on standard error, and the run goes on as without it,
# to the same mend file. where | name | environment | arguments | setup | stderr
THROUGH_LINK="leads through a symbolic link, which apply mode refuses"
IGNORED="not a number from 1 to 64"
WARNINGS=(
  "posix|old name through a linked directory||lnk/old new bak|mkdir real && cp old real/ && ln -s real lnk|Warning: lnk/old $THROUGH_LINK\n"
  "posix|old name a symbolic link||alink new bak|ln -s old alink|Warning: alink $THROUGH_LINK\n"
  "posix|backup name through a linked directory||old new lnk/bak|mkdir real && ln -s real lnk|Warning: lnk/bak $THROUGH_LINK\n"
  "posix|links in both names||lnk/old new lnk/bak|mkdir real && cp old real/ && ln -s real lnk|Warning: lnk/old $THROUGH_LINK\nWarning: lnk/bak $THROUGH_LINK\n"
  "both|XORMEND_THREADS=0|XORMEND_THREADS=0|old new bak||Ignoring XORMEND_THREADS=0: $IGNORED\n"
  "both|XORMEND_THREADS=abc|XORMEND_THREADS=abc|old new bak||Ignoring XORMEND_THREADS=abc: $IGNORED\n"
  "both|XORMEND_THREADS=-1|XORMEND_THREADS=-1|old new bak||Ignoring XORMEND_THREADS=-1: $IGNORED\n"
  "both|XORMEND_THREADS=65|XORMEND_THREADS=65|old new bak||Ignoring XORMEND_THREADS=65: $IGNORED\n"
  "both|XORMEND_THREADS=4x|XORMEND_THREADS=4x|old new bak||Ignoring XORMEND_THREADS=4x: $IGNORED\n"
  "both|XORMEND_THREADS=' 4'|XORMEND_THREADS= 4|old new bak||Ignoring XORMEND_THREADS= 4: $IGNORED\n"
  "both|XORMEND_THREADS='4 '|XORMEND_THREADS=4 |old new bak||Ignoring XORMEND_THREADS=4 : $IGNORED\n"
  "both|XORMEND_THREADS=+4|XORMEND_THREADS=+4|old new bak||Ignoring XORMEND_THREADS=+4: $IGNORED\n"
  "posix|XORMEND_THREADS=(empty)|XORMEND_THREADS=|old new bak||Ignoring XORMEND_THREADS=: $IGNORED\n"
  "both|XORMEND_THREADS=99999999999999999999|XORMEND_THREADS=99999999999999999999|old new bak||Ignoring XORMEND_THREADS=99999999999999999999: $IGNORED\n"
  "both|XORMEND_THREADS=004|XORMEND_THREADS=004|old new bak||"
  "both|XORMEND_THREADS=1|XORMEND_THREADS=1|old new bak||"
  "both|XORMEND_THREADS=64|XORMEND_THREADS=64|old new bak||"
)
fresh_inputs
run_in "$dir" "$XORMEND" old new bak
cp "$dir/xormend.dat" "$WORK/plain.dat"
for row in "${WARNINGS[@]}"; do
  IFS='|' read -r where name environment args setup err <<<"$row"
  CASE="create: $name"
  if on_windows && [ "$where" != both ]; then continue; fi
  fresh_inputs
  (cd "$dir" && eval "$setup") || fail "setup failed"
  [ -n "$environment" ] && export "${environment?}"
  # shellcheck disable=SC2086  # the arguments' words
  run_in "$dir" "$XORMEND" $args
  unset XORMEND_THREADS
  expect_status 0
  expect_stdout ""
  expect_stderr "$err"
  # The same XOR data as without the warning.
  if cmp -s <(tail -c +185 "$dir/xormend.dat") <(tail -c +185 "$WORK/plain.dat"); then pass; else
    fail "the XOR data differ"
  fi
done

CASE="apply: XORMEND_THREADS=abc"
fresh_inputs
run_in "$dir" "$XORMEND" old new bak
rm "$dir/new"
export XORMEND_THREADS=abc
run_in "$dir" "$XORMEND"
unset XORMEND_THREADS
expect_status 0
expect_stdout "Verifying xormend.dat\nVerifying old\nMoving old to bak\nXormendrifying...\nDone.  bak is the backup file.\nThe new file is old\n"
expect_stderr "Ignoring XORMEND_THREADS=abc: $IGNORED\n"

CASE="usage: XORMEND_THREADS=abc"
fresh_inputs
export XORMEND_THREADS=abc
run_in "$dir" "$XORMEND" old
unset XORMEND_THREADS
expect_status 1
expect_stderr "$USAGE"

# arguments | stderr | mend file left: its name, or "-" for none
ARGUMENTS=(
  "|Can't open xormend.dat\n|-"
  "old|$USAGE|-"
  "old new|$USAGE|-"
  "-f|$USAGE|-"
  "-f m.dat old|$USAGE|-"
  "-f m.dat old new|$USAGE|-"
  "-fxyz m.dat|Can't open m.dat\n|-"
  "-fold new bak|$USAGE|-"
  "-F m.dat old|Couldn't open -F\n|-"
  "old new bak extra words|-|xormend.dat"
  "-f m.dat old new bak|-|m.dat"
  "-fm m.dat old new bak|-|m.dat"
  "--help x|$USAGE|-"
  "--version old new bak|Couldn't open --version\n|-"
  "-f --help|Can't open --help\n|-"
  "--check|Can't open xormend.dat\n|-"
  "--check -f m.dat|Can't open m.dat\n|-"
  "--check old new bak|$USAGE|-"
  "--check -f m.dat old|$USAGE|-"
  "-f m.dat --check|$USAGE|-"
)
for row in "${ARGUMENTS[@]}"; do
  IFS='|' read -r args err mend <<<"$row"
  CASE="arguments: '$args'"
  fresh_inputs
  # shellcheck disable=SC2086
  run_in "$dir" "$XORMEND" $args
  if [ "$err" = - ]; then expect_status 0; expect_stderr ""; else expect_status 1; expect_stderr "$err"; fi
  expect_stdout ""
  left=$(cd "$dir" && ls | grep -v -x -e old -e new | tr '\n' ' ')
  want=$([ "$mend" = - ] || echo "$mend ")
  if [ "$left" = "$want" ]; then pass; else fail "files left: '$left', expected '$want'"; fi
done

# --help and --version, as the one argument, answer on standard output.
# The help's lines, each ended by "\n", as one line for the table below.
HELP=$(sed 's/$/\\n/' <<'EOF' | tr -d '\n'
Usage: xormend [-f file] old new bak
  or:  xormend [-f file]
  or:  xormend --check [-f file]
  or:  xormend --help
  or:  xormend --version
With three names, make a mend file that turns old into new (create mode).
With none, apply the mend file to the old file that it names (apply mode):
verify both, keep the old file under the backup name and put the new file
in its place, all of it or nothing.

  old        the old version of the file, as apply mode will find it
  new        the new version (its name is not recorded)
  bak        the name under which apply mode keeps the old version
  -f file    the mend file, instead of xormend.dat; an option only as the
             first of at least two arguments (after --check). - is
             standard input when applying, standard output when creating
             (./- is a file named -); a pipe works either way
  --check    verify as apply mode does and say what it would do; change
             and write nothing
  --help     print this help and exit
  --version  print the version and exit
--check counts as an option only as the first argument, --help and
--version only as the one and only argument.

Example:
  xormend prog.exe prog2.exe prog.old   # writes xormend.dat
  xormend                               # beside prog.exe: patches it
  xormend -f - prog.exe prog2.exe prog.old | zstd -T0 > prog.dat.zst
  zstd -dc prog.dat.zst | xormend -f -  # applies it through a pipe

Exit status:
  0  success
  1  failure, said in one line on standard error; nothing is changed, or
     the change is made and only its lines are lost
A run stopped by SIGINT, SIGTERM or SIGHUP undoes what it made and ends as
the signal does.

Full documentation: man xormend
EOF
)
for row in "--help|$HELP" "--version|xormend $VERSION\n"; do
  IFS='|' read -r option out <<<"$row"
  CASE="arguments: '$option'"
  fresh_inputs
  run_in "$dir" "$XORMEND" "$option"
  expect_status 0
  expect_stdout "$out"
  expect_stderr ""
  if [ "$(ls "$dir" | tr '\n' ' ')" = "new old " ]; then pass; else fail "files: $(ls "$dir")"; fi
  if ! on_windows; then
    (cd "$dir" && "$XORMEND" "$option" >/dev/full 2>"$WORK/stderr")
    STATUS=$?
    expect_status 1
    expect_stderr "Couldn't write to standard output: No space left on device\n"
  fi
done

finish
