# Helpers shared by the package tests; source after $E2E_LIB.

# need_root: installing a package needs root; like need_tool, the test is
# skipped without it, and fails in CI.
need_root() {
  [ "$(id -u)" -eq 0 ] && return 0
  if [ -n "${CI:-}" ]; then
    echo "FAIL: installing the package needs root, and CI runs as root" >&2
    exit 1
  fi
  echo "skipped: installing the package needs root" >&2
  exit 77
}

# expect_equal WHAT GOT EXPECTED
expect_equal() {
  if [ "$2" = "$3" ]; then pass; else
    fail "$1: got"$'\n'"$2"$'\n'"expected"$'\n'"$3"
  fi
}

# expect_gzip_9n FILE: FILE is gzip data as gzip -9n writes it: no file
# name, no time stamp, the best compression.
expect_gzip_9n() {
  expect_bytes "$1" 0 "1f 8b 08 00 00 00 00 00 02"
  if gzip -t "$1" 2>/dev/null; then pass; else fail "$1 is not valid gzip data"; fi
}

# make_pair DIR: DIR/prog.bin (old) and DIR/prog.new, a longer version of
# it with bytes changed all over.
make_pair() {
  head -c 200000 /dev/urandom >"$1/prog.bin"
  { head -c 150000 "$1/prog.bin"; head -c 90000 /dev/urandom; } >"$1/prog.new"
  local i
  for ((i = 11; i < 240000; i += 9973)); do
    printf '\x5a' | dd of="$1/prog.new" bs=1 seek="$i" conv=notrunc status=none
  done
}
