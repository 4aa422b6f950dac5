#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test: unit tests (label fast), tests against real SSH servers, processes and
# browsers (label slow), and each fuzz target once on every input of its corpus
# (label fuzz). Then the unit tests and the multi-threaded end-to-end tests (sessions,
# servers, SSH connections, the service as a process) once more, built with
# ThreadSanitizer in build-tsan: any data race it reports fails the run. Nothing here
# fuzzes for a time: that is scripts/fuzz.sh.
# Usage: scripts/test.sh [extra ctest arguments, e.g. -L fast for the unit tests alone]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

asan=build-asan
tsan=build-tsan
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-${HOME:-/root}/.cache/ccache}
# Warnings in our own code fail the builds here.
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSLIN_SANITIZE=ON -DTESSLIN_WERROR=ON >/dev/null
cmake --build "$asan" -j "$jobs"
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSLIN_SANITIZE_THREAD=ON -DTESSLIN_WERROR=ON >/dev/null
cmake --build "$tsan" -j "$jobs"

failed=0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$asan" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@") || failed=1

# Every process of the run (test programs and the services they start) writes its
# reports into one folder, so that a race in a child whose output no test shows still
# fails the run. ThreadSanitizer keeps its shadow memory at fixed addresses, which the
# address-space randomisation of some kernels collides with: no randomisation here.
# Threads still running at the end are no race: the service ends with exit() on
# purpose when a second signal comes or a stop overruns its time-out.
reports=$PWD/$tsan/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:suppressions=$PWD/tests/tsan.supp:log_path=$reports/report"
(cd "$tsan" && setarch "$(uname -m)" -R ctest --output-on-failure -j "$jobs" --timeout 600 "$@") || failed=1
if compgen -G "$reports/report*" >/dev/null; then
  echo "ThreadSanitizer reports (in $reports):" >&2
  cat "$reports"/report* >&2
  failed=1
fi
exit "$failed"
