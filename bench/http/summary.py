#!/usr/bin/env python3
"""Turns a bench/http/run.sh results directory into the markdown summary it prints."""
import csv
import sys


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def ms(us):
    value = float(us) / 1000
    return f"{value:.3f}" if value < 10 else f"{value:.2f}"


def mib(kb):
    return f"{int(kb) / 1024:.1f}" if kb else "-"


def main(out):
    facts = open(f"{out}/machine.txt").read().strip()
    runs = rows(f"{out}/results.csv")
    proc = rows(f"{out}/process.csv")[0]

    print("# quillmere HTTP benchmark\n")
    print("```\n" + facts + "\n```\n")
    print("Server CPU us/req: the server's user+system CPU time during the run divided by the "
          "requests served. Foreign CPU %: CPU used by anything but the server and wrk during the "
          "run, in % of all cores (other work on the machine; near 0 on a quiet one). errors: "
          "wrk's connect/read/write errors, timeouts (> 2 s) and non-2xx replies.\n")
    print("| endpoint | conns | req/s | p50 ms | p99 ms | server CPU us/req | errors | foreign CPU % |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in runs:
        errors = sum(int(r[k]) for k in
                     ("err_connect", "err_read", "err_write", "err_status", "err_timeout"))
        print(f"| {r['endpoint']} | {r['conns']} | {float(r['rps']):,.0f} | {ms(r['p50_us'])} "
              f"| {ms(r['p99_us'])} | {float(r['cpu_us_per_req']):.1f} | {errors} "
              f"| {float(r['foreign_cpu_pct']):.1f} |")
    print()
    print("Start-up: spawn to the first 200 on GET /health (polled every 1 ms), median and range "
          f"of {proc['startups']} starts. Idle RSS: VmRSS "
          "1 s after start-up, split into anonymous memory and mapped files (shared libraries). "
          "Peak RSS: VmHWM after the whole load (warm-up included).\n")
    print("| start-up ms | start-up range ms | idle RSS MiB | idle anon / file MiB | peak RSS MiB | RSS after load MiB "
          "| request log lines |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    print(f"| {int(proc['startup_us']) / 1000:.2f} "
          f"| {int(proc['startup_min_us']) / 1000:.2f}-{int(proc['startup_max_us']) / 1000:.2f} "
          f"| {mib(proc['idle_rss_kb'])} "
          f"| {mib(proc['idle_rss_anon_kb'])} / {mib(proc['idle_rss_file_kb'])} "
          f"| {mib(proc['peak_rss_kb'])} | {mib(proc['after_rss_kb'])} "
          f"| {proc['request_log_lines']} |")


if __name__ == "__main__":
    main(sys.argv[1])
