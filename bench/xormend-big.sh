#!/usr/bin/env bash
# A round trip of xormend over files of more than 4 GiB: sparse old and new
# files with changes beyond the 4 GiB mark. Too slow and too large (it writes
# two files of SIZE_GIB each) for the test suite; run it by hand.
#
#   bench/xormend-big.sh XORMEND [SIZE_GIB]
set -euo pipefail
xormend=$(realpath "${1:?usage: xormend-big.sh XORMEND [SIZE_GIB]}")
size=$(((${2:-5} << 30) + 12345))
tmp=$(mktemp -d "${TMPDIR:-/tmp}/xormend-big.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/made" "$tmp/applied"
cd "$tmp/made"

put() { printf -- "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
truncate -s $((size - 1000)) big
put big 100 'start of the old file'
put big $(((4 << 30) - 3)) 'across the 4 GiB mark'
put big $((size - 1100)) 'end of the old file'
cp --sparse=always big big.new
truncate -s "$size" big.new
put big.new 200 'changed near the start'
put big.new $(((4 << 30) + 5)) 'changed past 4 GiB'
put big.new $((size - 10)) 'new tail'

start=$(date +%s.%N)
"$xormend" big big.new big.bak
mid=$(date +%s.%N)
[ "$(stat -c %s xormend.dat)" -eq $((184 + size)) ] || { echo "FAIL: mend file size" >&2; exit 1; }
# Zero bytes add nothing: the old file's sum is that of the three texts in it.
expected_old_sum=$(printf '%s' 'start of the old file' 'across the 4 GiB mark' 'end of the old file' |
  od -An -v -tu1 | awk '{ for (i = 1; i <= NF; i++) s += $i } END { printf "%08x", s % 4294967296 }')
[ "$(dd if=xormend.dat bs=1 skip=176 count=8 status=none)" = "$expected_old_sum" ] || { echo "FAIL: old_sum" >&2; exit 1; }

mv xormend.dat "$tmp/applied/"
cp --sparse=always big "$tmp/applied/big"
cd "$tmp/applied"
"$xormend"
end=$(date +%s.%N)
cmp big "$tmp/made/big.new" || { echo "FAIL: the new file differs" >&2; exit 1; }
cmp big.bak "$tmp/made/big" || { echo "FAIL: the backup differs" >&2; exit 1; }
awk -v s="$start" -v m="$mid" -v e="$end" -v n="$size" \
  'BEGIN { printf "PASS: %.0f-byte round trip; create %.1f s, apply %.1f s\n", n, m - s, e - m }'
