#!/usr/bin/env python3
"""Start-up time of one or more HTTP servers, measured alike and alternately.

Each start: spawn the binary with PORT set to a free loopback port, then connect and send
GET /health every 0.5 ms until a 200 arrives; the time from spawn to that reply is recorded and
the server is stopped with SIGTERM. Nothing in the polling loop forks.

usage: bench/http/startup.py [--starts N] BINARY [BINARY ...]
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health_ok(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def start_once(binary, workdir):
    port = free_port()
    env = dict(os.environ, PORT=str(port), TOKEN_FILE=os.path.join(workdir, "no-token.json"))
    env.pop("MCP_API_KEY", None)
    with open(os.path.join(workdir, "server.log"), "ab") as log:
        t0 = time.perf_counter()
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=log)
        try:
            deadline = t0 + 30
            while not health_ok(port):
                if proc.poll() is not None:
                    sys.exit(f"{binary} exited with status {proc.returncode} during start-up")
                if time.perf_counter() > deadline:
                    sys.exit(f"{binary}: no 200 on GET /health within 30 s")
                time.sleep(0.0005)
            return (time.perf_counter() - t0) * 1000
        finally:
            proc.terminate()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--starts", type=int, default=21)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    times = {b: [] for b in args.binaries}
    with tempfile.TemporaryDirectory() as workdir:
        for _ in range(args.starts):
            for binary in args.binaries:
                times[binary].append(start_once(binary, workdir))
    for binary, ms in times.items():
        print(f"{binary}: median {statistics.median(ms):.2f} ms, "
              f"range {min(ms):.2f}-{max(ms):.2f} ms over {len(ms)} starts")


if __name__ == "__main__":
    main()
