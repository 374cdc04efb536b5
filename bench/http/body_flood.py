#!/usr/bin/env python3
"""What many clients announcing large request bodies cost the service: starts the binary on a
free loopback port, opens N connections that each announce a body of --length bytes and send
--fraction of it (never the whole), and reports the server's peak resident memory above its
figure before the flood.

  --target mcp      POST /mcp, the endpoint that reads bodies (no key configured)
  --target missing  POST /nope, a path without a route
  --target nokey    POST /mcp without the key, with MCP_API_KEY set

A client stops sending when the server closes. Prints one CSV header line and one
row: target, conns, bytes each client meant to send, peak growth in MiB, replies by status and
connections the server closed; --out FILE also writes them there."""
import argparse
import collections
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
TARGETS = {"mcp": "/mcp", "missing": "/nope", "nokey": "/mcp"}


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


def wait_ready(port, proc, deadline):
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited during start-up")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(HEALTH)
                if s.recv(4096).startswith(b"HTTP/1.1 200"):
                    return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("server not ready within 30 s")


class Client:
    def __init__(self, port, head, to_send, piece):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.reply = b""
        self.closed = False
        try:
            self.sock.sendall(head)
            left = to_send
            while left:
                sent = self.sock.send(piece[:min(left, len(piece))])
                left -= sent
        except OSError:
            self.closed = True  # the server answered and closed before the body was sent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--target", choices=sorted(TARGETS), default="mcp")
    ap.add_argument("--conns", type=int, default=1000)
    ap.add_argument("--length", type=int, default=2 * 1024 * 1024)
    ap.add_argument("--fraction", type=float, default=1.0,
                    help="share of the body sent; 1.0 sends all but the last byte")
    ap.add_argument("--settle", type=float, default=3.0,
                    help="seconds the server's memory must stay level before it is read")
    ap.add_argument("--out")
    args = ap.parse_args()

    want = args.conns + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, soft), max(hard, want)))

    def server_limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))

    to_send = min(int(args.length * args.fraction), args.length - 1)
    head = (f"POST {TARGETS[args.target]} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: application/json\r\nContent-Length: {args.length}\r\n\r\n").encode()
    piece = memoryview(b" " * (1 << 20))

    port = free_port()
    tmp = tempfile.mkdtemp(prefix="quillmere-flood.")
    env = {k: v for k, v in os.environ.items() if k != "MCP_API_KEY"}
    env.update(PORT=str(port), TOKEN_FILE=os.path.join(tmp, "no-token.json"))
    if args.target == "nokey":
        env["MCP_API_KEY"] = "flood-key"
    with open(os.path.join(tmp, "server.log"), "wb") as log:
        proc = subprocess.Popen([args.binary], env=env, stdout=subprocess.DEVNULL, stderr=log,
                                preexec_fn=server_limits)
    clients = []
    try:
        wait_ready(port, proc, time.monotonic() + 30)
        time.sleep(1)
        before_kb = status_kb(proc.pid, "VmRSS")
        start = time.monotonic()
        # One client after another: each sends what it may before the next connects, so the
        # flood is over long before the server's read deadline could free anything.
        for _ in range(args.conns):
            clients.append(Client(port, head, to_send, piece))
        # The kernel holds what the server has not read yet: wait until the server's memory
        # stops growing, but not into its 60 s read deadline, which would free bodies.
        last, steady = status_kb(proc.pid, "VmRSS"), 0
        while steady < args.settle / 0.5 and time.monotonic() - start < 50:
            time.sleep(0.5)
            now = status_kb(proc.pid, "VmRSS")
            steady = steady + 1 if now - last < 1024 else 0
            last = max(last, now)
        peak_kb = status_kb(proc.pid, "VmHWM")
        # The replies the server sent (refusals) are waiting in the sockets.
        for c in clients:
            c.sock.setblocking(False)
            try:
                while True:
                    data = c.sock.recv(65536)
                    if not data:
                        c.closed = True
                        break
                    c.reply += data
            except BlockingIOError:
                pass
            except OSError:
                c.closed = True
    finally:
        for c in clients:
            c.sock.close()
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    statuses = collections.Counter(
        c.reply.split(b" ", 2)[1].decode() if c.reply.startswith(b"HTTP/") else "none"
        for c in clients)
    closed = sum(1 for c in clients if c.closed)
    growth_mib = (peak_kb - before_kb) / 1024
    replies = " ".join(f"{k}:{v}" for k, v in sorted(statuses.items()))
    lines = [
        "target,conns,sent_each_b,peak_growth_mib,replies,closed_by_server",
        f"{args.target},{args.conns},{to_send},{growth_mib:.1f},{replies},{closed}",
    ]
    print("\n".join(lines))
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        print(f"body_flood.py: {e}", file=sys.stderr)
        sys.exit(1)
