#!/usr/bin/env bash
# Power cuts at every moment of xormend's runs, on ext4 (also mounted
# noauto_da_alloc), XFS (with and without shared blocks) and btrfs: inside
# one boot of User-Mode Linux, each file system is put on a log-writes
# device that records every block write, the runs are made and marked in
# the log (the call shim marks each line the program prints before the line
# leaves it), and the log is replayed onto the starting image up to every
# flush and forced-unit-access write, and in random subsets and orders of
# the writes between two of them (what a disk's cache may have kept). Every
# replayed image is mounted, with the file system's own recovery, and
# checked (guest.sh). A point holds what a power cut leaves until the next
# point: a mark before the next point asks for that mark's state. The runs:
#
#  - apply (a 4 MiB file whose mend shares unchanged MiBs where the file
#    system can) and holes (an 8 MiB old file with holes that grows to 12
#    MiB, losing and gaining data): the old file's name and the backup name
#    hold the old file and nothing, the old file twice, or the new file and
#    the old one; on ext4, from the mark of "Xormendrifying..." on (the
#    backup name made and flushed), one of the last two; from the mark of
#    "Done." on, the last;
#  - dense (a 36 MiB file with 4 KiB changed in every 64 KiB, none of its
#    blocks shared: the new file is flushed behind its writes, a step of
#    write-back at a time, before its own flush): as apply;
#  - move (apply where hard links and unnamed temporary files fail, as on
#    FAT): the old file is moved to the backup name, so that the names hold
#    the old file and nothing, nothing and the old file, or the new file and
#    the old one; the old file's bytes are always under one of the names
#    (on ext4, from "Xormendrifying..." on, the last two);
#  - pipe (create into a pipe, read by apply from it: "xormend -f - file
#    new file.bak | xormend -f -", 4 MiB): as apply, and the new file stays;
#    from a stream no room is reserved, and a data flush left out shows on
#    ext4 mounted noauto_da_alloc only (elsewhere ext4 writes such a file's
#    data by itself when it is renamed over another);
#  - taken (apply with the backup name taken): the run fails, and every
#    name holds what it held;
#  - create (3 MiB, no earlier mend file), over (3 MiB, over an earlier mend
#    file), sparse (24 MiB with one byte changed per MiB, over an earlier
#    mend file) and oversparse (the same, over an earlier mend file that is
#    mostly holes): the mend name holds nothing or the earlier mend file,
#    or the whole new one; from the run's end with status 0 on, the new one;
#  - the old files of apply, holes, move and pipe, and the earlier mend file of
#    over, carry an owner, a mode, an ACL and a user attribute, and every
#    file under their names carries them at every point;
#  - a file that cannot be read breaks the point; no other names but at
#    most one temporary file ".NAME.xormend-XXXXXX" (none for taken);
#  - the file system's checker (e2fsck -fn, xfs_repair -n, btrfs check) is
#    content.
#
#   crash.sh XORMEND REPLAY_LOG CALL_SHIM
#
# Settings (environment):
#   CRASH_FS       file systems, of ext4 ext4-noauto_da_alloc xfs
#                  xfs-reflink btrfs (default all)
#   CRASH_RUNS     runs, of apply holes dense move taken pipe create over
#                  sparse oversparse (default all)
#   CRASH_SUBSETS  random subsets checked after each prefix (default 0)
#   CRASH_POINTS   at least this many points a file system: as many subsets
#                  as make it up (instead of CRASH_SUBSETS)
#   CRASH_SEED     first seed of the subsets (default random; printed)
#   CRASH_CHECK    0 leaves out the checker (default 1)
#   CRASH_SKIP_RUN a call of that run that the call shim skips, as
#                  XORMEND_SKIP ("fsync:3": apply's third fsync)
#   CRASH_DEFER_RUN  a flush of that run that the call shim makes only
#                  after the next line of output, as XORMEND_DEFER
#   CRASH_NAMED_TEMP 1: the runs see no /proc, so that xormend names its
#                  temporary file from the start (elsewhere it is unnamed)
#   CRASH_EXPECT_BROKEN  an extended regular expression: the test passes
#                  only if a broken point's faults match it
#   CRASH_TIMEOUT  seconds for the guest (default 900)
#   CRASH_KEEP     a directory to which the results and logs are copied
source "$E2E_LIB"
source "$(dirname "$0")/../interop/common.sh"
source "$(dirname "$0")/uml.sh"
need_tool linux.uml dmsetup filefrag mkfs.ext4 mkfs.xfs mkfs.btrfs e2fsck xfs_repair btrfs md5sum python3 setfacl
XORMEND=$(realpath "$1")
REPLAY=$(realpath "$2")
SHIM=$(realpath "$3")
FS_LIST=${CRASH_FS:-ext4 ext4-noauto_da_alloc xfs xfs-reflink btrfs}
RUNS=${CRASH_RUNS:-apply holes dense move taken pipe create over sparse oversparse}
SUBSETS=${CRASH_SUBSETS:-0}
SEED=${CRASH_SEED:-$((RANDOM * 32768 + RANDOM))}
echo "crash: file systems $FS_LIST; runs $RUNS; ${CRASH_POINTS:+at least $CRASH_POINTS points, }subsets from seed $SEED on"

find_modules dm-mod dm-bufio dm-log-writes dm-snapshot

random_file() { head -c "$2" /dev/urandom >"$1"; }
change_byte() { printf '\x5a' | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
sum() { md5sum <"$1" | cut -c1-32; }
keys=""
expect_sum() { # KEY FILE
  echo "sum_$1=$(sum "$2")" >>"$WORK/expect.sh"
  keys="$keys $1"
}

# The runs' files, and the mend files that the runs must make, made by the
# same program on the host.
IN=$WORK/in
MAKE=$WORK/make
mkdir -p "$IN" "$MAKE"
: >"$WORK/expect.sh"
make_mend() { # OLD NEW OUT ARGS: the mend file that "xormend -f m.dat ARGS" makes of OLD and NEW
  rm -rf "$MAKE" && mkdir "$MAKE" && cp "$1" "$MAKE/${4}" && cp "$2" "$MAKE/${5}"
  (cd "$MAKE" && "$XORMEND" -f m.dat "$4" "$5" "$6") || { echo "crash: cannot make a mend file" >&2; exit 1; }
  mv "$MAKE/m.dat" "$3"
}
# An old file with holes: 1 MiB of data at 0, 3 and 7 MiB of 8 MiB. Its new
# version has a byte changed in the first MiB, the second MiB of data
# zeroed, 64 KiB written into a hole, and grows to 12 MiB, ending in data.
holes_pair() { # OLD NEW
  truncate -s 8M "$1"
  for at in 0 3 7; do head -c $((1 << 20)) /dev/urandom | dd of="$1" bs=1M seek=$at conv=notrunc status=none; done
  cp --sparse=always "$1" "$2"
  change_byte "$2" 1000
  dd if=/dev/zero of="$2" bs=1M seek=3 count=1 conv=notrunc status=none
  head -c 65536 /dev/urandom | dd of="$2" bs=64K seek=80 conv=notrunc status=none
  truncate -s 12M "$2"
  head -c 4096 /dev/urandom | dd of="$2" bs=4096 seek=$((3 * 1024 - 1)) conv=notrunc status=none
}

# A pair of SIZE MiB with one byte changed in every MiB: its mend file is
# mostly holes.
sparse_pair() { # OLD NEW SIZE
  random_file "$1" $(($3 << 20))
  cp "$1" "$2"
  for i in $(seq 0 $(($3 - 1))); do change_byte "$2" $(((i << 20) + 4321)); done
}

# An apply run's directory: the old file "file" and m.dat, that turns it
# into NEW.
apply_run() { # RUN OLD NEW
  make_mend "$2" "$3" "$IN/$1/m.dat" file new file.bak
  cp --sparse=always "$2" "$IN/$1/file"
  expect_sum "$1_old" "$2"
  expect_sum "$1_new" "$3"
  expect_sum "$1_mend" "$IN/$1/m.dat"
}

for run in $RUNS; do
  mkdir -p "$IN/$run"
  case $run in
    apply | move | taken)
      # As long as each other, so that apply reserves room for all of the
      # new file before the pass: ext4 then flushes none of it by itself at
      # the rename, and a flush left out shows.
      random_file "$WORK/$run.old" $(((4 << 20) + 5000))
      cp "$WORK/$run.old" "$WORK/$run.new"
      change_byte "$WORK/$run.new" $((3 << 19))
      change_byte "$WORK/$run.new" $((7 << 19))
      apply_run "$run" "$WORK/$run.old" "$WORK/$run.new"
      if [ "$run" = taken ]; then
        random_file "$IN/$run/file.bak" 1000
        expect_sum "${run}_bak" "$IN/$run/file.bak"
      fi
      ;;
    holes)
      holes_pair "$WORK/$run.old" "$WORK/$run.new"
      apply_run "$run" "$WORK/$run.old" "$WORK/$run.new"
      ;;
    dense)
      # 4 KiB changed in every 64 KiB: no run of unchanged blocks is long
      # enough to share, and the mend file holds 2.3 MiB of data.
      random_file "$WORK/$run.old" $((36 << 20))
      cp "$WORK/$run.old" "$WORK/$run.new"
      python3 - "$WORK/$run.new" <<'EOF'
import os, sys
with open(sys.argv[1], "r+b") as f:
    for at in range(0, 36 << 20, 64 << 10):
        f.seek(at + 8192)
        f.write(os.urandom(4096))
    f.seek(0, 2)
    f.write(os.urandom(5000))
EOF
      apply_run "$run" "$WORK/$run.old" "$WORK/$run.new"
      ;;
    pipe)
      # The mend file is made in the run, into the pipe.
      random_file "$IN/$run/file" $(((4 << 20) + 5000))
      cp "$IN/$run/file" "$IN/$run/new"
      change_byte "$IN/$run/new" $((3 << 19))
      change_byte "$IN/$run/new" $((7 << 19))
      expect_sum "${run}_old" "$IN/$run/file"
      expect_sum "${run}_new" "$IN/$run/new"
      ;;
    create | over)
      random_file "$IN/$run/old" $((3 << 20))
      random_file "$IN/$run/new" $(((3 << 20) + 1000))
      ;;
    sparse | oversparse) sparse_pair "$IN/$run/old" "$IN/$run/new" 24 ;;
    *) fail "no run named $run" && finish && exit 1 ;;
  esac
  case $run in
    create | over | sparse | oversparse)
      make_mend "$IN/$run/old" "$IN/$run/new" "$WORK/$run.mend" old new bak
      expect_sum "${run}_old" "$IN/$run/old"
      expect_sum "${run}_new" "$IN/$run/new"
      expect_sum "${run}_mend" "$WORK/$run.mend"
      [ "$run" != create ] || echo "earlier_$run=none" >>"$WORK/expect.sh"
      ;;
  esac
  case $run in
    over | sparse | oversparse)
      if [ "$run" = oversparse ]; then
        sparse_pair "$WORK/earlier.old" "$WORK/earlier.new" 16
      else
        random_file "$WORK/earlier.old" $((2 << 20))
        random_file "$WORK/earlier.new" $((2 << 20))
      fi
      make_mend "$WORK/earlier.old" "$WORK/earlier.new" "$IN/$run/m.dat" old new bak
      expect_sum "${run}_earlier" "$IN/$run/m.dat"
      echo "earlier_$run=${run}_earlier" >>"$WORK/expect.sh"
      ;;
  esac
done
echo "KEYS='$keys'" >>"$WORK/expect.sh"

# The devices: one copy-on-write store for the snapshots, then for each file
# system its image (the runs' device), its log and the copy of the starting
# image that is replayed onto.
letters=abcdefghijklmnop
ubd=(ubd0="$WORK/cow.img")
truncate -s 1G "$WORK/cow.img"
fs_devices=""
for fs in $FS_LIST; do
  img=$WORK/$fs.img
  case $fs in
    ext4 | ext4-noauto_da_alloc) truncate -s 384M "$img" && mkfs.ext4 -q -F "$img" ;;
    xfs) truncate -s 428M "$img" && mkfs.xfs -q -f -m reflink=0 "$img" ;;
    xfs-reflink) truncate -s 428M "$img" && mkfs.xfs -q -f -m reflink=1 "$img" ;;
    btrfs) truncate -s 384M "$img" && mkfs.btrfs -q -f "$img" >/dev/null ;;
    *) fail "no file system named $fs" && finish && exit 1 ;;
  esac || { fail "cannot make the $fs image"; finish; exit 1; }
  cp --sparse=always "$img" "$WORK/$fs.base"
  truncate -s 1G "$WORK/$fs.logdev"
  n=${#ubd[@]}
  ubd+=(ubd$n="$img" ubd$((n + 1))="$WORK/$fs.logdev" ubd$((n + 2))="$WORK/$fs.base")
  fs_devices="$fs_devices $fs:/dev/ubd${letters:$n:1}:/dev/ubd${letters:$((n + 1)):1}:/dev/ubd${letters:$((n + 2)):1}"
done

skips=""
for run in $RUNS; do
  for setting in SKIP DEFER; do
    var=CRASH_${setting}_$run
    [ -z "${!var:-}" ] || skips="$skips ${setting}_$run=${!var}"
  done
done
cat >"$WORK/env.sh" <<EOF
FS_DEVICES="$fs_devices"
RUNS="$RUNS"
COW=/dev/ubda
XORMEND=$XORMEND
REPLAY=$REPLAY
SHIM=$SHIM
LOOK=$WORK/look_files.py
SUBSETS=$SUBSETS
POINTS=${CRASH_POINTS:-0}
SEED=$SEED
CHECK=${CRASH_CHECK:-1}
NAMED_TEMP=${CRASH_NAMED_TEMP:-0}
MODULES=$MODULES
$skips
EOF
# A copy, so that the script may change while a long run reads it.
cp "$(dirname "$0")/guest.sh" "$(dirname "$0")/look_files.py" "$WORK/"
: >"$WORK/results"
guest_run "${CRASH_TIMEOUT:-900}" "$WORK/guest.sh" "${ubd[@]}"
if [ -n "${CRASH_KEEP:-}" ]; then
  mkdir -p "$CRASH_KEEP" && cp "$WORK/results" "$WORK/guest.log" "$WORK"/*.list "$WORK"/*.err "$CRASH_KEEP/" 2>/dev/null
fi

if grep '^error ' "$WORK/results" >&2; then fail "the guest's steps failed (above)"; fi

broken_total=0
for fs in $FS_LIST; do
  CASE="runs on $fs"
  for run in $RUNS; do
    case $run in
      taken)
        # The backup name is taken: the run fails before it makes anything.
        expect_line "$WORK/results" "run $fs $run exit 1"
        expect_line "$WORK/$fs-$run.err" "Can't move file to file.bak: the backup name exists"
        mark=$run-exit-1
        ;;
      apply | holes | move | pipe | dense)
        expect_line "$WORK/results" "run $fs $run The new file is file"
        mark=$run-done
        # Without it, the backup name's durability would go unchecked.
        if grep -q " $run-backed-up\$" "$WORK/$fs.list" 2>/dev/null; then pass; else fail "the log has no mark $run-backed-up"; fi
        ;;
      *) mark=$run-exit-0 ;;
    esac
    skip=CRASH_SKIP_$run
    [ "$run" = taken ] || [ -n "${!skip:-}" ] || expect_line "$WORK/results" "run $fs $run exit 0"
    # Without its mark in the log, a run's durability would go unchecked.
    if grep -q " $mark\$" "$WORK/$fs.list" 2>/dev/null; then pass; else fail "the log has no mark $mark"; fi
  done
  case " $RUNS " in *" apply "*)
    case $fs in xfs-reflink | btrfs) expect_match "$WORK/results" "^shared $fs [1-9][0-9]* extents" ;; esac
    ;;
  esac
  # The move's own moment, the old name empty, was among the points.
  case " $RUNS " in *" move "*)
    expect_match "$WORK/results" "^moved $fs: the old name empty at [1-9][0-9]* points"
    grep "^moved $fs: " "$WORK/results"
    ;;
  esac
  CASE="replays on $fs"
  expect_match "$WORK/results" "^replayed $fs in "
  checked=$(grep -c "^point $fs " "$WORK/results")
  prefixes=$(grep -c "^point $fs prefix " "$WORK/results")
  broken=$(grep -c "^point $fs .* broken: " "$WORK/results")
  echo "$fs: $checked points checked ($prefixes prefixes, $((checked - prefixes)) subsets), $broken broken"
  grep "^point $fs .* broken: " "$WORK/results" | head -n 10
  [ "$checked" -gt 0 ] || fail "no point was checked"
  broken_total=$((broken_total + broken))
done
CASE="the rules"
if [ -n "${CRASH_EXPECT_BROKEN:-}" ]; then
  if grep -E "^point .* broken: .*$CRASH_EXPECT_BROKEN" "$WORK/results" >/dev/null; then pass; else
    fail "no point is broken as /$CRASH_EXPECT_BROKEN/, though a step was skipped"
  fi
else
  [ "$broken_total" -eq 0 ] && pass || fail "$broken_total points are broken"
fi
finish
