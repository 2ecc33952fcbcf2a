#!/usr/bin/env bash
# The Windows zip: its name, one folder holding exactly the two programs
# (64-bit Windows console programs, stripped), the README and the licence as
# text with Windows line ends. Unpacks it into DIR for the tests that run
# the programs.
# Usage: zip_contents.sh PACKAGE.zip DIR VERSION SOURCE_DIR
source "$E2E_LIB"
source "$(dirname "$0")/package_lib.sh"
ZIP=$1 DIR=$2 VERSION=$3 SRC=$4
need_tool unzip x86_64-w64-mingw32-objdump
need_built "$ZIP"
FOLDER=hfsmint-xormend-$VERSION-win64

CASE="file name"
expect_equal "name" "$(basename "$ZIP")" "$FOLDER.zip"

CASE="entries"
expect_equal "unzip -Z1" "$(unzip -Z1 "$ZIP" | LC_ALL=C sort)" \
  "$(printf '%s\n' "$FOLDER/LICENSE.txt" "$FOLDER/README.txt" "$FOLDER/hfsmint.exe" "$FOLDER/xormend.exe")"
rm -rf "$DIR"
mkdir -p "$DIR"
if unzip -q "$ZIP" -d "$DIR"; then pass; else fail "unzip failed"; fi

for text in README.md:README.txt LICENSE:LICENSE.txt; do
  CASE="${text#*:}: ${text%:*} with CR LF line ends"
  sed 's/$/\r/' "$SRC/${text%:*}" >"$WORK/expected"
  expect_same "$DIR/$FOLDER/${text#*:}" "$WORK/expected"
done

for program in hfsmint xormend; do
  CASE="$program.exe: a stripped 64-bit Windows console program"
  exe=$DIR/$FOLDER/$program.exe
  headers=$(x86_64-w64-mingw32-objdump -f -p "$exe" 2>&1)
  if grep -q 'file format pei-x86-64' <<<"$headers"; then pass; else fail "not a PE32+ x86-64 file: $(head -n 3 <<<"$headers")"; fi
  if grep -q 'Subsystem.*(Windows CUI)' <<<"$headers"; then pass; else fail "not a console program"; fi
  # A stripped program has no COFF symbol table.
  if grep -q 'HAS_SYMS' <<<"$headers"; then fail "has a symbol table"; else pass; fi
done

finish
