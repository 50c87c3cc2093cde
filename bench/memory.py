#!/usr/bin/env python3
"""The server's resident memory with many idle connections, and with parallel large uploads.

    bench/memory.py [--idle 5000] [--uploads 8] [--upload-mib 1024] [--server build/fennimo-serve]

Idle: each connection asks /ping once and then stays open, quiet; the server's VmRSS is read
before and with them. Uploads: that many `curl -F` uploads of one file at once; VmHWM after.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve import allow_many_sockets, start_server, status_kib  # noqa: E402


def idle_connections(server, folder, work, count):
    process, port = start_server(server, folder, work)
    try:
        before = status_kib(process.pid, "VmRSS")
        held = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")
            held.append(s)
        for s in held:
            reply = s.recv(4096)
            if not reply.startswith(b"HTTP/1.1 200"):
                raise SystemExit(f"unexpected reply {reply[:40]!r}")
        time.sleep(1)
        during = status_kib(process.pid, "VmRSS")
        for s in held:
            s.close()
        print(f"{count} idle connections: server RSS {before // 1024} MiB before, "
              f"{during // 1024} MiB with them ({(during - before) / count:.1f} KiB each)")
    finally:
        process.terminate()
        process.wait()


def parallel_uploads(server, folder, work, count, mib):
    source = os.path.join(work, "source.MOV")
    with open(source, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1 << 20))
    process, port = start_server(server, folder, work)
    try:
        start = time.monotonic()
        curls = [subprocess.Popen(
            ["curl", "-s", "-F", "type=1", "-F", "mediaType=2", "-F", f"Id=mem-{i}", "-F",
             "originType=2", "-F", f"file=@{source};filename=MEM{i}.MOV",
             f"http://127.0.0.1:{port}/upload"], stdout=subprocess.PIPE)
            for i in range(count)]
        replies = [c.communicate()[0] for c in curls]
        elapsed = time.monotonic() - start
        ok = sum(r.startswith(b'{"code":1,') for r in replies)
        peak = status_kib(process.pid, "VmHWM")
        print(f"{count} parallel uploads of {mib} MiB: {ok} accepted in {elapsed:.1f} s, "
              f"server peak RSS {peak // 1024} MiB")
    finally:
        process.terminate()
        process.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", default="build/fennimo-serve")
    p.add_argument("--idle", type=int, default=5000)
    p.add_argument("--uploads", type=int, default=8)
    p.add_argument("--upload-mib", type=int, default=1024)
    p.add_argument("--dir", default=None, help="where the backup folders are made")
    args = p.parse_args()
    allow_many_sockets()
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        idle_connections(args.server, os.path.join(work, "idle"), work, args.idle)
        if args.uploads:
            parallel_uploads(args.server, os.path.join(work, "uploads"), work, args.uploads,
                             args.upload_mib)
    return 0


if __name__ == "__main__":
    sys.exit(main())
