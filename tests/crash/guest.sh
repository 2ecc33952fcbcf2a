# Runs inside User-Mode Linux (a copy, started by crash.sh through
# guest_run; $W/env.sh holds the settings, $W/expect.sh the sums of the
# contents that each name may hold). For each file system:
#
#  1. the file system goes on a log-writes device that records every write
#     in a log; the runs' files are copied in and synced, and the log marked
#     "setup";
#  2. the runs of xormend, one after the other, each in its own directory;
#     the log is marked at each line that a run prints and at its end
#     (RUN-start, RUN-line-N, RUN-done for "Done.", RUN-exit-STATUS);
#  3. the log is replayed onto a copy of the starting image: up to the setup
#     mark unchecked, then up to every flush and forced-unit-access write,
#     each such prefix checked; and after each, SUBSETS random subsets of the
#     writes up to the next one, written in a random order onto a snapshot
#     of that prefix and checked (seeded: SEED + 1, SEED + 2, ...).
#
# A check mounts a snapshot of the replayed image (the file system's own
# recovery runs), checks every run's directory, unmounts and runs the file
# system's checker. Each point checked is one line in $W/results:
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
    *) mount -t "$fs" "$1" "$MNT" ;;
  esac
}

checker() { # DEVICE
  case $fs in
    ext4) e2fsck -fn "$1" ;;
    xfs*) xfs_repair -n "$1" ;;
    btrfs) btrfs check "$1" ;;
  esac
}

# One run of xormend in $MNT/DIR, its lines marked as they come. Its
# standard output is line-buffered (stdbuf), so that each line leaves when
# it is printed.
run_marked() { # NAME DIR ARGS...
  local name=$1 dir=$2 n=0 line skip preload=""
  shift 2
  eval "skip=\${SKIP_$name:-}"
  [ -z "$skip" ] || preload="LD_PRELOAD=$SHIM XORMEND_SKIP=$skip"
  mark "$name-start"
  (
    cd "$MNT/$dir" || exit
    if [ "$NAMED_TEMP" = 1 ]; then
      # Without /proc, xormend names its temporary file from the start.
      unshare -m sh -c 'mount -t tmpfs none /proc && exec "$@"' sh env $preload stdbuf -oL "$XORMEND" "$@" 2>"$W/$fs-$name.err"
    else
      env $preload stdbuf -oL "$XORMEND" "$@" 2>"$W/$fs-$name.err"
    fi
    echo "exit $?"
  ) | while IFS= read -r line; do
    case $line in
      "exit "*) mark "$name-exit-${line#exit }" ;;
      Done.*) mark "$name-done" ;;
      *) n=$((n + 1)) && mark "$name-line-$n" ;;
    esac
    say "run $fs $name $line"
  done
}

# Forks are slow in User-Mode Linux: a point's check forks md5sum once, for
# every file there is, and does the rest in the shell.
declare -A key_of state mark_at
for key in $KEYS; do eval "key_of[\$sum_$key]=$key"; done

# The states of every name in the runs' directories: "none", the key of its
# expected content, or what it holds instead.
read_states() {
  local files=() f sum name
  state=()
  for run in $RUNS; do
    for f in "$MNT/$run"/* "$MNT/$run"/.[!.]*; do [ -e "$f" ] && files+=("$f"); done
  done
  md5sum -- "${files[@]}" >"$W/sums" 2>/dev/null
  while read -r sum name; do
    name=${name#"$MNT/"}
    if [ -n "${key_of[$sum]:-}" ]; then state[$name]=${key_of[$sum]}; else state[$name]="unknown($sum)"; fi
  done <"$W/sums"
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

# DIR NAMES...: only these names, and one temporary file of the first.
expect_names() {
  local dir=$1 f base count=0 extra=""
  for f in "$MNT/$dir"/* "$MNT/$dir"/.[!.]*; do
    [ -e "$f" ] || continue
    base=${f##*/}
    if [[ $base == ."$2".xormend-?????? ]]; then
      count=$((count + 1))
    else
      case " ${*:2} " in *" $base "*) ;; *) extra="$extra $base" ;; esac
    fi
  done
  [ "$count" -le 1 ] || bad "$dir holds $count temporary files"
  [ -z "$extra" ] || bad "$dir holds unexpected names:$extra"
}

# Whether the run's mark NAME lies before ENTRY: for a point whose state is
# that of the log up to ENTRY, the run had come that far.
past() { # NAME ENTRY
  [ -n "${mark_at[$1]:-}" ] && [ "$2" -gt "${mark_at[$1]}" ]
}

check_runs() { # ENTRY
  local run earlier
  read_states
  for run in $RUNS; do
    case $run in
      apply)
        expect_names apply file file.bak m.dat
        expect apply/m.dat apply_mend
        if past apply-done "$1"; then
          expect apply/file apply_new
          expect apply/file.bak apply_old
        else
          expect apply/file "apply_old apply_new"
          expect apply/file.bak "none apply_old"
        fi
        ;;
      *)
        expect_names "$run" m.dat old new
        eval "earlier=\$earlier_$run"
        expect "$run/old" "${run}_old"
        expect "$run/new" "${run}_new"
        if past "$run-exit-0" "$1"; then
          expect "$run/m.dat" "${run}_mend"
        else
          expect "$run/m.dat" "$earlier ${run}_mend"
        fi
        ;;
    esac
  done
}

# KIND ENTRY [SEED FROM TO]: one point, on a snapshot of the base device.
# A broken point's directories are listed in the results too.
check_point() {
  local kind=$1 entry=$2 seed=${3:-} label wrote="" details=""
  problems=""
  dmsetup create snap --table "0 $sectors snapshot $base $COW N 8" || { say "error $fs: cannot make a snapshot"; return; }
  if [ -n "$seed" ]; then
    wrote=$("$REPLAY" subset "$W/$fs.log" /dev/mapper/snap "$4" "$5" "$seed") || bad "the replay failed"
  fi
  if mount_fs /dev/mapper/snap >"$W/mount.out" 2>&1; then
    check_runs "$entry"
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

for fs_dev in $FS_DEVICES; do
  fs=${fs_dev%%:*}
  SECONDS=0
  IFS=: read -r image log base <<<"${fs_dev#*:}"
  sectors=$(blockdev --getsz "$image")
  dmsetup create "lw-$fs" --table "0 $sectors log-writes $image $log" || { say "error $fs: no log-writes device"; continue; }
  mount_fs "/dev/mapper/lw-$fs" || { say "error $fs: cannot mount"; continue; }
  for run in $RUNS; do cp -a "$W/in/$run" "$MNT/"; done
  sync
  mark setup
  for run in $RUNS; do
    case $run in
      apply) run_marked apply apply -f m.dat ;;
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
  say "log $fs $((last + 1)) entries, setup at $setup, $((${#points[@]} - 1)) flushes after it, $SUBSETS subsets after each"
  seed=$SEED
  done_to=0
  for ((i = 0; i < ${#points[@]}; i++)); do
    point=${points[$i]}
    "$REPLAY" write "$W/$fs.log" "$base" "$done_to" $((point + 1))
    done_to=$((point + 1))
    check_point prefix "$point"
    next=${points[$((i + 1))]:-$last}
    # Subsets only where there are writes in between.
    [ -n "${data_after[$((i + 1))]:-}" ] || continue
    for ((k = 0; k < SUBSETS; k++)); do
      seed=$((seed + 1))
      check_point subset "$point" "$seed" $((point + 1)) $((next + 1))
    done
  done
  say "replayed $fs in $SECONDS s"
done
