#!/usr/bin/env bash
# REST and static-file load of the console against nginx on loopback: the
# console (release vek-tool, a fresh data folder) and nginx (Debian's
# nginx-light: sendfile, no logging, the same index.html and a fixed JSON
# string) each pinned to the same two cores, wrk on four others, the same
# runs against both, ratios printed.
#   bench/web/run.sh rest [release-build-dir]     (default build/release)
# SERVER_CPUS (default 2,3), LOAD_CPUS (default 4-7), DURATION (s, default 10).
# Needs wrk and nginx-light (scripts/install-deps bench).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
DURATION=${DURATION:-10}
SERVER_CPUS=${SERVER_CPUS:-2,3}
LOAD_CPUS=${LOAD_CPUS:-4-7}

for tool in wrk nginx taskset curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps bench" >&2; exit 1; }
done
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$BUILD" --target vek-tool >/dev/null
CONSOLE=$BUILD/vek-tool

TMP=$(mktemp -d)
chmod 755 "$TMP"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_for <url>: until it answers 200 (20 s at most).
wait_for() {
  for _ in $(seq 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "$1" || true)" = 200 ] && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

CONSOLE_PORT=$(free_port)
MQ_PORT=$(free_port)
mkdir -p "$TMP/console"
taskset -c "$SERVER_CPUS" "$CONSOLE" --data.path="$TMP/console" --web.port="$CONSOLE_PORT" \
  --mq.addr="127.0.0.1:$MQ_PORT" >"$TMP/console.log" 2>&1 &
PIDS+=($!)

NGINX_PORT=$(free_port)
mkdir -p "$TMP/www"
cp "$ROOT/resource/public/index.html" "$TMP/www/index.html"
chmod -R a+rX "$TMP/www"
SYSTEM_JSON=$(curl -s --retry 50 --retry-delay 0 --retry-connrefused --max-time 20 \
  "http://127.0.0.1:$CONSOLE_PORT/api/v1/system")
cat >"$TMP/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $TMP/nginx.pid;
error_log $TMP/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/html html; }
  client_body_temp_path $TMP/nginx-body;
  proxy_temp_path $TMP/nginx-proxy;
  fastcgi_temp_path $TMP/nginx-fastcgi;
  uwsgi_temp_path $TMP/nginx-uwsgi;
  scgi_temp_path $TMP/nginx-scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $TMP/www;
    location = /api/v1/system {
      default_type application/json;
      return 200 '$SYSTEM_JSON';
    }
  }
}
CONF
taskset -c "$SERVER_CPUS" nginx -c "$TMP/nginx.conf" -p "$TMP" >"$TMP/nginx.out" 2>&1 &
PIDS+=($!)

wait_for "http://127.0.0.1:$CONSOLE_PORT/index.html"
wait_for "http://127.0.0.1:$NGINX_PORT/index.html"

# measure <url> <threads> <connections>: prints "<req/s> <p99>".
measure() {
  taskset -c "$LOAD_CPUS" wrk -t"$2" -c"$3" -d2s "$1" >/dev/null  # warm-up
  local out
  out=$(taskset -c "$LOAD_CPUS" wrk -t"$2" -c"$3" -d"${DURATION}s" --latency "$1")
  echo "$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out") $(awk '$1 == "99%" {print $2}' <<<"$out")"
}

echo "| request, wrk | console req/s (p99) | nginx req/s (p99) | ratio |"
echo "|---|---|---|---|"
for path in /index.html /api/v1/system; do
  for tc in "1 50" "4 200"; do
    set -- $tc
    read -r ours ours_p99 <<<"$(measure "http://127.0.0.1:$CONSOLE_PORT$path" "$1" "$2")"
    read -r ref ref_p99 <<<"$(measure "http://127.0.0.1:$NGINX_PORT$path" "$1" "$2")"
    ratio=$(python3 -c "print(f'{$ours / $ref:.2f}' if $ref else '-')")
    echo "| GET $path, -t$1 -c$2 | $ours ($ours_p99) | $ref ($ref_p99) | $ratio |"
  done
done
echo
echo "servers on cores $SERVER_CPUS, wrk on $LOAD_CPUS, ${DURATION}-s runs;" \
  "load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
