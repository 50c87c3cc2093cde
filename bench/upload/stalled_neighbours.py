#!/usr/bin/env python3
"""Upload throughput of parallel clients with and without stalled connections beside them: the
stalled ones send an upload's header and the first bytes of its body and then nothing, as a
phone that dropped off the Wi-Fi. Rounds alternate on one server; the median of each is taken.

    bench/upload/stalled_neighbours.py [--stalled 1000] [--clients 8] [--sets 160] [--rounds 3]
"""

import argparse
import os
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from serve import allow_many_sockets, start_server  # noqa: E402
from small_sets import BOUNDARY, client  # noqa: E402


def stall(port, count):
    """Connections each inside an upload's file part, never sending more."""
    head = (f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
            f"Content-Length: 100000000\r\n\r\n"
            f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="file"; '
            f'filename="STALL.HEIC"\r\n\r\n').encode() + b"x" * 1000
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head)
        sockets.append(s)
    return sockets


def upload_round(port, first, args, image, thumb):
    errors = []
    per_client = args.sets // args.clients
    threads = [threading.Thread(target=client, args=(port, first + i * per_client, per_client,
                                                      image, thumb, errors))
               for i in range(args.clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    if errors:
        raise SystemExit(f"{len(errors)} failed replies: {errors[0]!r}")
    mib = per_client * args.clients * (len(image) + len(thumb)) / 1048576
    return mib / elapsed


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", default="build/fennimo-serve")
    p.add_argument("--stalled", type=int, default=1000)
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--sets", type=int, default=160)
    p.add_argument("--image-kib", type=int, default=8192)
    p.add_argument("--thumb-kib", type=int, default=50)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--dir", default=None, help="where the backup folder is made")
    args = p.parse_args()
    allow_many_sockets()

    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        server, port = start_server(args.server, os.path.join(work, "backup"), work)
        try:
            image = os.urandom(args.image_kib * 1024)
            thumb = os.urandom(args.thumb_kib * 1024)
            alone, beside = [], []
            first = 0

            def measure(results, stalled_count):
                nonlocal first
                stalled = stall(port, stalled_count)
                time.sleep(2)  # the stalled uploads have begun their temporary files
                results.append(upload_round(port, first, args, image, thumb))
                first += args.sets
                for s in stalled:
                    s.close()
                time.sleep(2)

            # The order alternates, so that a disk slowing down as it fills favours neither.
            for r in range(args.rounds):
                if r % 2 == 0:
                    measure(alone, 0)
                    measure(beside, args.stalled)
                else:
                    measure(beside, args.stalled)
                    measure(alone, 0)
                print(f"round {r + 1}: {alone[-1]:.0f} MiB/s alone, "
                      f"{beside[-1]:.0f} MiB/s beside {args.stalled} stalled connections")
                time.sleep(1)
            a, b = statistics.median(alone), statistics.median(beside)
            print(f"median of {args.rounds}: {a:.0f} MiB/s alone, {b:.0f} MiB/s beside "
                  f"{args.stalled} stalled, change {100 * (b - a) / a:+.1f}% (goal: no drop over 10%)")
            return 0
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
