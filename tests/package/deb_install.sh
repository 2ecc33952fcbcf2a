#!/usr/bin/env bash
# The Debian package installed on this system with dpkg -i: the installed
# programs do what the programs of the build do, man finds their pages, and
# dpkg -r then leaves nothing of the package behind.
# Needs root; it refuses to touch a system that already has the programs.
# Usage: deb_install.sh PACKAGE.deb HFSMINT XORMEND (the build's programs)
source "$E2E_LIB"
source "$(dirname "$0")/package_lib.sh"
DEB=$(realpath "$1") BUILT_HFSMINT=$(realpath "$2") BUILT_XORMEND=$(realpath "$3")
need_tool dpkg dpkg-query man
need_built "$DEB" "$BUILT_HFSMINT" "$BUILT_XORMEND"
need_root
NAME=$(dpkg-deb -f "$DEB" Package)

installed() { dpkg-query -W -f='${Status}' "$NAME" 2>/dev/null | grep -q ' installed$'; }
if dpkg-query -W "$NAME" >/dev/null 2>&1 || [ -e /usr/bin/hfsmint ] || [ -e /usr/bin/xormend ]; then
  echo "FAIL: $NAME or /usr/bin/hfsmint or /usr/bin/xormend is already on this system;" \
       "this test installs and removes the package, so remove them first" >&2
  exit 1
fi
# Whatever happens, nothing of the package stays, even half installed.
trap 'dpkg-query -W "$NAME" >/dev/null 2>&1 && dpkg --purge "$NAME" >/dev/null 2>&1; rm -rf "$WORK"' EXIT

CASE="dpkg -i"
run dpkg -i "$DEB"
expect_status 0
# Nothing more to test without the package.
[ "$STATUS" -eq 0 ] || { finish; exit; }
if installed; then pass; else fail "dpkg -s: $(dpkg -s "$NAME" 2>&1 | head -n 3)"; fi
expect_equal "installed version" "$(dpkg-query -W -f='${Version}' "$NAME")" "$(dpkg-deb -f "$DEB" Version)"
dpkg -L "$NAME" >"$WORK/files"
expect_equal "programs on PATH" "$(command -v hfsmint) $(command -v xormend)" "/usr/bin/hfsmint /usr/bin/xormend"

# The installed hfsmint writes the images of the build's, byte for byte.
for n in 1600 65539; do
  CASE="installed hfsmint, $n sectors"
  SOURCE_DATE_EPOCH=680017507 run /usr/bin/hfsmint installed.img "Package test" "$n"
  expect_status 0
  expect_stderr ""
  expect_equal "image size" "$(stat -c %s "$WORK/installed.img")" $((n * 512))
  SOURCE_DATE_EPOCH=680017507 run "$BUILT_HFSMINT" built.img "Package test" "$n"
  expect_same "$WORK/installed.img" "$WORK/built.img"
done

for program in hfsmint xormend; do
  CASE="man page of $program"
  run man -w "$program"
  expect_status 0
  expect_stdout "/usr/share/man/man1/$program.1.gz\n"
  # man renders it: the NAME section names the program.
  if MANWIDTH=80 man "$program" 2>"$WORK/man.err" | grep -q "^ *$program - "; then pass; else
    fail "man $program does not show its NAME line: $(head -c 300 "$WORK/man.err")"
  fi
done

CASE="installed xormend, round trip"
mkdir -p "$WORK/made" "$WORK/applied"
make_pair "$WORK/made"
(cd "$WORK/made" && /usr/bin/xormend prog.bin prog.new prog.bak) >"$WORK/stdout" 2>"$WORK/stderr"
STATUS=$?
expect_status 0
# The mend file is the one the build's xormend makes.
(cd "$WORK/made" && "$BUILT_XORMEND" -f built.dat prog.bin prog.new prog.bak)
expect_same "$WORK/made/xormend.dat" "$WORK/made/built.dat"
cp "$WORK/made/prog.bin" "$WORK/made/xormend.dat" "$WORK/applied/"
(cd "$WORK/applied" && /usr/bin/xormend) >"$WORK/stdout" 2>"$WORK/stderr"
STATUS=$?
expect_status 0
expect_stderr ""
expect_same "$WORK/applied/prog.bin" "$WORK/made/prog.new"
expect_same "$WORK/applied/prog.bak" "$WORK/made/prog.bin"

CASE="dpkg -r"
run dpkg -r "$NAME"
expect_status 0
run dpkg -s "$NAME"
if [ "$STATUS" -ne 0 ] && grep -q 'is not installed' "$WORK/stderr"; then pass; else
  fail "dpkg -s after removal: status $STATUS, $(head -c 300 "$WORK/stdout" "$WORK/stderr")"
fi
# Of the package's paths, only directories that other packages share remain.
left=()
while read -r path; do
  [ "$path" != /. ] || continue
  [ -e "$path" ] || [ -L "$path" ] || continue
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
  left+=("$path")
done <"$WORK/files"
expect_equal "left after dpkg -r" "${left[*]}" ""
if [ -n "$(grep -x /usr/bin/hfsmint "$WORK/files")" ] && [ ! -e /usr/bin/hfsmint ]; then pass; else
  fail "dpkg -L did not list /usr/bin/hfsmint, or it is still there"
fi

finish
