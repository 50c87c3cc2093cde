#!/usr/bin/env python3
"""Upload and download of one large file over loopback with curl, on this build's server and on
another build's (the previous one), taking turns in one run so both meet the same load; the
median of the rounds and each server's peak resident memory.

    bench/against_previous.py --previous OTHER-BUILD/fennimo-serve [--server build/fennimo-serve]
                              [--mib 1024] [--rounds 3] [--dir /tmp]

Upload: `curl -F` of the file as a set's video part; the staged file is checked by size and
removed. Download: `curl` of the file from origin/, its bytes counted.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve import start_server, status_kib  # noqa: E402


def curl_speed(args):
    """(HTTP status, bytes per second up, down, bytes downloaded, standard output)."""
    out = subprocess.run(["curl", "-s", "-w", "\n%{http_code} %{speed_upload} %{speed_download} "
                          "%{size_download}"] + args, stdout=subprocess.PIPE, check=True).stdout
    body, _, figures = out.decode().rpartition("\n")
    status, up, down, size = figures.split()
    return int(status), float(up), float(down), int(size), body


def upload(port, source, folder, round_no):
    status, speed, _, _, body = curl_speed(
        ["-F", "type=1", "-F", "mediaType=2", "-F", f"Id=bench-{round_no}", "-F", "originType=2",
         "-F", f"file=@{source};filename=BIG.MOV", f"http://127.0.0.1:{port}/upload"])
    if status != 200 or not body.startswith('{"code":1,'):
        raise SystemExit(f"upload answered {status} {body!r}")
    staging = os.path.join(folder, "staging")
    staged = [os.path.join(staging, name) for name in os.listdir(staging)]
    if [os.path.getsize(path) for path in staged] != [os.path.getsize(source)]:
        raise SystemExit(f"staging holds {staged}, not the uploaded file")
    os.remove(staged[0])
    return speed


def download(port, size):
    status, _, speed, got, _ = curl_speed(
        ["-o", "/dev/null", f"http://127.0.0.1:{port}/origin/download/big.bin"])
    if status != 200 or got != size:
        raise SystemExit(f"download answered {status} with {got} of {size} bytes")
    return speed


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", default="build/fennimo-serve")
    p.add_argument("--previous", required=True)
    p.add_argument("--mib", type=int, default=1024)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--dir", default=None, help="where the backup folders are made")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        source = os.path.join(work, "source.MOV")
        with open(source, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        servers = {}
        try:
            for name, binary in (("this build", args.server), ("previous", args.previous)):
                folder = os.path.join(work, name.replace(" ", "-"))
                os.makedirs(os.path.join(folder, "origin"))
                os.link(source, os.path.join(folder, "origin", "big.bin"))
                process, port = start_server(binary, folder, work)
                servers[name] = (process, port, folder, {"upload": [], "download": []})
            subprocess.run(["sync"], check=True)
            for r in range(args.rounds):
                # The order alternates, so that neither always meets the disk's write-back.
                order = list(servers) if r % 2 == 0 else list(reversed(servers))
                for name in order:
                    process, port, folder, speeds = servers[name]
                    speeds["upload"].append(upload(port, source, folder, r) / 1048576)
                    subprocess.run(["sync"], check=True)
                    speeds["download"].append(download(port, args.mib << 20) / 1048576)
                print(f"round {r + 1}: " + ", ".join(
                    f"{name} upload {s['upload'][-1]:.0f} MiB/s download {s['download'][-1]:.0f} MiB/s"
                    for name, (_, _, _, s) in servers.items()))
            for name, (process, _, _, speeds) in servers.items():
                print(f"median of {args.rounds}, {name}: upload "
                      f"{statistics.median(speeds['upload']):.0f} MiB/s, download "
                      f"{statistics.median(speeds['download']):.0f} MiB/s, peak RSS "
                      f"{status_kib(process.pid, 'VmHWM') // 1024} MiB")
        finally:
            for process, _, _, _ in servers.values():
                process.terminate()
                process.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
