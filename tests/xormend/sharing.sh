#!/usr/bin/env bash
# Apply mode on file systems that share blocks between files (XFS with
# reflink, btrfs) and on ones that cannot (ext4, tmpfs), each in a small
# image on a loop device (tmpfs in memory), mounted in a mount namespace of
# the test's own. Everywhere the new file is right and the backup is the old
# file; on XFS and btrfs exactly the blocks of long unchanged runs are shared
# with the backup; elsewhere sharing is asked for once, refused, and the rest
# written. Needs root, loop devices and the file systems' mkfs programs.
#
#   sharing.sh XORMEND CALL_SHIM      (SHARING_TYPES="xfs ext4": only those)
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
CALL_SHIM=$2
MIB=$((1 << 20))
MIN_RUN=$MIB  # runs of unchanged blocks shorter than this are written
HERE=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0

if [ -z "${SHARING_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip_or_fail "needs root, to mount file systems on loop devices"
  need_tool mkfs.xfs mkfs.btrfs mkfs.ext4 losetup python3 setpriv
  # A machine without loop devices cannot run this at all, in CI too.
  loop=$(losetup -f 2>/dev/null) && [ -e "$loop" ] || skip_or_fail "this machine has no loop devices" always
  SHARING_INSIDE=1 exec unshare --mount bash "$0" "$@"
fi

# mount_fs TYPE: $fs, a fresh file system of that type.
mount_fs() {
  fs=$WORK/mnt-$1
  mkdir -p "$fs"
  case $1 in
    tmpfs) mount -t tmpfs -o size=256m tmpfs "$fs" ;;
    *)
      truncate -s 512M "$WORK/$1.img"
      case $1 in
        xfs) mkfs.xfs -q -m reflink=1 "$WORK/$1.img" ;;
        btrfs) mkfs.btrfs -q "$WORK/$1.img" >/dev/null ;;
        ext4) mkfs.ext4 -q "$WORK/$1.img" ;;
      esac
      mount -o loop "$WORK/$1.img" "$fs" ;;
  esac || { echo "cannot mount a $1 file system" >&2; exit 1; }
}

unmount_fs() {
  umount "$fs"
  rm -f "$WORK/$1.img"
}

# The pairs: how the new file is made from an 8 MiB old file (8 MiB and
# 1000 bytes where the last block is a part).
#   name | old size | python lines that change `new` (bytearray) and `old` unchanged
PAIRS=(
  "changes at block edges|$((8 * MIB))|new[4095] ^= 1; new[4096] ^= 1; new[3*M+4095:3*M+4097] = b'zz'; new[6*M:6*M+65536] = os.urandom(65536)"
  "runs of unchanged blocks just too short to share|$((8 * MIB))|[new.__setitem__(slice(k, k + 1), b'q') for k in range(M, 5 * M, M)]"
  "runs of unchanged blocks just long enough to share|$((8 * MIB))|[new.__setitem__(slice(k, k + 1), b'q') for k in range(M, 5 * M, M + 4096)]"
  "the last part block unchanged, where both files end|$((8 * MIB + 1000))|new[M] ^= 1"
  "a change in the last part block|$((8 * MIB + 1000))|new[-1] ^= 1"
  "the new file longer than the old|$((8 * MIB + 1000))|new[2*M] ^= 1; new += os.urandom(3 * M)"
  "the new file longer, past the old end bytes that XOR to zero|$((8 * MIB))|new += b'\\xa5' * (2 * M)"
  "the new file shorter, cut inside a block|$((8 * MIB))|del new[5*M+123:]; new[M] ^= 1"
  "the new file longer, past an old end inside a block, bytes that XOR to zero|$((8 * MIB + 1000))|new += b'\\xa5' * (2 * M)"
  "a new file shorter than one block|$((8 * MIB))|del new[1000:]"
  "the new file the same as the old|$((8 * MIB))|pass"
  "an unrelated new file|$((8 * MIB))|new[:] = os.urandom(len(new))"
  "blocks changed to zeros, before and inside unchanged runs|$((8 * MIB + 1000))|new[:2*M] = bytes(2 * M); new[5*M:5*M+65536] = bytes(65536); new[-1000:] = bytes(1000)"
  "every other block changed to zeros|$((8 * MIB))|[new.__setitem__(slice(k, k + 4096), bytes(4096)) for k in range(0, len(new), 8192)]"
)

for type in ${SHARING_TYPES:-xfs btrfs ext4 tmpfs}; do
  mount_fs $type
  for row in "${PAIRS[@]}"; do
    IFS='|' read -r name old_size change <<<"$row"
    CASE="$type: $name"
    dir=$fs/case
    rm -rf "$dir" "$fs/made"
    mkdir -p "$dir" "$fs/made"
    random_file "$fs/made/old" "$old_size"
    python3 -c "
import os, sys
M = 1 << 20
new = bytearray(open(sys.argv[1], 'rb').read())
$change
open(sys.argv[2], 'wb').write(new)" "$fs/made/old" "$fs/made/new"
    (cd "$fs/made" && "$XORMEND" old new old.bak) || fail "cannot make the mend file"
    cp --reflink=never "$fs/made/old" "$fs/made/xormend.dat" "$dir/"
    run_in "$dir" env LD_PRELOAD="$CALL_SHIM" XORMEND_CALL_LOG="$WORK/calls" "$XORMEND"
    expect_status 0
    expect_stdout "$(apply_lines xormend.dat old old.bak)\n"
    expect_same "$dir/old" "$fs/made/new"
    expect_same "$dir/old.bak" "$fs/made/old"
    if [ "$(ls -A "$dir" | tr '\n' ' ')" = "old old.bak xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi
    case $type in
      xfs | btrfs)
        if python3 "$HERE/shared_blocks.py" "$fs/made/old" "$fs/made/new" "$dir/old" "$dir/old.bak" $MIN_RUN \
          >"$WORK/shared" 2>&1; then pass; else fail "$(cat "$WORK/shared")"; fi ;;
      *)
        # Refused once, and never asked again; not asked at all for less
        # than a block.
        asked=1
        [ "$(stat -c %s "$fs/made/new")" -lt 4096 ] && asked=0
        if [ "$(cat "$WORK/calls")" = "share $asked" ]; then pass; else fail "sharing asked for: $(cat "$WORK/calls")"; fi ;;
    esac

    # The same mend file from a pipe shares the same blocks, but for a last
    # part block: the new file's length is known only at the stream's end.
    CASE="$type, from a pipe: $name"
    piped=$fs/piped
    rm -rf "$piped" && mkdir -p "$piped"
    cp --reflink=never "$fs/made/old" "$piped/"
    (cd "$piped" && cat "$fs/made/xormend.dat" | timeout 60 "$XORMEND" -f - >"$WORK/stdout" 2>"$WORK/stderr"
      exit "${PIPESTATUS[1]}")
    STATUS=$?
    expect_status 0
    expect_same "$piped/old" "$fs/made/new"
    if [ $type = xfs ] || [ $type = btrfs ]; then
      if python3 "$HERE/shared_blocks.py" "$fs/made/old" "$fs/made/new" "$piped/old" "$piped/old.bak" $MIN_RUN \
        --stream >"$WORK/shared" 2>&1; then pass; else fail "$(cat "$WORK/shared")"; fi
    fi
    rm -rf "$piped"
  done
  if [ $type = xfs ] || [ $type = btrfs ]; then
    # Sharing refused after the first block: the run copies that run from
    # the old file and writes the rest; nothing stays shared.
    CASE="$type: sharing refused half-way"
    cp --reflink=never "$fs/made/old" "$fs/made/new"
    put_at "$fs/made/new" $((4 * MIB)) 'changed'
    (cd "$fs/made" && rm -f xormend.dat && "$XORMEND" old new old.bak) || fail "cannot make the mend file"
    rm -f "$dir/old.bak" && cp --reflink=never "$fs/made/old" "$fs/made/xormend.dat" "$dir/"
    run_in "$dir" env LD_PRELOAD="$CALL_SHIM" XORMEND_CALL_LOG="$WORK/calls" XORMEND_FAIL=share:2:EINVAL "$XORMEND"
    expect_status 0
    expect_same "$dir/old" "$fs/made/new"
    expect_same "$dir/old.bak" "$fs/made/old"
    if [ "$(cat "$WORK/calls")" = "share 2" ]; then pass; else fail "sharing asked for: $(cat "$WORK/calls")"; fi
    if python3 "$HERE/shared_blocks.py" "$fs/made/old" "$fs/made/new" "$dir/old" "$dir/old.bak" $((1 << 40)) \
      >"$WORK/shared" 2>&1; then pass; else fail "$(cat "$WORK/shared")"; fi
  fi
  if [ $type = xfs ]; then
    # Shared blocks hold the old file's bytes when they are shared: a change
    # behind the pass, in a run not yet shared, must not reach the new file.
    # Each 8 MiB window of the old file is mapped in 400 ms (the mend file,
    # mostly holes, in one window): 17 MiB in is read by 1.7 s, and its run,
    # which lasts to the end, is shared after 3.6 s.
    CASE="$type: the old file changed behind the pass, before its blocks are shared"
    random_file "$fs/made/old" $((64 * MIB))
    cp --reflink=never "$fs/made/old" "$fs/made/new"
    put_at "$fs/made/new" $((4 * MIB)) 'changed'
    (cd "$fs/made" && rm -f xormend.dat && "$XORMEND" old new old.bak) || fail "cannot make the mend file"
    rm -f "$dir"/* && cp --reflink=never "$fs/made/old" "$fs/made/xormend.dat" "$dir/"
    (cd "$dir" && LD_PRELOAD="$CALL_SHIM" XORMEND_SLOW=mmap:400 exec "$XORMEND" >"$WORK/stdout" 2>"$WORK/stderr") &
    pid=$!
    sleep 2.4
    put_at "$dir/old" $((17 * MIB)) 'meanwhile'
    wait $pid
    STATUS=$?
    expect_status 1
    expect_stderr "old is corrupted (perhaps it wasn't transferred in BINARY mode)\nold was changed, or opened for writing, while it was read\n"
    if [ "$(ls -A "$dir" | tr '\n' ' ')" = "old xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi

    # A process that holds the old file in a writable shared mapping, with
    # a page dirtied before the run, could change that page once the pass is
    # past it (five windows mapped: the old file's third at least, whatever
    # the mend file holds), well before the last run would be shared: no
    # page fault, no new timestamps. The run can take no lease then: it
    # refuses the old file before it makes anything, and the mapping's
    # change, made after the run, reaches nothing of it.
    CASE="$type: the old file changed through a writable mapping made before the run"
    rm -rf "$dir"/* && cp --reflink=never "$fs/made/old" "$fs/made/xormend.dat" "$dir/"
    : >"$WORK/marks"
    python3 - "$dir/old" "$WORK/mapped" "$WORK/marks" <<'END' &
import mmap, sys, time
with open(sys.argv[1], 'r+b') as f:
    m = mmap.mmap(f.fileno(), 0)
    at = 30 << 20
    m[at] = m[at]  # dirtied, unchanged
    open(sys.argv[2], 'w').close()
    deadline = time.monotonic() + 20
    while open(sys.argv[3]).read().count('mmap') < 5 and time.monotonic() < deadline:
        time.sleep(0.005)
    time.sleep(0.3)  # the blocks in flight are done
    m[at] = m[at] ^ 0x5a
    time.sleep(3)
END
    mapper=$!
    for _ in $(seq 100); do [ -e "$WORK/mapped" ] && break; sleep 0.05; done
    before=$(snapshot "$dir")
    run_in "$dir" env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" XORMEND_SLOW=mmap:1000 "$XORMEND"
    kill $mapper 2>/dev/null
    wait $mapper
    rm -f "$WORK/mapped"
    expect_status 1
    expect_stdout "Verifying xormend.dat\nVerifying old\n"
    expect_stderr "Refusing old: another process has it open for writing\n"
    expect_unchanged "$dir" "$before"

    # A writer that opens the old file during the pass breaks the run's
    # lease: the run gives it up at once, whatever signal mask its parent
    # left it, so that the writer goes on while the run does; the run then
    # fails, since the old file may have changed after it was read.
    for mask in default blocked; do
      CASE="$type: a writer opens the old file during the pass, SIGIO $mask by the parent"
      rm -rf "$dir"/* && cp --reflink=never "$fs/made/old" "$fs/made/xormend.dat" "$dir/"
      : >"$WORK/marks"
      parent=()
      [ $mask = blocked ] && parent=(python3 -c 'import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGIO])
os.execvp(sys.argv[1], sys.argv[1:])')
      (cd "$dir" && exec "${parent[@]}" env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" XORMEND_SLOW=mmap:600 \
        "$XORMEND" >"$WORK/stdout" 2>"$WORK/stderr") &
      pid=$!
      for _ in $(seq 400); do [ "$(grep -c mmap "$WORK/marks")" -ge 3 ] && break; sleep 0.01; done
      python3 - "$dir/old" >"$WORK/writer" <<'END' &
import sys, time
start = time.monotonic()
with open(sys.argv[1], 'r+b') as f:
    print(int((time.monotonic() - start) * 1000))  # what the open waited, in milliseconds
    f.seek(1 << 20)
    f.write(b'meanwhile')
END
      wait $!
      if kill -0 $pid 2>/dev/null; then running=yes; else running=no; fi
      wait $pid
      STATUS=$?
      waited=$(cat "$WORK/writer")
      if [ "$running" = yes ] && [ "${waited:-99999}" -lt 1000 ]; then pass; else
        fail "the writer waited ${waited:-?} ms; the run still going when it was done: $running"
      fi
      expect_status 1
      expect_stderr "old is corrupted (perhaps it wasn't transferred in BINARY mode)\nold was changed, or opened for writing, while it was read\n"
      if [ "$(ls -A "$dir" | tr '\n' ' ')" = "old xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi
    done

    # The change stays all or nothing where blocks are shared.
    CASE="$type: stopped at random moments"
    if KILLS=4 SIZE_MIB=24 TMPDIR=$fs bash "$HERE/kill_test.sh" "$XORMEND" "$CALL_SHIM" >"$WORK/kills" 2>&1; then pass; else
      fail "$(grep FAIL "$WORK/kills" | head -5)"
    fi
  fi

  # Wherever the system grants a read lease (here on every type, as root),
  # a writer of the old file is told of, also where no block is shared: a
  # writer that opens it during the pass, after the pass read the bytes it
  # writes, fails the run with nothing changed (the backup, the same file,
  # would hold bytes never verified), and its open waits for nothing; one
  # that holds it open when the run starts is refused, by --check too.
  dir=$fs/writers
  rm -rf "$fs"/* && mkdir -p "$dir" "$fs/made"
  random_file "$fs/made/old" $((40 * MIB))
  cp "$fs/made/old" "$fs/made/new"
  put_at "$fs/made/new" $((4 * MIB)) 'changed'
  (cd "$fs/made" && "$XORMEND" old new old.bak) || fail "cannot make the mend file"
  CASE="$type: a writer opens the old file during the pass, after the pass read where it writes"
  cp --reflink=never "$fs/made/old" "$fs/made/xormend.dat" "$dir/"
  before=$(snapshot "$dir")
  : >"$WORK/marks"
  (cd "$dir" && exec env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" XORMEND_SLOW=mmap:600 "$XORMEND" \
    >"$WORK/stdout" 2>"$WORK/stderr") &
  pid=$!
  for _ in $(seq 400); do [ "$(grep -c mmap "$WORK/marks")" -ge 3 ] && break; sleep 0.01; done
  python3 - "$dir/old" >"$WORK/writer" <<'END'
import sys, time
start = time.monotonic()
with open(sys.argv[1], 'r+b') as f:
    print(int((time.monotonic() - start) * 1000))
    f.seek(1 << 20)
    f.write(b'meanwhile')
END
  wait $pid
  STATUS=$?
  if [ "$(cat "$WORK/writer")" -lt 1000 ]; then pass; else fail "the writer waited $(cat "$WORK/writer") ms"; fi
  expect_status 1
  expect_stdout "Verifying xormend.dat\nVerifying old\n"
  expect_stderr "old is corrupted (perhaps it wasn't transferred in BINARY mode)\nold was changed, or opened for writing, while it was read\n"
  if [ "$(ls -A "$dir" | tr '\n' ' ')" = "old xormend.dat " ]; then pass; else fail "files: $(ls -A "$dir")"; fi

  for how in apply --check; do
    CASE="$type: the old file held open for writing by another process ($how)"
    rm -rf "$dir" && mkdir -p "$dir" && cp --reflink=never "$fs/made/old" "$fs/made/xormend.dat" "$dir/"
    before=$(snapshot "$dir")
    sleep 60 7>>"$dir/old" &
    holder=$!
    args=()
    [ "$how" = --check ] && args=(--check)
    run_in "$dir" "$XORMEND" "${args[@]}"
    kill $holder
    wait $holder 2>/dev/null
    expect_status 1
    expect_stdout "Verifying xormend.dat\nVerifying old\n"
    expect_stderr "Refusing old: another process has it open for writing\n"
    expect_unchanged "$dir" "$before"
  done

  # Where no lease is granted (a file of another owner, to a runner without
  # CAP_LEASE), the run goes on as it would without a writer.
  CASE="$type: no lease for a file of another owner, held open for writing: applied"
  rm -rf "$dir" && mkdir -p "$dir" && cp --reflink=never "$fs/made/old" "$fs/made/xormend.dat" "$dir/"
  chown 4242 "$dir/old"
  sleep 60 7>>"$dir/old" &
  holder=$!
  run_in "$dir" setpriv --bounding-set -lease "$XORMEND"
  kill $holder
  wait $holder 2>/dev/null
  expect_status 0
  expect_same "$dir/old" "$fs/made/new"
  expect_same "$dir/old.bak" "$fs/made/old"
  rm -rf "$dir"

  unmount_fs $type
done

finish
