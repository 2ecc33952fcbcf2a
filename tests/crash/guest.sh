# Runs inside User-Mode Linux (a copy, started by crash.sh through
# guest_run; $W/env.sh holds the settings, $W/expect.sh the sums of the
# contents that each name may hold). For each file system:
#
#  1. the file system goes on a log-writes device that records every write
#     in a log; the runs' files are copied in and synced, and the log marked
#     "setup";
#  2. the runs of xormend, one after the other, each in its own directory;
#     the log is marked at each line that a run prints, before the line
#     leaves the program, and at its end (RUN-start, RUN-line-N,
#     RUN-backed-up for "Xormendrifying...", RUN-done for "Done.",
#     RUN-exit-STATUS);
#  3. the log is replayed onto a copy of the starting image: up to the setup
#     mark unchecked, then up to every flush and forced-unit-access write,
#     each such prefix checked; and after each, SUBSETS random subsets of the
#     writes up to the next one, written in a random order onto a snapshot
#     of that prefix and checked (seeded: SEED + 1, SEED + 2, ...).
#
# A check mounts a snapshot of the replayed image (the file system's own
# recovery runs), checks every run's directory, unmounts and runs the file
# system's checker. A point's state is what a power cut leaves at any
# moment until the next point's writes are done: a run's mark before the
# next point (the program had printed "Done.", or ended) asks for the run's
# end state. Each point checked is one line in $W/results:
#   point FS KIND ENTRY [seed SEED] ok
#   point FS KIND ENTRY [seed SEED] broken: WHAT; WHAT...
. "$W/env.sh"
for m in dm-mod dm-bufio dm-log-writes dm-snapshot; do
  insmod "$MODULES/drivers/md/$m.ko" || echo "cannot load $m"
done
. "$W/expect.sh"

say() { echo "$*" >>"$W/results"; }
mark() { dmsetup message "lw-$fs" 0 mark "$1" || say "error $fs: cannot mark $1"; }

mount_fs() { # DEVICE
  case $fs in
    xfs*) mount -t xfs -o nouuid "$1" "$MNT" ;;
    # Without the flush that ext4 starts by itself when a file whose blocks
    # are not yet placed is renamed over another: a flush that a run leaves
    # out shows there also where no room was reserved (from a stream).
    ext4-noauto_da_alloc) mount -t ext4 -o noauto_da_alloc "$1" "$MNT" ;;
    *) mount -t "$fs" "$1" "$MNT" ;;
  esac
}

checker() { # DEVICE
  case $fs in
    ext4*) e2fsck -fn "$1" ;;
    xfs*) xfs_repair -n "$1" ;;
    btrfs) btrfs check "$1" ;;
  esac
}

# xormend with ARGS under the call shim's settings (run_marked's shim), in
# a mount namespace without /proc where the temporary file is to be named
# from the start.
shim_run() { # ARGS...
  if [ "$NAMED_TEMP" = 1 ]; then
    # The log's marks (dmsetup) still find the device mapper's numbers.
    unshare -m sh -c 'p=$(mktemp -d) && cp /proc/devices /proc/misc "$p" && mount -t tmpfs none /proc &&
      cp "$p"/* /proc && rm -r "$p" && exec "$@"' sh env "${shim[@]}" "$XORMEND" "$@"
  else
    env "${shim[@]}" "$XORMEND" "$@"
  fi
}

# One run of xormend in $MNT/DIR. The call shim marks the log before each
# line that the program prints leaves it (RUN-line-N, RUN-backed-up for
# "Xormendrifying...", RUN-done for "Done."), and the program waits for the
# mark: a flush that the program makes after a line comes after the line's
# mark in the log. The run pipe is create into a pipe, read by apply from
# it: "xormend -f - file new file.bak | xormend -f -".
run_marked() { # NAME DIR ARGS...
  local name=$1 dir=$2 line shim hook
  shift 2
  hook="case \$2 in Done.*) m=$name-done ;; Xormendrifying*) m=$name-backed-up ;; *) m=$name-line-\$1 ;; esac
    dmsetup message lw-$fs 0 mark \$m || echo \"error $fs: cannot mark \$m\" >>$W/results"
  shim=(LD_PRELOAD="$SHIM" XORMEND_LINE_HOOK="$hook")
  eval "[ -z \"\${SKIP_$name:-}\" ] || shim+=(XORMEND_SKIP=\"\$SKIP_$name\")"
  eval "[ -z \"\${DEFER_$name:-}\" ] || shim+=(XORMEND_DEFER=\"\$DEFER_$name\")"
  # As on a file system without hard links (nor unnamed temporary files).
  [ "$name" != move ] || shim+=(XORMEND_FAIL=tmpfile:0:EOPNOTSUPP,linkat:0:EPERM)
  mark "$name-start"
  (
    cd "$MNT/$dir" || exit
    if [ "$name" = pipe ]; then
      # The shim is the reader's: the writer's standard output is the mend
      # file.
      "$XORMEND" -f - file new file.bak 2>"$W/$fs-$name-create.err" | shim_run -f - 2>"$W/$fs-$name.err"
      status=("${PIPESTATUS[@]}")
      [ "${status[0]}" = 0 ] || echo "error $fs: create into a pipe ends with status ${status[0]}" >>"$W/results"
      echo "exit ${status[1]}"
    else
      shim_run "$@" 2>"$W/$fs-$name.err"
      echo "exit $?"
    fi
  ) | while IFS= read -r line; do
    case $line in "exit "*) mark "$name-exit-${line#exit }" ;; esac
    say "run $fs $name $line"
  done
}

# What a run's kind is: an apply (the old file "file", its backup name
# "file.bak") or a create (old, new, m.dat).
kind_of() { # RUN
  case $1 in
    apply | holes | dense | move | taken | pipe) kind=apply ;;
    *) kind=create ;;
  esac
}

# The runs whose files carry an owner, a mode, an ACL and a user attribute,
# and the names that must keep them.
carrying_names() { # RUN
  case $1 in
    apply | holes | dense | move | pipe) carrying="file file.bak" ;;
    over) carrying=m.dat ;;
    *) carrying="" ;;
  esac
}

give_carried() { # FILE
  chown 1001:1002 "$1" && chmod 0640 "$1" && setfacl -m u:1003:rw "$1" &&
    python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.origin", b"kept across the change")' "$1" ||
    say "error $fs: cannot give $1 what it is to carry"
}

declare -A key_of state carried carried_at_setup listed mark_at
coproc LOOKER { python3 "$LOOK" 2>"$W/look.err"; }
for key in $KEYS; do eval "key_of[\$sum_$key]=$key"; done

# The states of every name in the runs' directories: the key of its expected
# content, or what it holds instead ("unknown(SUM)", "unreadable(ERR)");
# what it carries; and the names in each directory.
read_states() {
  local name sum what run dirs=() answered=""
  state=()
  carried=()
  listed=()
  for run in $RUNS; do dirs+=("$MNT/$run"); done
  printf '%s\t' "${dirs[@]}" >&"${LOOKER[1]}" && echo >&"${LOOKER[1]}"
  while IFS=$'\t' read -r -u "${LOOKER[0]}" name sum what; do
    [ "$name" != . ] || { answered=1 && break; }
    name=${name#"$MNT/"}
    if [[ $name != */* ]]; then
      bad "$name is $sum"
      continue
    fi
    run=${name%%/*}
    listed[$run]="${listed[$run]:-} ${name#*/}"
    carried[$name]=$what
    if [ -n "${key_of[$sum]:-}" ]; then
      state[$name]=${key_of[$sum]}
    elif [[ $sum == [0-9a-f]* ]]; then
      state[$name]="unknown($sum)"
    else
      state[$name]=$sum
    fi
  done
  [ -n "$answered" ] || bad "cannot look at the files: $(tail -c 200 "$W/look.err")"
}

problems=""
bad() { problems="$problems${problems:+; }$*"; }

# NAME STATES: the name must be in one of the states.
expect() {
  local now=${state[$1]:-none}
  case " $2 " in
    *" $now "*) ;;
    *)
      [ "$now" = none ] || now="$now, $(wc -c <"$MNT/$1") bytes"
      bad "$1 holds $now, expected one of: $2"
      ;;
  esac
}

# RUN PAIRS: what the old file's name and the backup name hold together must
# be one of the pairs ("old+none": the old file under its name, nothing under
# the backup name).
expect_pair() {
  local run=$1 file=${state[$1/file]:-none} backup=${state[$1/file.bak]:-none}
  pair=${file#"${run}_"}+${backup#"${run}_"}
  case " $2 " in
    *" $pair "*) ;;
    *) bad "$run/file and $run/file.bak hold $pair, expected one of: $2" ;;
  esac
}

# RUN TEMPORARIES NAMES...: only these names, and at most TEMPORARIES
# temporary files of the first.
expect_names() {
  local run=$1 most=$2 base count=0 extra=""
  for base in ${listed[$run]:-}; do
    if [[ $base == ."$3".xormend-?????? ]]; then
      count=$((count + 1))
    else
      case " ${*:3} " in *" $base "*) ;; *) extra="$extra $base" ;; esac
    fi
  done
  [ "$count" -le "$most" ] || bad "$run holds $count temporary files"
  [ -z "$extra" ] || bad "$run holds unexpected names:$extra"
}

# RUN: each name of the run that must keep what its file carried, wherever
# it names a file, carries what it did at the setup.
expect_carried() {
  local name
  carrying_names "$1"
  for name in $carrying; do
    name=$1/$name
    [ -n "${state[$name]:-}" ] || continue
    [ "${carried[$name]}" = "${carried_at_setup[$1]}" ] ||
      bad "$name carries ${carried[$name]:-nothing}, expected ${carried_at_setup[$1]}"
  done
}

# Whether the run's mark NAME lies before NEXT, the next point of the log: a
# point's state is what a power cut leaves at any moment until the next
# point's writes are done, and so also just after every mark before it.
past() { # NAME NEXT
  [ -n "${mark_at[$1]:-}" ] && [ "${mark_at[$1]}" -lt "$2" ]
}

check_apply() { # RUN NEXT
  local run=$1
  case $run in
    taken)
      expect "$run/m.dat" "${run}_mend"
      expect_names "$run" 0 file file.bak m.dat
      expect "$run/file" "${run}_old"
      expect "$run/file.bak" "${run}_bak"
      return
      ;;
    pipe)
      # The mend file came from the new file, through the pipe.
      expect "$run/new" "${run}_new"
      expect_names "$run" 1 file file.bak new
      ;;
    *)
      expect "$run/m.dat" "${run}_mend"
      expect_names "$run" 1 file file.bak m.dat
      ;;
  esac
  # From "Xormendrifying..." on, the backup name is on the disk on ext4,
  # where the run flushes it before it goes on to the rename. XFS and btrfs
  # keep the changes of names in one directory in order: there the backup
  # name may wait for the flush after the rename, which cannot reach the
  # disk before it.
  local backed_up=""
  if [[ $fs == ext4* ]] && past "$run-backed-up" "$2"; then backed_up=1; fi
  if past "$run-done" "$2"; then
    expect_pair "$run" new+old
  elif [ "$run" = move ]; then
    # Without hard links, the old file is moved to the backup name, and the
    # new one renamed in after it.
    if [ -n "$backed_up" ]; then
      expect_pair "$run" "none+old new+old"
    else
      expect_pair "$run" "old+none none+old new+old"
    fi
    [ "$pair" != none+old ] || moved_points=$((moved_points + 1))
  elif [ -n "$backed_up" ]; then
    expect_pair "$run" "old+old new+old"
  else
    expect_pair "$run" "old+none old+old new+old"
  fi
  expect_carried "$run"
}

check_create() { # RUN NEXT
  local run=$1 earlier
  expect_names "$run" 1 m.dat old new
  eval "earlier=\$earlier_$run"
  expect "$run/old" "${run}_old"
  expect "$run/new" "${run}_new"
  if past "$run-exit-0" "$2"; then
    expect "$run/m.dat" "${run}_mend"
  else
    expect "$run/m.dat" "$earlier ${run}_mend"
  fi
  expect_carried "$run"
}

check_runs() { # NEXT
  local run kind
  read_states
  for run in $RUNS; do
    kind_of "$run"
    "check_$kind" "$run" "$1"
  done
}

# KIND ENTRY NEXT [SEED FROM TO]: one point, on a snapshot of the base
# device. A broken point's directories are listed in the results too.
check_point() {
  local kind=$1 entry=$2 next=$3 seed=${4:-} label wrote="" details=""
  problems=""
  dmsetup create snap --table "0 $sectors snapshot $base $COW N 8" || { say "error $fs: cannot make a snapshot"; return; }
  if [ -n "$seed" ]; then
    wrote=$("$REPLAY" subset "$W/$fs.log" /dev/mapper/snap "$5" "$6" "$seed") || bad "the replay failed"
  fi
  if mount_fs /dev/mapper/snap >"$W/mount.out" 2>&1; then
    check_runs "$next"
    [ -z "$problems" ] || details=$(cd "$MNT" && ls -lina $RUNS 2>&1)
    umount "$MNT" || bad "cannot unmount"
    if [ "$CHECK" = 1 ] && ! checker /dev/mapper/snap >"$W/checker.out" 2>&1; then
      bad "the checker finds faults: $(grep -v '^$' "$W/checker.out" | tail -n 3 | tr '\n' '|')"
    fi
  else
    bad "the mount fails: $(tr '\n' ' ' <"$W/mount.out" | cut -c1-200)"
  fi
  dmsetup remove snap || { sleep 1; dmsetup remove snap; }
  label="point $fs $kind $entry${seed:+ seed $seed}"
  if [ -z "$problems" ]; then say "$label ok"; else
    say "$label broken: $problems${wrote:+ ($wrote)}"
    [ -z "$details" ] || echo "$details" | sed "s/^/detail $fs $entry${seed:+ seed $seed}: /" >>"$W/results"
  fi
}

# What each run's carrying files carry once set up, on this file system.
note_carried() {
  local run name
  read_states
  for run in $RUNS; do
    carrying_names "$run"
    name=$run/${carrying%% *}
    [ -z "$carrying" ] || carried_at_setup[$run]=${carried[$name]:-}
  done
}

for fs_dev in $FS_DEVICES; do
  fs=${fs_dev%%:*}
  SECONDS=0
  IFS=: read -r image log base <<<"${fs_dev#*:}"
  sectors=$(blockdev --getsz "$image")
  dmsetup create "lw-$fs" --table "0 $sectors log-writes $image $log" || { say "error $fs: no log-writes device"; continue; }
  mount_fs "/dev/mapper/lw-$fs" || { say "error $fs: cannot mount"; continue; }
  for run in $RUNS; do
    cp -a --sparse=always "$W/in/$run" "$MNT/"
    carrying_names "$run"
    [ -z "$carrying" ] || give_carried "$MNT/$run/${carrying%% *}"
  done
  sync
  note_carried
  mark setup
  for run in $RUNS; do
    kind_of "$run"
    case $kind in
      apply) run_marked "$run" "$run" -f m.dat ;;
      *) run_marked "$run" "$run" -f m.dat old new bak ;;
    esac
  done
  # Whether apply shared the unchanged blocks (XFS with reflink, btrfs).
  [ ! -e "$MNT/apply/file" ] || say "shared $fs $(filefrag -v "$MNT/apply/file" | grep -c shared) extents"
  umount "$MNT"
  mark end
  dmsetup remove "lw-$fs"
  ln -sf "$log" "$W/$fs.log"
  "$REPLAY" list "$W/$fs.log" >"$W/$fs.list" || { say "error $fs: cannot read the log"; continue; }
  # The marks, and the points: the setup mark and every flush or
  # forced-unit-access write after it; between two points, whether any entry
  # carries data.
  mark_at=()
  points=()
  data_after=()
  setup=""
  while read -r index flags sector count name; do
    entries=$((index + 1))
    if ((flags & 8)); then
      [ -n "${mark_at[$name]:-}" ] || mark_at[$name]=$index
      [ "$name" = setup ] && setup=$index && points+=("$index")
      continue
    fi
    [ -n "$setup" ] || continue
    ((count > 0)) && data_after[${#points[@]}]=1
    ((flags & 3)) && points+=("$index")
    last=$index
  done <"$W/$fs.list"
  [ -n "$setup" ] || { say "error $fs: no setup mark"; continue; }
  # With a number of points asked for, as many subsets as make it up.
  if [ "${POINTS:-0}" -gt 0 ]; then
    ranges=0
    for ((i = 1; i <= ${#points[@]}; i++)); do [ -z "${data_after[$i]:-}" ] || ranges=$((ranges + 1)); done
    SUBSETS=$(((POINTS - ${#points[@]} + ranges - 1) / (ranges > 0 ? ranges : 1)))
    [ "$SUBSETS" -ge 0 ] || SUBSETS=0
  fi
  say "log $fs $entries entries, setup at $setup, $((${#points[@]} - 1)) flushes after it, $SUBSETS subsets after each"
  seed=$SEED
  done_to=0
  moved_points=0
  for ((i = 0; i < ${#points[@]}; i++)); do
    point=${points[$i]}
    if ! "$REPLAY" write "$W/$fs.log" "$base" "$done_to" $((point + 1)) 2>"$W/replay.err"; then
      say "point $fs prefix $point broken: the replay failed: $(head -c 200 "$W/replay.err")"
      say "error $fs: the replay up to entry $point failed; the later points go unchecked"
      break
    fi
    done_to=$((point + 1))
    next=${points[$((i + 1))]:-$entries}
    check_point prefix "$point" "$next"
    # Subsets only where there are writes in between.
    [ -n "${data_after[$((i + 1))]:-}" ] || continue
    for ((k = 0; k < SUBSETS; k++)); do
      seed=$((seed + 1))
      check_point subset "$point" "$next" "$seed" $((point + 1)) $((${points[$((i + 1))]:-$last} + 1))
    done
  done
  case " $RUNS " in *" move "*) say "moved $fs: the old name empty at $moved_points points" ;; esac
  say "replayed $fs in $SECONDS s"
done
