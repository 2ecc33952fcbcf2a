#!/usr/bin/env bash
# Nothing is left behind: apply mode (and create mode, where it applies)
# failing or stopped where it happens in life. A standard output whose
# reader has gone, at each step; stop signals where the temporary file has
# a name (/proc hidden in a mount namespace, so that no unnamed temporary
# file can be named at the end), two at once as timeout sends them, and
# SIGQUIT; a team folder (sticky, mode 1777 or setgid and sticky) where
# another user's file is patched; an append-only directory and an immutable
# file (ext4 on a loop device); a mend file written through a dangling link
# onto a full file system. Each row checks the lines, the status (a death
# by a signal told from an exit), and every file left.
#
#   leftovers.sh XORMEND CALL_SHIM
#
# Needs root (mount namespaces, loop devices, a second user), python3,
# chattr, setpriv and mkfs.ext4.
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
CALL_SHIM=$2
HERE=$(cd "$(dirname "$0")" && pwd)
WAITER=$HERE/waiter.py
MIB=$((1 << 20))
export ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0

skip_or_fail() {
  if [ -n "${CI:-}" ] && [ "${2:-}" != always ]; then echo "FAIL: $1" >&2; exit 1; fi
  echo "skipped: $1" >&2
  exit 77
}
if [ -z "${LEFTOVERS_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip_or_fail "needs root, for mount namespaces, loop devices and a second user"
  need_tool python3 chattr lsattr setpriv mkfs.ext4 losetup unshare timeout
  loop=$(losetup -f 2>/dev/null) && [ -e "$loop" ] || skip_or_fail "this machine has no loop devices" always
  LEFTOVERS_INSIDE=1 exec unshare --mount bash "$0" "$@"
fi

# The runner of the team folder rows, and the owner of the file it patches.
RUNNER_ID=4343
OWNER_ID=4242
chmod 755 "$WORK"  # for the second user

# An ext4 file system (chattr), and a small tmpfs that fills up.
truncate -s 64M "$WORK/ext4.img"
mkfs.ext4 -q "$WORK/ext4.img"
mkdir -p "$WORK/ext4" "$WORK/full" "$WORK/work"
mount -o loop "$WORK/ext4.img" "$WORK/ext4" || { echo "cannot mount an ext4 file system" >&2; exit 1; }
mount -t tmpfs -o size=4m tmpfs "$WORK/full" || { echo "cannot mount a tmpfs" >&2; exit 1; }
chmod 755 "$WORK/ext4" "$WORK/full"
cleanup() {
  chattr -R -a -i "$WORK/ext4" 2>/dev/null
  umount "$WORK/ext4" "$WORK/full" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

base=$WORK/base
mkdir -p "$base"
random_file "$base/old" $((24 * MIB))
{ cat "$base/old"; head -c 300000 /dev/urandom; } >"$WORK/new"
scatter "$WORK/new" 50
make_mend_file "$base" old "$WORK/new" old.bak
chmod 644 "$base/xormend.dat"

# Ways to run: plain; "named", with /proc hidden so that the temporary file
# has a name from the start; "other", as a second user, without any
# capability.
mkdir -p "$WORK/bin"
NAMED=$WORK/bin/named
OTHER=$WORK/bin/other
# A program built with a sanitizer reads its options from /proc, and cannot
# run without it: there O_TMPFILE is made to fail instead (the call shim).
if grep -q __asan_init "$XORMEND"; then
  cat >"$NAMED" <<'END'
#!/bin/sh
XORMEND_FAIL=tmpfile:0:EOPNOTSUPP exec "$@"
END
else
  cat >"$NAMED" <<'END'
#!/bin/sh
exec unshare --mount sh -c 'mount -t tmpfs hidden /proc && exec "$@"' sh "$@"
END
fi
cat >"$OTHER" <<END
#!/bin/sh
exec setpriv --reuid=$RUNNER_ID --regid=$RUNNER_ID --clear-groups --inh-caps=-all "\$@"
END
chmod 755 "$NAMED" "$OTHER"

# Steps slowed, and marked, so that the reader of standard output has gone
# before the next line is written: the pass, the flush of the new file,
# the backup link, the rename.
SLOW_STEPS="XORMEND_SLOW=mmap:150,fsync:300,linkat:300,renameat:300"
MARKS=$WORK/marks
VV="Verifying xormend.dat\nVerifying old\n"
VVM="${VV}Moving old to old.bak\n"
LOST="old is patched, but standard output could not be written\n"
CORRUPTED="is corrupted (perhaps it wasn't transferred in BINARY mode)"

# where | name | setup (shell, in the case's directory) | run as | waiter's
# options | environment | stdout | stderr | outcome | files afterwards
#   where: the directory the case is made in (work, ext4)
#   stdout "-": not checked (the reader took what it took); "all": the
#   lines of a run that completes
#   files: "done" (new file, old one as backup, nothing else), or
#   "unchanged" (every file as before, and nothing more)
#   Two signals that come while the stop signals are held are one if they
#   are of one kind: a row that needs two sends two kinds, handled in turn
#   (SIGHUP first) once they are let in; the second ends the run there.
CASES=(
  "work|standard output closed before the first line||named|--closed-stdout|$SLOW_STEPS|-|$LOST|exit 1|done"
  "work|standard output closed after the first line, before the pass ends||named|--stdout-lines 1|$SLOW_STEPS|-|$LOST|exit 1|done"
  "work|standard output closed after the second line, before the flush||named|--stdout-lines 2|$SLOW_STEPS|-|$LOST|exit 1|done"
  "work|standard output closed after Moving, before the backup link||named|--stdout-lines 3|$SLOW_STEPS|-|$LOST|exit 1|done"
  "work|standard output closed after Moving, temporary file unnamed||plain|--stdout-lines 3|$SLOW_STEPS|-|$LOST|exit 1|done"
  "work|standard output closed after Xormendrifying, before the rename||named|--stdout-lines 4|$SLOW_STEPS|-|$LOST|exit 1|done"
  "work|standard output closed, and the old file not the right one|bump_byte old 1000|named|--closed-stdout||-|old $CORRUPTED\nold is not the file that the mend file was made from\n|exit 1|unchanged"
  "work|standard output closed, and the backup name taken|echo earlier >old.bak|named|--closed-stdout||-|Can't move old to old.bak: the backup name exists\n|exit 1|unchanged"
  "work|SIGTERM twice during the pass, as timeout sends it||named|--mark $MARKS --at mmap --send TERM,TERM|XORMEND_SLOW=mmap:400|-||signal TERM|unchanged"
  "work|SIGQUIT during the pass||named|--mark $MARKS --at mmap --send QUIT|XORMEND_SLOW=mmap:400|-||signal QUIT|unchanged"
  "work|SIGINT, then SIGHUP during the pass||named|--mark $MARKS --at mmap --send INT,HUP|XORMEND_SLOW=mmap:400|-||signal HUP|unchanged"
  "work|SIGTERM twice while the backup link is made||named|--mark $MARKS --at linkat --send TERM,TERM|XORMEND_SLOW=linkat:600|-||signal TERM|unchanged"
  "work|SIGINT, then SIGHUP while the old file is moved to the backup name (no hard links): the second moves it back||named|--mark $MARKS --at renameat2 --send INT,HUP|XORMEND_FAIL=tmpfile:0:EOPNOTSUPP,linkat:0:EPERM XORMEND_SLOW=renameat2:600|-||signal INT|unchanged"
  "work|a team folder (1777): another user's writable file|chmod 1777 . && chown $OWNER_ID:$OWNER_ID old && chmod 666 old|other|||$VVM|Can't move old to old.bak: Operation not permitted\n|exit 1|unchanged"
  "work|a team folder (setgid and sticky): another user's writable file|chmod 3777 . && chown $OWNER_ID:$OWNER_ID old && chmod 666 old|other|||$VVM|Can't move old to old.bak: Operation not permitted\n|exit 1|unchanged"
  "work|a team folder, the runner's own file|chmod 1777 . && chown $RUNNER_ID:$RUNNER_ID old|other|||all||exit 0|done"
  "work|a team folder of the runner's, another user's file|chmod 1777 . && chown $RUNNER_ID . && chown $OWNER_ID old && chmod 666 old|other|||all|Couldn't keep the owner and the group of old: Operation not permitted\n|exit 0|done"
  "ext4|an append-only directory|chattr +a .|plain|||$VVM|Can't move old to old.bak: Operation not permitted\n|exit 1|unchanged"
  "ext4|an append-only directory, the temporary file named|chattr +a .|named|||$VVM|Can't move old to old.bak: Operation not permitted\n|exit 1|unchanged"
  "ext4|an append-only backup directory|mkdir bak && chattr +a bak && put_at xormend.dat 88 'bak/old.bak\0'|plain|||${VV}Moving old to bak/old.bak\n|Can't move old to bak/old.bak: Operation not permitted\n|exit 1|unchanged"
  "ext4|an immutable old file|chattr +i old|plain|||$VVM|Can't move old to old.bak: Operation not permitted\n|exit 1|unchanged"
  "ext4|an append-only old file|chattr +a old|named|||$VVM|Can't move old to old.bak: Operation not permitted\n|exit 1|unchanged"
)

for row in "${CASES[@]}"; do
  IFS='|' read -r where name setup how options environment out err want_outcome files <<<"$row"
  CASE="apply: $name"
  dir=$WORK/$where/case
  chattr -R -a -i "$dir" 2>/dev/null
  rm -rf "$dir" && cp -a "$base" "$dir"
  (cd "$dir" && eval "$setup") || fail "setup failed"
  before=$(snapshot "$dir")
  runner=()
  case $how in named) runner=("$NAMED") ;; other) runner=("$OTHER") ;; esac
  buffering=()
  case $options in *--stdout-lines*) buffering=(XORMEND_LINE_BUFFERED=1) ;; esac  # each line written as printed
  rm -f "$WORK/stdout" "$WORK/stderr"
  # shellcheck disable=SC2086  # the options and the environment are words
  outcome=$(cd "$dir" && python3 "$WAITER" $options --stdout "$WORK/stdout" --stderr "$WORK/stderr" \
    -- "${runner[@]}" env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$MARKS" $environment "${buffering[@]}" "$XORMEND")
  touch "$WORK/stdout"
  if [ "$outcome" = "$want_outcome" ]; then pass; else fail "$outcome, expected $want_outcome"; fi
  [ "$out" = all ] && out="$(apply_lines xormend.dat old old.bak)\n"
  [ "$out" = - ] || expect_stdout "$out"
  expect_stderr "$err"
  chattr -R -a -i "$dir" 2>/dev/null
  if [ "$files" = done ]; then
    expect_same "$dir/old" "$WORK/new"
    expect_same "$dir/old.bak" "$base/old"
    if [ "$(ls -A "$dir" | tr '\n' ' ')" = "old old.bak xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi
  else
    expect_unchanged "$dir" "$before"
  fi
done

# While the new file has a name, only the runner can open it where the old
# file is the runner's alone: another user must not read the new bytes.
for way in "/proc hidden|$NAMED|" "no unnamed temporary files||XORMEND_FAIL=tmpfile:0:EOPNOTSUPP"; do
  IFS='|' read -r why runner failing <<<"$way"
  CASE="apply: the named temporary file of a file of mode 600, during the pass ($why)"
  dir=$WORK/work/case
  rm -rf "$dir" && cp -a "$base" "$dir"
  chmod 600 "$dir/old"
  rm -f "$WORK/modes"
  # shellcheck disable=SC2086  # the runner and the failing calls are words, or none
  outcome=$(cd "$dir" && python3 "$WAITER" --mark "$MARKS" --at mmap:2 --then "stat -c %a .old.xormend-* >$WORK/modes" \
    --stdout "$WORK/stdout" --stderr "$WORK/stderr" -- $runner env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$MARKS" \
    XORMEND_SLOW=mmap:300 $failing "$XORMEND")
  if [ "$outcome" = "exit 0" ]; then pass; else fail "$outcome, expected exit 0"; fi
  if [ "$(cat "$WORK/modes" 2>/dev/null)" = 600 ]; then pass; else fail "the temporary file's mode: $(cat "$WORK/modes")"; fi
  if [ "$(stat -c %a "$dir/old")" = 600 ]; then pass; else fail "the new file's mode: $(stat -c %a "$dir/old")"; fi
  expect_same "$dir/old" "$WORK/new"
done

# The real timeout: its signal comes during the pass, and a second one to
# the process group.
CASE="apply: stopped by timeout, the temporary file named"
dir=$WORK/work/case
rm -rf "$dir" && cp -a "$base" "$dir"
before=$(snapshot "$dir")
(cd "$dir" && "$NAMED" timeout 0.5 env LD_PRELOAD="$CALL_SHIM" XORMEND_SLOW=mmap:400 "$XORMEND" >/dev/null 2>"$WORK/stderr")
STATUS=$?
expect_status 124
expect_stderr ""
expect_unchanged "$dir" "$before"

# Create mode through a dangling link: the mend file is made beside the file
# the link leads to, by a temporary file; where that file system is full,
# nothing is left there, and the link still leads nowhere.
CASE="create: a dangling link onto a full file system"
dir=$WORK/work/case
rm -rf "$dir" "$WORK/full"/* && mkdir -p "$dir"
random_file "$dir/old" $((3 * MIB))
random_file "$dir/new" $((6 * MIB))
ln -s "$WORK/full/made.dat" "$dir/link.dat"
before=$(snapshot "$dir")
run_in "$dir" "$XORMEND" -f link.dat old new old.bak
expect_status 1
expect_stderr "Trouble writing file\nCouldn't write the mend file link.dat: No space left on device\n"
expect_unchanged "$dir" "$before"
if [ -z "$(ls -A "$WORK/full")" ]; then pass; else fail "left on the full file system: $(ls -A "$WORK/full")"; fi

CASE="create: a dangling link, through a second link, to a new mend file"
rm -rf "$dir" && mkdir -p "$dir/elsewhere"
random_file "$dir/old" 5000
random_file "$dir/new" 7000
ln -s elsewhere/hop.dat "$dir/link.dat"
ln -s made.dat "$dir/elsewhere/hop.dat"
run_in "$dir" "$XORMEND" -f link.dat old new old.bak
expect_status 0
expect_stderr ""
if [ -L "$dir/link.dat" ] && [ -L "$dir/elsewhere/hop.dat" ] && [ -f "$dir/elsewhere/made.dat" ]; then pass; else
  fail "files: $(cd "$dir" && find . | sort | tr '\n' ' ')"
fi
run_in "$dir" "$XORMEND" -f elsewhere/made.dat old new old.bak
expect_status 0
expect_same "$dir/elsewhere/made.dat" "$dir/link.dat"

# Create mode over an earlier mend file that cannot be replaced fails before
# the pass (whose reads are marked), with every file as it was.
for attribute in +i +a; do
  CASE="create: over an earlier mend file with the attribute $attribute"
  dir=$WORK/ext4/case
  chattr -R -a -i "$dir" 2>/dev/null
  rm -rf "$dir" && mkdir -p "$dir"
  random_file "$dir/old" 5000
  random_file "$dir/new" 7000
  echo earlier >"$dir/xormend.dat"
  chattr "$attribute" "$dir/xormend.dat"
  before=$(snapshot "$dir")
  : >"$MARKS"
  run_in "$dir" env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$MARKS" XORMEND_SLOW=mmap:1,pread:1 "$XORMEND" old new old.bak
  expect_status 1
  expect_stderr "Can't open xormend.dat\n"
  if [ ! -s "$MARKS" ]; then pass; else fail "the pass ran: $(sort "$MARKS" | uniq -c | tr '\n' ' ')"; fi
  chattr -a -i "$dir/xormend.dat"
  expect_unchanged "$dir" "$before"
done

# Create mode into an append-only directory: its temporary file's name
# could not be removed there, so none is made.
CASE="create: the mend file in an append-only directory"
dir=$WORK/ext4/case
chattr -R -a -i "$dir" 2>/dev/null
rm -rf "$dir" && mkdir -p "$dir"
random_file "$dir/old" 5000
random_file "$dir/new" 7000
chattr +a "$dir"
before=$(snapshot "$dir")
run_in "$dir" "$NAMED" "$XORMEND" old new old.bak
expect_status 1
expect_stderr "Can't open xormend.dat\n"
chattr -a "$dir"
expect_unchanged "$dir" "$before"

# Temporary files that runs killed at once (SIGKILL, a power cut) left:
# the next run over the same names removes each that no live run holds,
# and says so; --check says it would, and removes nothing. A live run
# holds its own locked from the moment it exists.
CASE="apply: the temporary file of a run killed during the pass"
dir=$WORK/work/case
rm -rf "$dir" && cp -a "$base" "$dir"
outcome=$(cd "$dir" && python3 "$WAITER" --mark "$MARKS" --at mmap --send KILL -- \
  "$NAMED" env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$MARKS" XORMEND_SLOW=mmap:400 "$XORMEND")
if [ "$outcome" = "signal KILL" ]; then pass; else fail "$outcome, expected signal KILL"; fi
left=$(cd "$dir" && ls -A | grep '^\.old\.xormend-')
if [ "$(echo "$left" | grep -c .)" -eq 1 ]; then pass; else fail "left by the kill: $(ls -A "$dir")"; fi
REMOVED="a temporary file left by a run cut short"
run_in "$dir" "$XORMEND" --check
expect_status 0
expect_stdout "${VV}Checked.  Applying would move old to old.bak\nand make the new file old, $(stat -c %s "$WORK/new") bytes\nand remove $left first: $REMOVED\n"
if [ -e "$dir/$left" ]; then pass; else fail "--check removed $left"; fi
run_in "$dir" "$XORMEND"
expect_status 0
expect_stdout "$(apply_lines xormend.dat old old.bak | sed "1a Removed $left: $REMOVED")\n"
expect_stderr ""
expect_same "$dir/old" "$WORK/new"
if [ "$(ls -A "$dir" | tr '\n' ' ')" = "old old.bak xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi

# Beside a leftover: a file of the pattern that a live process holds
# locked, and what no run of ours leaves (a link, a file of two names, a
# folder, names of other patterns), all left as they are.
CASE="apply: a temporary file held by a live process, and other names, are left alone"
rm -rf "$dir" && cp -a "$base" "$dir"
(cd "$dir" && echo held >.old.xormend-Held01 && echo left >.old.xormend-Left01 && ln -s old .old.xormend-Link01 &&
  mkdir .old.xormend-Dir001 && echo two >.old.xormend-Two001 && ln .old.xormend-Two001 two &&
  echo short >.old.xormend-Short && echo other >.old.bak.xormend-Left02)
# The holder is the process that sleeps, so that ending it lets the lock go.
(exec 9<"$dir/.old.xormend-Held01" && flock 9 && exec sleep 120) &
holder=$!
for _ in $(seq 100); do flock -n "$dir/.old.xormend-Held01" true || break; sleep 0.05; done
run_in "$dir" "$XORMEND" --check
expect_status 0
if grep -q -x "and remove .old.xormend-Left01 first: $REMOVED" "$WORK/stdout" && [ "$(grep -c remove "$WORK/stdout")" -eq 1 ]; then
  pass
else
  fail "--check said: $(cat "$WORK/stdout")"
fi
(cd "$dir" && rm -f .old.xormend-Left01 && echo left >.old.xormend-Left01)
before=$(snapshot "$dir" | grep -v -e '^\./old ' -e '^\./\.old\.xormend-Left01 ')
run_in "$dir" "$XORMEND"
expect_status 0
expect_stdout "$(apply_lines xormend.dat old old.bak | sed "1a Removed .old.xormend-Left01: $REMOVED")\n"
after=$(snapshot "$dir" | grep -v -e '^\./old ' -e '^\./old\.bak ')
if [ "$after" = "$before" ]; then pass; else fail "files changed:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"; fi
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null

# Two runs at once over the same names: the second, made while the first
# is in its pass, must not take the first's temporary file for a leftover.
CASE="create: a second run at once leaves the first run's temporary file alone"
rm -rf "$dir" && mkdir -p "$dir"
random_file "$dir/old" $((3 * MIB))
random_file "$dir/new" $((4 * MIB))
random_file "$dir/old2" 5000
random_file "$dir/new2" 7000
run_in "$dir" "$XORMEND" -f made.dat old new old.bak
# shellcheck disable=SC2016  # expanded by the waiter's shell
outcome=$(cd "$dir" && python3 "$WAITER" --mark "$MARKS" --at mmap \
  --then "'$XORMEND' -f out.dat old2 new2 old.bak >'$WORK/second.out' 2>'$WORK/second.err'; echo \$? >'$WORK/second.status'; ls -A >'$WORK/during'" \
  --stdout "$WORK/stdout" --stderr "$WORK/stderr" -- \
  "$NAMED" env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$MARKS" XORMEND_SLOW=mmap:600 "$XORMEND" -f out.dat old new old.bak)
if [ "$outcome" = "exit 0" ]; then pass; else fail "the first run: $outcome; $(cat "$WORK/stderr")"; fi
expect_stderr ""
if [ "$(cat "$WORK/second.status")" = 0 ] && [ ! -s "$WORK/second.err" ]; then pass; else
  fail "the second run: status $(cat "$WORK/second.status"), $(cat "$WORK/second.err")"
fi
if grep -q '^\.out\.dat\.xormend-' "$WORK/during"; then pass; else fail "no temporary file of the first run: $(cat "$WORK/during")"; fi
expect_same "$dir/out.dat" "$dir/made.dat"
if [ -z "$(ls -A "$dir" | grep xormend-)" ]; then pass; else fail "files: $(ls -A "$dir")"; fi

# Create mode removes its own kind of leftover, beside the mend file it
# makes, and notes it on standard error.
CASE="create: the temporary file of an earlier create run killed at once"
(cd "$dir" && echo left >.out.dat.xormend-Left03 && mkdir -p sub && echo left >sub/.m.dat.xormend-Left04)
run_in "$dir" "$XORMEND" -f out.dat old new old.bak
expect_status 0
expect_stderr "Removed .out.dat.xormend-Left03: $REMOVED\n"
expect_same "$dir/out.dat" "$dir/made.dat"
run_in "$dir" "$XORMEND" -f sub/m.dat old new old.bak
expect_status 0
expect_stderr "Removed sub/.m.dat.xormend-Left04: $REMOVED\n"
if [ -z "$(cd "$dir" && ls -A . sub | grep xormend-)" ]; then pass; else fail "files: $(ls -A "$dir" "$dir/sub")"; fi

# Where the file system has no hard links (here made so: linkat refused as
# vfat refuses it), the old file is moved to the backup name; a run killed
# after that move and before the rename of the new file leaves the old
# name free and the old file under the backup name alone. The next apply
# verifies that file as the old one and takes the job up from there;
# --check says it would. Where the file at the backup name is not the old
# file, the old name's refusal stands.
NO_LINKS="XORMEND_FAIL=tmpfile:0:EOPNOTSUPP,linkat:0:EPERM"
TOOK_UP="Took up old from old.bak: a run cut short had moved it there"
CASE="apply: the job of a run killed after it moved the old file (no hard links)"
dir=$WORK/work/case
rm -rf "$dir" && cp -a "$base" "$dir"
outcome=$(cd "$dir" && python3 "$WAITER" --mark "$MARKS" --at renameat2 --send KILL --stdout "$WORK/stdout" -- \
  env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$MARKS" $NO_LINKS XORMEND_SLOW=renameat2:600 "$XORMEND")
if [ "$outcome" = "signal KILL" ]; then pass; else fail "$outcome, expected signal KILL"; fi
left=$(cd "$dir" && ls -A | grep '^\.old\.xormend-')
if [ ! -e "$dir/old" ] && [ -n "$left" ]; then pass; else fail "left by the kill: $(ls -A "$dir")"; fi
expect_same "$dir/old.bak" "$base/old"
before=$(snapshot "$dir")
run_in "$dir" "$XORMEND" --check
expect_status 0
expect_stdout "${VV}Checked.  Applying would take up old from old.bak, where a run cut short had moved it,\nand make the new file old, $(stat -c %s "$WORK/new") bytes\nand remove $left first: $REMOVED\n"
expect_unchanged "$dir" "$before"
run_in "$dir" "$XORMEND"
expect_status 0
expect_stdout "Verifying xormend.dat\nRemoved $left: $REMOVED\n${VV#Verifying xormend.dat\\n}$TOOK_UP\nXormendrifying...\nDone.  old.bak is the backup file.\nThe new file is old\n"
expect_stderr ""
expect_same "$dir/old" "$WORK/new"
expect_same "$dir/old.bak" "$base/old"
if [ "$(ls -A "$dir" | tr '\n' ' ')" = "old old.bak xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi
# Done: the same apply says so, as after any run that completed.
run_in "$dir" "$XORMEND"
expect_status 1
expect_stderr "old $CORRUPTED\nold looks patched already: old.bak holds the file it was patched from\n"

# The job taken up, stopped or failing on the way, is left where it was
# taken up from: the old name free, the old file under the backup name.
# name | environment | waiter's options | outcome | stderr
TAKE_UP_STOPS=(
  "SIGTERM during the pass|XORMEND_SLOW=mmap:400|--at mmap --send TERM|signal TERM|"
  "the new file's flush failing|XORMEND_FAIL=fsync:0:EIO||exit 1|Trouble writing file\nCouldn't write the new file old: Input/output error\n"
  "a file put at the old name during the pass|XORMEND_SLOW=mmap:400|--at mmap --then 'echo other >old'|exit 1|Trouble writing file\nCouldn't write the new file old: File exists\n"
)
for row in "${TAKE_UP_STOPS[@]}"; do
  IFS='|' read -r name environment options want_outcome err <<<"$row"
  CASE="apply: the job taken up, $name"
  rm -rf "$dir" && cp -a "$base" "$dir" && mv "$dir/old" "$dir/old.bak"
  # shellcheck disable=SC2086  # the options and the environment are words
  outcome=$(cd "$dir" && eval python3 "$WAITER" --mark "$MARKS" $options --stdout "$WORK/stdout" --stderr "$WORK/stderr" \
    -- env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$MARKS" $environment "$XORMEND")
  if [ "$outcome" = "$want_outcome" ]; then pass; else fail "$outcome, expected $want_outcome"; fi
  expect_stderr "$err"
  expect_same "$dir/old.bak" "$base/old"
  if [[ $name == *"put at the old name"* ]]; then
    if [ "$(cat "$dir/old")" = other ]; then pass; else fail "the file put at the old name was replaced"; fi
    rm "$dir/old"
  fi
  if [ "$(ls -A "$dir" | tr '\n' ' ')" = "old.bak xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi
done

finish
