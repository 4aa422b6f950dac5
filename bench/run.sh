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
# BENCH_FLOOD_SECONDS (30); BENCH_SCENARIOS (all by default; "files" moves a file of
# BENCH_FILE_MIB up and down through the page's path and with scp);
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
SCENARIOS=${BENCH_SCENARIOS:-"throughput throughput-2cpu echo setup scale flood scale10k page files"}
# Another account name keeps runs of other checkouts on the same machine (which set a
# fresh password at start) from locking this one out.
ACCOUNT=${BENCH_ACCOUNT:-tesslinbench}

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
LIGHT_PIDS=""
cleanup() {
  for pid in $LIGHT_PIDS; do stop_pid "$pid"; done
  common_cleanup
  if [[ -n $QUOTA_CGROUP ]]; then rmdir "$QUOTA_CGROUP" 2>/dev/null || true; fi
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then log "kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap "exit 130" INT TERM

# Many sessions need many descriptors in sshd, the service and the client.
ulimit -Hn 200000 2>/dev/null || true
ulimit -Sn "$(ulimit -Hn)"

# A cgroup with a CPU quota of <quota>/<period> (cgroup v2 cpu.max, else v1's cpu
# controller), and $WORK/in-cgroup.sh, which runs its arguments inside it. Removed by
# the clean-up once the service has stopped.
QUOTA_CGROUP=""
make_quota_cgroup() {
  local quota=$1 period=$2 group
  if [[ -f /sys/fs/cgroup/cgroup.controllers ]] && grep -qw cpu /sys/fs/cgroup/cgroup.controllers; then
    group=/sys/fs/cgroup/tesslin-bench-$$
    grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control || echo +cpu >/sys/fs/cgroup/cgroup.subtree_control || return 1
    mkdir "$group" && echo "$quota $period" >"$group/cpu.max" || return 1
  elif [[ -f /sys/fs/cgroup/cpu/cpu.cfs_quota_us ]]; then
    group=/sys/fs/cgroup/cpu/tesslin-bench-$$
    mkdir "$group" && echo "$period" >"$group/cpu.cfs_period_us" && echo "$quota" >"$group/cpu.cfs_quota_us" || return 1
  else
    return 1
  fi
  QUOTA_CGROUP=$group
  printf '#!/bin/sh\necho $$ >%s/cgroup.procs\nexec "$@"\n' "$group" >"$WORK/in-cgroup.sh"
  chmod 700 "$WORK/in-cgroup.sh"
}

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

# throughput <scenario>: the file through the service and through ssh -tt, alternating.
throughput_runs() {
  local scenario=$1
  for run in $(seq "$RUNS"); do
    log "$scenario run $run/$RUNS"
    bench "$scenario" "$run" throughput --file "$FILE" --file-bytes $((FILE_MIB * 1048576))
    bench "$scenario" "$run" throughput-ssh --file "$FILE" --file-bytes $((FILE_MIB * 1048576))
  done
}

if wants throughput || wants throughput-2cpu; then
  FILE=$WORK/output.txt
  { base64 -w 76 /dev/urandom || true; } | head -c $((FILE_MIB * 1048576)) >"$FILE"
  chmod 644 "$FILE"
  if wants throughput; then throughput_runs throughput; fi
  if wants throughput-2cpu; then
    # The service on two CPUs, with its default thread count: first held to two CPUs of
    # this machine by its affinity mask, then by a cgroup CPU quota of two CPUs (on the
    # whole machine's mask). ssh -tt is not held: it is the user's own client.
    TWO_CPUS=${BENCH_TWO_CPUS:-$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')}
    SERVICE_WRAP="taskset -c $TWO_CPUS" start_service
    throughput_runs throughput-mask
    if make_quota_cgroup 200000 100000; then
      SERVICE_WRAP="$WORK/in-cgroup.sh" start_service
      throughput_runs throughput-quota
    else
      log "no CPU quota: cannot make a cgroup with one here"
    fi
    start_service
  fi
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

if wants files; then
  # Random bytes, so that nothing on the way can make the file smaller; uploaded into the
  # account's home (bench-files.bin, bench-scp.bin) and fetched back into the work area.
  FILE=$WORK/upload.bin
  head -c $((FILE_MIB * 1048576)) /dev/urandom >"$FILE"
  chmod 644 "$FILE"
  start_service
  for run in $(seq "$RUNS"); do
    log "files run $run/$RUNS"
    bench files "$run" files --file "$FILE" --file-bytes $((FILE_MIB * 1048576)) --download-to "$WORK/files-down.bin" \
      --gap-ms "$ECHO_GAP_MS"
    bench files "$run" files-scp --file "$FILE" --file-bytes $((FILE_MIB * 1048576)) --download-to "$WORK/scp-down.bin"
    rm -f "$WORK/files-down.bin" "$WORK/scp-down.bin"
  done
  rm -f "$FILE" "$(getent passwd "$ACCOUNT" | cut -d: -f6)"/bench-{files,scp}.bin
fi

if wants scale; then
  # A fresh service, so that its memory before and after is its own. One panel user
  # opens all the sessions, so the limits of one user are lifted for it, and the rate of
  # probes for everybody (each login takes two, and the scenario opens sessions faster
  # than people do); the caps on sessions and connections are raised to what it asks.
  TESSLIN_MAX_SESSIONS_PER_USER=0 TESSLIN_MAX_DIALS_PER_USER=0 TESSLIN_PROBES_PER_MINUTE_PER_USER=0 \
    TESSLIN_CONNECTS_PER_MINUTE_PER_USER=0 TESSLIN_PROBES_PER_MINUTE=0 TESSLIN_MAX_WEBSOCKETS_PER_USER=0 \
    TESSLIN_MAX_SESSIONS=$((SESSIONS > 990 ? SESSIONS + 10 : 1000)) \
    TESSLIN_MAX_CONNECTIONS=$((SESSIONS > 4000 ? SESSIONS + 100 : 4096)) start_service
  log "scale: $SESSIONS sessions in batches of $BATCH, held ${HOLD}s, idle ${IDLE}s"
  bench scale 1 scale --sessions "$SESSIONS" --batch "$BATCH" --hold "$HOLD" --idle-seconds "$IDLE"
fi

if wants scale10k; then
  # Ten thousand attached idle sessions on the service held to two CPUs. sshd's cost per
  # session does not fit them on this machine, so they go to light SSH servers
  # (bench/lightssh.py, BENCH_LIGHT_SERVERS processes, the sessions spread over them);
  # the one session that measures echo meanwhile goes to the benchmark's sshd.
  MANY=${BENCH_MANY_SESSIONS:-10000}
  ssh-keygen -q -t ed25519 -N '' -f "$WORK/light_ed25519"
  LIGHT_PORTS=""
  for i in $(seq "${BENCH_LIGHT_SERVERS:-8}"); do
    # Debian's interpreter, where python3-asyncssh lives, whatever PATH says.
    /usr/bin/python3 "$ROOT/bench/lightssh.py" --user "$ACCOUNT" --password "$PASSWORD" --host-key "$WORK/light_ed25519" \
      >"$WORK/light-$i.port" 2>"$WORK/light-$i.log" 9>&- &
    LIGHT_PIDS+=" $!"
  done
  for i in $(seq "${BENCH_LIGHT_SERVERS:-8}"); do
    for _ in $(seq 100); do [[ -s $WORK/light-$i.port ]] && break; sleep 0.1; done
    [[ -s $WORK/light-$i.port ]] || { cat "$WORK/light-$i.log" >&2; exit 1; }
    LIGHT_PORTS+="${LIGHT_PORTS:+,}$(head -n 1 "$WORK/light-$i.port")"
  done
  TWO_CPUS=${BENCH_TWO_CPUS:-$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')}
  TESSLIN_MAX_SESSIONS_PER_USER=0 TESSLIN_MAX_DIALS_PER_USER=0 TESSLIN_PROBES_PER_MINUTE_PER_USER=0 \
    TESSLIN_CONNECTS_PER_MINUTE_PER_USER=0 TESSLIN_PROBES_PER_MINUTE=0 TESSLIN_MAX_SESSIONS=$((MANY + 10)) \
    TESSLIN_MAX_WEBSOCKETS_PER_USER=0 TESSLIN_MAX_CONNECTIONS=$((MANY + 100)) SERVICE_WRAP="taskset -c $TWO_CPUS" \
    start_service
  log "scale10k: $MANY sessions on light servers at $LIGHT_PORTS, service on CPUs $TWO_CPUS"
  bench scale10k 1 scale --sessions "$MANY" --batch "${BENCH_MANY_BATCH:-50}" --hold "$HOLD" --idle-seconds "$IDLE" \
    --scale-ssh-ports "$LIGHT_PORTS" --deadline 3600
  for pid in $LIGHT_PIDS; do stop_pid "$pid"; done
  LIGHT_PIDS=""
fi

if wants page; then
  # The terminal page in headless Chromium, with its own stack (bench/page.sh); its
  # figures join this run's table.
  log "page: bench/page.sh"
  if "$ROOT/bench/page.sh" "$ROOT/build" >"$WORK/page.txt" 2>"$WORK/page.log"; then
    head -n 1 "$WORK/page.txt" | python3 -c '
import json, statistics, sys
r = json.load(sys.stdin)
med = lambda v: sorted(v)[(len(v) - 1) // 2]
out = {"cat_ratio": r["ratio"], "cat_page_ms": med(r["pageMs"]), "cat_ssh_ms": med(r["sshMs"]),
       "longest_task_ms": max(r["longestTaskMs"]), "ctrl_c_ms": max(r["interruptMs"]),
       "echo_fresh_p50_ms": r["echoFresh"]["p50"], "echo_fresh_p99_ms": r["echoFresh"]["p99"],
       "echo_after_flood_p50_ms": r["echoScrollback"]["p50"], "echo_after_flood_p99_ms": r["echoScrollback"]["p99"]}
for k, v in out.items():
    print("page", 1, k, v)
' >>"$RESULTS"
    tail -n +2 "$WORK/page.txt" >&2
  else
    log "page: bench/page.sh failed (see $WORK/page.log)"
    echo "FAILED page 1 page" >>"$RESULTS"
  fi
fi

{
  echo "machine: $(nproc) cores, $(free -m | awk '/^Mem:/ {print $2}') MiB memory," \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
  echo "openssh: $(ssh -V 2>&1); runs: $RUNS; file: ${FILE_MIB} MiB; echo: $ECHO_COUNT keys every ${ECHO_GAP_MS} ms"
  echo
  python3 "$ROOT/bench/report.py" "$RESULTS"
} | tee "$WORK/table.txt"
if [[ -n ${BENCH_TABLE:-} ]]; then cp "$WORK/table.txt" "$BENCH_TABLE"; cp "$RESULTS" "$BENCH_TABLE.raw"; fi
