#!/usr/bin/env bash
# --check says what applying would do, in every case: each row is run once
# with --check and once applied, on two copies of the same setup, and both
# must end with the same status and the same last line; --check makes no
# call that writes (strace). Where applying knows of the failure before its
# pass (the names, the backup's place, a name that cannot be replaced), it
# makes nothing either: no temporary file, no backup name. And apply mode
# reserves room for the new file ahead on a disk, past the old file's end
# too (in memory, none).
#
#   check_agrees.sh XORMEND CALL_SHIM
#
# Needs root (mount namespaces, loop devices, a second user), strace,
# chattr, setpriv and mkfs.ext4.
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
CALL_SHIM=$2
WAITER=$(cd "$(dirname "$0")" && pwd)/waiter.py
MIB=$((1 << 20))
export ASAN_OPTIONS=${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}verify_asan_link_order=0

if [ -z "${CHECK_AGREES_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip_or_fail "needs root, for mount namespaces, loop devices and a second user"
  need_tool strace chattr setpriv mkfs.ext4 losetup unshare python3
  loop=$(losetup -f 2>/dev/null) && [ -e "$loop" ] || skip_or_fail "this machine has no loop devices" always
  CHECK_AGREES_INSIDE=1 exec unshare --mount bash "$0" "$@"
fi

# The runner of the rows run as another user, and the owner of a file that
# is neither root's nor the runner's.
RUNNER_ID=4343
OWNER_ID=4242
chmod 755 "$WORK"

# An ext4 file system, for chattr.
truncate -s 64M "$WORK/ext4.img"
mkfs.ext4 -q "$WORK/ext4.img"
mkdir -p "$WORK/ext4"
mount -o loop "$WORK/ext4.img" "$WORK/ext4" || { echo "cannot mount an ext4 file system" >&2; exit 1; }
chmod 755 "$WORK/ext4"
cleanup() {
  chattr -R -a -i "$WORK/ext4" 2>/dev/null
  grep -o " $WORK/[^ ]*" /proc/self/mounts | sort -r | xargs -r umount 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# The base: an old file of 6 MiB and the mend file that turns it into a new
# one of 7 MiB. The grown base: an old file of 1 MiB and a new file that
# goes on with 8 MiB, of the fill byte but for its fourth MiB, whose XOR
# data there are zeros, left as holes in the mend file (and so not read
# when applied): a hole, data, a hole.
base=$WORK/base
grown=$WORK/grown
mkdir -p "$base" "$grown"
random_file "$base/old" $((6 * MIB))
{ cat "$base/old"; head -c $((MIB)) /dev/urandom; } >"$WORK/new"
scatter "$WORK/new" 20
make_mend_file "$base" old "$WORK/new" old.bak
random_file "$grown/old" $((MIB))
fill() { head -c "$1" /dev/zero | tr '\0' '\245'; }
{ cat "$grown/old"; fill $((3 * MIB)); head -c $((MIB)) /dev/urandom; fill $((4 * MIB)); } >"$WORK/grown-new"
make_mend_file "$grown" old "$WORK/grown-new" old.bak
chmod -R a+rX "$base" "$grown"

# The calls that change a file, a name or the disk, and the test of a
# strace log for them: opens for writing or creating, writes other than to
# standard output and standard error, and every call of the rest (locks
# among those of fcntl, setting ones among those of ioctl). A read lease
# changes nothing on the disk: --check may take one to look for writers, if
# it lets it go at once (writing_calls LOG check), and one that stays is
# told; an apply may hold one (writing_calls LOG apply).
WRITING_CALLS=open,openat,openat2,creat,write,pwrite64,writev,pwritev,pwritev2,fallocate,ftruncate,truncate,link,linkat
WRITING_CALLS+=,symlink,symlinkat,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,setxattr,lsetxattr
WRITING_CALLS+=,fsetxattr,removexattr,lremovexattr,fremovexattr,chmod,fchmod,fchmodat,chown,fchown,lchown,fchownat
WRITING_CALLS+=,fcntl,ioctl,copy_file_range,sendfile,splice,mknod,mknodat,utimensat,futimesat,sync_file_range
WRITING_CALLS+=,fsync,fdatasync,syncfs,flock
writing_calls() {
  python3 - "$1" "$2" <<'EOF'
import re, sys
leases = {}
for line in open(sys.argv[1]):
    m = re.match(r"(\d+\s+)?(\w+)\((.*)", line)
    if not m:
        continue
    call, args = m.group(2), m.group(3)
    if call in ("open", "openat", "openat2", "creat"):
        if call == "creat" or re.search(r"O_(WRONLY|RDWR|CREAT|TRUNC|TMPFILE|APPEND)", args):
            print(line.rstrip())
    elif call in ("write", "pwrite64", "writev", "pwritev", "pwritev2"):
        if not re.match(r"[12],", args):
            print(line.rstrip())
    elif call == "fcntl":
        lease = re.match(r"(\d+), F_SETLEASE, (F_\w+)\) += 0", args)
        if lease:
            if lease.group(2) == "F_UNLCK":
                leases.pop(lease.group(1), None)
            else:
                leases[lease.group(1)] = line.rstrip()
        elif re.search(r"F_SETLK|F_OFD_SETLK|F_ADD_SEALS", args):
            print(line.rstrip())
    elif call == "ioctl":
        if re.search(r"SET|CLONE|DEDUPE|FITRIM", args):
            print(line.rstrip())
    else:
        print(line.rstrip())
if sys.argv[2] == "check":
    for line in leases.values():
        print(line, "(a lease kept)")
EOF
}

# traced LOG DIR ARGS...: xormend ARGS in DIR (as run_in runs it), its
# calls that could write in LOG. A sanitized build looks for leaks without
# a tracer only (the other tests look for them).
traced() {
  local log=$1 dir=$2
  shift 2
  ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 run_in "$dir" strace -f -qq -o "$log" -e trace="$WRITING_CALLS" "$@"
}

# Ways to run: as root, or ("other") as a second user without any
# capability.
OTHER="setpriv --reuid=$RUNNER_ID --regid=$RUNNER_ID --clear-groups --inh-caps=-all"

# case_dir DIR WHERE FROM: DIR, a fresh copy of FROM on the file system of
# WHERE: work (the test's own), ext4, or small (a tmpfs of 8 MiB of its own,
# which holds the grown base but not its new file).
case_dir() {
  local dir=$1 where=$2 from=$3
  [ "$where" = ext4 ] && dir=$WORK/ext4/$(basename "$dir")
  for dir in "$WORK/$(basename "$dir")" "$WORK/ext4/$(basename "$dir")"; do
    grep -o " $dir\(/[^ ]*\)\? " /proc/self/mounts | sort -r | xargs -r umount
    chattr -R -a -i "$dir" 2>/dev/null
    rm -rf "$dir"
  done
  dir=$1
  [ "$where" = ext4 ] && dir=$WORK/ext4/$(basename "$dir")
  case $where in
    work) mkdir -p "$dir" ;;
    ext4) mkdir -p "$dir" ;;
    small) mkdir -p "$dir" && mount -t tmpfs -o size=8m tmpfs "$dir" ;;
  esac
  chmod 755 "$dir"
  cp -a "$from/." "$dir/"
  echo "$dir"
}

NOT_FROM="old is not the file that the mend file was made from"
# where | what | base | setup (shell, in the case's directory) | run as |
#   early (applying makes nothing) | the last line of both, or "" for success
ROWS=(
  "work|all is well|base|true|root|no|"
  "work|the backup name taken|base|echo other >old.bak|root|yes|Can't move old to old.bak: the backup name exists"
  "work|the backup name the old name spelt another way|base|put_at xormend.dat 88 './old\\0'|root|yes|Can't move old to ./old: the backup name exists"
  "work|the backup's directory missing|base|put_at xormend.dat 88 'nodir/old.bak\\0'|root|yes|Can't move old to nodir/old.bak: No such file or directory"
  "work|an empty backup name|base|put_at xormend.dat 88 '\\0'|root|yes|Refusing an empty name for the backup"
  "work|a backup name that ends in a separator|base|mkdir sub && put_at xormend.dat 88 'sub/\\0'|root|yes|Refusing file name sub/ (it names a directory, not a file)"
  "work|the backup name on another mount|base|mkdir other && mount -t tmpfs tmpfs other && put_at xormend.dat 88 'other/old.bak\\0'|root|yes|Can't move old to other/old.bak: Invalid cross-device link"
  "work|the old file missing|base|rm old|root|yes|Can't open old"
  "work|the old file moved to the backup name, as by a run cut short|base|mv old old.bak|root|no|"
  "work|the old file missing, another file at the backup name|base|mv old old.bak && bump_byte old.bak 5000|root|no|Can't open old"
  "work|the old file missing, a link to it at the backup name|base|mv old elsewhere && ln -s elsewhere old.bak|root|yes|Can't open old"
  "work|the old file missing, a folder at the backup name|base|rm old && mkdir old.bak|root|yes|Can't open old"
  "work|the XOR data changed|base|bump_byte xormend.dat 5000|root|no|xormend.dat is corrupted (perhaps it wasn't transferred in BINARY mode)"
  "work|the old file changed|base|bump_byte old 5000|root|no|$NOT_FROM"
  "work|the old file changed, and a file at the backup name|base|bump_byte old 5000 && echo other >old.bak|root|no|$NOT_FROM"
  "work|the mend file applied already|base|\"\$XORMEND\" >/dev/null|root|no|old looks patched already: old.bak holds the file it was patched from"
  "ext4|the old file immutable|base|chattr +i old|root|yes|Can't move old to old.bak: Operation not permitted"
  "ext4|the directory append-only|base|chattr +a .|root|yes|Can't move old to old.bak: Operation not permitted"
  "work|a team folder, another user's old file|base|chmod 1777 . && chown $OWNER_ID old|other|yes|Can't move old to old.bak: Operation not permitted"
  "work|the backup's directory not the runner's to write|base|chmod 777 . && chown $RUNNER_ID old && mkdir bakdir && put_at xormend.dat 88 'bakdir/old.bak\\0'|other|yes|Can't move old to bakdir/old.bak: Permission denied"
  "small|the new file's data more than the free room|grown|true|root|no|Couldn't write the new file old: No space left on device"
  "work|the old file's directory not the runner's to write|base|chown $RUNNER_ID old && mkdir -m 777 bakdir && put_at xormend.dat 88 'bakdir/old.bak\\0'|other|no|Couldn't open old"
)
for row in "${ROWS[@]}"; do
  IFS='|' read -r where what from setup runner early last <<<"$row"
  CASE="$what"
  from=$WORK/$from
  runner_words=()
  [ "$runner" = other ] && read -r -a runner_words <<<"$OTHER"
  checked=$(case_dir "$WORK/checked" "$where" "$from") && (cd "$checked" && eval "$setup") || fail "setup failed"
  applied=$(case_dir "$WORK/applied" "$where" "$from") && (cd "$applied" && eval "$setup") || fail "setup failed"
  chmod 644 "$checked/xormend.dat" "$applied/xormend.dat"
  before=$(snapshot "$checked")
  traced "$WORK/check.log" "$checked" "${runner_words[@]}" "$XORMEND" --check
  check_status=$STATUS
  check_last=$(tail -n 1 "$WORK/stderr")
  [ -n "$last" ] || check_last=$(tail -n 1 "$WORK/stdout")
  expect_unchanged "$checked" "$before"
  writes=$(writing_calls "$WORK/check.log" check)
  if [ -z "$writes" ]; then pass; else fail "--check made calls that write:"$'\n'"$writes"; fi

  traced "$WORK/apply.log" "$applied" "${runner_words[@]}" "$XORMEND"
  if [ "$check_status" = "$STATUS" ]; then pass; else fail "--check's status $check_status, applying's $STATUS"; fi
  if [ -z "$last" ]; then
    expect_status 0
    if [[ "$check_last" == "and make the new file old, "* ]]; then pass; else fail "--check said: $check_last"; fi
  else
    expect_status 1
    if [ "$check_last" = "$last" ]; then pass; else fail "--check's last line: $check_last; expected: $last"; fi
    if [ "$(tail -n 1 "$WORK/stderr")" = "$last" ]; then pass; else
      fail "applying's last line: $(tail -n 1 "$WORK/stderr"); expected: $last"
    fi
  fi
  if [ "$early" = yes ]; then
    writes=$(writing_calls "$WORK/apply.log" apply)
    if [ -z "$writes" ]; then pass; else fail "applying made calls that write, with a failure known first:"$'\n'"$writes"; fi
  fi
done

# The room for the new file is reserved before the pass, where it can hold
# anything but zeros: past the old file's end, where the XOR data are holes
# (they meet the fill byte there), too. It is measured while the pass waits
# at its first mapping: of the grown base's new file of 9 MiB, the old
# file's MiB and the 7 past its end where the XOR data are holes (before
# their data and after them). In memory (a tmpfs of 32 MiB) none is: a page
# reserved there costs its writer more than a fresh one, and the writes
# find a full file system.
# where | case | the least room taken during the pass | the most
for row in "ext4|room reserved past the old file's end|$((8 * MIB))|$((64 * MIB))" \
  "memory|in memory, no room reserved ahead|0|$((MIB - 1))"; do
  IFS='|' read -r where what least most <<<"$row"
  CASE="apply: $what"
  if [ "$where" = memory ]; then
    dir=$(case_dir "$WORK/roomy" small "$grown")
    umount "$dir" && mount -t tmpfs -o size=32m tmpfs "$dir" && cp -a "$grown/." "$dir/"
  else
    dir=$(case_dir "$WORK/roomy" ext4 "$grown")
  fi
  free_before=$(($(stat -f -c '%a * %S' "$dir")))
  outcome=$(cd "$dir" && python3 "$WAITER" --mark "$WORK/marks" --at mmap:1 --then "stat -f -c '%a * %S' . >'$WORK/during'" \
    -- env LD_PRELOAD="$CALL_SHIM" XORMEND_MARK="$WORK/marks" XORMEND_SLOW=mmap:300 "$XORMEND")
  if [ "$outcome" = "exit 0" ]; then pass; else fail "$outcome"; fi
  expect_same "$dir/old" "$WORK/grown-new"
  taken=$((free_before - $(cat "$WORK/during")))
  if [ "$taken" -ge "$least" ] && [ "$taken" -le "$most" ]; then pass; else
    fail "room taken during the pass: $taken bytes"
  fi
done

finish
