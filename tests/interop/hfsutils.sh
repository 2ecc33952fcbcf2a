#!/usr/bin/env bash
# hfsutils accepts a fresh image: usage  hfsutils.sh HFSMINT NSECTORS [VOLNAME]
# (no VOLNAME is the empty name).
#
# hmount and hvol report the name and the free space that the geometry gives
# (hmount the date as well); hls lists the invisible Desktop file (type FNDR,
# creator ZOVA) and only with -a; its resource fork holds the Finder's string;
# files copied in survive humount and come back out unchanged.
. "$E2E_LIB"
. "$(dirname "$0")/common.sh"
need_tool hmount hvol hls hcopy humount od

HFSMINT=$1 N=$2 NAME=${3-}
IMG=$WORK/vol.img
volume_geometry "$N"
make_image "$IMG" "$NAME" "$N"

CASE="master directory block of $N sectors"
for field in "20 4 $((S * 512)) drAlBlkSiz" "18 2 $A drNmAlBlks" "34 2 $FREE_BLOCKS drFreeBks" \
  "36 1 ${#NAME} drVN length"; do
  set -- $field
  got=$(mdb_field "$IMG" "$1" "$2")
  if [ "$got" = "$3" ]; then pass; else fail "$4 is $got, the geometry gives $3"; fi
done

CASE="hmount $N sectors"
hfs_mount "$IMG"
expect_line "$WORK/hmount.out" "Volume name is \"$NAME\""
expect_line "$WORK/hmount.out" "Volume was created on $DATE_TEXT"
expect_line "$WORK/hmount.out" "Volume has $FREE_BYTES bytes free"

CASE="hvol $N sectors"
hvol >"$WORK/hvol.out" 2>&1
expect_line "$WORK/hvol.out" "Volume name is \"$NAME\""
expect_line "$WORK/hvol.out" "Volume has $FREE_BYTES bytes free"

CASE="hls $N sectors"
hls -la >"$WORK/hls.out" 2>&1
# f = file, i = invisible; then type/creator, resource and data fork lengths.
expect_match "$WORK/hls.out" '^fi +FNDR/ZOVA +321 +0 .* Desktop$'
if [ "$(wc -l <"$WORK/hls.out")" -eq 1 ]; then pass; else
  fail "hls -la lists more than the Desktop file: $(head -c 300 "$WORK/hls.out")"
fi
hls -l >"$WORK/hls-visible.out" 2>&1
if [ ! -s "$WORK/hls-visible.out" ]; then pass; else
  fail "hls without -a lists: $(head -c 300 "$WORK/hls-visible.out")"
fi

CASE="Desktop resource fork, $N sectors"
# MacBinary: a 128-byte header with the resource fork's length at offset 83,
# then the (empty) data fork, then the resource fork.
if hcopy -m :Desktop "$WORK/out/desktop.bin" 2>"$WORK/hcopy.err"; then
  expect_bytes "$WORK/out/desktop.bin" 83 "00 00 00 00 00 00 01 41"
  if dd if="$WORK/out/desktop.bin" bs=1 skip=128 count=321 status=none | grep -q 'Finder 1\.0'; then
    pass
  else
    fail "the Desktop resource fork does not hold \"Finder 1.0\""
  fi
else
  fail "hcopy -m :Desktop failed: $(head -c 300 "$WORK/hcopy.err")"
fi

CASE="hcopy into $N sectors"
head -c 70000 /dev/urandom >"$WORK/in/random.bin"
: >"$WORK/in/empty"
printf 'one line of text\n' >"$WORK/in/text"
for f in random.bin empty text; do
  if hcopy -r "$WORK/in/$f" ":$f" 2>"$WORK/hcopy.err"; then pass; else
    fail "hcopy -r $f in failed: $(head -c 300 "$WORK/hcopy.err")"
  fi
done
if humount >"$WORK/humount.out" 2>&1; then pass; else fail "humount: $(cat "$WORK/humount.out")"; fi

CASE="hcopy out of $N sectors after humount"
hfs_mount "$IMG"
for f in random.bin empty text; do expect_hfs_file ":$f" "$WORK/in/$f"; done
hls -la >"$WORK/hls.out" 2>&1
expect_match "$WORK/hls.out" '^fi +FNDR/ZOVA +321 +0 .* Desktop$'
expect_match "$WORK/hls.out" '^f +\?\?\?\?/UNIX +0 +70000 .* random\.bin$'
if humount >"$WORK/humount.out" 2>&1; then pass; else fail "humount: $(cat "$WORK/humount.out")"; fi

CASE="disk space of $N sectors"
# Writing through hfsutils fills no holes: only what was copied in takes space.
if [ "$(disk_kib "$IMG")" -lt 256 ]; then pass; else
  fail "the image takes $(disk_kib "$IMG") KiB of disk space after the copies"
fi

finish
