#!/usr/bin/env bash
# Writes that fail at the device, under ext4, XFS and btrfs, in one boot of
# User-Mode Linux: the file system sits on a device-mapper device whose
# table is switched, just before a run of xormend, to dm-flakey failing
# every write (error_writes), and back once the run has ended. An apply and
# a create over an earlier mend file must fail with "Trouble writing file"
# first (the file and the reason follow it), status 1, and after the file
# system is unmounted and mounted again (with its own recovery) the old file, the backup name (none) and the earlier mend file
# must be as they were, with no temporary file left.
#
#   block_errors.sh XORMEND
source "$E2E_LIB"
source "$(dirname "$0")/../interop/common.sh"
source "$(dirname "$0")/uml.sh"
need_tool linux.uml dmsetup mkfs.ext4 mkfs.xfs mkfs.btrfs md5sum
XORMEND=$(realpath "$1")
FS_LIST=${CRASH_FS:-ext4 xfs btrfs}

find_modules dm-mod dm-flakey

# apply/: file and the mend file m.dat that turns it into a new one;
# create/: old, new and an earlier mend file m.dat (of other files).
mkdir -p "$WORK/in/apply" "$WORK/in/create" "$WORK/make"
head -c $((4 << 20)) /dev/urandom >"$WORK/make/file"
head -c $((4 << 20)) /dev/urandom >"$WORK/make/new"
(cd "$WORK/make" && "$XORMEND" -f m.dat file new file.bak) || exit 1
mv "$WORK/make/file" "$WORK/make/m.dat" "$WORK/in/apply/"
head -c $((3 << 20)) /dev/urandom >"$WORK/make/old"
head -c $((3 << 20)) /dev/urandom >"$WORK/make/new"
(cd "$WORK/make" && "$XORMEND" -f m.dat old new bak) || exit 1
head -c $((3 << 20)) /dev/urandom >"$WORK/in/create/old"
head -c $((3 << 20)) /dev/urandom >"$WORK/in/create/new"
mv "$WORK/make/m.dat" "$WORK/in/create/"
(cd "$WORK/in" && find apply create -type f | LC_ALL=C sort | xargs md5sum) >"$WORK/want"

letters=abcdefghijklmnop
ubd=()
devices=""
for fs in $FS_LIST; do
  img=$WORK/$fs.img
  case $fs in
    ext4) truncate -s 128M "$img" && mkfs.ext4 -q -F "$img" ;;
    xfs) truncate -s 300M "$img" && mkfs.xfs -q -f "$img" ;;
    btrfs) truncate -s 256M "$img" && mkfs.btrfs -q -f "$img" >/dev/null ;;
    *) fail "no file system named $fs" && finish && exit 1 ;;
  esac || { fail "cannot make the $fs image"; finish; exit 1; }
  devices="$devices $fs:/dev/ubd${letters:${#ubd[@]}:1}"
  ubd+=(ubd${#ubd[@]}="$img")
done

cat >"$WORK/job.sh" <<EOF
DEVICES="$devices"
MODULES=$MODULES
XORMEND=$XORMEND
EOF
cat >>"$WORK/job.sh" <<'EOF'
for m in dm-mod dm-flakey; do insmod "$MODULES/drivers/md/$m.ko"; done
table() { # linear | failing
  case $1 in
    linear) echo "0 $sectors linear $dev 0" ;;
    failing) echo "0 $sectors flakey $dev 0 0 3600 1 error_writes" ;;
  esac
}
switch() {
  dmsetup suspend --nolockfs dut && dmsetup reload dut --table "$(table "$1")" && dmsetup resume dut ||
    echo "cannot switch to $1"
}
mount_dut() {
  case $fs in
    xfs) mount -t xfs /dev/mapper/dut "$MNT" ;;
    *) mount -t "$fs" /dev/mapper/dut "$MNT" ;;
  esac
}
for fs_dev in $DEVICES; do
  fs=${fs_dev%%:*} dev=${fs_dev#*:}
  sectors=$(blockdev --getsz "$dev")
  dmsetup create dut --table "$(table linear)"
  mount_dut || { echo "$fs: cannot mount"; continue; }
  cp -a "$W/in/apply" "$W/in/create" "$MNT/"
  umount "$MNT" && mount_dut
  for run in apply create; do
    sync
    switch failing
    if [ $run = apply ]; then
      (cd "$MNT/apply" && "$XORMEND" -f m.dat >"$W/$fs-$run.out" 2>"$W/$fs-$run.err")
    else
      (cd "$MNT/create" && "$XORMEND" -f m.dat old new bak >"$W/$fs-$run.out" 2>"$W/$fs-$run.err")
    fi
    echo "$fs $run status $?"
    umount "$MNT" || umount -l "$MNT" || echo "$fs $run: cannot unmount"
    switch linear
    if mount_dut; then
      echo "$fs $run: mounted again"
      (cd "$MNT" && find apply create -type f | LC_ALL=C sort | xargs md5sum) >"$W/$fs-$run.have"
      (cd "$MNT" && ls -A apply && ls -A create) | tr '\n' ' ' | sed "s/^/$fs $run names: /"
      echo
    else
      echo "$fs $run: cannot mount again"
    fi
  done
  umount "$MNT"
  dmsetup remove dut
done
EOF
guest_run 300 "$WORK/job.sh" "${ubd[@]}"
log=$WORK/guest.log
for fs in $FS_LIST; do
  for run in apply create; do
    CASE="$run on $fs with failing writes"
    expect_line "$log" "$fs $run status 1"
    if [ "$(head -n 1 "$WORK/$fs-$run.err" 2>/dev/null)" = "Trouble writing file" ]; then pass; else
      fail "stderr: $(head -c 300 "$WORK/$fs-$run.err" 2>/dev/null)"
    fi
    expect_line "$log" "$fs $run: mounted again"
    if cmp -s "$WORK/want" "$WORK/$fs-$run.have"; then pass; else
      fail "the files are not as they were: $(diff "$WORK/want" "$WORK/$fs-$run.have" | head -n 8)"
    fi
    expect_line "$log" "$fs $run names: file m.dat m.dat new old "
  done
done
finish
