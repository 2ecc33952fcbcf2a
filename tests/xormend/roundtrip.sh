#!/usr/bin/env bash
# Create a mend file from an old and a new file, apply it beside the old
# file, and check the result, the backup and every printed line.
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1

# name  old-size  new-size  how the new file is made
#   fresh: unrelated bytes; edit: the old file cut or extended, with
#   scattered changes; same: a copy of the old file
PAIRS="
empty-old        0        3000  fresh
empty-new        3000     0     fresh
both-empty       0        0     fresh
equal            5000     5000  same
old-longer       10000    6000  edit
old-shorter      3000     9000  edit
block-less-one   8191     8191  fresh
block            8192     8192  edit
block-plus-one   8193     8193  fresh
two-blocks-one   16385    16385 edit
old-8191-new-8193 8191    8193  edit
mebibytes        3500000  3600000 edit
"

while read -r name old_size new_size how; do
  [ -n "$name" ] || continue
  CASE="round trip $name ($old_size -> $new_size bytes)"
  made=$WORK/$name/made applied=$WORK/$name/applied
  mkdir -p "$made" "$applied"
  random_file "$made/prog.bin" "$old_size"
  case $how in
    fresh) random_file "$made/prog.new" "$new_size" ;;
    same) cp "$made/prog.bin" "$made/prog.new" ;;
    edit)
      { head -c "$new_size" "$made/prog.bin"; head -c $((new_size > old_size ? new_size - old_size : 0)) /dev/urandom; } >"$made/prog.new"
      scatter "$made/prog.new" 40 ;;
  esac

  run_in "$made" "$XORMEND" prog.bin prog.new prog.bak
  expect_status 0
  expect_stdout ""
  expect_stderr ""
  if [ "$(stat -c %s "$made/xormend.dat")" -eq $((184 + new_size)) ]; then pass; else fail "mend file size"; fi

  cp "$made/prog.bin" "$made/xormend.dat" "$applied/"
  run_in "$applied" "$XORMEND"
  expect_status 0
  expect_stdout "$(apply_lines xormend.dat prog.bin prog.bak)\n"
  expect_stderr ""
  expect_same "$applied/prog.bin" "$made/prog.new"
  expect_same "$applied/prog.bak" "$made/prog.bin"
done <<<"$PAIRS"

CASE="mend header of AB -> ABC, byte for byte"
dir=$WORK/header
mkdir -p "$dir"
printf AB >"$dir/old"
printf ABC >"$dir/new"
run_in "$dir" "$XORMEND" old new old.bak
expect_status 0
{
  printf '00000001old\0'; head -c 76 /dev/zero
  printf 'old.bak\0'; head -c 72 /dev/zero
  printf '000000e600000083\0\0\346'
} >"$WORK/expected.dat"
expect_same "$dir/xormend.dat" "$WORK/expected.dat"

CASE="mend header of ABCD -> AB"
printf ABCD >"$dir/old"
printf AB >"$dir/new"
run_in "$dir" "$XORMEND" -f m.dat old new old.bak
expect_status 0
expect_bytes "$dir/m.dat" 168 "30 30 30 30 30 30 30 30 30 30 30 30 30 31 30 61 00 00"

CASE="names in a subdirectory, mend file named with -f"
dir=$WORK/sub-names
mkdir -p "$dir/made/sub" "$dir/applied/sub"
random_file "$dir/made/sub/file" 20000
random_file "$dir/made/new" 12000
run_in "$dir/made" "$XORMEND" -f patch.xor sub/file new sub/file.old
expect_status 0
cp "$dir/made/sub/file" "$dir/applied/sub/"
cp "$dir/made/patch.xor" "$dir/applied/"
run_in "$dir/applied" "$XORMEND" -f patch.xor
expect_status 0
expect_stdout "$(apply_lines patch.xor sub/file sub/file.old)\n"
expect_same "$dir/applied/sub/file" "$dir/made/new"
expect_same "$dir/applied/sub/file.old" "$dir/made/sub/file"

# Names of 79 characters, the longest a mend file holds, both ways.
CASE="names of 79 characters"
dir=$WORK/long-names
mkdir -p "$dir/made" "$dir/applied"
OLD79=$(printf 'o%.0s' {1..79})
BAK79=$(printf 'b%.0s' {1..79})
random_file "$dir/made/$OLD79" 5000
random_file "$dir/made/new" 6000
run_in "$dir/made" "$XORMEND" "$OLD79" new "$BAK79"
expect_status 0
cp "$dir/made/$OLD79" "$dir/made/xormend.dat" "$dir/applied/"
run_in "$dir/applied" "$XORMEND"
expect_status 0
expect_stdout "$(apply_lines xormend.dat "$OLD79" "$BAK79")\n"
expect_same "$dir/applied/$OLD79" "$dir/made/new"
expect_same "$dir/applied/$BAK79" "$dir/made/$OLD79"

# A mend file's own name is as long as the file system allows (255 bytes),
# and its temporary file's name, longer than the name it stands for, must
# still fit. Not under Wine, where the whole path is held to 260.
if [ -z "$RUNNER" ]; then
  CASE="a mend file named with 250 bytes, made twice"
  dir=$WORK/long-mend-name
  mkdir -p "$dir"
  MEND250=$(printf 'm%.0s' {1..250})
  random_file "$dir/old" 5000
  random_file "$dir/new" 6000
  for _ in new earlier; do
    run_in "$dir" "$XORMEND" -f "$MEND250" old new old.bak
    expect_status 0
    expect_stderr ""
  done
  if [ "$(ls -A "$dir" | wc -l)" -eq 3 ]; then pass; else fail "files: $(ls -A "$dir")"; fi
  run_in "$dir" "$XORMEND" -f "$MEND250"
  expect_status 0
  expect_same "$dir/old" "$dir/new"
fi

# Mend files made on DOS or Windows name subfolders with backslashes; on
# POSIX systems apply mode takes them as folder separators.
CASE="names with backslashes, as DOS and Windows write them"
dir=$WORK/dos-names
mkdir -p "$dir/SUB"
random_file "$dir/SUB/PROG.EXE" 7000
random_file "$WORK/prog2" 7100
if on_windows; then
  run_in "$dir" "$XORMEND" 'SUB\PROG.EXE' "$WORK/prog2" 'SUB\PROG.OLD'
else
  # As the DOS program records them: the names exactly as typed.
  run_in "$dir" "$XORMEND" SUB/PROG.EXE "$WORK/prog2" SUB/PROG.OLD
  put_at "$dir/xormend.dat" 11 '\\'
  put_at "$dir/xormend.dat" 91 '\\'
fi
expect_bytes "$dir/xormend.dat" 8 "53 55 42 5c 50 52 4f 47 2e 45 58 45 00"
cp "$dir/SUB/PROG.EXE" "$WORK/prog1"
run_in "$dir" "$XORMEND"
expect_status 0
if on_windows; then
  expect_stdout "$(apply_lines xormend.dat 'SUB\PROG.EXE' 'SUB\PROG.OLD' | sed 's/\\/\\\\/g')\n"
else
  expect_stdout "$(apply_lines xormend.dat SUB/PROG.EXE SUB/PROG.OLD)\n"
fi
expect_same "$dir/SUB/PROG.EXE" "$WORK/prog2"
expect_same "$dir/SUB/PROG.OLD" "$WORK/prog1"

# Lines that cannot be written are a failure too, but the change is made.
if ! on_windows; then
  CASE="apply with standard output on a full device"
  dir=$WORK/full-stdout
  mkdir -p "$dir"
  printf 'old text\n' >"$dir/doc"
  printf 'new text\n' >"$WORK/doc.new"
  run_in "$dir" "$XORMEND" doc "$WORK/doc.new" doc.orig
  (cd "$dir" && "$XORMEND" >/dev/full 2>"$WORK/stderr")
  STATUS=$?
  expect_status 1
  expect_stderr "doc is patched, but standard output could not be written\n"
  expect_same "$dir/doc" "$WORK/doc.new"
fi

# patch_mode_case MODE: $dir/tool, of that mode, patched under umask 077.
patch_mode_case() {
  dir=$WORK/mode$1
  mkdir -p "$dir"
  printf 'old text\n' >"$dir/tool"
  printf 'new text\n' >"$dir/tool.new"
  chmod "$1" "$dir/tool"
  run_in "$dir" "$XORMEND" tool tool.new tool.orig
  rm "$dir/tool.new"
  local saved_umask
  saved_umask=$(umask)
  umask 077
  run_in "$dir" "$XORMEND"
  umask "$saved_umask"
  expect_status 0
  if [ "$(cat "$dir/tool")" = 'new text' ]; then pass; else fail "new file: $(od -c "$dir/tool" | head -3)"; fi
}

# Windows has no permission bits, only a read-only attribute (which Wine
# shows as a file without write bits): the exact bits are for POSIX
# systems, whether the new file can be written for both.
if ! on_windows; then
  for mode in 0751 0664 0606 0400; do
    CASE="the new file keeps the old file's permission bits $mode exactly, whatever the umask"
    patch_mode_case $mode
    if [ "$(stat -c %a "$dir/tool")" = "${mode#0}" ]; then pass; else fail "mode of the new file is $(stat -c %a "$dir/tool")"; fi
  done

  # Create mode's new mend file has a new file's bits (0666 less the umask);
  # one that replaces an earlier mend file keeps that file's bits, so that a
  # private mend file stays private.
  for mode in 0600 0640 0604; do
    CASE="a mend file written over an earlier one of mode $mode keeps its bits"
    dir=$WORK/mend-mode$mode
    mkdir -p "$dir"
    printf 'old text\n' >"$dir/old"
    printf 'new text\n' >"$dir/new"
    echo "an earlier mend file" >"$dir/m.dat"
    chmod $mode "$dir/m.dat"
    (umask 022 && run_in "$dir" "$XORMEND" -f m.dat old new old.bak && [ "$STATUS" -eq 0 ])
    expect_bytes "$dir/m.dat" 0 "30 30 30 30 30 30 30 31"
    if [ "$(stat -c %a "$dir/m.dat")" = "${mode#0}" ]; then pass; else fail "mode of the mend file is $(stat -c %a "$dir/m.dat")"; fi
  done
  CASE="a new mend file has the bits of a new file"
  rm "$dir/m.dat"
  (umask 027 && run_in "$dir" "$XORMEND" -f m.dat old new old.bak)
  if [ "$(stat -c %a "$dir/m.dat")" = 640 ]; then pass; else fail "mode of the mend file is $(stat -c %a "$dir/m.dat")"; fi
fi

for mode in 0444 0644; do
  CASE="an old file of mode $mode gives a new file that is as writable"
  patch_mode_case $mode
  write_bits=$(($(stat -c 0%a "$dir/tool") & 0222))
  if [ $mode = 0444 ] && [ $write_bits -eq 0 ]; then pass
  elif [ $mode = 0644 ] && [ $write_bits -ne 0 ]; then pass
  else fail "mode of the new file is $(stat -c %a "$dir/tool")"; fi
done

# Zero bytes add nothing to a byte sum; the new file is the shorter, so the
# added bytes are never combined.
CASE="an old file that only gained trailing zero bytes still passes"
dir=$WORK/zeros
mkdir -p "$dir"
printf 'old bytes' >"$dir/old"
printf 'new!' >"$dir/new"
run_in "$dir" "$XORMEND" old new old.bak
rm "$dir/new"
head -c 100 /dev/zero >>"$dir/old"
run_in "$dir" "$XORMEND"
expect_status 0
if [ "$(cat "$dir/old")" = 'new!' ]; then pass; else fail "new file: $(od -c "$dir/old" | head -3)"; fi

finish
