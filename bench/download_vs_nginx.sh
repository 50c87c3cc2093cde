#!/usr/bin/env bash
# Download of one large file over loopback with curl: this server beside nginx serving the same
# file from the same folder, taking turns in the same run; the median of the runs.
# Usage: bench/download_vs_nginx.sh [SIZE_MIB] [RUNS]
set -euo pipefail
. "$(dirname "$0")/common.sh"

size_mib=${1:-1024}
runs=${2:-3}
work=$(mktemp -d)
trap 'stop_started; rm -rf "$work"' EXIT

chmod 755 "$work"  # nginx's workers run as an unprivileged user
mkdir -p "$work/backup/origin" "$work/nginx/logs"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/backup/origin/big.bin"
cat "$work/backup/origin/big.bin" > /dev/null  # both servers then read from the page cache

fennimo_port=$(free_port)
"$FENNIMO_SERVE" "$work/backup" "127.0.0.1:$fennimo_port" > "$work/fennimo.log" 2>&1 &
started_pids+=($!)

nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events {}
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200; }
    location /origin/download/ { alias $work/backup/origin/; }
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
started_pids+=($!)

wait_for_port "$fennimo_port"
wait_for_port "$nginx_port"

speed_of() {
  local name=$1 port=$2 status speed
  read -r status speed < <(curl -s -o /dev/null -w '%{http_code} %{speed_download}\n' \
    "http://127.0.0.1:$port/origin/download/big.bin")
  if [ "$status" != 200 ]; then echo "$name answered $status" >&2; exit 1; fi
  echo "$speed"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The two servers take turns, so both meet the same load of the shared machine.
fennimo_speeds=() nginx_speeds=()
for run in $(seq "$runs"); do
  fennimo_speeds+=("$(speed_of fennimo "$fennimo_port")")
  nginx_speeds+=("$(speed_of nginx "$nginx_port")")
  printf 'run %d: fennimo %8.1f MB/s, nginx %8.1f MB/s\n' "$run" \
    "$(echo "${fennimo_speeds[-1]} / 1000000" | bc -l)" "$(echo "${nginx_speeds[-1]} / 1000000" | bc -l)"
done
fennimo_median=$(median "${fennimo_speeds[@]}")
nginx_median=$(median "${nginx_speeds[@]}")
printf 'file %d MiB; median of %d: fennimo %.1f MB/s, nginx %.1f MB/s, ratio %.2f (goal >= 0.85)\n' \
  "$size_mib" "$runs" "$(echo "$fennimo_median / 1000000" | bc -l)" \
  "$(echo "$nginx_median / 1000000" | bc -l)" "$(echo "$fennimo_median / $nginx_median" | bc -l)"
