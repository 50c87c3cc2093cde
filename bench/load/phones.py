#!/usr/bin/env python3
"""Plays several phones at once against build/fennimo-serve over loopback.

Each phone uploads its sets part by part (image, video, thumbnail as the origin type needs, in a
random order), resends what was not acknowledged, and restarts a set whose parts were staged by a
server that has since been killed (a service start clears the staging area). With --kill the
tool kills the server with SIGKILL at random moments and starts it again, many times.

With --same-names every phone numbers its files the same way (IMG_0001 upward) and set n of every
phone falls in the same month, as two phones backing up into one folder do: a set may then be
stored under a suffixed name (IMG_0001_2.HEIC), and every file a set records must still hold that
set's own bytes. Every other phone names its thumbnails in lower case (IMG_0001.jpg beside
IMG_0001.JPG), and in every fourth month all phones send one identical thumbnail with images and
videos of their own, so that sets meet where only some of their files are alike.

After the run it checks every acknowledged set twice: in the folder and database, and as the
phone sees it, by its record in /data and the digests of its downloads. Then it damages the
database (--damage), starts the server again so that the start rebuilds it from the files, and
checks that every rebuilt record names the files of one set only, and each set's files all.

At the end it checks the backup folder: every set recorded exactly once, every file it records in
its month folder with the bytes that were sent, staging empty, the database intact, nothing
deleted, and nothing left over (a restart removes the temporary files of a killed server). Exit
code 0 only when every check holds.
"""

import argparse
import collections
import hashlib
import http.client
import json
import os
import random
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from datetime import datetime, timezone

MiB = 1024 * 1024
BOUNDARY = "fennimoLoadBoundary7d1f"
KIND_FIELDS = {"img": ("1", "1"), "vid": ("1", "2"), "cmp": ("2", "1")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The server process, restarted after every kill; tracks its peak resident memory."""

    def __init__(self, binary, folder, port):
        self.binary, self.folder, self.port = binary, folder, port
        self.process = None
        self.generation = 0
        self.peak_rss_kib = 0
        self.lock = threading.Lock()
        self.log_path = os.path.join(os.path.dirname(folder), "server.log")
        self.log = open(self.log_path, "ab")

    def start(self):
        with self.lock:
            self.process = subprocess.Popen(
                [self.binary, self.folder, f"127.0.0.1:{self.port}"],
                stdout=self.log, stderr=subprocess.STDOUT)
            self.generation += 1
        deadline = time.time() + 120
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if self.process.poll() is not None:
                    raise RuntimeError("server exited at start; see server.log")
                time.sleep(0.05)
        raise RuntimeError("server did not start listening")

    def sample_memory(self):
        try:
            with open(f"/proc/{self.process.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.peak_rss_kib = max(self.peak_rss_kib, int(line.split()[1]))
        except OSError:
            pass

    def kill(self):
        with self.lock:
            self.sample_memory()
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()

    def stop(self):
        self.sample_memory()
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=60)


def part_bytes(seed, set_id, kind, size):
    """Deterministic content, produced in pieces so no part is ever whole in memory."""
    rng = random.Random(f"{seed}/{set_id}/{kind}")
    remaining = size
    while remaining > 0:
        n = min(remaining, 4 * MiB)
        yield rng.randbytes(n)
        remaining -= n


def part_digest(seed, set_id, kind, size):
    h = hashlib.sha256()
    for piece in part_bytes(seed, set_id, kind, size):
        h.update(piece)
    return h.hexdigest()


class Phone(threading.Thread):
    def __init__(self, index, args, server, sets, stats):
        super().__init__(daemon=True)
        self.index, self.args, self.server, self.sets, self.stats = index, args, server, sets, stats
        self.rng = random.Random(f"{args.seed}/phone/{index}")
        self.failure = None

    def upload(self, item, kind):
        fields = {
            "type": KIND_FIELDS[kind][0], "mediaType": KIND_FIELDS[kind][1], "Id": item["id"],
            "originType": item["origin"], "videoTime": item["video_time"],
            "fileDate": str(item["file_date"]),
        }
        name, size = item["names"][kind], item["sizes"][kind]
        head = "".join(
            f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n"
            for k, v in fields.items())
        head += (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
                 f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n")
        tail = f"\r\n--{BOUNDARY}--\r\n".encode()
        head = head.encode()

        def body():
            yield head
            yield from part_bytes(self.args.seed, item["content"][kind], kind, size)
            yield tail

        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=300)
        try:
            connection.putrequest("POST", "/upload")
            connection.putheader("Content-Type", f"multipart/form-data; boundary={BOUNDARY}")
            connection.putheader("Content-Length", str(len(head) + size + len(tail)))
            connection.endheaders()
            for piece in body():
                connection.send(piece)
            reply = connection.getresponse()
            text = reply.read()
        finally:
            connection.close()
        answer = json.loads(text)
        if answer.get("code") != 1:
            raise RuntimeError(f"upload refused: {reply.status} {text!r}")
        self.stats.add_bytes(size)

    def run(self):
        try:
            for item in self.sets:
                while True:
                    generation = self.server.generation
                    kinds = list(item["kinds"])
                    self.rng.shuffle(kinds)
                    try:
                        for kind in kinds:
                            self.upload(item, kind)
                    except (OSError, http.client.HTTPException, ValueError):
                        time.sleep(0.05)
                        continue
                    # Parts acknowledged by a server that was killed before the set completed
                    # were cleared from staging at its restart: send the whole set again.
                    if generation == self.server.generation or self.committed(item):
                        break
                item["acknowledged"] = True
                self.stats.add_set()
        except Exception as error:  # noqa: BLE001 - reported by the main thread
            self.failure = error

    def committed(self, item):
        db = os.path.join(self.server.folder, "uploads.db")
        try:
            with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10) as c:
                return c.execute("SELECT 1 FROM files WHERE id = ?", (item["id"],)).fetchone() is not None
        except sqlite3.Error:
            return False


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.sets = 0
        self.bytes = 0
        self.files_checked = 0
        self.suffixed = 0

    def add_set(self):
        with self.lock:
            self.sets += 1

    def add_bytes(self, n):
        with self.lock:
            self.bytes += n


def make_sets(args, phone):
    rng = random.Random(f"{args.seed}/sets/{phone}")
    sets = []
    for n in range(args.sets):
        set_id = f"P{phone}-{n:05d}"
        origin = rng.choice(["1", "2", "3"])
        kinds = {"1": ["img", "cmp"], "2": ["vid", "cmp"], "3": ["img", "vid", "cmp"]}[origin]
        stem = f"IMG_{n + 1:04d}" if args.same_names else f"IMG_{phone}_{n:05d}"
        sizes = {
            "img": rng.randint(args.min_kib, args.max_kib) * 1024,
            "vid": rng.randint(args.min_kib, args.max_kib) * 1024,
            "cmp": rng.randint(max(1, args.min_kib // 4), max(2, args.min_kib)) * 1024,
        }
        content = {kind: set_id for kind in sizes}
        thumbnail = stem + (".jpg" if args.same_names and phone % 2 else ".JPG")
        if args.same_names and n % 4 == 3:  # the same thumbnail from every phone
            shared = random.Random(f"{args.seed}/shared/{n}")
            content["cmp"] = f"shared-{n}"
            sizes["cmp"] = shared.randint(max(1, args.min_kib // 4), max(2, args.min_kib)) * 1024
            thumbnail = stem + ".JPG"
        file_date = rng.randint(1420070400, 1767225599)  # 2015 to 2025
        if args.same_names:  # the same month for set n of every phone, another second
            day = random.Random(f"{args.seed}/day/{n}").randint(1420070400, 1767139200)
            file_date = day - day % 86400 + rng.randint(0, 86399)
            # Each phone a month later than the one before: set n of one phone meets set n of the
            # next in no month, but its stem in every other one.
            file_date += phone * args.months_apart * 31 * 86400
        sets.append({
            "id": set_id, "origin": origin, "kinds": kinds, "sizes": sizes,
            "names": {"img": stem + ".HEIC", "vid": stem + ".MOV", "cmp": thumbnail},
            "content": content,
            "video_time": "3.5" if "vid" in kinds else "-1", "file_date": file_date,
            "acknowledged": False,
        })
    for k in range(args.huge if phone == 0 else 0):
        sets[k]["sizes"]["vid" if "vid" in sets[k]["kinds"] else "img"] = 1024 * MiB
    return sets


def verify(args, folder, all_sets, stats):
    problems = []
    db = os.path.join(folder, "uploads.db")
    with sqlite3.connect(db) as c:
        integrity = c.execute("PRAGMA integrity_check").fetchone()[0]
        if integrity != "ok":
            problems.append(f"integrity_check: {integrity}")
        rows = {r[0]: r for r in c.execute(
            "SELECT id, origin_type, image_path, video_path, compressed, subdir, file_date FROM files")}
        staging_rows = c.execute("SELECT COUNT(*) FROM staging").fetchone()[0]
    if staging_rows:
        problems.append(f"{staging_rows} rows left in staging")
    leftovers = [n for n in os.listdir(os.path.join(folder, "staging"))]
    if leftovers:
        problems.append(f"{len(leftovers)} files left in the staging folder")
    for item in (s for s in all_sets if s["acknowledged"]):
        row = rows.get(item["id"])
        if row is None:
            problems.append(f"set {item['id']} missing")
            continue
        month = datetime.fromtimestamp(item["file_date"], timezone.utc).strftime("%Y-%m")
        if row[5] != month or row[1] != item["origin"] or row[6] != str(item["file_date"]):
            problems.append(f"set {item['id']} recorded as {row}")
        recorded = {"img": row[2], "vid": row[3], "cmp": row[4]}
        stems = set()
        for kind in item["kinds"]:
            base = "compressed" if kind == "cmp" else "origin"
            name = recorded[kind]
            sent_stem, extension = os.path.splitext(item["names"][kind])
            match = re.fullmatch(re.escape(sent_stem) + r"(_[0-9]+)?" + re.escape(extension),
                                 name or "")
            if not match:
                problems.append(f"set {item['id']} records {kind} as {name!r}")
                continue
            stems.add(match.group(1))
            if name != item["names"][kind]:
                stats.suffixed += 1
            path = os.path.join(folder, base, month, name)
            if not os.path.exists(path):
                problems.append(f"{path} missing")
                continue
            h = hashlib.sha256()
            with open(path, "rb") as f:
                for piece in iter(lambda: f.read(4 * MiB), b""):
                    h.update(piece)
            if h.hexdigest() != expected_digest(args, item, kind):
                problems.append(f"{path} holds other bytes than set {item['id']} sent")
            stats.files_checked += 1
        if len(stems) > 1:
            problems.append(f"set {item['id']} stored under different suffixes {stems}")
    if len(rows) != len(all_sets):
        problems.append(f"{len(rows)} records for {len(all_sets)} sets")
    problems += unexpected_leftovers(folder)
    return problems


def unexpected_leftovers(folder, rebuilt=False):
    allowed = {"origin", "compressed", "staging", "uploads.db", "uploads.db-wal", "uploads.db-shm"}
    return [f"unexpected leftover {name}" for name in os.listdir(folder)
            if name not in allowed and not (rebuilt and name.startswith("uploads.db.corrupt."))]


_digests = {}


def expected_digest(args, item, kind):
    key = (item["content"][kind], kind, item["sizes"][kind])
    if key not in _digests:
        _digests[key] = part_digest(args.seed, *key)
    return _digests[key]


def listed_records(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        connection.request("GET", "/data")
        answer = json.loads(connection.getresponse().read())
    finally:
        connection.close()
    if answer.get("code") != 1:
        raise RuntimeError(f"/data refused: {answer}")
    return answer["fileList"]


def download_digest(port, kind, name):
    """The digest of what the phone gets for a recorded name; None when it gets no file."""
    base = "compressed" if kind == "cmp" else "origin"
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        connection.request("GET", f"/{base}/download/{urllib.parse.quote(name)}")
        reply = connection.getresponse()
        h = hashlib.sha256()
        for piece in iter(lambda: reply.read(MiB), b""):
            h.update(piece)
        return h.hexdigest() if reply.status == 200 else None
    finally:
        connection.close()


RECORD_NAMES = {"img": "imagePath", "vid": "videoPath", "cmp": "compressed"}


def verify_served(args, port, all_sets):
    """Every acknowledged set as the phone sees it: its record in /data, its bytes downloaded."""
    problems = []
    records = {r["Id"]: r for r in listed_records(port)}
    for item in (s for s in all_sets if s["acknowledged"]):
        record = records.get(item["id"])
        if record is None:
            problems.append(f"set {item['id']} not listed by /data")
            continue
        if (record["originType"], record["fileDate"], record["videoTime"]) != (
                item["origin"], str(item["file_date"]), item["video_time"]):
            problems.append(f"set {item['id']} listed as {record}")
        for kind in item["kinds"]:
            name = record[RECORD_NAMES[kind]]
            digest = download_digest(port, kind, name) if name else None
            if digest is None:
                problems.append(f"set {item['id']}: no download for its {kind} {name!r}")
            elif digest != expected_digest(args, item, kind):
                problems.append(f"set {item['id']}: the download of {name} serves other bytes")
    return problems


def damage_database(folder, how):
    db = os.path.join(folder, "uploads.db")
    if how == "header":
        with open(db, "r+b") as f:
            f.write(b"\0" * 100)
    else:  # so few rows that the start finds the record count suspect
        with sqlite3.connect(db) as c:
            c.execute("DELETE FROM files WHERE rowid % 4 != 0")
        c.close()


def verify_rebuilt(args, port, all_sets):
    """Every rebuilt record names the files of one set only, and every set has its files in one."""
    problems = []
    owners = {}  # (kind, digest) to the ids of the sets that sent those bytes
    sets = {s["id"]: s for s in all_sets if s["acknowledged"]}
    for item in sets.values():
        for kind in item["kinds"]:
            owners.setdefault((kind, expected_digest(args, item, kind)), set()).add(item["id"])
    records = listed_records(port)
    whole = set()
    for record in records:
        candidates = None
        names = {kind: record[field] for kind, field in RECORD_NAMES.items() if record[field]}
        for kind, name in names.items():
            digest = download_digest(port, kind, name)
            if digest is None:
                problems.append(f"rebuilt record {record['Id']}: no download for {kind} {name!r}")
                candidates = set()
                continue
            found = owners.get((kind, digest), set())
            candidates = found if candidates is None else candidates & found
        if not candidates:
            problems.append(f"rebuilt record {record['Id']} pairs files of different sets: "
                            f"{sorted(names.values())}")
            continue
        for set_id in candidates:
            missing = [k for k in sets[set_id]["kinds"] if k not in names]
            if missing:
                problems.append(f"rebuilt record {record['Id']} lacks the {missing} of set {set_id}")
            else:
                whole.add(set_id)
    for set_id in sorted(set(sets) - whole):
        problems.append(f"set {set_id} has no rebuilt record with all its files")
    return problems, len(records)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", default="build/fennimo-serve")
    p.add_argument("--folder", help="backup folder (default: a new temporary folder)")
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--sets", type=int, default=1000, help="sets per client")
    p.add_argument("--min-kib", type=int, default=100)
    p.add_argument("--max-kib", type=int, default=20 * 1024)
    p.add_argument("--huge", type=int, default=0, help="parts of 1 GiB (first client)")
    p.add_argument("--kill", type=float, default=0.0,
                   help="mean seconds between SIGKILLs of the server (0: never)")
    p.add_argument("--seed", default="fennimo")
    p.add_argument("--same-names", action="store_true",
                   help="every phone names its files IMG_0001 upward, set n in the same month")
    p.add_argument("--months-apart", type=int, default=0,
                   help="with --same-names, each phone's set n that many months after the "
                        "previous phone's, so one stem meets another phone's in other months")
    p.add_argument("--damage", choices=["none", "header", "rows"], default="none",
                   help="after the run, damage the database (its header, or most of its rows) "
                        "and check what the next start rebuilds")
    p.add_argument("--keep", action="store_true", help="keep the folder afterwards")
    p.add_argument("--report", action="store_true",
                   help="end with one JSON line of the figures, for scripts that collect them")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="fennimo-load-")
    folder = args.folder or os.path.join(work, "backup")
    os.makedirs(folder, exist_ok=True)
    server = Server(os.path.abspath(args.server), folder, free_port())
    server.start()

    stats = Stats()
    phone_sets = [make_sets(args, i) for i in range(args.clients)]
    phones = [Phone(i, args, server, phone_sets[i], stats) for i in range(args.clients)]
    started = time.time()
    for phone in phones:
        phone.start()

    kills = 0
    killer_rng = random.Random(f"{args.seed}/killer")
    while any(p.is_alive() for p in phones):
        if args.kill > 0:
            time.sleep(killer_rng.expovariate(1.0 / args.kill))
            if not any(p.is_alive() for p in phones):
                break
            server.kill()
            kills += 1
            server.start()
        else:
            time.sleep(0.5)
            server.sample_memory()
    elapsed = time.time() - started

    failures = [p.failure for p in phones if p.failure]
    all_sets = [s for sets in phone_sets for s in sets]
    problems = [f"phone failed: {f}" for f in failures] + verify_served(args, server.port, all_sets)
    server.stop()
    problems += verify(args, folder, all_sets, stats)
    rebuilt_problems, rebuilt_records = [], 0
    if args.damage != "none":
        damage_database(folder, args.damage)
        logged_before = os.path.getsize(server.log_path)
        server.start()
        rebuilt_problems, rebuilt_records = verify_rebuilt(args, server.port, all_sets)
        server.stop()
        rebuilt_problems += unexpected_leftovers(folder, rebuilt=True)
        with open(server.log_path, "rb") as log:
            log.seek(logged_before)
            if "文件系统重建完成".encode() not in log.read():
                rebuilt_problems.append("the start after the damage did not rebuild the database")
        problems += rebuilt_problems
    total = len(all_sets)
    print(f"sets: {total} from {args.clients} clients in {elapsed:.1f} s "
          f"({total / elapsed:.1f} sets/s, {stats.bytes / MiB / elapsed:.1f} MiB/s of file data)")
    print(f"server kills: {kills}; peak server RSS: {server.peak_rss_kib / 1024:.1f} MiB")
    print(f"files checked by digest: {stats.files_checked}; "
          f"stored under a suffixed name: {stats.suffixed}")
    if args.damage != "none":
        print(f"rebuilt after damage ({args.damage}): {rebuilt_records} records for "
              f"{sum(s['acknowledged'] for s in all_sets)} sets, "
              f"{len(rebuilt_problems)} problems")
    for line in problems[:50]:
        print("PROBLEM:", line)
    kinds = collections.Counter(re.sub(r"\S*[0-9]\S*", "#", line) for line in problems)
    for kind, count in kinds.most_common(12):
        print(f"problems of the kind {kind!r}: {count}")
    if not args.keep:
        subprocess.run(["rm", "-rf", work])
    print("load: " + ("all checks passed" if not problems else f"{len(problems)} problems"))
    if args.report:
        print("report: " + json.dumps({
            "clients": args.clients, "sets": total, "seconds": round(elapsed, 1),
            "sets_per_s": round(total / elapsed, 1),
            "file_mib_per_s": round(stats.bytes / MiB / elapsed, 1),
            "peak_rss_mib": round(server.peak_rss_kib / 1024, 1), "kills": kills,
            "files_checked": stats.files_checked, "suffixed": stats.suffixed,
            "rebuilt_records": rebuilt_records, "rebuilt_problems": len(rebuilt_problems),
            "problems": len(problems)}))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
