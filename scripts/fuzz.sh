#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz and runs each for the given time on its corpus in fuzz/corpus/<target>; the
# page target fuzzes the page's line editor and connection
# state machine under node. New inputs go to a scratch
# folder (build-fuzz/scratch/<target>, or $TESSLIN_FUZZ_SCRATCH/<target>), never into the
# repository. Fails when any target reports a crash, leak, time-out or sanitizer finding,
# and prints the reproducer's path.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
# Targets: command token wsmessage knownhosts clientaddr dotenv sftpreply page (default: all).
# TESSLIN_FUZZ_JOBS: targets run at once (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
shift || true
native=(command token wsmessage knownhosts clientaddr dotenv sftpreply)
all=("${native[@]}" page)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  case " ${all[*]} " in *" $t "*) ;; *) echo "fuzz.sh: unknown target $t (known: ${all[*]})" >&2; exit 2 ;; esac
done
jobs=${TESSLIN_FUZZ_JOBS:-1}

build=build-fuzz
scratch=${TESSLIN_FUZZ_SCRATCH:-$root/$build/scratch}
logs=$scratch/logs
mkdir -p "$logs"

binaries=()
for t in "${targets[@]}"; do
  [ "$t" = page ] || binaries+=("${t}_fuzz")
done
if [ ${#binaries[@]} -gt 0 ]; then
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DTESSLIN_FUZZ=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "${binaries[@]}"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one target; its output goes to $logs/<target>.log.
run_target() {
  local t=$1 dir=$scratch/$1
  mkdir -p "$dir/new" "$dir/artifacts"
  if [ "$t" = page ]; then
    node tests/web/fuzz/page_fuzz.mjs --seconds "$seconds" --corpus fuzz/corpus/page \
      --artifacts "$dir/artifacts"
    return
  fi
  local options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$dir/artifacts/")
  [ -f "fuzz/$t.dict" ] && options+=(-dict="fuzz/$t.dict")
  "$build/fuzz/${t}_fuzz" "${options[@]}" "$dir/new" "fuzz/corpus/$t"
}

failed=()
declare -A pids=()
report() {
  local t=$1 status=$2 log=$logs/$1.log
  local reproducers
  reproducers=$(find "$scratch/$t/artifacts" -type f -newer "$logs/.$t.start" \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) 2>/dev/null || true)
  if [ "$status" -ne 0 ] || [ -n "$reproducers" ]; then
    failed+=("$t")
    echo "fuzz $t: FAILED (status $status); log: $log"
    grep -E 'ERROR: |invariant broken|runtime error|SUMMARY|page_fuzz: ' "$log" | head -n 20 || true
    for r in $reproducers; do echo "fuzz $t: reproducer $r"; done
  else
    local runs
    if [ "$t" = page ]; then
      runs=$(grep -oE '[0-9]+ cases' "$log" | tail -n 1)
    else
      runs="$(grep -E 'stat::number_of_executed_units' "$log" | sed 's/.*: *//' | tail -n 1) runs"
    fi
    echo "fuzz $t: clean for ${seconds}s (${runs})"
  fi
}

wait_one() {
  local done_pid status=0
  wait -n -p done_pid "${!pids[@]}" || status=$?
  local t=${pids[$done_pid]}
  unset "pids[$done_pid]"
  report "$t" "$status"
}

for t in "${targets[@]}"; do
  while [ ${#pids[@]} -ge "$jobs" ]; do wait_one; done
  touch "$logs/.$t.start"
  echo "fuzz $t: running ${seconds}s"
  run_target "$t" >"$logs/$t.log" 2>&1 &
  pids[$!]=$t
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets clean (${targets[*]}, ${seconds}s each)"
