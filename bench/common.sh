# Shared parts of the scripts that run the service against their own sshd on loopback
# (bench/soak.sh sources it). The caller sets ROOT (the repository), WORK (a private
# work directory, mode 755) and ACCOUNT (the throwaway account), and calls
# common_cleanup from its EXIT trap. Needs root. Descriptor 9 is the caller's (a lock):
# the processes started here do not inherit it.

log() { printf '[%s] %s %s\n' "${LOG_TAG:-run}" "$(date +%T)" "$*" >&2; }

SSHD_PID=""
SERVICE_PID=""

# Stops one process that this script started: TERM, up to 5 s, then KILL.
stop_pid() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

common_cleanup() {
  stop_pid "$SERVICE_PID"
  SERVICE_PID=""
  if [[ -n $SSHD_PID ]]; then
    # The per-connection sshd processes are the listener's children: stop them by pid.
    for child in $(ps -o pid= --ppid "$SSHD_PID" 2>/dev/null); do kill "$child" 2>/dev/null || true; done
    stop_pid "$SSHD_PID"
    SSHD_PID=""
  fi
}

# A loopback port that was free a moment ago, for sshd, which cannot pick one itself and
# say which: another process may take it first (see start_sshd).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until <pid> itself listens on 127.0.0.1:<port>; fails once <pid> has ended.
wait_listening() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 1
    ss -Hltnp "sport = :$port" 2>/dev/null | grep -q "pid=$pid," && return 0
    sleep 0.1
  done
  return 1
}

# Release build of the service and the load client in $ROOT/build.
build_release() {
  log "building Release in build/"
  export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR=$ROOT
  cmake -S "$ROOT" -B "$ROOT/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build" -j"$(nproc)" --target tesslin tesslin-bench >/dev/null
  BENCH=$ROOT/build/tesslin-bench
  SERVICE=$ROOT/build/tesslin
}

# The account $ACCOUNT (created when missing) with a fresh random password in PASSWORD.
prepare_account() {
  if ! id "$ACCOUNT" >/dev/null 2>&1; then
    useradd -m -s /bin/sh "$ACCOUNT"
  fi
  PASSWORD=$(openssl rand -hex 12)
  echo "$ACCOUNT:$PASSWORD" | chpasswd
}

# sshd on 127.0.0.1:$SSH_PORT with its own configuration and host key, for $ACCOUNT only.
start_sshd() {
  mkdir -p /run/sshd && chmod 755 /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_ed25519"
  # A port taken between free_port and sshd's bind makes sshd exit with "Address already
  # in use"; it is started again on a fresh port.
  local attempt
  for attempt in 1 2 3 4 5; do
    SSH_PORT=$(free_port)
    cat >"$WORK/sshd_config" <<CONFIG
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
Subsystem sftp /usr/lib/openssh/sftp-server
LogLevel ERROR
CONFIG
    /usr/sbin/sshd -D -e -f "$WORK/sshd_config" 2>"$WORK/sshd.log" 9>&- &
    SSHD_PID=$!
    if wait_listening "$SSH_PORT" "$SSHD_PID"; then
      log "sshd pid $SSHD_PID on 127.0.0.1:$SSH_PORT"
      return 0
    fi
    stop_pid "$SSHD_PID"
    SSHD_PID=""
    grep -q "Address already in use" "$WORK/sshd.log" || break
  done
  cat "$WORK/sshd.log" >&2
  exit 1
}

# A fresh service (own panel root, token secret $SECRET) on a loopback port it picks and
# names in its "listening on" line; a service already started by this script is stopped
# first.
start_service() {
  stop_pid "$SERVICE_PID"
  rm -rf "$WORK/panel" && mkdir -p "$WORK/panel"
  local before=0
  [[ -f $WORK/tesslin.log ]] && before=$(wc -l <"$WORK/tesslin.log")
  # SERVICE_WRAP, when set, is a command that runs the service (taskset, a cgroup).
  # shellcheck disable=SC2086
  TESSLIN_PANEL_ROOT=$WORK/panel TESSLIN_PORT=0 TESSLIN_TOKEN_SECRET=$SECRET \
    ${SERVICE_WRAP:-} "$SERVICE" 2>>"$WORK/tesslin.log" 9>&- &
  SERVICE_PID=$!
  SERVICE_PORT=""
  for _ in $(seq 100); do
    kill -0 "$SERVICE_PID" 2>/dev/null || break
    SERVICE_PORT=$(tail -n +"$((before + 1))" "$WORK/tesslin.log" |
      sed -n 's|.*\[tesslin\] listening on http://127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' | head -n 1)
    [[ -n $SERVICE_PORT ]] && break
    sleep 0.1
  done
  [[ -n $SERVICE_PORT ]] || { cat "$WORK/tesslin.log" >&2; exit 1; }
  log "service pid $SERVICE_PID on 127.0.0.1:$SERVICE_PORT$(tail -n +"$((before + 1))" "$WORK/tesslin.log" |
    sed -n 's|.*\[tesslin\] \([0-9]* event-loop thread.*\)$|, \1|p' | head -n 1)"
}
