#!/usr/bin/env bash
# Hostile-client load (as root, on a machine with the packages of
# scripts/install-deps.sh):
#
#   bench/hostile.sh
#
# Builds the Release build in build/ (tesslin, tesslin-token), starts its own sshd on
# loopback (own config and host key, a throwaway account "tesslinhostile" with a fresh
# random password, created when missing) and build/tesslin on a free loopback port with
# its own panel root and token secret, under a descriptor limit of HOSTILE_NOFILE
# (1024, a common default), then runs bench/hostile.py: slow headers, slow and large
# bodies, idle WebSockets, half-sent frames, a large message then silence, resize and
# input floods into sessions whose sshd is stopped, and one user opening many sessions
# and probes. Once a second it records the service's resident memory, its open
# descriptors and the latency of /healthz; at the end it prints a Markdown table.
# Stops what it started, by process id. Not part of the test command.
#
# Knobs (environment): HOSTILE_NOFILE (1024), HOSTILE_SCALE (1.0, multiplies the
# client counts), HOSTILE_PHASE_SECONDS (40), HOSTILE_PAUSE_SECONDS (15),
# HOSTILE_PHASES (all: "slow-headers slow-bodies idle-ws half-frame big-then-idle
# flood many"), HOSTILE_KEEP=1 keeps the work directory with the logs,
# HOSTILE_BUILD_DIR=<dir> uses the tesslin and tesslin-token already built there
# instead of building Release (a sanitizer build inflates memory and CPU figures).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ACCOUNT=tesslinhostile
LOG_TAG=hostile
NOFILE=${HOSTILE_NOFILE:-1024}

if [[ $(id -u) -ne 0 ]]; then
  echo "bench/hostile.sh needs root (it creates an account and starts sshd)" >&2
  exit 1
fi

# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"

BUILD_DIR=${HOSTILE_BUILD_DIR:-$ROOT/build}
if [[ -z ${HOSTILE_BUILD_DIR:-} ]]; then
  log "building Release in build/"
  export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR=$ROOT
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  nice cmake --build "$ROOT/build" -j"${HOSTILE_JOBS:-2}" --target tesslin tesslin-token >/dev/null
fi
SERVICE=$BUILD_DIR/tesslin

WORK=$(mktemp -d /tmp/tesslin-hostile.XXXXXX)
chmod 755 "$WORK"
cleanup() {
  common_cleanup
  if [[ ${HOSTILE_KEEP:-0} == 1 ]]; then log "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap "exit 130" INT TERM

ulimit -Hn 200000 2>/dev/null || true
prepare_account
start_sshd
SECRET=$(openssl rand -hex 24)
# The service alone runs under the small limit; the load client raises its own.
ulimit -Sn "$NOFILE"
start_service
ulimit -Sn "$(ulimit -Hn)"
log "service descriptor limit $NOFILE"

token() { TESSLIN_TOKEN_SECRET=$SECRET TESSLIN_PANEL_ROOT=$WORK/panel "$BUILD_DIR/tesslin-token" "$1" 127.0.0.1 3600; }

SERVICE_PORT=$SERVICE_PORT SERVICE_PID=$SERVICE_PID TOKEN=$(token u1) TOKEN2=$(token u2) \
  SSH_PORT=$SSH_PORT SSH_USER=$ACCOUNT SSH_PASSWORD=$PASSWORD SSHD_PID=$SSHD_PID \
  python3 "$ROOT/bench/hostile.py" 2>"$WORK/hostile.log" | tee "$WORK/table.md"
kill -0 "$SERVICE_PID" 2>/dev/null || { log "the service died"; tail -20 "$WORK/tesslin.log" >&2; exit 1; }
log "service log: $(wc -l <"$WORK/tesslin.log") lines; samples in $WORK/hostile.log"
grep -c FAILED "$WORK/hostile.log" >/dev/null && log "/healthz failures: $(grep -c FAILED "$WORK/hostile.log")" || true
