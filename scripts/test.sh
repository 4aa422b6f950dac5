#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test: unit tests, tests against real SSH servers, and browser tests.
# Usage: scripts/test.sh [extra ctest arguments, e.g. -L fast]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

build=build-asan
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSLIN_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@")

# Every fuzz target briefly on its corpus, two at a time, so that a regression on
# hostile input shows up here. TESSLIN_FUZZ_SECONDS=0 skips them.
fuzz_seconds=${TESSLIN_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  TESSLIN_FUZZ_JOBS=${TESSLIN_FUZZ_JOBS:-2} scripts/fuzz.sh "$fuzz_seconds"
fi
