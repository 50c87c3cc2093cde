#!/usr/bin/env python3
"""Image-only sets (an image part and a thumbnail part) uploaded by parallel clients over
loopback to build/fennimo-serve: sets per second, and the server's peak resident memory.

    bench/upload/small_sets.py [--sets 2000] [--clients 8] [--image-kib 2048] [--thumb-kib 50]
"""

import argparse
import http.client
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

BOUNDARY = "fennimoBenchBoundary"


def form(fields, filename, data):
    head = b"".join(
        f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
        for k, v in fields.items())
    head += (f'--{BOUNDARY}\r\nContent-Disposition: form-data; name="file"; '
             f'filename="{filename}"\r\nContent-Type: application/octet-stream\r\n\r\n').encode()
    return head + data + f"\r\n--{BOUNDARY}--\r\n".encode()


def client(port, first, count, image, thumb, errors):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"Content-Type": f"multipart/form-data; boundary={BOUNDARY}"}
    for n in range(first, first + count):
        set_id = f"bench-{n}"
        common = {"mediaType": "1", "Id": set_id, "originType": "1", "fileDate": "1700000000"}
        for type_, name, data in (("1", f"IMG_{n}.HEIC", image), ("2", f"IMG_{n}.JPG", thumb)):
            conn.request("POST", "/upload", form({"type": type_, **common}, name, data), headers)
            reply = conn.getresponse().read()
            if not reply.startswith(b'{"code":1,'):
                errors.append(reply)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", default="build/fennimo-serve")
    p.add_argument("--sets", type=int, default=2000)
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--image-kib", type=int, default=2048)
    p.add_argument("--thumb-kib", type=int, default=50)
    p.add_argument("--dir", default=None, help="where the backup folder is made")
    args = p.parse_args()

    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        folder = os.path.join(work, "backup")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        log = open(os.path.join(work, "server.log"), "wb")
        server = subprocess.Popen([args.server, folder, f"127.0.0.1:{port}"], stdout=log,
                                  stderr=subprocess.STDOUT)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            image = os.urandom(args.image_kib * 1024)
            thumb = os.urandom(args.thumb_kib * 1024)
            errors = []
            per_client = args.sets // args.clients
            threads = [threading.Thread(target=client,
                                        args=(port, i * per_client, per_client, image, thumb,
                                              errors))
                       for i in range(args.clients)]
            start = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - start
            with open(f"/proc/{server.pid}/status") as status:
                peak = next(line.split()[1] for line in status if line.startswith("VmHWM"))
            sets = per_client * args.clients
            recorded = sqlite3.connect(os.path.join(folder, "uploads.db")).execute(
                "SELECT COUNT(*) FROM files").fetchone()[0]
            mib = sets * (args.image_kib + args.thumb_kib) / 1024
            print(f"sets:            {sets} from {args.clients} clients, {recorded} recorded, "
                  f"{len(errors)} failed replies")
            print(f"elapsed:         {elapsed:.1f} s")
            print(f"sets per second: {sets / elapsed:.0f} ({mib / elapsed:.0f} MiB/s of parts)")
            print(f"server peak RSS: {int(peak) // 1024} MiB (VmHWM {peak} kB)")
            return 0 if not errors and recorded == sets else 1
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
