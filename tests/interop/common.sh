# Helpers shared by the interoperability scripts; source it after $E2E_LIB.
#
#   volume_geometry N       sets S M A T D FREE_BLOCKS FREE_BYTES for an image of N sectors
#   kernel_block_size       the block size (bytes) the Linux hfs driver picks for S and M
#   make_image IMG NAME N   runs hfsmint with a fixed date and checks the file it leaves
#   disk_kib FILE           disk space taken by FILE, in KiB
#   mdb_field IMG OFF LEN   a big-endian field of the master directory block, in decimal
#   expect_line FILE LINE   FILE holds LINE as a whole line
#   expect_match FILE ERE   some line of FILE matches the extended regular expression
#   hfs_mount IMG           hmount, keeping its output in $WORK/hmount.out
#   uml_boot IMG SECONDS    boots the User-Mode Linux kernel on IMG; it runs $WORK/job.sh
#                           (guest side, with $W = $WORK and $MNT an empty directory)
#                           and keeps the job's output in $WORK/guest.log

# hfsutils keeps the current volume in $HOME/.hcwd, and UML its run directory
# in $HOME/.uml: every test gets its own.
export HOME=$WORK
export TZ=UTC
# 1991-07-20 13:45:07 UTC, so that the dates that readers print are known.
DATE_EPOCH=680017507
DATE_TEXT="Sat Jul 20 13:45:07 1991"
MNT=$WORK/mnt
mkdir -p "$MNT" "$WORK/in" "$WORK/out"

# The geometry of a volume of N sectors: S sectors per allocation block (the
# fewest that keep the N - 2 sectors after the boot blocks within 65536 blocks),
# a bitmap of M sectors for the blocks it could need, A whole blocks between the
# bitmap and the alternate master directory block, T blocks for each B-tree
# file, D = T + 1 for the Desktop file's resource fork; the rest is free.
volume_geometry() {
  local n=$1 l e
  l=$((n - 2))
  S=$(((l + 65535) / 65536))
  e=$(((l + S - 4) / S))
  M=$(((e + 4095) / 4096))
  A=$((((l - M - 3) / S) & 0xffff))
  T=$((A >> 7))
  [ "$T" -lt 12 ] && T=12
  D=$((T + 1))
  FREE_BLOCKS=$((A - 2 * T - D))
  FREE_BYTES=$((FREE_BLOCKS * S * 512))
}

# The Linux hfs driver reads and writes the volume in blocks of the largest
# power of two, at most 4096 bytes, that divides both the allocation block size
# (S x 512) and the byte offset of allocation block 0 (sector 3 + M). That is
# 512 unless S and 3 + M are both even (70000 sectors: S 2, M 9, block 1024;
# 200000: S 4, M 13, block 2048). This UML kernel hangs when it writes back to
# a volume through blocks larger than 512 bytes (images from hformat hang the
# same way), so such volumes are only mounted read-only.
kernel_block_size() {
  local size=512
  while [ $((size * 2)) -le 4096 ] && [ $((S * 512 % (size * 2))) -eq 0 ] &&
    [ $(((3 + M) * 512 % (size * 2))) -eq 0 ]; do
    size=$((size * 2))
  done
  echo "$size"
}

# disk_kib, sparse_room and hfsmint_leaves_holes.
. "$(dirname "${BASH_SOURCE[0]}")/../hfsmint/holes.sh"

# An image above 32 MiB is written only where the file system holds it as a
# sparse file (else the test is skipped) and hfsmint leaves holes in a small
# one (else the test fails): never as gigabytes of real zeros.
make_image() {
  local img=$1 name=$2 n=$3
  if [ "$n" -gt 65539 ]; then
    if ! sparse_room $((n * 512)); then
      echo "skipped: the image of $n sectors: $NO_ROOM"
      exit 77
    fi
    CASE="hfsmint leaves holes in a small image"
    hfsmint_leaves_holes "$HFSMINT" || { finish; exit 1; }
  fi
  CASE="hfsmint $n sectors"
  SOURCE_DATE_EPOCH=$DATE_EPOCH run "$HFSMINT" "$img" "$name" "$n"
  expect_status 0
  if [ "$(stat -c %s "$img" 2>/dev/null)" = $((n * 512)) ]; then pass; else
    fail "$img is $(stat -c %s "$img" 2>/dev/null) bytes, expected $((n * 512))"
  fi
  # Free space is left as holes: only the metadata takes disk space.
  if [ "$(disk_kib "$img")" -lt 64 ]; then pass; else
    fail "$img takes $(disk_kib "$img") KiB of disk space, expected under 64"
  fi
}

mdb_field() {
  local type
  case $3 in 1) type=u1 ;; 2) type=u2 ;; 4) type=u4 ;; esac
  od -An -v --endian=big -t"$type" -j $((1024 + $2)) -N "$3" "$1" | tr -d ' '
}

# The first failure that concerns a file shows the file; later ones refer to it.
declare -A _shown
_fail_in() { # FILE MESSAGE
  if [ -n "${_shown[$1]:-}" ]; then fail "$2 in $(basename "$1") (shown above)"; else
    _shown[$1]=1
    fail "$2 in $(basename "$1"):"$'\n'"$(head -n 60 "$1")"
  fi
}

expect_line() {
  if grep -qxF -- "$2" "$1"; then pass; else _fail_in "$1" "no line '$2'"; fi
}

expect_match() {
  if grep -qE -- "$2" "$1"; then pass; else _fail_in "$1" "no line matching /$2/"; fi
}

hfs_mount() {
  if hmount "$1" >"$WORK/hmount.out" 2>&1; then pass; else
    fail "hmount failed: $(head -c 300 "$WORK/hmount.out")"
  fi
}

# Copies an HFS file (path relative to the current volume, ':' separated) out
# in raw mode and compares it with the host file that should match it.
expect_hfs_file() {
  local hfs_path=$1 want=$2 got=$WORK/out/copy
  rm -f "$got"
  if hcopy -r "$hfs_path" "$got" 2>"$WORK/hcopy.err"; then
    expect_same "$want" "$got"
  else
    fail "hcopy -r '$hfs_path' failed: $(head -c 300 "$WORK/hcopy.err")"
  fi
}

uml_boot() {
  local img=$1 seconds=$2 modules version
  # The modules of this kernel's version, or else the first set there is.
  version=$(linux.uml --version 2>/dev/null)
  modules=/usr/lib/uml/modules/$version/kernel
  if [ -z "$version" ] || [ ! -d "$modules" ]; then
    modules=$(ls -d /usr/lib/uml/modules/*/kernel 2>/dev/null | head -n 1)
  fi
  if [ ! -f "$modules/fs/hfs/hfs.ko" ]; then
    fail "no hfs.ko under /usr/lib/uml/modules"
    return 1
  fi
  # The guest sees the host's file system as its root; its init script sends
  # everything to guest.log, runs the job and powers the machine off.
  cat >"$WORK/init.sh" <<EOF
#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
W=$WORK
MNT=$MNT
exec >"\$W/guest.log" 2>&1
/usr/sbin/insmod $modules/drivers/cdrom/cdrom.ko &&
  /usr/sbin/insmod $modules/fs/hfs/hfs.ko || echo "modules not loaded"
. "\$W/job.sh"
echo "guest finished"
poweroff -f
EOF
  chmod +x "$WORK/init.sh"
  : >"$WORK/guest.log"
  timeout -k 5 "$seconds" linux.uml mem=128M ubd0="$img" root=/dev/root rootfstype=hostfs \
    rootflags=/ rw init="$WORK/init.sh" con=null con0=fd:0,fd:1 </dev/null >"$WORK/uml.log" 2>&1
  UML_STATUS=$?
  if [ "$UML_STATUS" -eq 124 ] || [ "$UML_STATUS" -eq 137 ]; then
    fail "the guest did not finish within $seconds s; it printed:"$'\n'"$(tail -n 20 "$WORK/guest.log")"
    return 1
  fi
  expect_line "$WORK/guest.log" "guest finished"
}
