#!/usr/bin/env bash
# hfsmint's images, end to end: whole images against golden dumps, sizes and
# the fixed sectors for counts across the geometry's boundaries up to the
# largest, dates, sparse regular files, and other kinds of output.
# Usage: image_test.sh HFSMINT GOLDEN_DIR
source "$E2E_LIB"
source "$(dirname "$0")/holes.sh"
HFSMINT=$1
GOLDEN=$2
unset SOURCE_DATE_EPOCH
export SOURCE_DATE_EPOCH_SET=680017507 # 1991-07-20 13:45:07 UTC

sector() { dd if="$1" bs=512 skip="$2" count=1 status=none; }
zero_sector() { head -c 512 /dev/zero; }

expect_sector_zero() {
  if cmp -s <(sector "$1" "$2") <(zero_sector); then pass; else fail "sector $2 of $1 is not zero"; fi
}

expect_size() {
  local size
  size=$(stat -c %s "$1")
  if [ "$size" = "$2" ]; then pass; else fail "$1 is $size bytes, expected $2"; fi
}

# A few blocks of metadata at most: the zero runs are holes.
expect_sparse() {
  local kib
  kib=$(disk_kib "$1")
  if [ "$kib" -lt 64 ]; then pass; else fail "$1 occupies $kib KiB on disk"; fi
}

be32_at() { od -An -tu4 --endian=big -j "$2" -N 4 "$1" | tr -d ' '; }

# The fixed sectors of every image: zero boot blocks, the MDB at 2 and again
# at N - 2, a zero last sector.
expect_frame() {
  local img=$1 n=$2
  expect_size "$img" $((n * 512))
  expect_sector_zero "$img" 0
  expect_sector_zero "$img" 1
  expect_bytes "$img" 1024 "42 44"
  if cmp -s <(sector "$img" 2) <(sector "$img" $((n - 2))); then pass; else
    fail "sector $((n - 2)) of $img is not a copy of sector 2"
  fi
  expect_sector_zero "$img" $((n - 1))
}

for golden in "100 Test n100-Test.od" "1600 Blank Volume n1600-Blank-Volume.od"; do
  n=${golden%% *}
  rest=${golden#* }
  name=${rest% *}
  dump=${rest##* }
  CASE="whole image of $n sectors named '$name' against $dump"
  SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH_SET run "$HFSMINT" img "$name" "$n"
  expect_status 0
  expect_stdout ''
  expect_stderr ''
  od -A d -t x1 "$WORK/img" >"$WORK/img.od"
  expect_same "$WORK/img.od" "$GOLDEN/$dump"
done

# Where the file system makes no holes, the images would be written in full:
# their disk space is not checked, and the large ones are skipped. They are
# skipped as well when hfsmint leaves no holes in a small image, and the
# largest where no file can be 512 GiB long.
N_MAX=1073676290
sparse=1 large=1 largest=1
if ! sparse_room $((65539 * 512)); then
  echo "skipped: the disk space of the images and the images above 32 MiB: $NO_ROOM"
  sparse=0 large=0 largest=0
else
  CASE="hfsmint leaves holes in a small image"
  if ! hfsmint_leaves_holes "$HFSMINT"; then
    echo "skipped: the images above 32 MiB, since hfsmint left no holes in a small one"
    large=0 largest=0
  elif ! sparse_room $((N_MAX * 512)); then
    echo "skipped: the image of $N_MAX sectors: $NO_ROOM"
    largest=0
  fi
fi

for n in 100 1601 65538 65539 200000 524288 2097152; do
  [ "$n" -gt 65539 ] && [ $large = 0 ] && continue
  CASE="image of $n sectors"
  SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH_SET run "$HFSMINT" img Test "$n"
  expect_status 0
  expect_frame "$WORK/img" "$n"
  [ $sparse = 1 ] && expect_sparse "$WORK/img"
done

if [ $largest = 1 ]; then
  CASE="the largest count, $N_MAX"
  SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH_SET run "$HFSMINT" img Test $N_MAX
  expect_status 0
  expect_stderr ''
  expect_frame "$WORK/img" $N_MAX
  expect_sparse "$WORK/img"
  expect_bytes "$WORK/img" $((1024 + 18)) "FF FF 00 7F FE 00"   # drNmAlBlks 65535, drAlBlkSiz 16383 x 512
  # The catalog's leaf node follows its header at block T = 511 of 16383 sectors from
  # sector 19; the Desktop file's filRPyLen, 512 x 16383 x 512, is just below 2^32.
  leaf=$(((19 + 511 * 16383 + 1) * 512))
  expect_bytes "$WORK/img" $((leaf + 150 + 14 + 40)) "FF FC 00 00"
  rm -f "$WORK/img"
fi

# Windows has no permission bits (the file's read-only attribute stays clear).
if ! on_windows; then
  for row in "022 644" "000 666"; do
    CASE="a new image under umask ${row% *} has the permission bits ${row#* }"
    rm -f "$WORK/img"
    (umask "${row% *}" && run "$HFSMINT" img Test 100)
    mode=$(stat -c %a "$WORK/img")
    if [ "$mode" = "${row#* }" ]; then pass; else fail "the image's mode is $mode"; fi
  done
  rm -f "$WORK/img"
fi

CASE="a fixed SOURCE_DATE_EPOCH gives one image whatever the time zone"
SOURCE_DATE_EPOCH=0 TZ=UTC0 run "$HFSMINT" utc.img Test 1600
SOURCE_DATE_EPOCH=0 TZ=EST5 run "$HFSMINT" est.img Test 1600
expect_same "$WORK/utc.img" "$WORK/est.img"
expect_bytes "$WORK/utc.img" 1026 "7C 25 B0 80 7C 25 B0 80"

CASE="without SOURCE_DATE_EPOCH the dates are the local time of the clock"
before=$(date +%s)
TZ=UTC0 run "$HFSMINT" utc.img Test 100
TZ=EST5 run "$HFSMINT" est.img Test 100
after=$(date +%s)
utc=$(be32_at "$WORK/utc.img" 1026)
est=$(be32_at "$WORK/est.img" 1026)
lo=$(((before + 2082844800) % 4294967296))
hi=$(((after + 2082844800) % 4294967296))
if [ "$utc" -ge "$lo" ] && [ "$utc" -le "$hi" ]; then pass; else fail "UTC date $utc not within $lo..$hi"; fi
# The EST image is made after the UTC one: by the seconds between them, its
# clock reading is later.
diff=$(((utc - est + 4294967296) % 4294967296))
if [ "$diff" -ge $((18000 - (after - before))) ] && [ "$diff" -le 18000 ]; then pass; else
  fail "EST is $diff s behind UTC, expected 18000 less the $((after - before)) s between the runs"
fi

# Standard output as a file name (/dev/stdout) exists on POSIX systems
# only; a named pipe (a FIFO, which Wine gives to Windows programs as a
# pipe) on both.
CASE="an image on a pipe has the bytes of the one in a file"
mkfifo "$WORK/fifo"
for n in 100 200000; do
  SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH_SET run "$HFSMINT" file.img Test $n
  if ! on_windows; then
    (cd "$WORK" && SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH_SET $RUNNER "$HFSMINT" /dev/stdout Test $n 2>"$WORK/stderr" </dev/null |
      cmp - file.img >"$WORK/cmp" 2>&1)
    if [ $? -eq 0 ]; then pass; else fail "pipe output differs: $(cat "$WORK/cmp")"; fi
    expect_stderr ''
  fi
  cmp "$WORK/fifo" "$WORK/file.img" >"$WORK/cmp" 2>&1 &
  reader=$!
  SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH_SET run "$HFSMINT" fifo Test $n
  expect_status 0
  [ "$STATUS" -eq 0 ] || { exec 3<>"$WORK/fifo"; exec 3>&-; } # a reader still waiting sees the end
  expect_stderr ''
  if wait $reader; then pass; else fail "output on a named pipe differs: $(cat "$WORK/cmp")"; fi
done
rm -f "$WORK/file.img" "$WORK/fifo"

# The null device is NUL on Windows.
CASE="an image on the null device"
null_device=/dev/null
on_windows && null_device=NUL
run "$HFSMINT" $null_device Test 2097152
expect_status 0
expect_stderr ''

# Windows has no such device; Wine gives its programs Linux's as Z:\dev\full,
# whose writes fail as on a full disk.
CASE="a full device"
run "$HFSMINT" /dev/full Test 100
expect_status 252
expect_stderr 'Could not write "/dev/full": No space left on device\n'

# A reader that has gone, with SIGPIPE ignored: the write's reason, not the signal.
if ! on_windows; then
  CASE="an image into a pipe whose reader has gone"
  (trap '' PIPE && cd "$WORK" && $RUNNER "$HFSMINT" /dev/stdout Test 2097152 2>"$WORK/stderr" </dev/null |
    head -c 1 >/dev/null; exit "${PIPESTATUS[0]}")
  STATUS=$?
  expect_status 252
  expect_stderr 'Could not write "/dev/stdout": Broken pipe\n'
fi

# Windows knows no file size limit of a process, nor its signal: under Wine
# the limit stops the Windows program's writes when the signal is ignored
# before it starts, and the failure's reason is the one Windows gives.
# The limited run counts only its own failures.
CASE="a file size limit below the image"
if on_windows; then
  (_failures=0 && trap '' XFSZ && ulimit -f 8 && run "$HFSMINT" img Test 100 && expect_status 252 &&
    grep -q -x 'Could not write "img": [A-Za-z ]*' "$WORK/stderr" && [ "$(wc -l <"$WORK/stderr")" -eq 1 ] &&
    finish >/dev/null)
else
  (_failures=0 && ulimit -f 8 && run "$HFSMINT" img Test 100 && expect_status 252 &&
    expect_stderr 'Could not write "img": File too large\n' && finish >/dev/null)
fi
if [ $? -eq 0 ]; then pass; else fail "the limited run was not reported"; fi

finish
