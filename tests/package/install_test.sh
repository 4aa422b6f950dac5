#!/usr/bin/env bash
# The Debian package, built and installed on this machine (as root), then removed again:
# the files, the user, the modes and the generated secret; the unit's sandbox score; the
# service started as its unit starts it (its user, its environment, a notify socket:
# this machine does not run systemd), answering /healthz, upgraded with SIGHUP as
# `systemctl reload` does, and stopped. Exits 77 (skipped) when a tesslin package is
# installed already: that one is not this test's to remove.
# Usage: tests/package/install_test.sh <work folder>
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(realpath -m "$1")
mkdir -p "$work"

fail() {
  echo "package test: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: needs root (dpkg -i)"
  exit 77
fi
# One install at a time on this machine.
exec 9>/run/tesslin-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' tesslin 2>/dev/null | grep -q 'install ok installed'; then
  echo "package test: a tesslin package is installed on this machine already; leaving it alone"
  exit 77
fi

rm -rf "$work/deb"
start=$(date +%s)
"$repo/scripts/package.sh" "$work/deb" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; fail "the build failed"; }
echo "package test: package built in $(($(date +%s) - start)) s"
deb=$(ls "$work"/deb/tesslin_*_"$(dpkg --print-architecture)".deb)

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  dpkg --purge tesslin >/dev/null 2>&1 || true
  userdel tesslin 2>/dev/null || true
  rm -rf /var/lib/tesslin
  if [ -n "${notifyDir:-}" ]; then rm -rf "$notifyDir"; fi
}
trap cleanup EXIT

dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i failed"; }

# What the package put in place.
for program in tesslin tesslin-token tesslin-hostkeys; do
  [ -x "/usr/bin/$program" ] || fail "/usr/bin/$program is missing"
done
getent passwd tesslin >/dev/null || fail "no system user tesslin"
[ "$(stat -c '%a %U %G' /etc/tesslin/tesslin.env)" = "640 root tesslin" ] ||
  fail "tesslin.env is $(stat -c '%a %U %G' /etc/tesslin/tesslin.env)"
grep -Eq '^TESSLIN_TOKEN_SECRET=[0-9a-f]{64}$' /etc/tesslin/tesslin.env || fail "no generated secret"
[ "$(stat -c '%a %U' /var/lib/tesslin/data)" = "700 tesslin" ] || fail "data/ is $(stat -c '%a %U' /var/lib/tesslin/data)"
dpkg-query -W -f='${Conffiles}' tesslin | grep -q ' /etc/tesslin/tesslin.env ' || fail "tesslin.env is no conffile"
unit=/lib/systemd/system/tesslin.service
[ -f "$unit" ] || fail "no unit at $unit"
grep -q '^Type=notify$' "$unit" || fail "the unit is not Type=notify"
grep -q '^ExecReload=/bin/kill -HUP \$MAINPID$' "$unit" || fail "the unit's reload is not SIGHUP"

# The sandbox: "OK" or better (lower exposure) from systemd's own assessment.
security=$(systemd-analyze security --offline=yes "$unit" 2>&1 | grep 'Overall exposure level') ||
  fail "systemd-analyze security gave no score"
echo "package test: $security"
echo "$security" | grep -Eq ': [0-9.]+ (SAFE|OK)' || fail "the unit scores worse than OK: $security"

# A second install of the same version keeps the secret and the settings.
secret=$(grep '^TESSLIN_TOKEN_SECRET=' /etc/tesslin/tesslin.env)
dpkg -i "$deb" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log"; fail "reinstalling failed"; }
[ "$(grep '^TESSLIN_TOKEN_SECRET=' /etc/tesslin/tesslin.env)" = "$secret" ] || fail "the secret changed on reinstall"

# The service as its unit runs it: its user and working directory, the unit's variables
# and the settings file, and a notify socket to say READY=1 on.
# In a folder the service's user can reach (the work folder's parents may be closed).
notifyDir=$(mktemp -d /run/tesslin-notify.XXXXXX)
chmod 0755 "$notifyDir"
notify="$notifyDir/notify.sock"
log="$work/service.log"
rm -f "$log"
python3 - "$notify" >"$work/notify.log" 2>&1 <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
s.settimeout(120)
try:
    while True:
        print(s.recv(512).decode().replace("\n", " "), flush=True)
except socket.timeout:
    pass
PY
pids+=($!)
for _ in $(seq 100); do [ -S "$notify" ] && break; sleep 0.1; done
mapfile -t settings < <(grep -E '^[A-Z_]+=' /etc/tesslin/tesslin.env)
(cd /var/lib/tesslin && exec setpriv --reuid=tesslin --regid=tesslin --clear-groups \
  env -i PATH=/usr/bin:/bin TESSLIN_PANEL_ROOT=/var/lib/tesslin TESSLIN_BIND=127.0.0.1:0 \
  NOTIFY_SOCKET="$notify" "${settings[@]}" /usr/bin/tesslin) >"$log" 2>&1 &
service=$!
pids+=("$service")

port=
for _ in $(seq 300); do
  port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$log"; fail "the service did not listen"; }

health() {
  python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' \
    "http://127.0.0.1:$port/healthz"
}
[ "$(health)" = ok ] || fail "/healthz did not answer ok"
for _ in $(seq 50); do grep -q '^READY=1' "$work/notify.log" && break; sleep 0.1; done
grep -q '^READY=1' "$work/notify.log" || fail "no READY=1 on the notify socket"

# `systemctl reload` sends SIGHUP to the main process: the new process takes over.
kill -HUP "$service"
successor=
for _ in $(seq 300); do
  successor=$(sed -n 's/.*upgrade: process \([0-9]*\) serves new connections.*/\1/p' "$log" | head -1)
  [ -n "$successor" ] && break
  sleep 0.1
done
[ -n "$successor" ] || { cat "$log"; fail "the reload did not hand over"; }
pids+=("$successor")
grep -q "^MAINPID=$successor READY=1" "$work/notify.log" || { cat "$work/notify.log"; fail "no MAINPID hand-over"; }
[ "$(health)" = ok ] || fail "/healthz did not answer ok after the reload"
# The old process has no sessions: it ends by itself.
for _ in $(seq 100); do kill -0 "$service" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$service" 2>/dev/null || fail "the old process did not end after the reload"
wait "$service" || fail "the old process exited with $?"

# The stop.
kill -TERM "$successor"
for _ in $(seq 100); do kill -0 "$successor" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$successor" 2>/dev/null || fail "the service did not stop"
grep -q '\[tesslin\] stopped' "$log" || { cat "$log"; fail "no clean stop"; }

dpkg --purge tesslin >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purging failed"; }
[ ! -e /etc/tesslin/tesslin.env ] || fail "the purge left tesslin.env"
[ ! -e /var/lib/tesslin ] || fail "the purge left /var/lib/tesslin"
echo "package test: built, installed, started, reloaded, stopped and purged"
