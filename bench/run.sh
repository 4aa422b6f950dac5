#!/usr/bin/env bash
# Runs the whole benchmark suite with one command (as root, on a machine with the
# packages of scripts/install-deps.sh):
#
#   bench/run.sh
#
# It builds a Release build in build/, starts its own sshd on loopback (own config and
# host key, a throwaway account "tesslinbench" with a fresh random password, created
# when missing), starts build/tesslin on a free loopback port with its own panel root
# and token secret, runs every scenario against the service and, side by side, against
# OpenSSH's client, prints the table of figures and stops what it started, by pid.
#
# Knobs (environment): BENCH_RUNS (5) runs of the short scenarios; BENCH_FILE_MIB (256);
# BENCH_ECHO_COUNT (2000) and BENCH_ECHO_GAP_MS (5); BENCH_SESSIONS (1000),
# BENCH_BATCH (25), BENCH_HOLD (60) and BENCH_IDLE (30) for the scale scenario;
# BENCH_FLOOD_SECONDS (30); BENCH_SCENARIOS ("throughput echo setup scale flood");
# BENCH_KEEP=1 keeps the work directory with the logs and raw results.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${BENCH_RUNS:-5}
FILE_MIB=${BENCH_FILE_MIB:-256}
ECHO_COUNT=${BENCH_ECHO_COUNT:-2000}
ECHO_GAP_MS=${BENCH_ECHO_GAP_MS:-5}
SESSIONS=${BENCH_SESSIONS:-1000}
BATCH=${BENCH_BATCH:-25}
HOLD=${BENCH_HOLD:-60}
IDLE=${BENCH_IDLE:-30}
FLOOD_SECONDS=${BENCH_FLOOD_SECONDS:-30}
SCENARIOS=${BENCH_SCENARIOS:-"throughput echo setup scale flood"}
ACCOUNT=tesslinbench

if [[ $(id -u) -ne 0 ]]; then
  echo "bench/run.sh needs root (it creates an account and starts sshd)" >&2
  exit 1
fi

LOG_TAG=run
source "$ROOT/bench/common.sh"

build_release
"$BENCH" selftest >/dev/null

# ---------------------------------------------------------------- work area and clean-up
WORK=$(mktemp -d /tmp/tesslin-bench.XXXXXX)
chmod 755 "$WORK"
cleanup() {
  common_cleanup
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then log "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap "exit 130" INT TERM

# Many sessions need many descriptors in sshd, the service and the client.
ulimit -Hn 200000 2>/dev/null || true
ulimit -Sn "$(ulimit -Hn)"

# ---------------------------------------------------------------- account, sshd, service
prepare_account
ASKPASS=$WORK/askpass.sh
printf '#!/bin/sh\necho %s\n' "$PASSWORD" >"$ASKPASS"
chmod 700 "$ASKPASS"
start_sshd
SECRET=$(openssl rand -hex 24)
start_service

RESULTS=$WORK/results.txt
: >"$RESULTS"
# bench <scenario> <run> <client arguments...>: one measurement, its figures recorded.
bench() {
  local scenario=$1 run=$2
  shift 2
  local out
  if ! out=$("$BENCH" "$@" --port "$SERVICE_PORT" --secret "$SECRET" --ssh-port "$SSH_PORT" \
    --user "$ACCOUNT" --password "$PASSWORD" --askpass "$ASKPASS" --service-pid "$SERVICE_PID"); then
    log "$scenario run $run: $1 failed"
    echo "FAILED $scenario $run $1" >>"$RESULTS"
    return 0
  fi
  awk -v s="$scenario" -v r="$run" '$1 == "RESULT" { print s, r, $2, $3 }' <<<"$out" >>"$RESULTS"
}
wants() { [[ " $SCENARIOS " == *" $1 "* ]]; }

if wants throughput; then
  FILE=$WORK/output.txt
  { base64 -w 76 /dev/urandom || true; } | head -c $((FILE_MIB * 1048576)) >"$FILE"
  chmod 644 "$FILE"
  for run in $(seq "$RUNS"); do
    log "throughput run $run/$RUNS"
    bench throughput "$run" throughput --file "$FILE" --file-bytes $((FILE_MIB * 1048576))
    bench throughput "$run" throughput-ssh --file "$FILE" --file-bytes $((FILE_MIB * 1048576))
  done
  rm -f "$FILE"
fi

if wants echo || wants flood; then
  for run in $(seq "$RUNS"); do
    log "echo run $run/$RUNS"
    bench echo "$run" echo --count "$ECHO_COUNT" --gap-ms "$ECHO_GAP_MS"
    bench echo "$run" echo-ssh --count "$ECHO_COUNT" --gap-ms "$ECHO_GAP_MS"
  done
fi

if wants setup; then
  for run in $(seq "$RUNS"); do
    log "setup run $run/$RUNS"
    bench setup "$run" setup
    bench setup "$run" setup-ssh
  done
fi

if wants flood; then
  start_service
  for run in $(seq "${BENCH_FLOOD_RUNS:-2}"); do
    log "flood run $run"
    bench flood "$run" flood --seconds "$FLOOD_SECONDS" --count 1000 --gap-ms "$ECHO_GAP_MS"
  done
fi

if wants scale; then
  # A fresh service, so that its memory before and after is its own. One panel user
  # opens all the sessions, so the limits of one user are lifted for it; the limits for
  # everybody together stay (they carry 1,000 sessions).
  TESSLIN_MAX_SESSIONS_PER_USER=0 TESSLIN_MAX_DIALS_PER_USER=0 TESSLIN_PROBES_PER_MINUTE_PER_USER=0 \
    TESSLIN_CONNECTS_PER_MINUTE_PER_USER=0 TESSLIN_MAX_WEBSOCKETS_PER_USER=0 start_service
  log "scale: $SESSIONS sessions in batches of $BATCH, held ${HOLD}s, idle ${IDLE}s"
  bench scale 1 scale --sessions "$SESSIONS" --batch "$BATCH" --hold "$HOLD" --idle-seconds "$IDLE"
fi

{
  echo "machine: $(nproc) cores, $(free -m | awk '/^Mem:/ {print $2}') MiB memory," \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo "openssh: $(ssh -V 2>&1); runs: $RUNS; file: ${FILE_MIB} MiB; echo: $ECHO_COUNT keys every ${ECHO_GAP_MS} ms"
  echo
  python3 "$ROOT/bench/report.py" "$RESULTS"
} | tee "$WORK/table.txt"
if [[ -n ${BENCH_TABLE:-} ]]; then cp "$WORK/table.txt" "$BENCH_TABLE"; cp "$RESULTS" "$BENCH_TABLE.raw"; fi
