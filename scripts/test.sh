#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test: unit tests (label fast), tests against real SSH servers, processes and
# browsers (label slow), and each fuzz target once on every input of its corpus
# (label fuzz). Nothing here fuzzes for a time: that is scripts/fuzz.sh.
# Usage: scripts/test.sh [extra ctest arguments, e.g. -L fast for the unit tests alone]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

build=build-asan
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Warnings in our own code fail the build here.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSLIN_SANITIZE=ON -DTESSLIN_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@")
