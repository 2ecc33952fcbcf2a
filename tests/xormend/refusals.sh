#!/usr/bin/env bash
# The names and kinds of file that both modes refuse: symbolic links in the
# names a mend file carries, files that are not regular (pipes, devices,
# directories), names with control bytes, empty names, names of a
# directory, a backup name that is the old file's name, and create mode's
# mend file where it is one of the inputs: create mode refuses to record a
# name that applying would refuse. Each refusal is one line, status 1, no file
# changed, inside the tree or outside it, and no run waits on a pipe (but
# apply mode on a mend file that is one, waiting for its writer: pipes.sh).
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
LINK=": the name leads through a symbolic link"
NOT_REGULAR=": not a regular file"
CONTROL="(with a control character)"
DIRECTORY=" (it names a directory, not a file)"
VV="Verifying xormend.dat\nVerifying sub/old\n"
MOVING="Moving sub/old to bakdir/old.bak\n"

# The template: sub/old and the mend file that turns it into a new file,
# keeping the backup as bakdir/old.bak; beside it, a directory outside the
# tree with a copy of the old file, which a link could lead the change to.
base=$WORK/base
outside=$WORK/outside
mkdir -p "$base/sub" "$base/bakdir" "$outside"
random_file "$base/sub/old" 6000
random_file "$WORK/new" 9000
cp "$base/sub/old" "$outside/old"
cp "$WORK/new" "$base/new"
make_mend_file "$base" sub/old new bakdir/old.bak
rm "$base/new"

# Devices are made where the system lets us (as root, outside containers
# that forbid it); elsewhere those rows are skipped.
can_make_devices() { mknod "$WORK/probe" c 1 3 2>/dev/null && rm -f "$WORK/probe"; }

# where | name | arguments | setup, in the case's directory | stdout | stderr
#   where: both, or posix for what Windows has no such thing as (links,
#   pipes and devices as Linux makes them), or device
APPLY=(
  "posix|a link to a directory outside as the old file's directory||rm -r sub && ln -s $outside sub|$VV|Refusing sub/old$LINK\n"
  "posix|a link to a file outside as the old file||rm sub/old && ln -s $outside/old sub/old|$VV|Refusing sub/old$LINK\n"
  "posix|the old file is a pipe||rm sub/old && mkfifo sub/old|$VV|Refusing sub/old$NOT_REGULAR\n"
  "device|the old file is a device||rm sub/old && mknod sub/old c 1 3|$VV|Refusing sub/old$NOT_REGULAR\n"
  "both|the old file is a directory||rm sub/old && mkdir sub/old|$VV|Refusing sub/old$NOT_REGULAR\n"
  "posix|a link to a directory outside as the backup's directory||rmdir bakdir && ln -s $outside bakdir|$VV$MOVING|Refusing bakdir/old.bak$LINK\n"
  "posix|a dangling link at the backup name||ln -s $outside/made-by-xormend bakdir/old.bak|$VV$MOVING|Can't move sub/old to bakdir/old.bak: the backup name exists\n"
  "both|an escape sequence in the old name||put_at xormend.dat 8 'sub/\\033[2J\\0'|Verifying xormend.dat\n|Refusing unsafe file name sub/\\\\x1B[2J $CONTROL\n"
  "both|a line end in the backup name||put_at xormend.dat 88 'b\\nDone.\\0'|Verifying xormend.dat\n|Refusing unsafe file name b\\\\x0ADone. $CONTROL\n"
  "posix|the mend file is a device|-f /dev/zero|||Refusing /dev/zero$NOT_REGULAR\n"
  "both|an empty old name||put_at xormend.dat 8 '\\0'|Verifying xormend.dat\n|Refusing an empty name for the old file\n"
  "both|an empty backup name||put_at xormend.dat 88 '\\0'|Verifying xormend.dat\n|Refusing an empty name for the backup\n"
  "both|a backup name that ends in a separator||put_at xormend.dat 88 'bakdir/\\0'|Verifying xormend.dat\n|Refusing file name bakdir/$DIRECTORY\n"
  "both|the backup name is the old name spelt another way||put_at xormend.dat 88 'sub//./old\\0'|${VV}Moving sub/old to sub//./old\n|Can't move sub/old to sub//./old: the backup name exists\n"
)
CREATE=(
  "both|the mend file named as the old file|-f sub/old sub/old new bak|||Refusing to write the mend file sub/old over sub/old\n"
  "both|the mend file named as the new file|-f new sub/old new bak|||Refusing to write the mend file new over new\n"
  "both|the mend file a hard link of the old file|-f hard sub/old new bak|ln sub/old hard||Refusing to write the mend file hard over sub/old\n"
  "posix|the mend file a symbolic link to the new file|-f soft sub/old new bak|ln -s new soft||Refusing to write the mend file soft over new\n"
  "posix|the old file is a pipe|fifo new bak|mkfifo fifo||Refusing fifo$NOT_REGULAR\n"
  "posix|the new file is a device|sub/old /dev/zero bak|||Refusing /dev/zero$NOT_REGULAR\n"
  "posix|the mend file a pipe that nobody reads|-f fifo sub/old new bak|mkfifo fifo||Can't open fifo\n"
  "both|a tab in the old name|$'a\\tb' new bak|cp sub/old $'a\\tb'||Refusing unsafe file name a\\\\x09b $CONTROL\n"
  "both|an escape byte in the backup name|sub/old new $'\\e]0;title\\a'|||Refusing unsafe file name \\\\x1B]0;title\\\\x07 $CONTROL\n"
  "both|an empty old name|'' new bak|||Refusing an empty name for the old file\n"
  "both|an empty new name|sub/old '' bak|||Refusing an empty name for the new file\n"
  "both|an empty backup name|sub/old new ''|||Refusing an empty name for the backup\n"
  "both|an empty mend file name|-f '' sub/old new bak|||Refusing an empty name for the mend file\n"
  "both|a backup name that ends in a separator|sub/old new bakdir/|||Refusing file name bakdir/$DIRECTORY\n"
  "both|the backup name .|sub/old new .|||Refusing file name .$DIRECTORY\n"
  "both|the backup name the old name|sub/old new sub/old|||Refusing backup name sub/old: it is the old file's name, sub/old\n"
  "both|the backup name the old name spelt another way|sub/old new ./sub//old|||Refusing backup name ./sub//old: it is the old file's name, sub/old\n"
)

run_table() {
  local mode=$1 row where name args setup out err
  shift
  for row in "$@"; do
    IFS='|' read -r where name args setup out err <<<"$row"
    CASE="$mode: $name"
    if on_windows && [ "$where" != both ]; then continue; fi
    if [ "$where" = device ] && ! can_make_devices; then
      echo "skipped [$CASE]: this system makes no devices for us"
      continue
    fi
    fresh_case
    [ "$mode" = create ] && cp "$WORK/new" "$dir/new"
    (cd "$dir" && eval "$setup") || fail "setup failed"
    before=$(snapshot "$dir")
    outside_before=$(snapshot "$outside")
    eval "args_words=($args)"
    run_in "$dir" "$XORMEND" "${args_words[@]}"
    expect_status 1
    expect_stdout "$out"
    expect_stderr "$err"
    expect_unchanged "$dir" "$before"
    expect_unchanged "$outside" "$outside_before"
  done
}

run_table apply "${APPLY[@]}"
run_table create "${CREATE[@]}"

# The mend file named on the command line is the user's choice: a link to
# it is followed, in either mode, and create mode writes through it.
CASE="apply: a mend file named through a symbolic link"
fresh_case
mv "$dir/xormend.dat" "$dir/real.dat"
ln -s real.dat "$dir/link.dat"
run_in "$dir" "$XORMEND" -f link.dat
expect_status 0
expect_same "$dir/sub/old" "$WORK/new"
expect_same "$dir/bakdir/old.bak" "$base/sub/old"

if ! on_windows; then
  CASE="create: a mend file written through a symbolic link"
  fresh_case
  cp "$WORK/new" "$dir/new"
  echo "an earlier mend file" >"$dir/real.dat"
  ln -s real.dat "$dir/link.dat"
  run_in "$dir" "$XORMEND" -f link.dat sub/old new bakdir/old.bak
  expect_status 0
  expect_same "$dir/real.dat" "$base/xormend.dat"
  if [ -L "$dir/link.dat" ]; then pass; else fail "the link was replaced"; fi

  # A pipe named as a device is written as standard output is (pipes.sh
  # has the rest): the mend file that a file gets.
  CASE="create: a mend file into a pipe named /dev/stdout"
  fresh_case
  cp "$WORK/new" "$dir/new"
  (cd "$dir" && "$XORMEND" -f /dev/stdout sub/old new bakdir/old.bak 2>"$WORK/stderr" | cat >"$WORK/piped"
    exit "${PIPESTATUS[0]}")
  STATUS=$?
  expect_status 0
  expect_stderr ""
  expect_same "$WORK/piped" "$base/xormend.dat"
fi

finish
