#!/usr/bin/env bash
# The Debian package as a file: its name, its control fields, the exact list
# of its files with their owners and modes, stripped binaries, man pages
# compressed as Debian compresses them and carrying the package's version,
# and the copyright file and changelog in Debian's formats.
# Usage: deb_contents.sh PACKAGE.deb VERSION SOURCE_DIR
source "$E2E_LIB"
source "$(dirname "$0")/package_lib.sh"
DEB=$1 VERSION=$2 SRC=$3
need_tool dpkg-deb dpkg-parsechangelog gzip readelf
need_built "$DEB"
NAME=hfsmint-xormend
DOC=usr/share/doc/$NAME

CASE="file name"
expect_equal "name" "$(basename "$DEB")" "${NAME}_${VERSION}_$(dpkg --print-architecture).deb"

CASE="control fields"
field() { dpkg-deb -f "$DEB" "$1"; }
expect_equal Package "$(field Package)" "$NAME"
expect_equal Version "$(field Version)" "$VERSION"
expect_equal Architecture "$(field Architecture)" "$(dpkg --print-architecture)"
expect_equal Section "$(field Section)" utils
expect_equal Priority "$(field Priority)" optional
if [[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]]; then pass; else fail "Maintainer: $(field Maintainer)"; fi
# dpkg-shlibdeps's dependencies: the C and C++ runtimes, each with a version.
depends=$(field Depends)
for lib in libc6 libstdc++6; do
  if [[ ", $depends" == *", $lib (>= "[0-9]* ]]; then pass; else fail "Depends lacks $lib (>= ...): $depends"; fi
done
description=$(field Description)
expect_equal "synopsis" "$(head -n 1 <<<"$description")" "blank HFS volume images and XOR patch files"
for program in hfsmint xormend; do
  if tail -n +2 <<<"$description" | grep -q "^ $program "; then pass; else fail "the description does not present $program"; fi
done
if [ "$(tail -n +2 <<<"$description" | awk 'length > 80' | wc -l)" -eq 0 ]; then pass; else fail "description lines over 80 columns"; fi

CASE="files, owners and modes"
# mode owner path, for each entry
listing=$(dpkg-deb -c "$DEB" | awk '{ print $1, $2, $6 }' | LC_ALL=C sort -k3)
expected=$(LC_ALL=C sort -k3 <<EOF2
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/hfsmint
-rwxr-xr-x root/root ./usr/bin/xormend
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./$DOC/
-rw-r--r-- root/root ./$DOC/changelog.gz
-rw-r--r-- root/root ./$DOC/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/hfsmint.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/xormend.1.gz
EOF2
)
expect_equal "dpkg-deb -c" "$listing" "$expected"

ROOT=$WORK/root
dpkg-deb -x "$DEB" "$ROOT"

for program in hfsmint xormend; do
  CASE="/usr/bin/$program is stripped"
  sections=$(readelf -S -W "$ROOT/usr/bin/$program" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
  if grep -q '^\.dynsym$' <<<"$sections"; then pass; else fail "not an ELF program with dynamic symbols"; fi
  leftovers=$(grep -x -e '\.symtab' -e '\.comment' -e '\.debug_.*' <<<"$sections" | tr '\n' ' ')
  expect_equal "sections left" "$leftovers" ""

  CASE="man page $program.1.gz"
  page=$ROOT/usr/share/man/man1/$program.1.gz
  expect_gzip_9n "$page"
  # The page as written, which names the package's version.
  th=$(gzip -dc "$page" | grep '^\.TH ')
  if [[ $th == *"\"$program $VERSION\""* ]]; then pass; else fail ".TH line without \"$program $VERSION\": $th"; fi
  if cmp -s <(gzip -dc "$page") "$SRC/$program/$program.1"; then pass; else
    fail "the page differs from $program/$program.1"
  fi
done

CASE="copyright file in the machine-readable format, with the licence of LICENSE"
copyright=$ROOT/$DOC/copyright
expect_equal "Format" "$(head -n 1 "$copyright")" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
holder=$(sed -n 's/^Copyright (c) //p' "$SRC/LICENSE")
expect_equal "Files: * paragraph" "$(grep -A 2 '^Files: \*$' "$copyright")" \
  "Files: *"$'\n'"Copyright: $holder"$'\n'"License: Expat"
# The licence's text: the continuation lines after License:, " ." for a blank line.
sed -n '/^License: Expat$/,/^[^ ]/{/^ /p}' "$copyright" | sed 's/^ //; s/^\.$//' >"$WORK/licence-text"
sed '1,/^Copyright (c) /d' "$SRC/LICENSE" | sed '1{/^$/d}' >"$WORK/licence-expected"
expect_same "$WORK/licence-text" "$WORK/licence-expected"

CASE="changelog of this version"
changelog=$ROOT/$DOC/changelog.gz
expect_gzip_9n "$changelog"
gzip -dc "$changelog" >"$WORK/changelog"
expect_equal "Source" "$(dpkg-parsechangelog -l "$WORK/changelog" -S Source)" "$NAME"
expect_equal "Version" "$(dpkg-parsechangelog -l "$WORK/changelog" -S Version)" "$VERSION"
expect_equal "Maintainer" "$(dpkg-parsechangelog -l "$WORK/changelog" -S Maintainer)" "$(field Maintainer)"

finish
