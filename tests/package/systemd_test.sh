#!/usr/bin/env bash
# The package under a real systemd, for machines whose PID 1 is not systemd: a Debian
# bookworm container (debootstrap, systemd-nspawn) with a network namespace of its own
# (loopback only) boots, and a unit inside it checks tesslin.service: it starts
# (Type=notify), answers /healthz and /readyz, a reload moves the main pid to the new
# process while a WebSocket keeps the old one draining in the unit's cgroup, the sandbox
# score, and a stop that ends both processes cleanly.
#
# Run by hand as root; not part of scripts/test.sh, since the first run downloads a
# Debian base system from the machine's apt mirror. The container's folder is kept for
# the next run.
# Usage: tests/package/systemd_test.sh [work folder, default /var/tmp/tesslin-systemd-test]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(realpath -m "${1:-/var/tmp/tesslin-systemd-test}")
root="$work/root"
mkdir -p "$work"

for tool in debootstrap systemd-nspawn; do
  command -v "$tool" >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    debootstrap systemd-container >/dev/null
done
if [ ! -x "$root/lib/systemd/systemd" ]; then
  mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,libssh-4,libboost-json1.81.0,libboost-url1.81.0,adduser,python3,procps \
    bookworm "$root" "${mirror:-http://deb.debian.org/debian}" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
fi

"$repo/scripts/package.sh" "$work/deb" >"$work/build.log" 2>&1 || { tail -30 "$work/build.log"; exit 1; }
cp "$work"/deb/tesslin_*_"$(dpkg --print-architecture)".deb "$root/tmp/tesslin.deb"

cat >"$root/usr/local/bin/tesslin-check" <<'CHECK'
#!/bin/bash
# Inside the container, after tesslin.service has started.
exec >/root/result.txt 2>&1
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; }
check() { if eval "$2"; then pass "$1"; else fail "$1"; fi; }
get() {
  python3 -c 'import sys, urllib.request, urllib.error
try: r = urllib.request.urlopen("http://127.0.0.1:9393" + sys.argv[1], timeout=5); print(r.status, r.read().decode())
except urllib.error.HTTPError as e: print(e.code, e.read().decode())' "$1"
}
check "active after start" '[ "$(systemctl is-active tesslin)" = active ]'
check "Type=notify" '[ "$(systemctl show -p Type --value tesslin)" = notify ]'
check "/healthz" '[ "$(get /healthz)" = "200 ok" ]'
check "/readyz" '[ "$(get /readyz)" = "200 ready" ]'
first=$(systemctl show -p MainPID --value tesslin)
# A WebSocket waiting for its first message keeps the old process draining (30 s at most).
set -a; . /etc/tesslin/tesslin.env; set +a
token=$(TESSLIN_PANEL_ROOT=/var/lib/tesslin /usr/bin/tesslin-token check-user 127.0.0.1 300)
python3 - "$token" >/root/ws.txt 2>&1 <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", 9393))
s.sendall(("GET /ws?token=%s&sid=check-session HTTP/1.1\r\nHost: 127.0.0.1:9393\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
           % sys.argv[1]).encode())
print(s.recv(200).split(b"\r\n")[0].decode(), flush=True)
time.sleep(25)
PY
sleep 2
check "WebSocket open" 'grep -q "101 Switching Protocols" /root/ws.txt'
check "reload" 'systemctl reload tesslin'
sleep 3
second=$(systemctl show -p MainPID --value tesslin)
check "main pid moved ($first -> $second)" '[ -n "$second" ] && [ "$second" != 0 ] && [ "$second" != "$first" ]'
procs=$(cat /sys/fs/cgroup/systemd/system.slice/tesslin.service/cgroup.procs 2>/dev/null ||
        cat /sys/fs/cgroup/system.slice/tesslin.service/cgroup.procs)
check "both processes in the unit's cgroup" 'echo "$procs" | grep -qx "$first" && echo "$procs" | grep -qx "$second"'
check "the new process is the manager's child" '[ "$(ps -o ppid= -p "$second" | tr -d " ")" = 1 ]'
check "active after reload" '[ "$(systemctl is-active tesslin)" = active ]'
check "/healthz after reload" '[ "$(get /healthz)" = "200 ok" ]'
check "old process draining" 'journalctl -u tesslin | grep -q "upgrade: process $second serves new connections"'
echo "SCORE $(systemd-analyze security tesslin --no-pager | tail -1)"
systemctl stop tesslin
check "inactive after stop" '[ "$(systemctl is-active tesslin)" = inactive ]'
check "both stopped cleanly" '[ "$(journalctl -u tesslin | grep -c "\[tesslin\] stopped")" -ge 2 ]'
check "no process cut short" '! journalctl -u tesslin | grep -q "received again"'
check "nothing killed" '! journalctl -u tesslin | grep -q "Killing process"'
echo DONE
systemctl poweroff
CHECK
chmod +x "$root/usr/local/bin/tesslin-check"
cat >"$root/etc/systemd/system/tesslin-check.service" <<'UNIT'
[Unit]
Description=Checks tesslin.service
After=tesslin.service
Wants=tesslin.service
[Service]
Type=oneshot
ExecStart=/usr/local/bin/tesslin-check
[Install]
WantedBy=multi-user.target
UNIT

chroot "$root" sh -c 'dpkg --purge tesslin >/dev/null 2>&1; rm -rf /var/log/journal/*; dpkg -i /tmp/tesslin.deb && systemctl enable tesslin-check.service' \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
rm -f "$root/root/result.txt"
# No machine registration and no scope of its own: the host may have no systemd either.
timeout 300 systemd-nspawn -q -b --keep-unit --register=no --private-network --console=pipe -D "$root" \
  >"$work/boot.log" 2>&1 || true
[ -f "$root/root/result.txt" ] || { tail -30 "$work/boot.log"; echo "systemd test: the check did not run"; exit 1; }
cat "$root/root/result.txt"
grep -q '^DONE' "$root/root/result.txt" && ! grep -q '^FAIL' "$root/root/result.txt"
