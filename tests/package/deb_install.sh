#!/usr/bin/env bash
# The Debian package installed with dpkg -i into a throwaway root (dpkg
# --root), never onto this machine: the installed programs do what the
# programs of the build do, man finds their pages, and dpkg -r then leaves
# nothing of the package behind. The root's package database is made for the
# test: the stanzas of the package's dependencies, copied from this
# machine's, so that dpkg checks the Depends field against the libraries the
# programs run with here. The package has no maintainer scripts, and the
# root's database registers no triggers (man-db's among them): nothing runs
# against this machine, and its package database, which this test never
# opens for writing, is the same at the end as at the start, whatever
# stops the test (deb_install_killed.sh kills it half-way).
# Needs root (dpkg gives the files their owners).
# Usage: deb_install.sh PACKAGE.deb HFSMINT XORMEND (the build's programs)
source "$E2E_LIB"
source "$(dirname "$0")/package_lib.sh"
DEB=$(realpath "$1") BUILT_HFSMINT=$(realpath "$2") BUILT_XORMEND=$(realpath "$3")
need_tool dpkg dpkg-query dpkg-deb man sha256sum
need_built "$DEB" "$BUILT_HFSMINT" "$BUILT_XORMEND"
need_root
NAME=$(dpkg-deb -f "$DEB" Package)
ROOT=$WORK/root
ADMIN=$ROOT/var/lib/dpkg
MACHINE_STATUS=$(sha256sum </var/lib/dpkg/status)
MACHINE_AUDIT=$(dpkg --audit 2>&1)

# dpkg and dpkg-query on the throwaway root alone; dpkg logs there too.
root_dpkg() { dpkg --root="$ROOT" --log="$ROOT/var/log/dpkg.log" "$@"; }
root_query() { dpkg-query --admindir="$ADMIN" "$@"; }
installed() { root_query -W -f='${Status}' "$NAME" 2>/dev/null | grep -q ' installed$'; }

CASE="a throwaway root with the package's dependencies"
mkdir -p "$ADMIN/info" "$ADMIN/updates" "$ROOT/var/log"
: >"$ADMIN/available"
: >"$ADMIN/status"
# Depends: "libc6 (>= 2.34), libstdc++6 (>= 12)": the first of each set of
# alternatives.
dependencies=$(dpkg-deb -f "$DEB" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | sed '/^$/d')
for dependency in $dependencies; do
  if stanza=$(dpkg-query -s "$dependency" 2>/dev/null); then
    printf '%s\n\n' "$stanza" >>"$ADMIN/status"
    # Its files are this machine's; in the root it has none.
    : >"$ADMIN/info/$(dpkg-query -W -f='${binary:Package}' "$dependency").list"
    pass
  else
    fail "the package depends on $dependency, which this machine lacks"
  fi
done

CASE="dpkg -i"
run root_dpkg -i "$DEB"
expect_status 0
if grep -q 'warning' "$WORK/stderr"; then fail "dpkg warns: $(head -c 300 "$WORK/stderr")"; else pass; fi
# Nothing more to test without the package.
[ "$STATUS" -eq 0 ] || { finish; exit; }
if installed; then pass; else fail "dpkg -s: $(root_query -s "$NAME" 2>&1 | head -n 3)"; fi
expect_equal "installed version" "$(root_query -W -f='${Version}' "$NAME")" "$(dpkg-deb -f "$DEB" Version)"
root_query -L "$NAME" >"$WORK/files"
for program in hfsmint xormend; do
  if [ -x "$ROOT/usr/bin/$program" ] && grep -q -x "/usr/bin/$program" "$WORK/files"; then pass; else
    fail "/usr/bin/$program is not installed in the root, or dpkg -L does not list it"
  fi
done
if dpkg-query -W "$NAME" >/dev/null 2>&1; then fail "the machine's own database lists $NAME"; else pass; fi

# The installed hfsmint writes the images of the build's, byte for byte.
for n in 1600 65539; do
  CASE="installed hfsmint, $n sectors"
  SOURCE_DATE_EPOCH=680017507 run "$ROOT/usr/bin/hfsmint" installed.img "Package test" "$n"
  expect_status 0
  expect_stderr ""
  expect_equal "image size" "$(stat -c %s "$WORK/installed.img")" $((n * 512))
  SOURCE_DATE_EPOCH=680017507 run "$BUILT_HFSMINT" built.img "Package test" "$n"
  expect_same "$WORK/installed.img" "$WORK/built.img"
done

for program in hfsmint xormend; do
  CASE="man page of $program"
  run man -M "$ROOT/usr/share/man" -w "$program"
  expect_status 0
  expect_stdout "$ROOT/usr/share/man/man1/$program.1.gz\n"
  # man renders it: the NAME section names the program.
  if MANWIDTH=80 man -M "$ROOT/usr/share/man" "$program" 2>"$WORK/man.err" | grep -q "^ *$program - "; then pass; else
    fail "man $program does not show its NAME line: $(head -c 300 "$WORK/man.err")"
  fi
done

CASE="installed xormend, round trip"
mkdir -p "$WORK/made" "$WORK/applied"
make_pair "$WORK/made"
(cd "$WORK/made" && "$ROOT/usr/bin/xormend" prog.bin prog.new prog.bak) >"$WORK/stdout" 2>"$WORK/stderr"
STATUS=$?
expect_status 0
# The mend file is the one the build's xormend makes.
(cd "$WORK/made" && "$BUILT_XORMEND" -f built.dat prog.bin prog.new prog.bak)
expect_same "$WORK/made/xormend.dat" "$WORK/made/built.dat"
cp "$WORK/made/prog.bin" "$WORK/made/xormend.dat" "$WORK/applied/"
(cd "$WORK/applied" && "$ROOT/usr/bin/xormend") >"$WORK/stdout" 2>"$WORK/stderr"
STATUS=$?
expect_status 0
expect_stderr ""
expect_same "$WORK/applied/prog.bin" "$WORK/made/prog.new"
expect_same "$WORK/applied/prog.bak" "$WORK/made/prog.bin"

CASE="dpkg -r"
run root_dpkg -r "$NAME"
expect_status 0
run root_query -s "$NAME"
if [ "$STATUS" -ne 0 ] && grep -q 'is not installed' "$WORK/stderr"; then pass; else
  fail "dpkg -s after removal: status $STATUS, $(head -c 300 "$WORK/stdout" "$WORK/stderr")"
fi
# No other package of the root owns a path: every one of the package's goes.
left=()
while read -r path; do
  [ "$path" != /. ] || continue
  if [ -e "$ROOT$path" ] || [ -L "$ROOT$path" ]; then left+=("$path"); fi
done <"$WORK/files"
expect_equal "left after dpkg -r" "${left[*]}" ""
if grep -q -x /usr/bin/hfsmint "$WORK/files"; then pass; else fail "dpkg -L did not list /usr/bin/hfsmint"; fi

CASE="this machine's package database as it was"
expect_equal "sha256sum of /var/lib/dpkg/status" "$(sha256sum </var/lib/dpkg/status)" "$MACHINE_STATUS"
expect_equal "dpkg --audit" "$(dpkg --audit 2>&1)" "$MACHINE_AUDIT"

finish
