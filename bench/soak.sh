#!/usr/bin/env bash
# Soak: long mixed load against the service (as root, on a machine with the packages
# of scripts/install-deps.sh):
#
#   bench/soak.sh [minutes]        (default 60)
#
# Builds the Release build in build/, starts its own sshd on loopback (own config and
# host key, a throwaway account "tesslinsoak" with a fresh random password, created
# when missing) and build/tesslin on a free loopback port with its own panel root and
# token secret, then runs `tesslin-bench soak`: SOAK_CLIENTS (30) clients open
# sessions, type, resize, reload, attach a second tab, flood now and then, and end
# their sessions with disconnect or exit. One line of the service's memory,
# descriptors, threads and connections every minute; a summary at the end. Exits
# non-zero on any client error, on descriptor, thread or connection counts not back
# to their start SOAK_SETTLE (120) seconds after the load, or on anonymous memory in
# the last quarter of the load more than SOAK_MAX_GROWTH_MIB (16) above its level in
# the first quarter. Other knobs: SOAK_FLOOD_EVERY (60 s between floods at most),
# SOAK_FLOOD_SECONDS (5), SOAK_SEED, SOAK_KEEP=1 keeps the work directory with the
# service's and sshd's logs. Stops what it started, by process id. Not part of the
# test command.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
MINUTES=${1:-60}
ACCOUNT=tesslinsoak
LOG_TAG=soak

if [[ $(id -u) -ne 0 ]]; then
  echo "bench/soak.sh needs root (it creates an account and starts sshd)" >&2
  exit 1
fi

# One soak at a time: each run gives the account a fresh password, which would lock
# out the sessions of a run already going.
exec 9>/run/tesslin-soak.lock
if ! flock -n 9; then
  echo "bench/soak.sh: another soak is running (lock /run/tesslin-soak.lock)" >&2
  exit 1
fi

# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"

build_release

WORK=$(mktemp -d /tmp/tesslin-soak.XXXXXX)
chmod 755 "$WORK"
cleanup() {
  common_cleanup
  if [[ ${SOAK_KEEP:-0} == 1 ]]; then log "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap "exit 130" INT TERM

ulimit -Hn 200000 2>/dev/null || true
ulimit -Sn "$(ulimit -Hn)"

prepare_account
start_sshd
SECRET=$(openssl rand -hex 24)
start_service

status=0
"$BENCH" soak --minutes "$MINUTES" --port "$SERVICE_PORT" --secret "$SECRET" --ssh-port "$SSH_PORT" \
  --user "$ACCOUNT" --password "$PASSWORD" --service-pid "$SERVICE_PID" \
  --clients "${SOAK_CLIENTS:-30}" --settle-seconds "${SOAK_SETTLE:-120}" \
  --max-growth-mib "${SOAK_MAX_GROWTH_MIB:-16}" --flood-every-seconds "${SOAK_FLOOD_EVERY:-60}" \
  --flood-seconds "${SOAK_FLOOD_SECONDS:-5}" ${SOAK_SEED:+--seed "$SOAK_SEED"} || status=$?
if ! kill -0 "$SERVICE_PID" 2>/dev/null; then
  log "the service is no longer running; its log ends with:"
  tail -n 20 "$WORK/tesslin.log" >&2
  status=1
fi
log "soak finished with status $status"
exit "$status"
