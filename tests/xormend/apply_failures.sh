#!/usr/bin/env bash
# Every way apply mode can refuse a mend file or an old file: the message,
# its stream, the exit status, and that no file changed.
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
CORRUPTED="is corrupted (perhaps it wasn't transferred in BINARY mode)"
NOT_FROM="old is not the file that the mend file was made from\n"
PATCHED="old looks patched already: old.bak holds the file it was patched from\n"
UNSAFE="(absolute or with a .. part)"
V="Verifying xormend.dat\n"
VV="Verifying xormend.dat\nVerifying old\n"

# The template: an old file and the mend file that turns it into a new one.
base=$WORK/base
mkdir -p "$base"
random_file "$base/old" 5000
random_file "$WORK/new" 7000
make_mend_file "$base" old "$WORK/new" old.bak

# The setups that take more than one plain command, run in the case's
# directory.
empty_mend_file() { : >xormend.dat; }
short_copy() { head -c 100 xormend.dat >short.dat; }
append_a_byte() { printf x >>"$1"; }
carriage_returns() { sed 's/$/\r/' xormend.dat >t && mv t xormend.dat; }
# name_without_zero OFFSET LETTER: fills a name field with 80 letters.
name_without_zero() { put_at xormend.dat "$1" "$(printf "$2%.0s" {1..80})"; }
old_is_a_directory() { rm old && mkdir old; }
backup_taken() { echo earlier >old.bak; }
applied_once() { $RUNNER "$XORMEND" >/dev/null; }
# The backup name another name of the old file, as a run cut short after
# the backup link leaves it; the old file then changed (both names hold it).
second_name_changed() { ln old old.bak && bump_byte old 4321; }
# bak_name the old file's own name, spelt another way, while the old file
# has a second name elsewhere: that name is not the backup to take back.
own_name_with_a_third() { ln old elsewhere && put_at xormend.dat 88 './old\0\0\0'; }

# name | arguments | setup: a command and its words, split at spaces (the
# words of put_at hold printf escapes) | stdout | stderr
CASES=(
  "no mend file||rm xormend.dat||Can't open xormend.dat\n"
  "no mend file named by -f|-f m.dat|||Can't open m.dat\n"
  "empty mend file||empty_mend_file|$V|xormend.dat is truncated\n"
  "mend file of 183 bytes||truncate -s 183 xormend.dat|$V|xormend.dat is truncated\n"
  "short mend file named by -f|-f short.dat|short_copy|Verifying short.dat\n|short.dat is truncated\n"
  "version 2||put_at xormend.dat 0 00000002|$V|Unknown version for mend file\n"
  "version -0000001 reads as 2^32-1||put_at xormend.dat 0 -0000001|$V|Unknown version for mend file\n"
  "version of zero bytes||put_at xormend.dat 0 \0\0\0\0\0\0\0\0|$V|Unknown version for mend file\n"
  "sums still zero bytes||put_at xormend.dat 168 \0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0|$V|xormend.dat $CORRUPTED\n"
  "data_sum holds no number||put_at xormend.dat 168 zzzzzzzz|$V|xormend.dat $CORRUPTED\n"
  "one XOR byte changed||bump_byte xormend.dat 1000|$V|xormend.dat $CORRUPTED\n"
  "a byte appended to the XOR data||append_a_byte xormend.dat|$V|xormend.dat $CORRUPTED\n"
  "carriage returns inserted before line feeds||carriage_returns|$V|xormend.dat $CORRUPTED\n"
  "old_name without a zero byte||name_without_zero 8 o|$V|xormend.dat $CORRUPTED\n"
  "bak_name without a zero byte||name_without_zero 88 b|$V|xormend.dat $CORRUPTED\n"
  "old_name with .. parts||put_at xormend.dat 8 ../old\0|$V|Refusing unsafe file name ../old $UNSAFE\n"
  "absolute bak_name||put_at xormend.dat 88 /tmp/bak\0|$V|Refusing unsafe file name /tmp/bak $UNSAFE\n"
  "bak_name climbing out of a subdirectory||put_at xormend.dat 88 a/../../b\0|$V|Refusing unsafe file name a/../../b $UNSAFE\n"
  "mend file is a directory|-f adir|mkdir adir||Refusing adir: not a regular file\n"
  "old file missing||rm old|$VV|Can't open old\n"
  "old file is a directory||old_is_a_directory|$VV|Refusing old: not a regular file\n"
  "old file changed in one byte||bump_byte old 4321|$VV|old $CORRUPTED\n$NOT_FROM"
  "old file grew by one byte||append_a_byte old|$VV|old $CORRUPTED\n$NOT_FROM"
  "old_sum holds no number||put_at xormend.dat 176 \0\0\0\0\0\0\0\0|$VV|old $CORRUPTED\n"
  "a file already has the backup name||backup_taken|${VV}Moving old to old.bak\n|Can't move old to old.bak: the backup name exists\n"
  "bak_name names the old file||put_at xormend.dat 88 old\0\0\0\0\0|${VV}Moving old to old\n|Can't move old to old: the backup name exists\n"
  "bak_name the old file's name spelt another way, with a second name elsewhere||own_name_with_a_third|${VV}Moving old to ./old\n|Can't move old to ./old: the backup name exists\n"
  "the backup name a second name of the old file, which changed||second_name_changed|$VV|old $CORRUPTED\n$NOT_FROM"
  "bak_name in a missing directory||put_at xormend.dat 88 no/bak\0\0|${VV}Moving old to no/bak\n|Can't move old to no/bak: No such file or directory\n"
  "second apply after a successful one||applied_once|$VV|old $CORRUPTED\n$PATCHED"
  "old_name climbing out with backslashes||put_at xormend.dat 8 ..\\\\old\\0|$V|Refusing unsafe file name ../old $UNSAFE\n"
)

# What the Windows program prints instead, where Windows differs: names in
# its messages part at backslashes, as the mend file has them.
declare -A ON_WINDOWS=(
  ["old_name climbing out with backslashes"]="$V|Refusing unsafe file name ..\\\\old $UNSAFE\n"
)

for row in "${CASES[@]}"; do
  IFS='|' read -r name args setup out err <<<"$row"
  if on_windows && [ -n "${ON_WINDOWS[$name]+set}" ]; then IFS='|' read -r out err <<<"${ON_WINDOWS[$name]}"; fi
  CASE="apply: $name"
  fresh_case
  # shellcheck disable=SC2086  # the setup's words
  (set -f && cd "$dir" && $setup) || fail "setup failed"
  before=$(snapshot "$dir")
  # shellcheck disable=SC2086
  run_in "$dir" "$XORMEND" $args
  expect_status 1
  expect_stdout "$out"
  expect_stderr "$err"
  expect_unchanged "$dir" "$before"
done

# A second name of the old file at the backup name, as a run cut short
# after the backup link leaves it, blocks no run: --check says that applying
# takes it back, and applying does (once the old file is verified), then
# makes the backup again, in the old file's directory or in another.
for bak in old.bak bakdir/old.bak; do
  CASE="apply: the backup name $bak a second name of the old file, left by a run cut short"
  fresh_case
  mkdir "$dir/bakdir"
  put_at "$dir/xormend.dat" 88 "$bak\0"
  ln "$dir/old" "$dir/$bak"
  before=$(snapshot "$dir")
  run_in "$dir" "$XORMEND" --check
  expect_status 0
  expect_stdout "${VV}Checked.  Applying would move old to $bak\nand make the new file old, 7000 bytes\nand take back $bak first: a second name of old, left by a run cut short\n"
  expect_unchanged "$dir" "$before"
  run_in "$dir" "$XORMEND"
  expect_status 0
  expect_stdout "${VV}Moving old to $bak\nTook back $bak: a second name of old, left by a run cut short\nXormendrifying...\nDone.  $bak is the backup file.\nThe new file is old\n"
  expect_stderr ""
  expect_same "$dir/old" "$WORK/new"
  expect_same "$dir/$bak" "$base/old"
done

# A backup folder that the runner may not write: the system's reason ends
# the line. Root passes every permission, so root runs it as another user.
if ! on_windows; then
  CASE="apply: bak_name in a read-only folder"
  fresh_case
  mkdir "$dir/ro"
  put_at "$dir/xormend.dat" 88 'ro/bak\0\0'
  chmod 555 "$dir/ro"
  as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    need_tool setpriv
    chown -R 4242:4242 "$dir"
    as_user=(setpriv --reuid=4242 --regid=4242 --clear-groups)
  fi
  before=$(snapshot "$dir")
  run_in "$dir" "${as_user[@]}" "$XORMEND"
  expect_status 1
  expect_stdout "${VV}Moving old to ro/bak\n"
  expect_stderr "Can't move old to ro/bak: Permission denied\n"
  expect_unchanged "$dir" "$before"
fi

# A plus sign or "0x" before the version's digits still reads as 1.
for version in +0000001 0x000001 0X000001; do
  CASE="apply: version $version is accepted"
  fresh_case
  put_at "$dir/xormend.dat" 0 "$version"
  run_in "$dir" "$XORMEND"
  expect_status 0
  expect_same "$dir/old" "$WORK/new"
done

CASE="apply: a second run whose old file has the same byte sum stops at the move"
dir=$WORK/same-sum
mkdir -p "$dir"
printf 'ab' >"$dir/old"
printf 'ba' >"$dir/new"
run_in "$dir" "$XORMEND" old new old.bak
rm "$dir/new"
run_in "$dir" "$XORMEND"
expect_status 0
before=$(snapshot "$dir")
run_in "$dir" "$XORMEND"
expect_status 1
expect_stdout "${VV}Moving old to old.bak\n"
expect_stderr "Can't move old to old.bak: the backup name exists\n"
expect_unchanged "$dir" "$before"

# The new file cannot be created: with one file descriptor too few, the
# mend file, the old file and the directories open and the temporary file
# does not. The limit is found by raising it until the run gets that far.
# Windows knows no descriptor limit that a parent process could set, so
# there this case is left to the POSIX program, whose steps are the same.
if ! on_windows; then
  CASE="apply: the new file cannot be opened"
  found=""
  for limit in $(seq 4 24); do
    fresh_case
    before=$(snapshot "$dir")
    run_limited "$dir" "ulimit -n $limit" "$XORMEND"
    if [ "$STATUS" -eq 0 ]; then break; fi
    if grep -q Xormendrifying "$WORK/stdout"; then found=$limit; break; fi
  done
  if [ -n "$found" ]; then
    expect_status 1
    expect_stdout "${VV}Moving old to old.bak\nXormendrifying...\n"
    expect_stderr "Couldn't open old\n"
    expect_unchanged "$dir" "$before"
  else
    fail "no descriptor limit stops the run between the backup and the new file"
  fi
fi

# A new file that cannot be written whole: past the file size limit, the
# room for it cannot be had, and nothing is written. The program itself
# takes the limit's signal as a write error; Wine is told to.
CASE="apply: writing the new file fails"
fresh_case
before=$(snapshot "$dir")
run_limited "$dir" "$(on_windows && echo "trap '' XFSZ; ")ulimit -f 4" "$XORMEND"
expect_status 1
expect_stdout "${VV}Moving old to old.bak\nXormendrifying...\n"
expect_trouble_writing "new file" old "File too large"
expect_unchanged "$dir" "$before"

finish
