#!/usr/bin/env python3
"""Hostile-client load against a running service (bench/hostile.sh starts everything).

Phases, one after the other, each followed by a pause in which the service should
give back what the phase took:
  slow-headers   clients that send a request header a byte at a time
  slow-bodies    clients that announce a large body and send it slowly or at once
  idle-ws        WebSockets upgraded with a valid token that never send a message
  half-frame     WebSockets that send half of a large frame and stop
  big-then-idle  WebSockets that send one large probe, get probe-ok, and stay silent
  flood          sessions whose SSH server is stopped (SIGSTOP) while the client
                 floods resize and input messages
  many           one user opening many sessions and sending many probes
Throughout, once a second: the service's resident memory and open descriptors, and
the latency of GET /healthz on a new connection (a failed check is counted apart).
Prints one line per sample to stderr and a table (Markdown) to stdout.

Environment: SERVICE_PORT, SERVICE_PID, TOKEN (for user u1), TOKEN2 (user u2),
SSH_PORT, SSH_USER, SSH_PASSWORD, SSHD_PID, and knobs HOSTILE_SCALE (1.0: client
counts), HOSTILE_PHASE_SECONDS (40), HOSTILE_PAUSE_SECONDS (15), HOSTILE_PHASES.
"""
import asyncio
import base64
import json
import os
import resource
import signal
import statistics
import struct
import sys
import time

PORT = int(os.environ["SERVICE_PORT"])
PID = int(os.environ["SERVICE_PID"])
TOKEN = os.environ["TOKEN"]
TOKEN2 = os.environ.get("TOKEN2", TOKEN)
SSH_PORT = int(os.environ.get("SSH_PORT", "22"))
SSH_USER = os.environ.get("SSH_USER", "root")
SSH_PASSWORD = os.environ.get("SSH_PASSWORD", "")
SSHD_PID = int(os.environ.get("SSHD_PID", "0"))
SCALE = float(os.environ.get("HOSTILE_SCALE", "1"))
PHASE_SECONDS = float(os.environ.get("HOSTILE_PHASE_SECONDS", "40"))
PAUSE_SECONDS = float(os.environ.get("HOSTILE_PAUSE_SECONDS", "15"))
PHASES = os.environ.get("HOSTILE_PHASES", "slow-headers slow-bodies idle-ws half-frame big-then-idle flood many").split()
HOST = "127.0.0.1"


def n(count):
    return max(1, int(count * SCALE))


def log(text):
    print(f"[hostile] {time.strftime('%T')} {text}", file=sys.stderr, flush=True)


# ------------------------------------------------------------------ measuring the service
def rss_mib():
    try:
        with open(f"/proc/{PID}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


def descriptors():
    try:
        return len(os.listdir(f"/proc/{PID}/fd"))
    except OSError:
        return -1


async def health_latency():
    """The time to a whole answer of GET /healthz on a new connection, whether it was
    "200 ok", and what went wrong otherwise (the answer's first line, or the error)."""
    start = time.monotonic()
    data = b""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, PORT), 5)
        writer.write(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        # The whole answer: the service closes after it (Connection: close).
        data = await asyncio.wait_for(reader.read(), 5 - (time.monotonic() - start))
        writer.close()
        if data.startswith(b"HTTP/1.1 200") and data.endswith(b"ok"):
            return time.monotonic() - start, True, ""
        why = data.split(b"\r\n", 1)[0].decode(errors="replace") or "closed without an answer"
    except (OSError, asyncio.TimeoutError) as e:
        why = type(e).__name__ + (f": {e}" if str(e) else "")
    return time.monotonic() - start, False, why


class sampler:
    def __init__(self):
        self.samples = []  # (phase, seconds, rss, fds, health seconds, ok)
        self.phase = "start"
        self.t0 = time.monotonic()

    async def run(self):
        while True:
            started = time.monotonic()
            latency, ok, why = await health_latency()
            sample = (self.phase, time.monotonic() - self.t0, rss_mib(), descriptors(), latency, ok)
            self.samples.append(sample)
            log(f"{sample[0]:<14} t={sample[1]:6.1f}s rss={sample[2]:7.1f} MiB fds={sample[3]:5d} "
                f"healthz={latency * 1000:7.1f} ms{'' if ok else ' FAILED (' + why + ')'}")
            # One sample a second, also when the check failed at once (connection closed).
            await asyncio.sleep(max(0.0, 1.0 - (time.monotonic() - started)))


# ------------------------------------------------------------------ raw clients
OPEN = []  # the writers of the current phase, aborted at its end


async def connect():
    reader, writer = await asyncio.open_connection(HOST, PORT, limit=1 << 22)
    OPEN.append(writer)
    return reader, writer


def ws_request(token):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET /ws?token={token} HTTP/1.1\r\nHost: {HOST}:{PORT}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def frame(payload, opcode=1, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    length = len(payload)
    if length < 126:
        head += bytes([0x80 | length])
    elif length < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", length)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", length)
    return head + b"\0\0\0\0" + payload  # mask 0: the payload goes as is


async def ws_open(token=TOKEN):
    reader, writer = await connect()
    writer.write(ws_request(token))
    answer = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
    if not answer.startswith(b"HTTP/1.1 101"):
        writer.close()
        raise OSError("upgrade refused: " + answer.split(b"\r\n")[0].decode())
    return reader, writer


async def ws_read(reader, timeout=30):
    """The next text message from the server, decoded; None when the connection ends."""
    try:
        head = await asyncio.wait_for(reader.readexactly(2), timeout)
        length = head[1] & 0x7F
        if length == 126:
            length = struct.unpack(">H", await reader.readexactly(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", await reader.readexactly(8))[0]
        payload = await reader.readexactly(length)
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
        return None
    if head[0] & 0x0F == 8:
        return None
    try:
        return json.loads(payload)
    except ValueError:
        return {}


def send_json(writer, message):
    writer.write(frame(json.dumps(message).encode()))


COMMAND = f"ssh -p {SSH_PORT} {SSH_USER}@127.0.0.1"


async def hold(seconds, tasks):
    await asyncio.sleep(seconds)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


# ------------------------------------------------------------------ phases
async def slow_header_client(until):
    try:
        reader, writer = await connect()
        for byte in b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 200:
            if time.monotonic() > until:
                break
            writer.write(bytes([byte]))
            await writer.drain()
            await asyncio.sleep(1)
        writer.close()
    except (OSError, ConnectionError):
        pass


async def slow_body_client(until, at_once):
    try:
        reader, writer = await connect()
        size = 1024 * 1024 - 1
        writer.write(f"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {size}\r\n\r\n".encode())
        if at_once:
            writer.write(b"b" * size)
            await writer.drain()
            await reader.read(4096)
        else:
            while time.monotonic() < until:
                writer.write(b"b" * 64)
                await writer.drain()
                await asyncio.sleep(1)
        writer.close()
    except (OSError, ConnectionError):
        pass


async def idle_ws_client(until):
    try:
        reader, writer = await ws_open()
        await reader.read()  # until the service closes it
        writer.close()
    except (OSError, ConnectionError, asyncio.TimeoutError):
        pass


async def half_frame_client(until):
    try:
        reader, writer = await ws_open()
        payload = b"x" * (1024 * 1024)
        whole = frame(payload)
        writer.write(whole[: len(whole) // 2])
        await writer.drain()
        await reader.read()
        writer.close()
    except (OSError, ConnectionError, asyncio.TimeoutError):
        pass


async def big_then_idle_client(until):
    try:
        reader, writer = await ws_open()
        send_json(writer, {"type": "probe", "command": COMMAND, "pad": "p" * (1024 * 1024 - 200)})
        await ws_read(reader, 60)
        await reader.read()
        writer.close()
    except (OSError, ConnectionError, asyncio.TimeoutError):
        pass


def sshd_children():
    try:
        out = os.popen(f"ps -o pid= --ppid {SSHD_PID}").read().split()
        return {int(p) for p in out}
    except (OSError, ValueError):
        return set()


def descendants(pid):
    found, todo = set(), [pid]
    while todo:
        p = todo.pop()
        for c in os.popen(f"ps -o pid= --ppid {p}").read().split():
            found.add(int(c))
            todo.append(int(c))
    return found


async def open_session(session_id, token=TOKEN, cols=100, rows=30):
    reader, writer = await ws_open(token)
    send_json(writer, {"type": "probe", "command": COMMAND, "sessionId": session_id})
    answer = await ws_read(reader, 30)
    if not answer or answer.get("type") != "probe-ok":
        writer.close()
        raise OSError(answer["error"] if answer and answer.get("type") == "error" else f"probe: {answer}")
    send_json(writer, {"type": "connect", "password": SSH_PASSWORD, "cols": cols, "rows": rows})
    for _ in range(50):
        answer = await ws_read(reader, 60)
        if answer is None:
            raise OSError("closed before connected")
        if answer.get("type") == "connected":
            return reader, writer
        if answer.get("type") == "error":
            writer.close()
            raise OSError(answer.get("error"))
    raise OSError("no connected")


async def drain(reader):
    while await ws_read(reader, 3600) is not None:
        pass


async def flood_client(index, until, stopped):
    before = sshd_children()
    reader, writer = await open_session(f"hostile-flood-{index}-{os.getpid()}")
    new = sshd_children() - before
    # Stop the session's sshd processes: the server no longer reads anything.
    victims = set()
    for p in new:
        victims |= {p} | descendants(p)
    for p in victims:
        os.kill(p, signal.SIGSTOP)
    stopped |= victims
    reading = asyncio.ensure_future(drain(reader))
    i = 0
    try:
        while time.monotonic() < until:
            i += 1
            send_json(writer, {"type": "resize", "cols": 80 + i % 100, "rows": 24 + i % 40})
            send_json(writer, {"type": "input", "data": "y" * 1024})
            if i % 50 == 0:
                await asyncio.wait_for(writer.drain(), 5)
                await asyncio.sleep(0)
    except (OSError, ConnectionError, asyncio.TimeoutError):
        pass
    reading.cancel()
    send_json(writer, {"type": "disconnect"})
    writer.close()


async def many_sessions_client(index, until, results):
    try:
        reader, writer = await open_session(f"hostile-many-{index}-{os.getpid()}", TOKEN2)
        results["sessions"] += 1
        await asyncio.sleep(max(0, until - time.monotonic()))
        send_json(writer, {"type": "disconnect"})
        writer.close()
    except (OSError, ConnectionError, asyncio.TimeoutError) as e:
        results["refused"] += 1
        why = str(e) or type(e).__name__
        results["why"][why] = results["why"].get(why, 0) + 1


async def probe_client(port, results):
    try:
        reader, writer = await ws_open(TOKEN2)
        send_json(writer, {"type": "probe", "command": f"ssh -p {port} x@127.0.0.1"})
        answer = await ws_read(reader, 30)
        results["probes"] += 1
        if answer and answer.get("type") == "probe-ok":
            results["open"] += 1
        writer.close()
    except (OSError, ConnectionError, asyncio.TimeoutError):
        results["probe-failed"] += 1


async def run_phase(name, s):
    until = time.monotonic() + PHASE_SECONDS
    tasks = []
    notes = ""
    if name == "slow-headers":
        tasks = [asyncio.ensure_future(slow_header_client(until)) for _ in range(n(1500))]
        notes = f"{n(1500)} clients"
    elif name == "slow-bodies":
        tasks = [asyncio.ensure_future(slow_body_client(until, i % 2 == 0)) for i in range(n(200))]
        notes = f"{n(200)} clients, half sending 1 MiB at once"
    elif name == "idle-ws":
        tasks = [asyncio.ensure_future(idle_ws_client(until)) for _ in range(n(300))]
        notes = f"{n(300)} WebSockets"
    elif name == "half-frame":
        tasks = [asyncio.ensure_future(half_frame_client(until)) for _ in range(n(150))]
        notes = f"{n(150)} WebSockets, half of a 1 MiB frame each"
    elif name == "big-then-idle":
        tasks = [asyncio.ensure_future(big_then_idle_client(until)) for _ in range(n(150))]
        notes = f"{n(150)} WebSockets, one 1 MiB probe each"
    elif name == "flood":
        stopped = set()
        count = n(4)
        tasks = [asyncio.ensure_future(flood_client(i, until, stopped)) for i in range(count)]
        await asyncio.sleep(PHASE_SECONDS)
        for p in stopped:
            try:
                os.kill(p, signal.SIGCONT)
            except OSError:
                pass
        notes = f"{count} sessions, sshd stopped, resize+input flood"
    elif name == "many":
        results = {"sessions": 0, "refused": 0, "probes": 0, "open": 0, "probe-failed": 0, "why": {}}
        tasks = [asyncio.ensure_future(many_sessions_client(i, until, results)) for i in range(n(60))]
        await asyncio.sleep(5)
        probes = [asyncio.ensure_future(probe_client(20000 + i, results)) for i in range(n(300))]
        await asyncio.gather(*probes, return_exceptions=True)
        await asyncio.sleep(max(0, until - time.monotonic()))
        notes = (f"one user: {results['sessions']} of {n(60)} sessions opened"
                 f"{' (refused: ' + '; '.join(f'{k} x{v}' for k, v in results['why'].items()) + ')' if results['why'] else ''}, "
                 f"{results['probes']} probes answered")
    if name not in ("flood", "many"):
        await asyncio.sleep(PHASE_SECONDS)
    # The phase ends for the client: every connection it opened goes.
    for w in OPEN:
        w.transport.abort()
    OPEN.clear()
    for t in tasks:
        t.cancel()
    if tasks:
        await asyncio.wait(tasks, timeout=10)
    return notes


def summarize(rows, samples):
    def stats(phase):
        picked = [x for x in samples if x[0] == phase]
        if not picked:
            return None
        lat = sorted(x[4] * 1000 for x in picked if x[5]) or [float("nan")]
        return {
            "rss_max": max(x[2] for x in picked),
            "rss_end": picked[-1][2],
            "fds_max": max(x[3] for x in picked),
            "fds_end": picked[-1][3],
            "lat_med": statistics.median(lat),
            "lat_max": lat[-1],
            "fails": sum(1 for x in picked if not x[5]),
            "count": len(picked),
        }

    base = stats("start")
    print("| Phase | Load | RSS max / after pause (MiB) | Descriptors max / after pause | /healthz median / max (ms) | /healthz failures |")
    print("|---|---|---|---|---|---|")
    if base:
        print(f"| idle | none | {base['rss_max']:.1f} | {base['fds_max']} | {base['lat_med']:.1f} / {base['lat_max']:.1f} | 0 of {base['count']} |")
    for name, notes in rows:
        load, pause = stats(name), stats(name + " pause")
        if not load:
            continue
        after = pause or load
        fails = load["fails"] + (pause["fails"] if pause else 0)
        count = load["count"] + (pause["count"] if pause else 0)
        print(f"| {name} | {notes} | {load['rss_max']:.1f} / {after['rss_end']:.1f} | {load['fds_max']} / {after['fds_end']} | "
              f"{load['lat_med']:.1f} / {max(load['lat_max'], after['lat_max']):.1f} | {fails} of {count} |")


async def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    s = sampler()
    sampling = asyncio.ensure_future(s.run())
    await asyncio.sleep(5)
    rows = []
    for name in PHASES:
        s.phase = name
        log(f"phase {name}")
        notes = await run_phase(name, s)
        rows.append((name, notes))
        s.phase = name + " pause"
        await asyncio.sleep(PAUSE_SECONDS)
    sampling.cancel()
    summarize(rows, s.samples)


if __name__ == "__main__":
    asyncio.run(main())
