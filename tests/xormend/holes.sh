#!/usr/bin/env bash
# Inputs whose holes and data interleave at odd offsets, a hole in one where
# the other holds data: create and apply, on one thread and on several, give
# the XOR data and the sums of the plain definition (holes_pair.py checks
# them) and the new file byte for byte. With more than 32 MiB of data the
# pass goes on threads; XORMEND_COUNT_THREADS has it tell how many worked.
#
#   holes.sh XORMEND
source "$E2E_LIB"
source "$(dirname "$0")/xormend_lib.sh"
XORMEND=$1
need_tool python3
MIB=$((1 << 20))
PAIR="python3 $(dirname "$0")/holes_pair.py"

# threads_worked: the count that the last run told on standard error.
threads_worked() { sed -n 's/^threads that worked: \([0-9]*\) of [0-9]*$/\1/p' "$WORK/stderr"; }

for sizes in "$((100 * MIB + 4097)) $((90 * MIB + 3))" "$((60 * MIB + 1)) $((100 * MIB + 8191))"; do
  read -r old_size new_size <<<"$sizes"
  made=$WORK/made
  rm -rf "$made" && mkdir -p "$made"
  $PAIR make "$made" "$old_size" "$new_size"
  for threads in 1 4; do
    CASE="create, $old_size -> $new_size bytes, $threads threads"
    export XORMEND_THREADS=$threads XORMEND_COUNT_THREADS=1
    run_in "$made" "$XORMEND" old new old.bak
    expect_status 0
    expect_stdout ""
    if [ "$threads" -eq 1 ]; then expect_stderr ""; elif [ "$(threads_worked)" -gt 1 ]; then pass; else
      fail "threads that worked: '$(threads_worked)'"
    fi
    if problems=$($PAIR check "$made"); then pass; else fail "$problems"; fi

    CASE="apply, $old_size -> $new_size bytes, $threads threads"
    applied=$WORK/applied
    rm -rf "$applied" && mkdir -p "$applied"
    cp --sparse=always "$made/old" "$made/xormend.dat" "$applied/"
    run_in "$applied" "$XORMEND"
    expect_status 0
    expect_stdout "$(apply_lines xormend.dat old old.bak)\n"
    if [ "$threads" -eq 1 ]; then expect_stderr ""; elif [ "$(threads_worked)" -gt 1 ]; then pass; else
      fail "threads that worked: '$(threads_worked)'"
    fi
    expect_same "$applied/old" "$made/new"
    expect_same "$applied/old.bak" "$made/old"
    unset XORMEND_THREADS XORMEND_COUNT_THREADS
  done
done

# A file that only grew: the mend file's first part, where the two agree,
# is holes; past the old file's end there are none, as the old file counts
# as extended with the byte 0xA5: the zeros that the new file grew by are
# bytes 0xA5 there, taking their full length on disk.
CASE="a file that only grew: its new part takes its full length, of 0xA5 for zeros"
grew=$WORK/grew
rm -rf "$grew" && mkdir -p "$grew"
random_file "$grew/old" $((8 * MIB))
{ cat "$grew/old"; head -c $((8 * MIB)) /dev/zero; } >"$grew/new"
run_in "$grew" "$XORMEND" old new old.bak
expect_status 0
size=$(stat -c %s "$grew/xormend.dat")
if [ "$size" -eq $((184 + 16 * MIB)) ]; then pass; else fail "the mend file is $size bytes"; fi
if [ "$(tail -c $((8 * MIB)) "$grew/xormend.dat" | LC_ALL=C tr -d '\245' | wc -c)" -eq 0 ]; then pass; else
  fail "the new part is not all 0xA5"
fi
allocated=$(($(stat -c '%b * %B' "$grew/xormend.dat")))
truncate -s $((8 * MIB)) "$WORK/sparse-probe"
if [ "$(stat -c %b "$WORK/sparse-probe")" -ne 0 ]; then
  echo "note [$CASE]: $WORK holds no holes; their part is not checked" >&2
elif [ "$allocated" -ge $((8 * MIB)) ] && [ "$allocated" -lt $((9 * MIB)) ]; then pass; else
  fail "the mend file takes $allocated bytes of disk, expected 8 MiB to 9 MiB: its new part and no more"
fi

finish
