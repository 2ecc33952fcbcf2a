#!/usr/bin/env bash
# Failures of the system calls behind a change, made by a preloaded helper
# (XORMEND_FAIL): a file system without hard links (or without a rename that
# never replaces), writes that find the disk full, flushes and renames that
# fail, a device whose close fails. A run either completes, or fails with
# its message and leaves every file as it was, nothing of its own behind.
#
#   faults.sh XORMEND CALL_SHIM
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
CALL_SHIM=$2
export ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0
VVMX="Verifying xormend.dat\nVerifying old\nMoving old to old.bak\nXormendrifying...\n"

base=$WORK/base
mkdir -p "$base"
random_file "$base/old" 3000000
random_file "$WORK/new" 3500000
make_mend_file "$base" old "$WORK/new" old.bak

# Files large enough for the write-back that starts every 16 MiB, with its
# flush behind the writes; larger ones for the wait for a write-back, which
# is for the step started four steps before.
large=$WORK/large
mkdir -p "$large"
random_file "$large/old" $((40 << 20))
random_file "$WORK/large_new" $((41 << 20))
make_mend_file "$large" old "$WORK/large_new" old.bak
larger=$WORK/larger
mkdir -p "$larger"
random_file "$larger/old" $((88 << 20))
random_file "$WORK/larger_new" $((89 << 20))
make_mend_file "$larger" old "$WORK/larger_new" old.bak

# sized_case [large|larger]: a copy of the base (or large, or larger)
# directory in $dir, and the new file it is to become in $new.
sized_case() {
  local from=$base
  new=$WORK/new
  case ${1-} in
    large) from=$large new=$WORK/large_new ;;
    larger) from=$larger new=$WORK/larger_new ;;
  esac
  old=$from/old
  fresh_case "$from"
}

# run_failing DIR "CALL:NTH:ERROR,..." ARGS...: the program with those calls
# failing. A close fails only where it closes the null device, the mend
# file of the one case that makes closes fail.
export XORMEND_FAIL_PATH=/dev/null
run_failing() {
  local dir=$1 failing=$2
  shift 2
  run_in "$dir" env LD_PRELOAD="$CALL_SHIM" XORMEND_FAIL="$failing" "$XORMEND" "$@"
}

# "Trouble writing file", then the line that names the file with the
# system's reason for the last failing call of the row.
TW_NEW="Trouble writing file\nCouldn't write the new file old: REASON\n"
reason_of() { python3 -c 'import errno, os, sys; print(os.strerror(getattr(errno, sys.argv[1])))' "${1##*:}"; }

# name | failing calls | "done" or the stderr of a failure that changes nothing
# | "large" for the large files
APPLY=(
  "inputs that cannot be mapped, read instead|mmap:0:EINVAL|done"
  "inputs that cannot be mapped, long enough for the pass's threads|mmap:0:EINVAL|done|large"
  "the directory flush after the backup is made failing|fsync:2:EIO|Can't move old to old.bak: Input/output error\n"
  "the naming of the temporary file before its flush failing|linkat:1:EIO|$TW_NEW"
  "the directory flush after the rename failing|fsync:3:EIO|$TW_NEW"
  "the write-back started while writing failing|sync_file_range:1:EIO|$TW_NEW|large"
  "the wait for an earlier write-back failing|sync_file_range_wait:1:EIO|$TW_NEW|larger"
  "a flush behind the writes failing (its error is told to it alone)|fdatasync:1:EIO|$TW_NEW|large"
  "a file system without hard links|linkat:2:EPERM|done"
  "the temporary file's first name taken (linkat before the backup's): another is tried|linkat:1:EEXIST|done"
  "without hard links, the last rename failing|linkat:2:EPERM,renameat:1:EIO|$TW_NEW"
  "without hard links or a rename that never replaces|linkat:2:EPERM,renameat2:0:EINVAL|done"
  "the disk full half-way through the new file|pwrite:3:ENOSPC|$TW_NEW"
  "the new file's flush to disk failing|fsync:1:EIO|$TW_NEW"
  "the rename over the old file failing|renameat:1:EIO|$TW_NEW"
)
for row in "${APPLY[@]}"; do
  IFS='|' read -r name failing outcome size <<<"$row"
  CASE="apply: $name"
  sized_case "$size"
  before=$(snapshot "$dir")
  run_failing "$dir" "$failing"
  if [ "$outcome" = done ]; then
    expect_status 0
    expect_stdout "$(apply_lines xormend.dat old old.bak)\n"
    expect_same "$dir/old" "$new"
    expect_same "$dir/old.bak" "$old"
    if [ "$(ls -A "$dir" | tr '\n' ' ')" = "old old.bak xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi
  else
    expect_status 1
    # The backup is made before "Xormendrifying...".
    case $outcome in
      "Can't move"*) expect_stdout "${VVMX%Xormendrifying...\\n}" ;;
      *) expect_stdout "$VVMX" ;;
    esac
    expect_stderr "${outcome/REASON/$(reason_of "$failing")}"
    expect_unchanged "$dir" "$before"
  fi
done

# Where the backup name is taken back, the directory is flushed after it,
# so that a power cut cannot bring the name back: the last calls of the run
# (slowed to be marked) are the undo and that flush.
for row in "a second name|renameat:1:EIO|unlinkat" "without hard links, a move|linkat:2:EPERM,renameat:1:EIO|renameat2"; do
  IFS='|' read -r how failing undo <<<"$row"
  CASE="apply: the backup taken back ($how) and its directory flushed"
  sized_case
  : >"$WORK/marks"
  run_in "$dir" env LD_PRELOAD="$CALL_SHIM" XORMEND_FAIL="$failing" XORMEND_MARK="$WORK/marks" \
    XORMEND_SLOW=fsync:1,unlinkat:1,renameat2:1 "$XORMEND"
  expect_status 1
  expect_stderr "Trouble writing file\nCouldn't write the new file old: Input/output error\n"
  last=$(tail -n 2 "$WORK/marks" | tr '\n' ' ')
  if [ "$last" = "$undo fsync " ]; then pass; else fail "the last calls: $last"; fi
done

# A second name of the old file at the backup name, left by a run cut short,
# is taken back before the backup is made again: where its removal, or the
# flush after it, fails, the run fails with nothing else changed (the name
# gone only where the removal was made).
for row in "its removal|unlinkat:1:EIO|old old.bak xormend.dat " \
  "the directory flush after its removal|fsync:2:EIO|old xormend.dat "; do
  IFS='|' read -r what failing files <<<"$row"
  CASE="apply: a second name of the old file at the backup name, $what failing"
  sized_case
  ln "$dir/old" "$dir/old.bak"
  run_failing "$dir" "$failing"
  expect_status 1
  expect_stdout "${VVMX%Xormendrifying...\\n}"
  expect_stderr "Can't move old to old.bak: Input/output error\n"
  if [ "$(ls -A "$dir" | tr '\n' ' ')" = "$files" ]; then pass; else fail "files: $(ls -A "$dir")"; fi
  expect_same "$dir/old" "$old"
done

# Writes and pwrites that write only part of what they are asked: the rest
# is written after them, and the files are exactly as they would be.
for short in write:0 pwrite:0 write:1,pwrite:1; do
  CASE="apply: short writes ($short)"
  sized_case
  run_in "$dir" env LD_PRELOAD="$CALL_SHIM" XORMEND_SHORT="$short" "$XORMEND"
  expect_status 0
  expect_same "$dir/old" "$WORK/new"
  expect_same "$dir/old.bak" "$base/old"
  CASE="create: short writes ($short)"
  sized_case
  cp "$WORK/new" "$dir/new"
  rm "$dir/xormend.dat"
  run_in "$dir" env LD_PRELOAD="$CALL_SHIM" XORMEND_SHORT="$short" "$XORMEND" old new old.bak
  expect_status 0
  expect_same "$dir/xormend.dat" "$base/xormend.dat"
done

# A backup name that another process takes during the pass stays, and
# nothing is changed: without hard links or a rename that never replaces,
# the old file is moved to the backup name only after a look; and the new
# file that could not be finished (its flush failing) makes no backup only
# to take it back, but the backup name taken is still what the run
# reports, under "Moving".
# the case | the calls failed
need_tool python3
WAITER=$(cd "$(dirname "$0")" && pwd)/waiter.py
for row in "without hard links, a backup name taken during the pass|linkat:0:EPERM,renameat2:0:EINVAL" \
  "the new file's flush failing, and a backup name taken during the pass|fsync:1:EIO"; do
  IFS='|' read -r what failed <<<"$row"
  CASE="apply: $what"
  sized_case
  before=$(snapshot "$dir")
  outcome=$(cd "$dir" && python3 "$WAITER" --mark "$WORK/marks" --at mmap --then "echo earlier >old.bak" \
    --stdout "$WORK/stdout" --stderr "$WORK/stderr" -- env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" \
    XORMEND_SLOW=mmap:300 XORMEND_FAIL="$failed" "$XORMEND")
  if [ "$outcome" = "exit 1" ]; then pass; else fail "$outcome, expected exit 1"; fi
  expect_stdout "Verifying xormend.dat\nVerifying old\nMoving old to old.bak\n"
  expect_stderr "Can't move old to old.bak: the backup name exists\n"
  if [ "$(cat "$dir/old.bak")" = earlier ]; then pass; else fail "the other process's backup was replaced"; fi
  rm -f "$dir/old.bak"
  expect_unchanged "$dir" "$before"
done

# A step after the backup fails, and so does its undo: the message names
# what is left.
CASE="apply: the rename and the removal of the backup name failing"
sized_case
run_failing "$dir" "renameat:1:EIO,unlinkat:0:EIO"
expect_status 1
if [ "$(head -n 1 "$WORK/stderr")" = "Trouble writing file" ] &&
  tail -n 1 "$WORK/stderr" | grep -qx "Couldn't write the new file old: Input/output error; left behind: \.old\.xormend-[A-Za-z0-9]\{6\}, old\.bak"; then pass; else
  fail "stderr: $(cat "$WORK/stderr")"
fi
CASE="apply: names left behind are told with their directories"
dir=$WORK/subdirectories
rm -rf "$dir" && mkdir -p "$dir/sub" "$dir/bakdir"
cp "$base/old" "$dir/sub/old"
(cd "$dir" && "$XORMEND" sub/old "$WORK/new" bakdir/old.bak) || fail "cannot make the mend file"
run_failing "$dir" "renameat:1:EIO,unlinkat:0:EIO"
expect_status 1
if tail -n 1 "$WORK/stderr" | grep -qx "Couldn't write the new file sub/old: Input/output error; left behind: sub/\.old\.xormend-[A-Za-z0-9]\{6\}, bakdir/old\.bak"; then
  pass
else
  fail "stderr: $(cat "$WORK/stderr")"
fi

CASE="apply: the removal of the backup name failing after a failed rename"
sized_case
run_failing "$dir" "renameat:1:EIO,unlinkat:2:EIO"
expect_status 1
expect_stderr "Trouble writing file\nCouldn't write the new file old: Input/output error; left behind: old.bak\n"
if [ "$(ls -A "$dir" | tr '\n' ' ')" = "old old.bak xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi
expect_same "$dir/old" "$base/old"

# name | failing calls | arguments | "large"; every one fails with "Trouble
# writing file" and the line that names the mend file with the system's
# reason, and leaves the earlier mend file as it was
CREATE=(
  "the disk full after the header|pwrite:2:ENOSPC|old new old.bak"
  "the write-back started while writing failing|sync_file_range:1:EIO|old new old.bak|large"
  "the wait for an earlier write-back failing|sync_file_range_wait:1:EIO|old new old.bak|larger"
  "a flush behind the writes failing|fdatasync:1:EIO|old new old.bak|large"
  "the mend file's flush to disk failing|fsync:1:EIO|old new old.bak"
  "the naming of the mend file before its flush failing|linkat:1:EIO|old new old.bak"
  "the exchange of names with the earlier mend file failing|renameat2:1:EIO|old new old.bak"
  "the rename over the earlier mend file failing, where names cannot be exchanged|renameat2:1:EINVAL,renameat:1:EIO|old new old.bak"
  "the final close of a mend file on a device failing|close:0:EIO|-f /dev/null old new old.bak"
)
for row in "${CREATE[@]}"; do
  IFS='|' read -r name failing args size <<<"$row"
  CASE="create: $name"
  sized_case "$size"
  cp "$new" "$dir/new"
  before=$(snapshot "$dir")
  # shellcheck disable=SC2086
  run_failing "$dir" "$failing" $args
  expect_status 1
  expect_stdout ""
  mend=$([[ "$args" == "-f "* ]] && echo "${args#-f }" | cut -d' ' -f1 || echo xormend.dat)
  expect_stderr "Trouble writing file\nCouldn't write the mend file $mend: $(reason_of "$failing")\n"
  expect_unchanged "$dir" "$before"
done

# Write-back is asked for as data are written, not as the file grows: a
# mend file of one change in every MiB of 64 MiB (256 KiB of data among its
# holes) asks for none before its flush, and flushes nothing behind its
# writes; one of 41 MiB of data asks for some, each started where data were
# written, and is flushed behind them (once or twice: a step started while
# the first flush has not yet begun joins it).
CASE="create: write-back asked for where there are data only"
for row in "sparse|0|0" "dense|2|1-2"; do
  IFS='|' read -r kind wanted flushes <<<"$row"
  dir=$WORK/write_back
  rm -rf "$dir" && mkdir -p "$dir"
  if [ "$kind" = sparse ]; then
    random_file "$dir/old" $((64 << 20))
    cp "$dir/old" "$dir/new"
    scatter "$dir/new" 64
  else
    cp "$large/old" "$dir/old"
    cp "$WORK/large_new" "$dir/new"
  fi
  : >"$WORK/marks"
  run_in "$dir" env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" \
    XORMEND_SLOW=sync_file_range:1,fdatasync:1 "$XORMEND" old new old.bak
  expect_status 0
  started=$(grep -cx sync_file_range "$WORK/marks" || true)
  if [ "$started" = "$wanted" ]; then pass; else fail "$kind: $started write-backs started, expected $wanted"; fi
  behind=$(grep -cx fdatasync "$WORK/marks" || true)
  if [[ "$behind" == [${flushes}] ]]; then pass; else fail "$kind: $behind flushes behind, expected $flushes"; fi
done

# Apply flushes the new file behind its writes as it grows: a disk that
# caches what it is given then writes it out during the pass, and the flush
# at the end waits for the last steps alone.
CASE="apply: the new file flushed behind its writes"
sized_case large
: >"$WORK/marks"
run_in "$dir" env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" XORMEND_SLOW=fdatasync:1,fsync:1 "$XORMEND"
expect_status 0
expect_same "$dir/old" "$new"
order=$(grep -x 'fdatasync\|fsync' "$WORK/marks" | uniq | tr '\n' ' ')
if [ "$order" = "fdatasync fsync " ]; then pass; else fail "flushes in order: $order"; fi

# Killed between the exchange of names and the removal of the earlier mend
# file: the new one holds the name, the earlier one is left under a
# temporary name, and that name never stops the next run.
CASE="create: killed before the earlier mend file's temporary name is removed"
need_tool python3
sized_case
cp "$new" "$dir/new"
echo earlier >"$dir/xormend.dat"
: >"$WORK/marks"
outcome=$(cd "$dir" && python3 "$(dirname "$0")/waiter.py" --mark "$WORK/marks" --at unlinkat --send KILL \
  --stdout "$WORK/stdout" --stderr "$WORK/stderr" -- env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" \
  XORMEND_SLOW_BEFORE=unlinkat:2000 "$XORMEND" old new old.bak)
if [ "$outcome" = "signal KILL" ]; then pass; else fail "$outcome, expected signal KILL"; fi
expect_same "$dir/xormend.dat" "$base/xormend.dat"
left=$(cd "$dir" && ls -A | grep -x '\.xormend\.dat\.xormend-[A-Za-z0-9]\{6\}')
if [ -n "$left" ] && [ "$(cat "$dir/$left")" = earlier ]; then pass; else fail "files: $(ls -A "$dir")"; fi
echo earlier >"$dir/xormend.dat"
run_in "$dir" "$XORMEND" old new old.bak
expect_status 0
expect_same "$dir/xormend.dat" "$base/xormend.dat"

# The temporary file's first name is taken: another is tried.
CASE="create: the temporary file's first name taken"
sized_case
cp "$new" "$dir/new"
run_failing "$dir" linkat:1:EEXIST old new old.bak
expect_status 0
expect_stderr ""
expect_same "$dir/xormend.dat" "$base/xormend.dat"
if [ "$(ls -A "$dir" | tr '\n' ' ')" = "new old xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi

# The new mend file has taken the name, but not on the disk: the run fails,
# and the earlier mend file, which the exchange of names kept, takes its
# name back. Where names cannot be exchanged, the rename freed it.
CASE="create: the directory flush after the rename failing"
sized_case
cp "$new" "$dir/new"
echo earlier >"$dir/xormend.dat"
before=$(snapshot "$dir")
run_failing "$dir" fsync:2:EIO old new old.bak
expect_status 1
expect_stderr "Trouble writing file\nCouldn't write the mend file xormend.dat: Input/output error\n"
expect_unchanged "$dir" "$before"
CASE="create: the directory flush after the rename failing, where names cannot be exchanged"
sized_case
cp "$new" "$dir/new"
run_failing "$dir" renameat2:0:EINVAL,fsync:2:EIO old new old.bak
expect_status 1
expect_stderr "Trouble writing file\nCouldn't write the mend file xormend.dat: Input/output error\n"
if [ "$(ls -A "$dir" | tr '\n' ' ')" = "new old xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi

# Where names can be exchanged or not, a create over an earlier mend file
# leaves the new one and nothing else.
for failing in "" renameat2:0:EINVAL; do
  CASE="create over an earlier mend file${failing:+ ($failing)}"
  sized_case
  cp "$new" "$dir/new"
  echo earlier >"$dir/xormend.dat"
  run_failing "$dir" "$failing" old new old.bak
  expect_status 0
  expect_same "$dir/xormend.dat" "$base/xormend.dat"
  if [ "$(ls -A "$dir" | tr '\n' ' ')" = "new old xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi
done

finish
