# Helpers shared by the xormend end-to-end scripts; source after $E2E_LIB.

# run_in DIR PROG ARGS...: like run, but in DIR. A native run that hangs
# (on a pipe, say) is stopped after a minute, with status 124; the cases
# that could hang do not run under Wine, whose runs are left unwrapped.
run_in() {
  local dir=$1 prog=$2 limit=(timeout 60) attempt
  shift 2
  [ -n "$RUNNER" ] && limit=()
  for attempt in first again; do
    # shellcheck disable=SC2086  # RUNNER is a command's words
    (cd "$dir" && "${limit[@]}" $RUNNER "$prog" "$@" >"$WORK/stdout" 2>"$WORK/stderr" </dev/null)
    STATUS=$?
    [ $attempt = first ] && wine_lost_the_run || break
  done
}

# run_limited DIR COMMANDS PROG ARGS...: like run_in, with the shell
# COMMANDS (limits, traps) run first in the process that becomes PROG.
run_limited() {
  local dir=$1 commands=$2 prog=$3
  shift 3
  local attempt
  for attempt in first again; do
    # shellcheck disable=SC2086  # RUNNER is a command's words
    (cd "$dir" && bash -c "$commands && exec \"\$@\"" bash $RUNNER "$prog" "$@" \
      >"$WORK/stdout" 2>"$WORK/stderr" </dev/null)
    STATUS=$?
    [ $attempt = first ] && wine_lost_the_run || break
  done
}

# make_mend_file DIR OLD NEW BAK: xormend makes the mend file DIR/xormend.dat
# that turns OLD into NEW (a script's template); the script ends where it
# cannot.
make_mend_file() {
  local dir=$1
  shift
  run_in "$dir" "$XORMEND" "$@"
  [ "$STATUS" -eq 0 ] || { echo "cannot make the mend file in $dir: $(cat "$WORK/stderr")" >&2; exit 1; }
}

# fresh_case [FROM]: $dir, a fresh copy of the directory FROM (by default
# the script's template, $base).
fresh_case() {
  dir=$WORK/case
  rm -rf "$dir" && cp -a "${1:-$base}" "$dir"
}

# put_at FILE OFFSET TEXT: overwrites bytes of FILE at OFFSET (printf escapes).
put_at() {
  printf -- "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# random_file FILE SIZE
random_file() {
  head -c "$2" /dev/urandom >"$1"
}

# scatter FILE COUNT: changes COUNT bytes spread over FILE.
scatter() {
  local size step i
  size=$(stat -c %s "$1")
  [ "$size" -gt 0 ] || return 0
  step=$((size / $2 + 1))
  for ((i = 7; i < size; i += step)); do put_at "$1" "$i" '\x5a\xa5'; done
}

# snapshot DIR: names, kinds, permission bits and contents of everything in DIR.
snapshot() {
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | while read -r f; do
    if [ -f "$f" ] && [ ! -L "$f" ]; then
      echo "$(stat -c '%n %F %a %s' "$f") $(md5sum <"$f")"
    else
      stat -c '%n %F %a' "$f"
    fi
  done)
}

# expect_unchanged DIR BEFORE: DIR still matches the snapshot BEFORE.
expect_unchanged() {
  local after
  after=$(snapshot "$1")
  if [ "$after" = "$2" ]; then pass; else
    fail "files changed:"$'\n'"$(diff <(echo "$2") <(echo "$after"))"
  fi
}

# The lines of a successful apply run.
apply_lines() {
  local mend=$1 old=$2 bak=$3
  printf 'Verifying %s\nVerifying %s\nMoving %s to %s\nXormendrifying...\nDone.  %s is the backup file.\nThe new file is %s\n' \
    "$mend" "$old" "$old" "$bak" "$bak" "$old"
}

# expect_trouble_writing WHAT NAME REASON: standard error is "Trouble
# writing file" and the line after it that names the file (WHAT: "new
# file", "mend file") with the system's reason (not checked under Wine,
# whose reasons differ).
expect_trouble_writing() {
  local want="Trouble writing file"$'\n'"Couldn't write the $1 $2"
  if on_windows; then
    [[ "$(cat "$WORK/stderr")" == "$want"* ]] && pass || fail "stderr: $(head -c 300 "$WORK/stderr")"
  else
    expect_stderr "$want: $3\n"
  fi
}

# bump_byte FILE OFFSET: adds one (modulo 256) to the byte at OFFSET, which
# always changes the file's byte sum.
bump_byte() {
  local value
  value=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' ')
  put_at "$1" "$2" "\\x$(printf %02x $(((value + 1) % 256)))"
}

# skip_or_fail WHY [always]: the test cannot run here: skipped, but a
# failure in CI unless "always" (what no machine of CI's kind has either).
skip_or_fail() {
  if [ -n "${CI:-}" ] && [ "${2:-}" != always ]; then echo "FAIL: $1" >&2; exit 1; fi
  echo "skipped: $1" >&2
  exit 77
}
