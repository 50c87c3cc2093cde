#!/usr/bin/env bash
# GET /data on a table of many records: time per request and the server's peak RSS.
# FENNIMO_SERVE names another server program, to measure two builds side by side.
# Usage: bench/listing_100k.sh [RECORDS] [REQUESTS]
set -euo pipefail
. "$(dirname "$0")/common.sh"

records=${1:-100000}
requests=${2:-10}
work=$(mktemp -d)
trap 'stop_started; rm -rf "$work"' EXIT

mkdir -p "$work/backup"

port=$(free_port)
"$FENNIMO_SERVE" "$work/backup" "127.0.0.1:$port" > "$work/fennimo.log" 2>&1 &
server=$!
started_pids+=($server)
wait_for_port "$port"
# The rows go in after the server has prepared the folder: the preparation drops records whose
# media files are missing, and these have none.
sqlite3 "$work/backup/uploads.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $records)
INSERT INTO files (id, origin_type, image_path, video_path, video_time, compressed, created_at,
                   file_date, subdir)
SELECT printf('%08X-4A1B-4C2D-9E3F-%012X', i, i), '3', printf('IMG_%06d.HEIC', i),
       printf('IMG_%06d.MOV', i), '2.5', printf('IMG_%06d_c.jpg', i),
       datetime(1700000000 + i, 'unixepoch'), CAST(1700000000 + i AS TEXT), '2023-11'
FROM n;
SQL
echo "server RSS before: $(peak_rss_kb "$server") kB (VmHWM)"

# Per request: the time to the first byte (the server's query and serialisation) and in all.
: > "$work/times"
for run in $(seq "$requests"); do
  curl -s -o "$work/data.json" -w '%{time_starttransfer} %{time_total}\n' \
    "http://127.0.0.1:$port/data" >> "$work/times"
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) * 1000 }'; }
# The reference: the sqlite3 shell writing the same query's rows as JSON.
query="SELECT id, origin_type, image_path, video_path, video_time, compressed, file_date
             FROM files ORDER BY created_at DESC"
for run in $(seq "$requests"); do
  start=$(date +%s.%N)
  sqlite3 -json "$work/backup/uploads.db" "$query" > /dev/null
  echo "$(date +%s.%N) - $start" | bc -l
done > "$work/shell_times"
first_byte=$(cut -d' ' -f1 "$work/times" | median)
whole=$(cut -d' ' -f2 "$work/times" | median)
bytes=$(stat -c %s "$work/data.json")
head -c 80 "$work/data.json"; echo " ..."
printf '%d records, %d bytes a reply; %d requests, median %.1f ms a request (first byte after %.1f ms); server VmHWM %d kB\n' \
  "$records" "$bytes" "$requests" "$whole" "$first_byte" "$(peak_rss_kb "$server")"
printf 'sqlite3 -json of the same query: median %.1f ms\n' "$(median < "$work/shell_times")"
