#!/usr/bin/env bash
# A long fuzzing run of one of xormend's fuzz targets, beyond the short runs
# of the test suite. Needs a build with ENABLE_FUZZERS (the sanitize preset).
#
#   tests/xormend/fuzz-long.sh BUILD_DIR [SECONDS] [JOBS] [TARGET]
#
# TARGET: apply (the default: mend files through apply mode), pass (the pass
# against its definition, on files and FIFOs) or pass-long (the same, every
# case long enough for the pass's threads to start).
#
# The corpus grows in BUILD_DIR/tests/xormend (fuzz_corpus, or
# xormend_fuzz_pass_corpus and xormend_fuzz_pass_long_corpus) and is kept
# between runs; crashing inputs land beside it as crash-*, leak-* or
# timeout-* (prefixed xormend_fuzz_pass-... for the pass).
set -euo pipefail
usage="usage: fuzz-long.sh BUILD_DIR [SECONDS] [JOBS] [apply|pass|pass-long]"
build=$(realpath -e "${1:?$usage}") || exit 1
seconds=${2:-1800}
jobs=${3:-4}
target=${4:-apply}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/tests/xormend
case $target in
  apply) fuzzer=$out/xormend_fuzz_apply corpus=$out/fuzz_corpus seeds=$here/fuzz_seeds prefix=$out/ timeout=10 ;;
  pass | pass-long)
    name=xormend_fuzz_pass
    [ "$target" = pass-long ] && name=xormend_fuzz_pass_long && export XORMEND_FUZZ_PASS_LONG=1
    fuzzer=$out/xormend_fuzz_pass corpus=$out/${name}_corpus seeds=$here/fuzz_pass_seeds prefix=$out/$name- timeout=30
    ;;
  *) echo "$usage" >&2 && exit 1 ;;
esac
[ -x "$fuzzer" ] || { echo "no $fuzzer: configure with ENABLE_FUZZERS=ON and build it" >&2; exit 1; }
mkdir -p "$corpus"
cd "$out"
exec "$fuzzer" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -jobs="$jobs" -workers="$jobs" \
  -artifact_prefix="$prefix" "$corpus" "$seeds"
