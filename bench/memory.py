#!/usr/bin/env python3
"""The server's resident memory with many idle connections, with stalled transfers, and with
parallel large uploads.

    bench/memory.py [--idle 5000] [--stalled 500] [--uploads 8] [--upload-mib 1024]
                    [--server build/fennimo-serve] [--previous OTHER-BUILD/fennimo-serve]

Idle: each connection asks /ping once and then stays open, quiet; the server's VmRSS is read
before and with them. Stalled: that many uploads that send their header and `--B\r\n` and then
nothing, and as many downloads of an 8 MiB file with a 4 KiB receive window that never read;
VmRSS before and with them, and /ping, /data and a real upload timed beside them. Uploads: that
many `curl -F` uploads of one file at once; VmHWM after. With --previous, the stalled transfers
are measured on both servers, one after the other in the same run.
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


STALLED_UPLOAD = (b"POST /upload HTTP/1.1\r\nHost: x\r\n"
                  b"Content-Type: multipart/form-data; boundary=B\r\n"
                  b"Content-Length: 1000000000\r\n\r\n--B\r\n")


def timed_curl(args):
    start = time.monotonic()
    out = subprocess.run(["curl", "-s", "--max-time", "60"] + args, stdout=subprocess.PIPE).stdout
    return out, time.monotonic() - start


def stalled_transfers(server, folder, work, count):
    """Returns (RSS before, RSS with them) in KiB, and prints what answered beside them."""
    os.makedirs(os.path.join(folder, "origin"), exist_ok=True)
    with open(os.path.join(folder, "origin", "big.bin"), "wb") as f:
        f.write(os.urandom(8 << 20))
    process, port = start_server(server, folder, work)
    held = []
    try:
        before = status_kib(process.pid, "VmRSS")
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(STALLED_UPLOAD)
            held.append(s)
        for _ in range(count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /origin/download/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            held.append(s)
        time.sleep(3)  # every transfer has begun and met its quiet peer
        during = status_kib(process.pid, "VmRSS")
        ping, ping_s = timed_curl([f"http://127.0.0.1:{port}/ping"])
        data, data_s = timed_curl([f"http://127.0.0.1:{port}/data"])
        source = os.path.join(work, "beside.jpg")
        with open(source, "wb") as f:
            f.write(os.urandom(2 << 20))
        upload, upload_s = timed_curl(
            ["-F", "type=1", "-F", "mediaType=1", "-F", "Id=beside", "-F", "originType=1",
             "-F", f"file=@{source};filename=BESIDE.jpg", f"http://127.0.0.1:{port}/upload"])
        print(f"{server}: {count} stalled uploads + {count} stalled downloads: server RSS "
              f"{before // 1024} MiB before, {during // 1024} MiB with them "
              f"({(during - before) / (2 * count):.1f} KiB each); beside them /ping "
              f"{ping_s * 1000:.0f} ms {ping[:20]!r}, /data {data_s * 1000:.0f} ms {data[:20]!r}, "
              f"upload of 2 MiB {upload_s * 1000:.0f} ms {upload[:20]!r}")
        return before, during
    finally:
        for s in held:
            s.close()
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
    p.add_argument("--previous", default=None,
                   help="another build's fennimo-serve, for the stalled transfers beside this one")
    p.add_argument("--idle", type=int, default=5000)
    p.add_argument("--stalled", type=int, default=500)
    p.add_argument("--uploads", type=int, default=8)
    p.add_argument("--upload-mib", type=int, default=1024)
    p.add_argument("--dir", default=None, help="where the backup folders are made")
    args = p.parse_args()
    allow_many_sockets()
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        if args.idle:
            idle_connections(args.server, os.path.join(work, "idle"), work, args.idle)
        if args.stalled:
            for i, server in enumerate([args.server] + ([args.previous] if args.previous else [])):
                stalled_transfers(server, os.path.join(work, f"stalled-{i}"), work, args.stalled)
        if args.uploads:
            parallel_uploads(args.server, os.path.join(work, "uploads"), work, args.uploads,
                             args.upload_mib)
    return 0


if __name__ == "__main__":
    sys.exit(main())
