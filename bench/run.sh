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

log() { printf '[run] %s %s\n' "$(date +%T)" "$*" >&2; }

# ---------------------------------------------------------------- build
log "building Release in build/"
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR=$ROOT
cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$ROOT/build" -j"$(nproc)" --target tesslin tesslin-bench >/dev/null
BENCH=$ROOT/build/tesslin-bench
SERVICE=$ROOT/build/tesslin
"$BENCH" selftest >/dev/null

# ---------------------------------------------------------------- work area and clean-up
WORK=$(mktemp -d /tmp/tesslin-bench.XXXXXX)
chmod 755 "$WORK"
SSHD_PID=""
SERVICE_PID=""
stop_pid() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$SERVICE_PID"
  if [[ -n $SSHD_PID ]]; then
    # The per-connection sshd processes are the listener's children: stop them by pid.
    for child in $(ps -o pid= --ppid "$SSHD_PID" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
    stop_pid "$SSHD_PID"
  fi
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then log "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap "exit 130" INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Many sessions need many descriptors in sshd, the service and the client.
ulimit -Hn 200000 2>/dev/null || true
ulimit -Sn "$(ulimit -Hn)"

# ---------------------------------------------------------------- account and sshd
if ! id "$ACCOUNT" >/dev/null 2>&1; then
  useradd -m -s /bin/sh "$ACCOUNT"
fi
PASSWORD=$(openssl rand -hex 12)
echo "$ACCOUNT:$PASSWORD" | chpasswd
ASKPASS=$WORK/askpass.sh
printf '#!/bin/sh\necho %s\n' "$PASSWORD" >"$ASKPASS"
chmod 700 "$ASKPASS"

mkdir -p /run/sshd && chmod 755 /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_ed25519"
SSH_PORT=$(free_port)
cat >"$WORK/sshd_config" <<EOF
Port $SSH_PORT
ListenAddress 127.0.0.1
HostKey $WORK/host_ed25519
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
AllowUsers $ACCOUNT
PrintMotd no
PrintLastLog no
UseDNS no
MaxStartups 2000:100:2000
MaxSessions 10
LoginGraceTime 120
LogLevel ERROR
EOF
/usr/sbin/sshd -D -e -f "$WORK/sshd_config" 2>"$WORK/sshd.log" &
SSHD_PID=$!
wait_port "$SSH_PORT" "$SSHD_PID" || { cat "$WORK/sshd.log" >&2; exit 1; }
log "sshd pid $SSHD_PID on 127.0.0.1:$SSH_PORT"

# ---------------------------------------------------------------- the service
SECRET=$(openssl rand -hex 24)
start_service() {
  stop_pid "$SERVICE_PID"
  SERVICE_PORT=$(free_port)
  rm -rf "$WORK/panel" && mkdir -p "$WORK/panel"
  TESSLIN_PANEL_ROOT=$WORK/panel TESSLIN_PORT=$SERVICE_PORT TESSLIN_TOKEN_SECRET=$SECRET \
    "$SERVICE" 2>>"$WORK/tesslin.log" &
  SERVICE_PID=$!
  wait_port "$SERVICE_PORT" "$SERVICE_PID" || { cat "$WORK/tesslin.log" >&2; exit 1; }
  log "service pid $SERVICE_PID on 127.0.0.1:$SERVICE_PORT"
}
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
  # A fresh service, so that its memory before and after is its own.
  start_service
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
