#!/usr/bin/env python3
"""What many clients announcing large request bodies cost the service: starts the binary on a
free loopback port, opens N connections that each announce a body of --length bytes and send
--fraction of it (never the whole), and reports the server's peak resident memory above its
figure before the flood.

  --target mcp      POST /mcp, the endpoint that reads bodies (no key configured)
  --target missing  POST /nope, a path without a route
  --target nokey    POST /mcp without the key, with MCP_API_KEY set

A client stops sending when the server answers or closes. Prints one CSV header line and one
row: target, conns, bytes each client meant to send, peak growth in MiB, replies by status and
connections the server closed; --out FILE also writes them there."""
import argparse
import collections
import os
import resource
import selectors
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
    def __init__(self, port, head, to_send):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(head)
        self.sock.setblocking(False)
        self.left = to_send
        self.reply = b""
        self.closed = False

    def done(self):
        return self.closed or self.left == 0 or b"\r\n" in self.reply


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--target", choices=sorted(TARGETS), default="mcp")
    ap.add_argument("--conns", type=int, default=1000)
    ap.add_argument("--length", type=int, default=2 * 1024 * 1024)
    ap.add_argument("--fraction", type=float, default=1.0,
                    help="share of the body sent; 1.0 sends all but the last byte")
    ap.add_argument("--settle", type=float, default=3.0,
                    help="seconds to hold the connections open once every client is done")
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
        sel = selectors.DefaultSelector()
        for _ in range(args.conns):
            c = Client(port, head, to_send)
            clients.append(c)
            sel.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
        deadline = time.monotonic() + 120
        pending = len(clients)
        while pending and time.monotonic() < deadline:
            for key, events in sel.select(timeout=1):
                c = key.data
                if events & selectors.EVENT_READ:
                    try:
                        data = c.sock.recv(65536)
                        c.reply += data
                        c.closed = c.closed or not data
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        c.closed = True
                if not c.done() and events & selectors.EVENT_WRITE:
                    try:
                        c.left -= c.sock.send(piece[:min(c.left, len(piece))])
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        c.closed = True
                if c.done():
                    sel.unregister(c.sock)
                    pending -= 1
        time.sleep(args.settle)
        peak_kb = status_kb(proc.pid, "VmHWM")
        # Replies that came after a client stopped sending.
        for c in clients:
            c.sock.setblocking(True)
            c.sock.settimeout(0.05)
            try:
                while b"\r\n" not in c.reply:
                    data = c.sock.recv(65536)
                    if not data:
                        c.closed = True
                        break
                    c.reply += data
            except OSError:
                pass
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
