#!/usr/bin/env bash
# The Linux kernel's hfs driver, run under User-Mode Linux, accepts a fresh
# image: usage  kernel.sh HFSMINT NSECTORS [VOLNAME]  (no VOLNAME is the empty name).
#
# One boot per image. The guest mounts the volume and checks the free space and
# the Desktop file's type and creator; then, where this kernel can write the
# volume (see kernel_block_size), it writes a folder of files, fragmented files
# that need the extents overflow file, and, on small volumes, one file until the
# volume is full (ENOSPC); it unmounts, mounts again and reads everything back.
# hfsutils (which needs 800K and more) then reads the same files out of the
# image. Where the kernel can only read, hfsutils copies the files in first and
# the guest reads them with a read-only mount.
. "$E2E_LIB"
. "$(dirname "$0")/common.sh"
need_tool linux.uml hmount hvol hls hcopy hmkdir humount od perl

HFSMINT=$1 N=$2 NAME=${3-}
IMG=$WORK/vol.img

# The plan: one operation a line, tab separated: mkdir - DIR, copy SRC DEST,
# append SRC DEST, fill SRC DEST (SRC under $WORK/in, DEST under the mount point).
# expect lists SRC DEST pairs that must read back equal.
step() { printf '%s\t%s\t%s\n' "$@" >>"$WORK/plan"; }
expect_file() { printf '%s\t%s\n' "$1" "$2" >>"$WORK/expect"; }
random_file() { head -c "$2" /dev/urandom >"$WORK/in/$1"; }

# Each append of one clump makes the file's next extent; the two files take
# turns, so their extents never merge and the fourth one goes to the extents
# overflow file. Very large blocks would make a clump hundreds of megabytes:
# the chunk (and the file of one clump) is capped, and the extents then merge.
plan_fragmented_files() {
  local r f
  : >"$WORK/in/frag1"
  : >"$WORK/in/frag2"
  for r in $(seq 1 "$rounds"); do
    for f in frag1 frag2; do
      random_file "$f.$r" "$chunk"
      cat "$WORK/in/$f.$r" >>"$WORK/in/$f"
      step append "$f.$r" "$f"
    done
  done
  expect_file frag1 frag1
  expect_file frag2 frag2
}

# Files of 0, 1 and 513 bytes and of one clump; on large volumes a big one.
plan_files_of_every_size() {
  local f
  random_file empty 0
  random_file one 1
  random_file odd 513
  random_file clump "$chunk"
  for f in empty one odd clump; do
    step copy "$f" "$f"
    expect_file "$f" "$f"
  done
  if [ "$big" -gt 0 ]; then
    random_file big "$big"
    step copy big "a big file"
    expect_file big "a big file"
  fi
}

# A folder of small files with long names.
plan_folder() {
  local i
  step mkdir - Folder
  for i in $(seq 1 "$nfolder"); do
    random_file "small$i" $((i * 37))
    step copy "small$i" "Folder/file number $i"
    expect_file "small$i" "Folder/file number $i"
  done
}

# Small volumes are filled up: the last copy must stop at ENOSPC.
plan_fill() {
  FILL=0
  if [ "$N" -le 2880 ]; then
    FILL=1
    random_file huge $((N * 512))
    step fill huge full
  fi
}

# Writes the plan and the expected files, and sets data_kib to the size of
# the files the plan writes.
plan_writes() {
  : >"$WORK/plan"
  : >"$WORK/expect"
  if [ "$N" -lt 1600 ]; then nfolder=3 rounds=4 big=0; else nfolder=40 rounds=5 big=300000; fi
  chunk=$CLUMP
  [ "$chunk" -gt 262144 ] && chunk=262144
  plan_fragmented_files
  plan_files_of_every_size
  plan_folder
  plan_fill
  data_kib=$(cut -f2 "$WORK/plan" | grep -vx -- - | sed "s|^|$WORK/in/|" | xargs du -kc | tail -n 1 | cut -f1)
}

# Where this kernel cannot write, hfsutils carries out the plan's folder and
# copies instead; the guest then only reads. Sets FREE_BYTES to the free
# space hfsutils leaves and top to what the root folder then lists, and
# empties the plan.
hfsutils_writes_for_the_kernel() {
  local op src dest
  CASE="hfsutils writes for the kernel, $N sectors"
  hfs_mount "$IMG"
  while IFS=$'\t' read -r op src dest; do
    case $op in
      mkdir) hmkdir ":$dest" || fail "hmkdir $dest" ;;
      copy) hcopy -r "$WORK/in/$src" ":${dest//\//:}" || fail "hcopy $src" ;;
    esac
  done <"$WORK/plan"
  # The kernel must see the free space that hfsutils leaves.
  FREE_BYTES=$(hvol | sed -n 's/^Volume has \([0-9]*\) bytes free$/\1/p' | head -n 1)
  mapfile -t top < <({ echo Desktop; grep -v '^append' "$WORK/plan" | cut -f3 | grep -v /; } | LC_ALL=C sort)
  grep -v '^frag' "$WORK/expect" >"$WORK/expect.ro"
  mv "$WORK/expect.ro" "$WORK/expect"
  humount || fail "humount"
  : >"$WORK/plan"
  FILL=0
}

# The guest's job: mount, report the fresh volume, carry out the plan, mount
# again and compare every expected file; each step prints a line for the
# checks below.
write_guest_job() {
  cat >"$WORK/job.sh" <<EOF
WRITE=$WRITE
FILL=$FILL
EOF
  cat >>"$WORK/job.sh" <<'EOF'
# Runs inside the guest.
statfs() { stat -f -c "statfs $1 %S %a" "$MNT"; }
check_files() {
  while IFS='	' read -r src dest; do
    if cmp "$W/in/$src" "$MNT/$dest"; then echo "same $dest"; else echo "differs $dest"; fi
  done <"$W/expect"
  if [ "$FILL" -eq 1 ]; then
    size=$(stat -c %s "$MNT/full")
    echo "full holds $size"
    cmp -n "$size" "$W/in/huge" "$MNT/full" && echo "full is a prefix"
  fi
}
desktop_info() {
  perl -e 'for my $name ("hfs.type", "hfs.creator") {
    my ($path, $key, $value) = ("$ARGV[0]/Desktop", $name, "\0" x 16);
    my $n = syscall(191, $path, $key, $value, 16);   # getxattr
    print "Desktop $name ", ($n > 0 ? substr($value, 0, $n) : "error $!"), "\n";
  }' "$MNT"
}
if [ "$WRITE" -eq 1 ]; then opts=rw; else opts=ro; fi
# Without the volume, the job would write into the host's directory instead.
mount -t hfs -o "$opts" /dev/ubda "$MNT" || return
echo "mounted $opts"
statfs fresh
# A folder's size is the number of its entries, . and .. included.
echo "root holds $(stat -c %s "$MNT"): $(ls -1a "$MNT" | tr '\n' /)"
desktop_info
while IFS='	' read -r op src dest; do
  case $op in
    mkdir) mkdir "$MNT/$dest"; echo "mkdir $dest $?" ;;
    copy) cp "$W/in/$src" "$MNT/$dest"; echo "copy $dest $?" ;;
    append) cat "$W/in/$src" >>"$MNT/$dest"; echo "append $dest $?" ;;
    fill)
      cat "$W/in/$src" >"$MNT/$dest" 2>"$W/fill.err"
      echo "fill $dest $?"
      grep -q 'No space left on device' "$W/fill.err" && echo "fill stopped at ENOSPC"
      ;;
  esac
done <"$W/plan"
if [ "$WRITE" -eq 1 ]; then
  statfs written
  umount "$MNT" && echo "unmounted"
  mount -t hfs -o ro /dev/ubda "$MNT" || return
  echo "mounted again"
  statfs again
fi
check_files
ls -1a "$MNT" | sed 's/^/listed /'
umount "$MNT" && echo "unmounted at the end"
EOF
}

# Boots the guest on the image, and checks the fresh volume as the kernel
# sees it: mounted, its free space, the root folder's entries, the Desktop
# file's type and creator, no complaint. Fails when the guest did not run.
check_kernel_mounts() {
  local log=$WORK/guest.log
  CASE="kernel mounts $N sectors (block size $BLOCK, $([ "$WRITE" -eq 1 ] && echo read-write || echo read-only))"
  uml_boot "$IMG" 90 || return 1
  if [ "$WRITE" -eq 1 ]; then expect_line "$log" "mounted rw"; else expect_line "$log" "mounted ro"; fi
  expect_line "$log" "statfs fresh $BLOCK $((${FREE_BYTES:-0} / BLOCK))"
  expect_line "$log" "root holds $((${#top[@]} + 2)): ./../$(printf '%s/' "${top[@]}")"
  expect_line "$log" "Desktop hfs.type FNDR"
  expect_line "$log" "Desktop hfs.creator ZOVA"
  expect_line "$log" "unmounted at the end"
  # The driver's complaints (an unclean volume, a bad B-tree) reach the console.
  if ! grep -q '^hfs: ' "$WORK/uml.log"; then pass; else
    fail "the hfs driver complains: $(grep '^hfs: ' "$WORK/uml.log" | head -n 5)"
  fi
  return 0
}

# Every step of the plan succeeded (the fill by stopping at ENOSPC), and the
# free space the kernel kept is the one it finds again after a new mount.
check_kernel_writes() {
  local log=$WORK/guest.log op src dest
  CASE="kernel writes $N sectors"
  while IFS=$'\t' read -r op src dest; do
    case $op in
      mkdir | copy | append) expect_line "$log" "$op $dest 0" ;;
      fill)
        expect_match "$log" "^fill $dest [1-9]"
        expect_line "$log" "fill stopped at ENOSPC"
        expect_line "$log" "full is a prefix"
        ;;
    esac
  done <"$WORK/plan"
  if [ "$WRITE" -eq 1 ]; then
    expect_line "$log" "unmounted"
    expect_line "$log" "mounted again"
    # The free-block count written back at unmount is the one the kernel kept.
    expect_line "$log" "statfs again $(sed -n 's/^statfs written //p' "$log")"
  fi
}

# Every expected file reads back equal; a filled volume is full.
check_kernel_reads_back() {
  local log=$WORK/guest.log src dest free
  CASE="kernel reads back $N sectors"
  while IFS=$'\t' read -r src dest; do
    expect_line "$log" "same $dest"
  done <"$WORK/expect"
  if [ "$FILL" -eq 1 ]; then
    # Full, give or take the few blocks that the last copy cannot use (it
    # would need them as one more extent; images from hformat end the same).
    free=$(sed -n 's/^statfs again \([0-9]*\) \([0-9]*\)$/\1 * \2/p' "$log")
    if [ -n "$free" ] && [ $((free)) -lt $((8 * CLUMP)) ]; then pass; else
      fail "after the fill the kernel reports '$free' bytes free"
    fi
  fi
}

# hfsutils finds the volume name, the free space the kernel reported, every
# file the kernel wrote, the Desktop file and the folder.
check_hfsutils_reads_the_kernels_files() {
  local bsize bfree src dest size
  CASE="hfsutils reads what the kernel wrote, $N sectors"
  hfs_mount "$IMG"
  expect_line "$WORK/hmount.out" "Volume name is \"$NAME\""
  # Both readers take the free space from the master directory block.
  read -r bsize bfree < <(sed -n 's/^statfs again //p' "$WORK/guest.log")
  hvol >"$WORK/hvol.out" 2>&1
  expect_line "$WORK/hvol.out" "Volume name is \"$NAME\""
  expect_line "$WORK/hvol.out" "Volume has $((${bsize:-0} * ${bfree:-0})) bytes free"
  while IFS=$'\t' read -r src dest; do
    expect_hfs_file ":${dest//\//:}" "$WORK/in/$src"
  done <"$WORK/expect"
  if [ "$FILL" -eq 1 ]; then
    size=$(sed -n 's/^full holds //p' "$WORK/guest.log")
    head -c "${size:-0}" "$WORK/in/huge" >"$WORK/in/full"
    expect_hfs_file ":full" "$WORK/in/full"
  fi
  hls -la >"$WORK/hls.out" 2>&1
  expect_match "$WORK/hls.out" '^fi +FNDR/ZOVA +321 +0 .* Desktop$'
  expect_match "$WORK/hls.out" '^d .* Folder$'
  hls -la :Folder >"$WORK/hls-folder.out" 2>&1
  if [ "$(grep -c 'file number' "$WORK/hls-folder.out")" -eq "$nfolder" ]; then pass; else
    fail "hls lists $(grep -c 'file number' "$WORK/hls-folder.out") files in Folder, expected $nfolder"
  fi
  if humount >"$WORK/humount.out" 2>&1; then pass; else fail "humount: $(cat "$WORK/humount.out")"; fi
}

# Neither reader fills the holes: the image takes little more than the data.
check_disk_space() {
  CASE="disk space of $N sectors"
  if [ "$(disk_kib "$IMG")" -lt $((data_kib + 1024)) ]; then pass; else
    fail "the image takes $(disk_kib "$IMG") KiB of disk space for $data_kib KiB of files"
  fi
}

volume_geometry "$N"
CLUMP=$((4 * S * 512))
BLOCK=$(kernel_block_size)
[ "$BLOCK" -eq 512 ] && WRITE=1 || WRITE=0
make_image "$IMG" "$NAME" "$N"
plan_writes
top=(Desktop) # what the kernel must list in the root folder at first
if [ "$WRITE" -eq 0 ]; then hfsutils_writes_for_the_kernel; fi
write_guest_job
if check_kernel_mounts; then
  check_kernel_writes
  check_kernel_reads_back
fi
# hfsutils needs 800K and more.
if [ "$N" -ge 1600 ] && [ "$WRITE" -eq 1 ]; then check_hfsutils_reads_the_kernels_files; fi
check_disk_space

finish
