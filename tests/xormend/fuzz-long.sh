#!/usr/bin/env bash
# A long fuzzing run of xormend's apply path, beyond the short run of the
# test suite. Needs a build with ENABLE_FUZZERS (the sanitize preset).
#
#   tests/xormend/fuzz-long.sh BUILD_DIR [SECONDS] [JOBS]
#
# The corpus grows in BUILD_DIR/tests/xormend/fuzz_corpus and is kept
# between runs; crashing inputs land beside it as crash-*, leak-* or timeout-*.
set -euo pipefail
build=$(realpath -e "${1:?usage: fuzz-long.sh BUILD_DIR [SECONDS] [JOBS]}") || exit 1
seconds=${2:-1800}
jobs=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/tests/xormend
fuzzer=$out/xormend_fuzz_apply
[ -x "$fuzzer" ] || { echo "no $fuzzer: configure with ENABLE_FUZZERS=ON and build it" >&2; exit 1; }
mkdir -p "$out/fuzz_corpus"
cd "$out"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -jobs="$jobs" -workers="$jobs" \
  -artifact_prefix="$out/" "$out/fuzz_corpus" "$here/fuzz_seeds"
