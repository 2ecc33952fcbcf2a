# Shell harness for the end-to-end and interoperability tests; source it.
#
#   CASE="what is checked"        names the case in failure lines
#   run PROG ARGS...              runs $RUNNER PROG ARGS in $WORK, keeping
#                                 $WORK/stdout, $WORK/stderr and $STATUS
#   expect_status N
#   expect_stdout TEXT            TEXT may hold printf escapes (\n, \r)
#   expect_stderr TEXT
#   expect_same FILE1 FILE2       byte-for-byte equality
#   expect_bytes FILE OFFSET HEX  the bytes at OFFSET read as HEX ("42 44 ...")
#   need_tool NAME...             exit 77 (skipped) when missing, or fail in CI
#   finish                        prints "N passed, N failed", exits non-zero on failures
#
# RUNNER is empty for native programs; it can name an interpreter such as wine.
# E2E_OS is the system the programs are built for, posix or windows (the
# Windows programs run under RUNNER=wine); on_windows tests for the latter,
# for the few cases that a Windows system expresses in its own way.

set -u
RUNNER=${RUNNER:-}
E2E_OS=${E2E_OS:-posix}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/e2e.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
CASE=${CASE:-unnamed}
STATUS=0
_passes=0
_failures=0
_case_failed=""

pass() { _passes=$((_passes + 1)); }
fail() {
  _failures=$((_failures + 1))
  printf 'FAIL [%s]: %s\n' "$CASE" "$*" >&2
}

run() {
  local prog=$1
  shift
  (cd "$WORK" && $RUNNER "$prog" "$@" >"$WORK/stdout" 2>"$WORK/stderr" </dev/null)
  STATUS=$?
  if wine_lost_the_run; then
    (cd "$WORK" && $RUNNER "$prog" "$@" >"$WORK/stdout" 2>"$WORK/stderr" </dev/null)
    STATUS=$?
  fi
}

# Wine, with many programs starting at once, now and then ends one before
# it has run, with status 1 and not a byte on either stream; neither program
# ever ends so (every failure prints a line, and hfsmint's statuses are
# others). Such a run is made again, once, and said so.
wine_lost_the_run() {
  if [ -n "$RUNNER" ] && [ "$STATUS" -eq 1 ] && [ ! -s "$WORK/stdout" ] && [ ! -s "$WORK/stderr" ]; then
    echo "note [$CASE]: $RUNNER ended the program before it ran; running it again" >&2
    return 0
  fi
  return 1
}

_show() { od -An -c "$1" | head -n 8; }

expect_status() {
  if [ "$STATUS" -eq "$1" ]; then pass; else
    fail "exit status $STATUS, expected $1; stderr: $(head -c 300 "$WORK/stderr")"
  fi
}

_expect_stream() {
  local stream=$1 text=$2
  if printf '%b' "$text" | cmp -s - "$WORK/$stream"; then pass; else
    fail "$stream differs; expected:"$'\n'"$(printf '%b' "$text" | od -An -c | head -n 8)"$'\n'"got:"$'\n'"$(_show "$WORK/$stream")"
  fi
}
expect_stdout() { _expect_stream stdout "$1"; }
expect_stderr() { _expect_stream stderr "$1"; }

expect_same() {
  if cmp -s "$1" "$2"; then pass; else fail "$1 and $2 differ: $(cmp "$1" "$2" 2>&1 | head -n 1)"; fi
}

expect_bytes() {
  local file=$1 offset=$2 want got count
  want=$(echo "$3" | tr 'A-F' 'a-f' | tr -s ' ' | sed 's/^ //; s/ $//')
  count=$(echo "$want" | wc -w)
  got=$(od -An -v -tx1 -j "$offset" -N "$count" "$file" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
  if [ "$got" = "$want" ]; then pass; else fail "bytes of $file at $offset: got '$got', expected '$want'"; fi
}

need_tool() {
  local t
  for t in "$@"; do
    if ! command -v "$t" >/dev/null 2>&1; then
      if [ -n "${CI:-}" ]; then
        echo "FAIL: '$t' is not installed; CI must install it (see .ci/run)" >&2
        exit 1
      fi
      echo "skipped: '$t' is not installed" >&2
      exit 77
    fi
  done
}

on_windows() { [ "$E2E_OS" = windows ]; }

# need_built FILE...: like need_tool, for programs of another build.
need_built() {
  local f
  for f in "$@"; do
    if [ ! -f "$f" ]; then
      if [ -n "${CI:-}" ]; then
        echo "FAIL: $f is not built; CI must build it (see run-tests)" >&2
        exit 1
      fi
      echo "skipped: $f is not built" >&2
      exit 77
    fi
  done
}

finish() {
  echo "$_passes passed, $_failures failed"
  [ "$_failures" -eq 0 ]
}

# A program of another system comes from its own build; the scripts name
# their program first.
if [ -n "$RUNNER" ]; then
  need_tool "$RUNNER"
  need_built "${1:-}"
fi
