#!/usr/bin/env bash
# Mend files pass between the systems: the Windows and the Linux program
# write the same mend file for the same files, and each applies the other's.
# Usage: cross_platform.sh XORMEND.EXE XORMEND
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
declare -A XORMEND=([windows]=$1 [linux]=$2)

# run_with SYSTEM DIR ARGS...: the Windows program under RUNNER (wine), the
# Linux one as it is.
run_with() {
  local system=$1 dir=$2
  shift 2
  if [ "$system" = windows ]; then run_in "$dir" "${XORMEND[windows]}" "$@"; else
    RUNNER="" run_in "$dir" "${XORMEND[linux]}" "$@"
  fi
}

# name  old-size  new-size  old name  backup name
PAIRS="
shorter     20000    9000     prog.bin      prog.bak
longer      3000     50000    prog.bin      prog.bak
same-size   8192     8192     data          data.old
empty-new   5000     0        data          data.old
subdir      12000    16385    sub/tool.exe  sub/tool.old
"

while read -r name old_size new_size old_name bak_name; do
  [ -n "$name" ] || continue
  case_dir=$WORK/$name
  mkdir -p "$case_dir/files/sub"
  random_file "$case_dir/files/$old_name" "$old_size"
  { head -c "$new_size" "$case_dir/files/$old_name"; head -c "$new_size" /dev/urandom; } | head -c "$new_size" >"$case_dir/files/new"
  scatter "$case_dir/files/new" 30

  CASE="$name: the same mend file from both"
  for system in windows linux; do
    run_with $system "$case_dir/files" -f $system.dat "$old_name" new "$bak_name"
    expect_status 0
  done
  expect_same "$case_dir/files/windows.dat" "$case_dir/files/linux.dat"

  for way in "linux windows" "windows linux"; do
    read -r maker applier <<<"$way"
    CASE="$name: made by the $maker program, applied by the $applier one"
    dir=$case_dir/$applier-applies
    mkdir -p "$dir/sub"
    cp "$case_dir/files/$old_name" "$dir/$old_name"
    cp "$case_dir/files/$maker.dat" "$dir/xormend.dat"
    run_with "$applier" "$dir"
    expect_status 0
    expect_stdout "$(apply_lines xormend.dat "$old_name" "$bak_name")\n"
    expect_stderr ""
    expect_same "$dir/$old_name" "$case_dir/files/new"
    expect_same "$dir/$bak_name" "$case_dir/files/$old_name"
  done
done <<<"$PAIRS"

finish
