#!/usr/bin/env python3
"""Turns bench/http/run.sh results into markdown.

  summary.py DIR            one run.sh results directory: the summary run.sh prints
  summary.py --compare DIR  a compare.sh results directory: gathers its runs (runs/rep<N>/<server>/)
                            into raw.csv, servers.csv and bodies.csv there and prints every server
                            side by side, medians over the repetitions
"""
import csv
import os
import re
import statistics
import sys
from collections import defaultdict

ERRORS = ("err_connect", "err_read", "err_write", "err_status", "err_timeout")
SERVICE = "quillmere"


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def ms(us):
    value = float(us) / 1000
    return f"{value:.3f}" if value < 10 else f"{value:.2f}"


def mib(kb):
    return f"{float(kb) / 1024:.1f}" if kb not in (None, "") else "-"


def facts(out):
    values = {}
    for line in open(f"{out}/machine.txt"):
        key, _, value = line.rstrip("\n").partition("=")
        values[key] = value
    return values


def single(out):
    text = open(f"{out}/machine.txt").read().strip()
    runs = rows(f"{out}/results.csv")
    proc = rows(f"{out}/process.csv")[0]

    print(f"# {facts(out).get('server', SERVICE)} HTTP benchmark\n")
    print("```\n" + text + "\n```\n")
    print("Server CPU us/req: the server's user+system CPU time during the run divided by the "
          "requests served. Foreign CPU %: CPU used by anything but the server and wrk during the "
          "run, in % of all cores (other work on the machine; near 0 on a quiet one). errors: "
          "wrk's connect/read/write errors, timeouts (> 2 s) and non-2xx replies.\n")
    print("| endpoint | conns | req/s | p50 ms | p99 ms | server CPU us/req | errors | foreign CPU % |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in runs:
        errors = sum(int(r[k]) for k in ERRORS)
        print(f"| {r['endpoint']} | {r['conns']} | {float(r['rps']):,.0f} | {ms(r['p50_us'])} "
              f"| {ms(r['p99_us'])} | {float(r['cpu_us_per_req']):.1f} | {errors} "
              f"| {float(r['foreign_cpu_pct']):.1f} |")
    print()
    print("Start-up: spawn to the first 200 on GET /health (polled every 1 ms), median and range "
          f"of {proc['startups']} starts. Idle RSS: VmRSS "
          "1 s after start-up, split into anonymous memory and mapped files (shared libraries). "
          "Peak RSS: VmHWM after the whole load (warm-up included). Memory is summed over the "
          "server's processes.\n")
    print("| start-up ms | start-up range ms | idle RSS MiB | idle anon / file MiB | peak RSS MiB | RSS after load MiB "
          "| request log lines |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    print(f"| {int(proc['startup_us']) / 1000:.2f} "
          f"| {int(proc['startup_min_us']) / 1000:.2f}-{int(proc['startup_max_us']) / 1000:.2f} "
          f"| {mib(proc['idle_rss_kb'])} "
          f"| {mib(proc['idle_rss_anon_kb'])} / {mib(proc['idle_rss_file_kb'])} "
          f"| {mib(proc['peak_rss_kb'])} | {mib(proc['after_rss_kb'])} "
          f"| {proc['request_log_lines']} |")


def gather(out):
    """Writes raw.csv, servers.csv and bodies.csv: every run's rows, with server and repetition."""
    raw, servers, bodies = [], [], []
    runs_dir = f"{out}/runs"
    for rep_dir in sorted(os.listdir(runs_dir), key=lambda d: int(d[3:]) if d[3:].isdigit() else 0):
        if not rep_dir.startswith("rep") or not os.path.isdir(f"{runs_dir}/{rep_dir}"):
            continue
        rep = rep_dir[3:]
        for server in sorted(os.listdir(f"{runs_dir}/{rep_dir}")):
            run = f"{runs_dir}/{rep_dir}/{server}"
            if not os.path.exists(f"{run}/process.csv"):
                continue  # an unfinished run
            head = {"server": server, "rep": rep}
            raw += [{**head, **r} for r in rows(f"{run}/results.csv")]
            servers += [{**head, **r} for r in rows(f"{run}/process.csv")]
            for b in rows(f"{run}/bodies.csv"):
                with open(f"{run}/bodies/{b['endpoint']}.json", "rb") as f:
                    bodies.append({**head, **b, "body": f.read()})
    for name, table in (("raw.csv", raw), ("servers.csv", servers),
                        ("bodies.csv", [{k: v for k, v in b.items() if k != "body"} for b in bodies])):
        if table:
            with open(f"{out}/{name}", "w", newline="") as f:
                writer = csv.DictWriter(f, fieldnames=list(table[0]))
                writer.writeheader()
                writer.writerows(table)
    return raw, servers, bodies


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def compare(out):
    raw, servers, bodies = gather(out)
    versions = open(f"{out}/versions.txt").read().strip() if os.path.exists(f"{out}/versions.txt") else ""
    # The servers in the order of the first repetition, as compare.sh lists them.
    listed = re.search(r"^servers=(\S+)", versions, re.M)
    order = [s for s in (listed.group(1).split(",") if listed else []) if any(r["server"] == s for r in servers)]
    order += [s for s in dict.fromkeys(r["server"] for r in servers) if s not in order]
    endpoints = list(dict.fromkeys(r["endpoint"] for r in raw))
    conns = sorted({int(r["conns"]) for r in raw})
    cell = defaultdict(list)
    for r in raw:
        cell[(r["server"], r["endpoint"], int(r["conns"]))].append(r)
    reps = max((len(v) for v in cell.values()), default=0)
    sdk_versions = {}
    for server in order:
        run = next(f"{out}/runs/{d}/{server}" for d in sorted(os.listdir(f"{out}/runs"))
                   if os.path.exists(f"{out}/runs/{d}/{server}/machine.txt"))
        for key, value in facts(run).items():
            if key in ("wrk", "go", "nginx", "node", "@modelcontextprotocol/sdk", "express", "zod"):
                sdk_versions[key] = value

    print(f"# quillmere and the comparison servers ({out})\n")
    print("```\n" + versions + "\n" + " ".join(f"{k}={v}" for k, v in sdk_versions.items()) + "\n```\n")
    print(f"Medians over {reps} repetition(s); req/s range is min-max over them. Latencies from wrk. "
          "Server CPU us/req: the server's user+system CPU time (all its processes) over the requests "
          "served. Foreign CPU %: CPU used by anything but the server and wrk, in % of all cores. "
          "errors: connect, read, write, timeout (> 2 s) and non-2xx, over all repetitions.\n")
    print("| server | endpoint | conns | req/s | req/s range | p50 ms | p99 ms | wire B/req "
          "| server CPU us/req | foreign CPU % | errors |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for s in order:
        for e in endpoints:
            for c in conns:
                group = cell.get((s, e, c))
                if not group:
                    continue
                rps = [float(r["rps"]) for r in group]
                wire = median(float(r["bytes"]) / float(r["requests"]) for r in group if float(r["requests"]))
                errors = sum(int(r[k]) for r in group for k in ERRORS)
                print(f"| {s} | {e} | {c} | {median(rps):,.0f} | {min(rps):,.0f}-{max(rps):,.0f} "
                      f"| {ms(median(float(r['p50_us']) for r in group))} "
                      f"| {ms(median(float(r['p99_us']) for r in group))} "
                      f"| {'-' if wire is None else f'{wire:.0f}'} "
                      f"| {median(float(r['cpu_us_per_req']) for r in group):.1f} "
                      f"| {median(float(r['foreign_cpu_pct']) for r in group):.1f} | {errors} |")
    print()
    cols = [(e, c) for e in endpoints for c in conns]
    for title, field, fmt in (("req/s", "rps", lambda v: f"{v:,.0f}"),
                              ("p99 ms", "p99_us", lambda v: ms(v))):
        print(f"{title}, side by side:\n")
        print("| server | " + " | ".join(f"{e} c{c}" for e, c in cols) + " |")
        print("|---|" + "---:|" * len(cols))
        for s in order:
            values = [median(float(r[field]) for r in cell.get((s, e, c), [])) for e, c in cols]
            print(f"| {s} | " + " | ".join("-" if v is None else fmt(v) for v in values) + " |")
        print()

    # The bodies of the first repetition; "same" when byte for byte the service's (the time in
    # /health aside, which differs from second to second).
    first = {}
    for b in bodies:
        first.setdefault((b["server"], b["endpoint"]), b)

    def same(b):
        ours = first.get((SERVICE, b["endpoint"]))
        if ours is None or b["server"] == SERVICE:
            return ""
        if b["endpoint"] == "health":
            return " (same)" if b["body"][:-23] == ours["body"][:-23] else " (differs)"
        return " (same)" if b["body"] == ours["body"] else " (differs)"

    print("Start-up: spawn to the first 200 on GET /health (polled every 1 ms). Idle RSS: VmRSS 1 s "
          "after start-up; peak RSS: VmHWM after the load; both summed over the server's processes "
          "(nginx: master and workers). Body B: the reply body of one request, and whether it is "
          "byte for byte the service's (health: up to its time).\n")
    print("| server | start-up ms | start-up range ms | idle RSS MiB | peak RSS MiB | RSS after MiB | "
          + " | ".join(f"{e} body B" for e in endpoints) + " |")
    print("|---|---:|---:|---:|---:|---:|" + "---:|" * len(endpoints))
    for s in order:
        group = [r for r in servers if r["server"] == s]
        starts = [int(r["startup_us"]) / 1000 for r in group]
        sizes = []
        for e in endpoints:
            b = first.get((s, e))
            sizes.append("-" if b is None else f"{b['body_bytes']}{same(b)}")
        print(f"| {s} | {median(starts):.1f} | {min(starts):.1f}-{max(starts):.1f} "
              f"| {mib(median(float(r['idle_rss_kb']) for r in group))} "
              f"| {mib(median(float(r['peak_rss_kb']) for r in group))} "
              f"| {mib(median(float(r['after_rss_kb']) for r in group))} | " + " | ".join(sizes) + " |")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--compare":
        compare(sys.argv[2])
    elif len(sys.argv) == 2:
        single(sys.argv[1])
    else:
        sys.exit(__doc__)
