#!/usr/bin/env python3
"""Turns the raw figures of bench/run.sh ("scenario run name value" lines) into the
table: median (min-max) over the runs, and the ratio or difference against the
baseline taken in the same run, with the target and whether it is met."""
import statistics
import sys
from collections import defaultdict

values = defaultdict(lambda: defaultdict(dict))  # scenario -> name -> run -> value
failures = []
for line in open(sys.argv[1]):
    parts = line.split()
    if not parts:
        continue
    if parts[0] == "FAILED":
        failures.append(" ".join(parts[1:]))
        continue
    scenario, run, name, value = parts[0], int(parts[1]), parts[2], float(parts[3])
    values[scenario][name][run] = value


def fmt(v, digits):
    return f"{v:.{digits}f}"


def spread(xs, digits):
    if not xs:
        return "n/a"
    if len(xs) == 1:
        return fmt(xs[0], digits)
    return f"{fmt(statistics.median(xs), digits)} ({fmt(min(xs), digits)}-{fmt(max(xs), digits)})"


def series(scenario, name):
    return [v for _, v in sorted(values[scenario][name].items())]


def paired(scenario, a, b, op):
    """op(a, b) for each run that has both figures."""
    ra, rb = values[scenario][a], values[scenario][b]
    return [op(ra[r], rb[r]) for r in sorted(ra) if r in rb]


rows = []  # scenario, figure, gateway, baseline, compared, target, verdict


def verdict(xs, ok):
    if not xs:
        return "no data"
    return "met" if ok(statistics.median(xs)) else "NOT MET"


def throughput_rows(scenario, where, ratio_target):
    g, b = series(scenario, "gateway_mib_s"), series(scenario, "ssh_mib_s")
    r = paired(scenario, "gateway_mib_s", "ssh_mib_s", lambda x, y: x / y)
    rows.append((scenario, f"MiB/s of the file, {where}", spread(g, 1), spread(b, 1), "ratio " + spread(r, 2),
                 f">= {ratio_target}", verdict(r, lambda m: m >= ratio_target)))
    gc, bc = series(scenario, "gateway_cpu_s_per_256mib"), series(scenario, "ssh_cpu_s_per_256mib")
    rc = paired(scenario, "gateway_cpu_s_per_256mib", "ssh_cpu_s_per_256mib", lambda x, y: x / y)
    if gc and bc:
        rows.append((scenario, f"CPU seconds per 256 MiB, service vs ssh client, {where}", spread(gc, 2),
                     spread(bc, 2), "ratio " + spread(rc, 2), "<= 1.0", verdict(rc, lambda m: m <= 1.0)))
    k = series(scenario, "gateway_kib_per_message")
    if k:
        rows.append((scenario, f"KiB of output per message, {where}", spread(k, 1), "", "", "", ""))


if values["throughput-mask"]:
    throughput_rows("throughput-mask", "service held to 2 CPUs by its affinity mask", 0.9)
if values["throughput-quota"]:
    throughput_rows("throughput-quota", "service held to 2 CPUs by a cgroup quota", 0.9)

if values["throughput"]:
    gc, bc = series("throughput", "gateway_cpu_s_per_256mib"), series("throughput", "ssh_cpu_s_per_256mib")
    rc = paired("throughput", "gateway_cpu_s_per_256mib", "ssh_cpu_s_per_256mib", lambda x, y: x / y)
    if gc and bc:
        rows.append(("throughput", "CPU seconds per 256 MiB, service vs ssh client, whole machine", spread(gc, 2),
                     spread(bc, 2), "ratio " + spread(rc, 2), "<= 1.0", verdict(rc, lambda m: m <= 1.0)))
    k = series("throughput", "gateway_kib_per_message")
    if k:
        rows.append(("throughput", "KiB of output per message, whole machine", spread(k, 1), "", "", "", ""))
    g, b = series("throughput", "gateway_mib_s"), series("throughput", "ssh_mib_s")
    r = paired("throughput", "gateway_mib_s", "ssh_mib_s", lambda x, y: x / y)
    rows.append(("throughput", "MiB/s of the file, command to end marker", spread(g, 1), spread(b, 1),
                 "ratio " + spread(r, 2), "", ""))
    # What reached the client per second: drops make the file's rate look better than it is.
    def goodput(kind):
        b, t = values["throughput"][f"{kind}_output_bytes"], values["throughput"][f"{kind}_seconds"]
        return {r: b[r] / t[r] / 1048576.0 for r in b if r in t}
    gg, gs = goodput("gateway"), goodput("ssh")
    gr = [gg[r] / gs[r] for r in sorted(gg) if r in gs]
    rows.append(("throughput", "MiB/s of output that reached the client", spread(list(gg.values()), 1),
                 spread(list(gs.values()), 1), "ratio " + spread(gr, 2), ">= 0.8", verdict(gr, lambda m: m >= 0.8)))
    d = paired("throughput", "gateway_output_bytes", "ssh_output_bytes", lambda x, y: 100.0 * min(x, y) / y)
    lost = sum(series("throughput", "gateway_marker_lost"))
    rows.append(("throughput", f"output delivered to the client, % (runs with lost end marker: {lost:.0f})",
                 spread(d, 2), "100", "", "100", verdict(d, lambda m: m >= 99.99)))

if values["echo"]:
    for p, limit in (("p50", 0.3), ("p99", 2.0)):
        g, b = series("echo", f"gateway_echo_{p}_ms"), series("echo", f"ssh_echo_{p}_ms")
        d = paired("echo", f"gateway_echo_{p}_ms", f"ssh_echo_{p}_ms", lambda x, y: x - y)
        rows.append(("echo", f"keystroke echo {p}, ms", spread(g, 3), spread(b, 3), "added " + spread(d, 3),
                     f"<= {limit} ms", verdict(d, lambda m, l=limit: m <= l)))

if values["setup"]:
    b = series("setup", "ssh_start_to_prompt_ms")
    g = series("setup", "gateway_probe_to_connected_ms")
    r = paired("setup", "gateway_probe_to_connected_ms", "ssh_start_to_prompt_ms", lambda x, y: x / y)
    rows.append(("setup", "probe to connected vs ssh to prompt, ms", spread(g, 1), spread(b, 1),
                 "ratio " + spread(r, 2), "<= 1.2", verdict(r, lambda m: m <= 1.2)))
    g2 = series("setup", "gateway_open_to_prompt_ms")
    r2 = paired("setup", "gateway_open_to_prompt_ms", "ssh_start_to_prompt_ms", lambda x, y: x / y)
    rows.append(("setup", "WebSocket open to prompt vs ssh to prompt, ms", spread(g2, 1), spread(b, 1),
                 "ratio " + spread(r2, 2), "(same target)", verdict(r2, lambda m: m <= 1.2)))

if values["flood"]:
    base = {p: statistics.median(series("echo", f"ssh_echo_{p}_ms")) if series("echo", f"ssh_echo_{p}_ms") else None
            for p in ("p50", "p99")}
    for p, limit in (("p50", 0.3), ("p99", 2.0)):
        g = series("flood", f"flood_victim_echo_{p}_ms")
        if base[p] is None:
            continue
        d = [x - base[p] for x in g]
        rows.append(("flood", f"other session's echo {p} under flood, ms", spread(g, 3), fmt(base[p], 3),
                     "added " + spread(d, 3), f"<= {limit} ms", verdict(d, lambda m, l=limit: m <= l)))
    growth = [x / 1024 for x in series("flood", "flood_rss_growth_kib")]
    # Memory bound for one flooding session with one slow reader: 128 KiB of replay and a
    # queue of 256 chunks of at most 4 KiB (1 MiB), plus the socket's send buffer.
    rows.append(("flood", "service memory growth during flood, MiB", spread(growth, 2), "", "",
                 "<= 2 (128 KiB replay + 1 MiB queue + buffers)", verdict(growth, lambda m: m <= 2.0)))
    cpu = series("flood", "flood_service_cpu_pct")
    rows.append(("flood", "service CPU during flood, % of one core", spread(cpu, 0), "", "", "", ""))

if values["files"]:
    for way in ("up", "down"):
        g, b = series("files", f"files_{way}_mib_s"), series("files", f"scp_{way}_mib_s")
        r = paired("files", f"files_{way}_mib_s", f"scp_{way}_mib_s", lambda x, y: x / y)
        rows.append(("files", f"{'upload' if way == 'up' else 'download'} MiB/s through the page's path vs scp",
                     spread(g, 1), spread(b, 1), "ratio " + spread(r, 2), ">= 0.8", verdict(r, lambda m: m >= 0.8)))
    growth = [x / 1024 for x in series("files", "files_rss_growth_kib")]
    # One transfer holds its channel's pipeline (a few hundred KiB), whatever the file's size.
    rows.append(("files", "service memory growth during the transfers, MiB", spread(growth, 2), "", "",
                 "<= 2 (a transfer's pipeline + buffers)", verdict(growth, lambda m: m <= 2.0)))
    e = paired("files", "files_echo_during_p50_ms", "files_echo_idle_p50_ms", lambda x, y: x / y)
    rows.append(("files", "same session's echo p50 during a transfer vs without, ms",
                 spread(series("files", "files_echo_during_p50_ms"), 3),
                 spread(series("files", "files_echo_idle_p50_ms"), 3), "ratio " + spread(e, 2), "<= 2",
                 verdict(e, lambda m: m <= 2.0)))

def scale_rows(scenario, where):
    s = values[scenario]

    def one(name):
        return s[name].get(1)

    held, req = one("sessions_held"), one("sessions_requested")
    rows.append((scenario, "sessions held / requested",
                 f"{held:.0f} / {req:.0f}", "", "", f"{req:.0f}",
                 "met" if held is not None and held >= req else "NOT MET"))
    if one("setup_seconds") is not None:
        rows.append((scenario, "time to set them up, s", fmt(one("setup_seconds"), 0), "", "", "", ""))
    missing = one("lines_missing")
    rows.append((scenario, "tick lines delivered (missing)", f"{one('lines_delivered'):.0f} ({missing:.0f})", "", "",
                 "0 missing", "met" if missing == 0 and one("sessions_lost_during_hold") == 0 else "NOT MET"))
    per = one("rss_per_session_kib")
    if per is not None:
        rows.append((scenario, "service RSS per session beyond replay, KiB", fmt(per, 1), "", "", "<= 48",
                     "met" if per <= 48 else "NOT MET"))
    rows.append((scenario, "service CPU while ticking, % of one core", fmt(one("busy_cpu_pct"), 1), "", "", "", ""))
    idle = one("idle_cpu_pct")
    rows.append((scenario, "service CPU with all sessions idle, % of one core", fmt(idle, 2), "", "", "< 1",
                 "met" if idle < 1 else "NOT MET"))
    after = one("rss_after_vs_before_pct")
    rows.append((scenario, "service RSS after all ended vs before, %",
                 f"{after:+.1f} ({one('rss_before_kib') / 1024:.1f} -> {one('rss_after_kib') / 1024:.1f} MiB; "
                 f"peak {one('rss_loaded_kib') / 1024:.1f})", "", "", "within 5",
                 "met" if abs(after) <= 5 else "NOT MET"))
    if one("anon_after_kib") is not None:
        a0, a1 = one("anon_before_kib"), one("anon_after_kib")
        rows.append((scenario, "service anonymous memory after all ended vs before, %",
                     f"{100 * (a1 - a0) / a0:+.1f} ({a0 / 1024:.1f} -> {a1 / 1024:.1f} MiB)", "", "", "within 5",
                     "met" if abs(100 * (a1 - a0) / a0) <= 5 else "NOT MET"))

if values["scale"]:
    scale_rows("scale", "")
if values["scale10k"]:
    scale_rows("scale10k", "")
    e = values["scale10k"]
    base = series("echo", "ssh_echo_p99_ms")
    if e["scale_echo_p99_ms"].get(1) is not None and base:
        added = e["scale_echo_p99_ms"][1] - statistics.median(base)
        rows.append(("scale10k", "one active session's echo p99 while all are attached, ms",
                     fmt(e["scale_echo_p99_ms"][1], 3), fmt(statistics.median(base), 3), f"added {added:.3f}",
                     "<= 2.0 ms", "met" if added <= 2.0 else "NOT MET"))

if values["page"]:
    p = values["page"]

    def page(name):
        return p[name].get(1)

    ratio = page("cat_ratio")
    if ratio is not None:
        rows.append(("page", f"cat 32 MiB, page vs ssh -tt (medians), ms", fmt(page("cat_page_ms"), 0),
                     fmt(page("cat_ssh_ms"), 0), f"ratio {ratio:.2f}", "<= 2.0",
                     "met" if ratio <= 2.0 else "NOT MET"))
    longest = page("longest_task_ms")
    if longest is not None:
        rows.append(("page", "longest main-thread task during the cats, ms", fmt(longest, 0), "", "", "<= 50",
                     "met" if longest <= 50 else "NOT MET"))
    ctrlc = page("ctrl_c_ms")
    if ctrlc is not None:
        rows.append(("page", "Ctrl+C during a flood to the prompt painted, slowest, ms", fmt(ctrlc, 0), "", "",
                     "<= 500", "met" if ctrlc <= 500 else "NOT MET"))
    for key, label in (("echo_after_flood", "echo after the floods (5,000 lines of scrollback)"),
                       ("echo_fresh", "echo on a fresh page")):
        e50, e99 = page(f"{key}_p50_ms"), page(f"{key}_p99_ms")
        if e50 is not None:
            rows.append(("page", f"{label}: keydown to painted p50 / p99, ms", f"{e50:.1f} / {e99:.1f}", "", "",
                         "p50 <= 16, p99 <= 50", "met" if e50 <= 16 and e99 <= 50 else "NOT MET"))

headers = ("scenario", "figure", "gateway median (min-max)", "baseline", "vs baseline", "target", "")
widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
line = "| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths)) + " |"
print(line)
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
if failures:
    print()
    print("failed measurements: " + "; ".join(failures))
