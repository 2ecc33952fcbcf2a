#!/usr/bin/env bash
# The long run of the power-cut replays: one boot of User-Mode Linux a file
# system, all at once (five processes), each with random subsets of the
# writes between flushes until at least POINTS points are checked; then the
# number of points checked and broken on each.
#
#   tests/crash/long.sh [POINTS [BUILD]]      (defaults: 1000, build/test)
#
# CRASH_FS, CRASH_SEED and the other settings of crash.sh apply.
set -u
cd "$(dirname "$0")/../.."
points=${1:-1000}
build=${2:-build/test}
export CRASH_POINTS=$points CRASH_TIMEOUT=${CRASH_TIMEOUT:-14400}
export CRASH_SEED=${CRASH_SEED:-$((RANDOM * 32768 + RANDOM))}
out=$(mktemp -d "${TMPDIR:-/tmp}/crash-long.XXXXXX")
echo "long.sh: $points points a file system, seeds from $CRASH_SEED; output in $out"
# The scripts run from a copy: bash reads a script as it goes, and the tree
# may change in the hour that this takes.
cp -r tests "$out/tests"
export E2E_LIB=$out/tests/lib/e2e.sh
fs_list=${CRASH_FS:-ext4 ext4-noauto_da_alloc xfs xfs-reflink btrfs}
for fs in $fs_list; do
  CRASH_FS=$fs CRASH_KEEP=$out/$fs bash "$out/tests/crash/crash.sh" "$build/xormend/xormend" \
    "$build/tests/crash/replay_log" "$build/tests/xormend/libxormend_call_shim.so" >"$out/$fs.out" 2>&1 &
done
wait
status=0
for fs in $fs_list; do
  grep "^$fs: " "$out/$fs.out" || { echo "$fs: no result"; status=1; }
  grep -q '^[0-9]* passed, 0 failed$' "$out/$fs.out" || { status=1; grep -E '^(FAIL|point)' "$out/$fs.out" | head -n 20; }
done
exit $status
