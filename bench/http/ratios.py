#!/usr/bin/env python3
"""Reads a compare.sh results directory (raw.csv, servers.csv, bodies.csv, idle.csv) and prints
quillmere's performance targets as a markdown table with met/missed per target.

Medians over the repetitions, as in summary.md, but from the unrounded CSV values so that a figure
close to its threshold is judged on the number measured, not on its rounding."""
import csv
import os
import re
import statistics
import sys

SERVICE = "quillmere"
GO = "go-baseline"
PEER = "peer-sdk"
CONNS = 64
# endpoint -> minimum req/s ratio against the Go baseline
GO_THROUGHPUT = {"health": 1.2, "ping": 1.2, "tools_list": 2.0}
PEER_THROUGHPUT = 50.0
IDLE_RSS_MIB = 8.0
STARTUP_MS = 10.0
# 10,000 idle keep-alive connections (idle_conns.py): CPU, memory each, memory after they close
IDLE_CONNS_CPU_PCT = 0.5
IDLE_CONN_BYTES = 6 * 1024
AFTER_CLOSE_KIB = 2 * 1024
ENDPOINT_LABEL = {"health": "GET /health", "ping": "ping", "tools_list": "tools/list"}


def rows(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main(out):
    raw = rows(f"{out}/raw.csv")
    servers = rows(f"{out}/servers.csv")
    bodies = rows(f"{out}/bodies.csv")
    versions = open(f"{out}/versions.txt").read() if os.path.exists(f"{out}/versions.txt") else ""
    machine = re.search(r"host=(.*?) cpus=(\d+)", versions)

    def load(server, endpoint, field):
        return median(number(r[field]) for r in raw if r["server"] == server
                      and r["endpoint"] == endpoint and int(r["conns"]) == CONNS)

    def process(server, field):
        return median(number(r[field]) for r in servers if r["server"] == server)

    reps = len({r["rep"] for r in raw if r["server"] == SERVICE})
    lines = []
    results = []

    def check(what, ours, reference, ratio, target, met):
        verdict = "not measured" if met is None else ("met" if met else "**missed**")
        results.append(met)
        lines.append(f"| {what} | {ours} | {reference} | {ratio} | {target} | {verdict} |")

    def rps(x):
        return "-" if x is None else f"{x:,.0f}"

    def ms(us):
        return "-" if us is None else f"{us / 1000:.2f} ms"

    for endpoint, minimum in GO_THROUGHPUT.items():
        label = ENDPOINT_LABEL[endpoint]
        ours, go = load(SERVICE, endpoint, "rps"), load(GO, endpoint, "rps")
        ratio = ours / go if ours and go else None
        check(f"{label} req/s vs {GO}", rps(ours), rps(go),
              "-" if ratio is None else f"{ratio:.2f}x", f">= {minimum:g}x",
              None if ratio is None else ratio >= minimum)
        ours_p99, go_p99 = load(SERVICE, endpoint, "p99_us"), load(GO, endpoint, "p99_us")
        both = ours_p99 is not None and go_p99 is not None
        check(f"{label} p99 vs {GO}", ms(ours_p99), ms(go_p99),
              f"{ours_p99 / go_p99:.2f}x" if both and go_p99 else "-", f"below {GO}'s",
              ours_p99 < go_p99 if both else None)
    for endpoint in GO_THROUGHPUT:
        ours, peer = load(SERVICE, endpoint, "rps"), load(PEER, endpoint, "rps")
        ratio = ours / peer if ours and peer else None
        check(f"{ENDPOINT_LABEL[endpoint]} req/s vs {PEER}", rps(ours), rps(peer),
              "-" if ratio is None else f"{ratio:.1f}x", f">= {PEER_THROUGHPUT:g}x",
              None if ratio is None else ratio >= PEER_THROUGHPUT)
    idle, go_idle = process(SERVICE, "idle_rss_kb"), process(GO, "idle_rss_kb")
    check("idle RSS", "-" if idle is None else f"{idle / 1024:.1f} MiB",
          "-" if go_idle is None else f"{go_idle / 1024:.1f} MiB ({GO})", "-",
          f"<= {IDLE_RSS_MIB:g} MiB", None if idle is None else idle / 1024 <= IDLE_RSS_MIB)
    start, go_start = (None if us is None else us / 1000
                       for us in (process(SERVICE, "startup_us"), process(GO, "startup_us")))
    check("start-up to first 200 on /health", "-" if start is None else f"{start:.1f} ms",
          "-" if go_start is None else f"{go_start:.1f} ms ({GO})", "-",
          f"<= {STARTUP_MS:g} ms", None if start is None else start <= STARTUP_MS)

    for conns in rows(f"{out}/idle.csv"):
        n = int(conns["conns"])
        cpu, per, after = (number(conns[k]) for k in ("idle_cpu_pct", "rss_per_conn_b", "after_close_kb"))
        check(f"idle CPU with {n:,} idle connections", f"{cpu:.2f} %", "-", "-",
              f"< {IDLE_CONNS_CPU_PCT:g} % of a core", cpu < IDLE_CONNS_CPU_PCT)
        check("RSS per idle connection", f"{per / 1024:.2f} KiB", "-", "-",
              f"<= {IDLE_CONN_BYTES // 1024} KiB", per <= IDLE_CONN_BYTES)
        check("RSS 10 s after they closed, over idle", f"{after / 1024:.2f} MiB", "-", "-",
              f"<= {AFTER_CLOSE_KIB // 1024} MiB", after <= AFTER_CLOSE_KIB)

    print(f"## {SERVICE} against its targets\n")
    host, cpus = machine.groups() if machine else ("unknown host", "?")
    print(f"{host}, {cpus} cores; medians of {reps} repetition(s); throughput and p99 at "
          f"{CONNS} connections; results in {out}.\n")
    print(f"| check | {SERVICE} | reference | ratio | target | result |")
    print("|---|---:|---:|---:|---|---|")
    print("\n".join(lines))
    measured = [r for r in results if r is not None]
    print(f"\n{sum(measured)} of {len(measured)} measured targets met"
          + (f"; {len(results) - len(measured)} not measured" if len(measured) < len(results)
             else "") + ".")

    errors = sum(int(number(r[k]) or 0) for r in raw if r["server"] == SERVICE
                 for k in ("err_connect", "err_read", "err_write", "err_status", "err_timeout"))
    if errors:
        print(f"\nNote: wrk counted {errors} errors (timeouts, non-2xx, socket errors) "
              f"against {SERVICE} over the whole run: see raw.csv.")
    bad = [b for b in bodies if b["server"] == SERVICE and b["status"] != "200"]
    for b in bad:
        print(f"\nWarning: {SERVICE} {b['endpoint']} answered {b['status']}: "
              "its figures do not measure the right reply.")
    foreign = median(number(r["foreign_cpu_pct"]) for r in raw)
    if foreign is not None and foreign > 5:
        print(f"\nWarning: other work on the machine took a median {foreign:.0f} % of all cores "
              "during the runs: a noisy measurement.")


if __name__ == "__main__":
    main(sys.argv[1])
