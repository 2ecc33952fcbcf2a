#!/usr/bin/env bash
# The Windows program writes the images of the Linux one, byte for byte, for
# the same SOURCE_DATE_EPOCH, across sizes and names (UTF-8 bytes included).
# Usage: same_images.sh HFSMINT.EXE HFSMINT
source "$E2E_LIB"
WINDOWS_HFSMINT=$1
LINUX_HFSMINT=$2
export SOURCE_DATE_EPOCH=680017507

# size | name
IMAGES=(
  "100|"
  "100|x"
  "1600|Blank Volume"
  "2880|Untitled"
  "65538|A name of 27 bytes, exactly"
  "65539|Ärger über Öl"
  "200000|Scratch"
  "4194303|Untitled"
)

for row in "${IMAGES[@]}"; do
  IFS='|' read -r n name <<<"$row"
  for tz in UTC0 EST5EDT; do
    CASE="image of $n sectors named '$name', TZ=$tz"
    TZ=$tz run "$WINDOWS_HFSMINT" windows.img "$name" "$n"
    expect_status 0
    expect_stderr ''
    RUNNER="" TZ=$tz run "$LINUX_HFSMINT" linux.img "$name" "$n"
    expect_status 0
    expect_same "$WORK/windows.img" "$WORK/linux.img"
  done
done

CASE="an image named by a path with backslashes"
mkdir -p "$WORK/sub"
run "$WINDOWS_HFSMINT" 'sub\windows.img' Test 1600
expect_status 0
RUNNER="" run "$LINUX_HFSMINT" sub/linux.img Test 1600
expect_same "$WORK/sub/windows.img" "$WORK/sub/linux.img"

finish
