#!/usr/bin/env bash
# One large file part uploaded with `curl -F` over loopback to fennimo-serve, beside `dd
# conv=fsync` of the same bytes into the same folder, alternating in one run (the disk is shared
# and noisy), with the median of the rounds and the server's peak resident memory.
#   bench/upload/big_file.sh [SIZE_MIB] [ROUNDS] [WORK_DIR]      (defaults: 1024, 3, under /tmp)
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mib=${1:-1024}
rounds=${2:-3}
work=$(mktemp -d "${3:-/tmp}/fennimo-bench-XXXXXX")
serve=${SERVE:-build/fennimo-serve}
folder="$work/backup"
mkdir -p "$folder"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
mbps() { python3 -c "print(f'{$1 / 1048576 / ($3 - $2):.0f}')"; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

source_file="$work/source.MOV"
head -c "$((size_mib * 1048576))" /dev/urandom > "$source_file"
bytes=$(stat -c %s "$source_file")
digest_of() { sha256sum "$1" | cut -d ' ' -f 1; }
source_digest=$(digest_of "$source_file")
sync  # the source's own write-back must not run during the measurements

# A part waits in staging/ under the SHA-256 hex of its set id, "_", its kind prefix and its name.
staged_file() { echo "$folder/staging/$(printf '%s' "$1" | sha256sum | cut -d ' ' -f 1)_vid_BIG.MOV"; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$serve" "$folder" "127.0.0.1:$port" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/ping" && break
  sleep 0.1
done

dd_rates=() upload_rates=()
for round in $(seq "$rounds"); do
  # The same bytes, the same folder, the same durability: written and fsynced.
  start=$(now)
  dd if="$source_file" of="$folder/dd.bin" bs=1M conv=fsync status=none
  end=$(now)
  dd_rates+=("$(mbps "$bytes" "$start" "$end")")
  rm -f "$folder/dd.bin"
  sync

  id="bench-big-$round"
  start=$(now)
  reply=$(curl -s -F type=1 -F mediaType=2 -F "Id=$id" -F originType=2 \
    -F "file=@$source_file;filename=BIG.MOV" "http://127.0.0.1:$port/upload")
  end=$(now)
  upload_rates+=("$(mbps "$bytes" "$start" "$end")")
  staged=$(staged_file "$id")
  staged_size=$(stat -c %s "$staged" 2>/dev/null || echo missing)
  echo "round $round: dd conv=fsync ${dd_rates[-1]} MiB/s, upload ${upload_rates[-1]} MiB/s, staged $staged_size of $bytes, reply $reply"
  # A rate means nothing unless every byte arrived as sent.
  if [ "$staged_size" != "$bytes" ] || [ "$(digest_of "$staged")" != "$source_digest" ]; then
    echo "round $round: the staged file is not the uploaded file (size $staged_size of $bytes," \
      "or its SHA-256 differs); staging holds:" >&2
    ls -l "$folder/staging" >&2
    exit 1
  fi
  # The next round must not compete with this one's file for the page cache and the disk.
  rm -f "$staged"
  sync
done
peak_kib=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")

dd_median=$(median "${dd_rates[@]}")
upload_median=$(median "${upload_rates[@]}")
echo "median of $rounds: dd conv=fsync $dd_median MiB/s, upload (curl -F) $upload_median MiB/s" \
  "($(python3 -c "print(f'{$upload_median / $dd_median * 100:.0f}')")% of dd conv=fsync)"
echo "server peak RSS:    $((peak_kib / 1024)) MiB (VmHWM $peak_kib kB)"
