#!/usr/bin/env python3
"""What idle keep-alive connections cost the service: starts the binary on a free loopback port,
opens N connections that each get one GET /health answered and then stay open, and measures

  idle_cpu_pct     the server's CPU time over 10 s with the connections open, in % of one core
  rss_per_conn_b   (VmRSS with the connections open - VmRSS before them) / N, in bytes
  after_close_kb   VmRSS 10 s after the connections closed, minus VmRSS before them

The server gets a descriptor limit of N + 1024; this process raises its own to match.
Prints one CSV header line and one row; --out FILE also writes them there."""
import argparse
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

REQUEST = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed before the reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed inside the reply")
        body += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"unexpected reply {head[:40]!r}")


def wait_ready(port, proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited during start-up")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(REQUEST)
                read_reply(s)
                return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("server not ready within 30 s")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--conns", type=int, default=10000)
    ap.add_argument("--measure", type=float, default=10.0, help="seconds of idle CPU measurement")
    ap.add_argument("--after", type=float, default=10.0, help="seconds to wait after closing")
    ap.add_argument("--out")
    args = ap.parse_args()

    want = args.conns + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, soft), max(hard, want)))

    def server_limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))

    port = free_port()
    tmp = tempfile.mkdtemp(prefix="quillmere-idle.")
    env = {k: v for k, v in os.environ.items() if k != "MCP_API_KEY"}
    env.update(PORT=str(port), TOKEN_FILE=os.path.join(tmp, "no-token.json"))
    with open(os.path.join(tmp, "server.log"), "wb") as log:
        proc = subprocess.Popen([args.binary], env=env, stdout=subprocess.DEVNULL, stderr=log,
                                preexec_fn=server_limits)
    conns = []
    try:
        wait_ready(port, proc, time.monotonic() + 30)
        time.sleep(1)
        before_kb = status_kb(proc.pid, "VmRSS")
        for _ in range(args.conns):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(REQUEST)
            read_reply(s)
            conns.append(s)
        time.sleep(2)  # let the last replies' work settle
        t0, c0 = time.monotonic(), cpu_ticks(proc.pid)
        time.sleep(args.measure)
        t1, c1 = time.monotonic(), cpu_ticks(proc.pid)
        open_kb = status_kb(proc.pid, "VmRSS")
        for s in conns:
            s.close()
        conns = []
        time.sleep(args.after)
        after_kb = status_kb(proc.pid, "VmRSS")
    finally:
        for s in conns:
            s.close()
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    tck = os.sysconf("SC_CLK_TCK")
    idle_cpu_pct = (c1 - c0) / tck / (t1 - t0) * 100
    per_conn = (open_kb - before_kb) * 1024 / args.conns
    lines = [
        "conns,idle_rss_kb,open_rss_kb,after_close_rss_kb,idle_cpu_pct,rss_per_conn_b,after_close_kb",
        f"{args.conns},{before_kb},{open_kb},{after_kb},{idle_cpu_pct:.3f},{per_conn:.0f},"
        f"{after_kb - before_kb}",
    ]
    print("\n".join(lines))
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        print(f"idle_conns.py: {e}", file=sys.stderr)
        sys.exit(1)
