#!/usr/bin/env bash
# The Windows zip: its name, one folder holding exactly the two programs
# (64-bit Windows console programs, stripped), their man pages as text, and
# its README for Windows, the licence and the documents that the README
# names, as text with Windows line ends; every name that the README gives is
# a file of the zip, and every link of the documents leads to one (and a
# heading of it). Unpacks it into DIR for the tests that run the
# programs.
# Usage: zip_contents.sh PACKAGE.zip DIR VERSION SOURCE_DIR
source "$E2E_LIB"
source "$(dirname "$0")/package_lib.sh"
ZIP=$1 DIR=$2 VERSION=$3 SRC=$4
need_tool unzip x86_64-w64-mingw32-objdump python3 groff
need_built "$ZIP"
FOLDER=hfsmint-xormend-$VERSION-win64

CASE="file name"
expect_equal "name" "$(basename "$ZIP")" "$FOLDER.zip"

CASE="entries"
DOCUMENTS=(bench/README.md bench/cores.md docs/hfsmint-image.md docs/layout.svg docs/mend-format.md docs/packaging.md
           docs/windows.md docs/xormend-safety.md tests/README.md xormend/README.md xormend/fs/README.md)
expect_equal "unzip -Z1" "$(unzip -Z1 "$ZIP" | grep -v '/$' | LC_ALL=C sort)" \
  "$(printf "$FOLDER/%s\n" LICENSE.txt README.txt hfsmint.exe hfsmint.txt xormend.exe xormend.txt "${DOCUMENTS[@]}" |
    LC_ALL=C sort)"
rm -rf "$DIR"
mkdir -p "$DIR"
if unzip -q "$ZIP" -d "$DIR"; then pass; else fail "unzip failed"; fi

CASE="README.txt: cmake/zip_README.txt.in of this version, with CR LF line ends"
sed "s/@PROJECT_VERSION@/$VERSION/g; s/\$/\r/" "$SRC/cmake/zip_README.txt.in" >"$WORK/expected"
expect_same "$DIR/$FOLDER/README.txt" "$WORK/expected"
CASE="README.txt names the zip's files as they are in it, and nothing it lacks"
if problems=$(python3 "$(dirname "$0")/zip_readme.py" "$DIR/$FOLDER"); then pass; else fail "$problems"; fi

texts=(LICENSE:LICENSE.txt)
for document in "${DOCUMENTS[@]}"; do
  case $document in *.md) texts+=("$document:$document") ;; esac
done
for text in "${texts[@]}"; do
  CASE="${text#*:}: ${text%:*} with CR LF line ends"
  sed 's/$/\r/' "$SRC/${text%:*}" >"$WORK/expected"
  expect_same "$DIR/$FOLDER/${text#*:}" "$WORK/expected"
done
CASE="docs/layout.svg as it is"
expect_same "$DIR/$FOLDER/docs/layout.svg" "$SRC/docs/layout.svg"

for page in hfsmint/hfsmint.1 xormend/xormend.1; do
  name=$(basename "$page" .1)
  CASE="$name.txt: the man page as plain text, with CR LF line ends"
  groff -man -Tutf8 -P-cbou -rHY=0 "$SRC/$page" | sed 's/$/\r/' >"$WORK/expected"
  expect_same "$DIR/$FOLDER/$name.txt" "$WORK/expected"
  if grep -q "^ *$name $VERSION " "$DIR/$FOLDER/$name.txt" && ! grep -q $'[\b\e]' "$DIR/$FOLDER/$name.txt"; then
    pass
  else
    fail "no version line, or escapes or overstrikes in the text"
  fi
done

CASE="hfsmint.txt: the characters of the page's escapes, in UTF-8"
words=$(tr -s ' \r\n' '   ' <"$DIR/$FOLDER/hfsmint.txt")
if grep -q $'caf\xc3\xa9 given in' <<<"$words" && grep -q $'caf\xe2\x88\x9a\xc2\xa9 on a Mac' <<<"$words"; then pass; else
  fail "no café and caf√© in: $(grep -a caf "$DIR/$FOLDER/hfsmint.txt")"
fi

CASE="every link of the zip's documents leads inside the zip"
if broken=$(python3 "$(dirname "$0")/zip_links.py" "$DIR/$FOLDER"); then pass; else fail "$broken"; fi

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
