#!/usr/bin/env bash
# Load figures of the web server on loopback:
#   1. requests/s and p99 latency of a small enveloped GET with wrk, on 1 and
#      4 server threads (I/O threads = request workers = N);
#   2. websocket broadcast of 1 kB frames to 50 local clients (frames/s
#      delivered), then the same with one more client that never reads
#      (the server's resident memory through the run).
# Needs wrk (scripts/install-deps bench). The websocket clients are
# vek_web_bench_ws_load (C++, --threads I/O threads).
#   bench/web/run.sh [release-build-dir]     (default build/release)
#   bench/web/run.sh rest [release-build-dir] the console against nginx
#                                             (bench/web/rest.sh)
#   bench/web/run.sh saturate [release-build-dir]
#       the broadcast only, the server pinned to SERVER_CPUS (default 2,3)
#       with one thread per core: the offered rate doubles from
#       SAT_START_RATE (default 1000 frames/s per client) until frames are
#       dropped or fall behind, and the last rate kept up with is reported
#       with the server's cores.
# Prints a markdown table.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
if [ "${1:-}" = "rest" ]; then
  shift
  exec bash "$ROOT/bench/web/rest.sh" "$@"
fi
MODE=all
if [ "${1:-}" = "saturate" ]; then
  MODE=saturate
  shift
fi
BUILD=${1:-$ROOT/build/release}
DURATION=${DURATION:-10}     # seconds per measurement
WRK_CONNS=${WRK_CONNS:-64}
WS_CLIENTS=${WS_CLIENTS:-50}
WS_RATES=${WS_RATES:-"2000 5000"}  # frames/s offered by the broadcaster
WS_CLIENT_THREADS=${WS_CLIENT_THREADS:-4}

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$BUILD" --target vek_web_bench_server vek_web_bench_ws_load >/dev/null
SERVER=$BUILD/bench/web/vek_web_bench_server
LOAD=$BUILD/bench/web/vek_web_bench_ws_load
command -v wrk >/dev/null || { echo "wrk is missing: scripts/install-deps bench" >&2; exit 1; }

TMP=$(mktemp -d)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill -INT "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

# start_server <threads> <rate>: sets SERVER_PID and PORT. PIN (cpu list)
# pins the server when set.
PIN=""
start_server() {
  rm -f "$TMP/port"
  ${PIN:+taskset -c "$PIN"} "$SERVER" --port-file="$TMP/port" --threads="$1" --rate="$2" >"$TMP/server.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do
    [ -s "$TMP/port" ] && break
    sleep 0.05
  done
  [ -s "$TMP/port" ] || { echo "server did not start:" >&2; cat "$TMP/server.log" >&2; exit 1; }
  PORT=$(cat "$TMP/port")
}

stop_server() {
  kill -INT "$SERVER_PID"
  wait "$SERVER_PID" || true
  SERVER_PID=""
}

# json_field <json> <key>
json_field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# ws_load_on <threads> <rate> <stalled> <seconds>: prints the load client's JSON.
ws_load_on() {
  start_server "$1" "$2"
  local out
  out=$("$LOAD" --port="$PORT" --pid="$SERVER_PID" --clients="$WS_CLIENTS" --stalled="$3" \
    --threads="$WS_CLIENT_THREADS" --seconds="$4")
  stop_server
  echo "$out"
}

if [ "$MODE" = saturate ]; then
  PIN=${SERVER_CPUS:-2,3}
  cores=$(taskset -c "$PIN" nproc)
  rate=${SAT_START_RATE:-1000}
  best="" best_rate=0
  echo "| offered (frames/s to all clients) | delivered frames/s | dropped | server cores |"
  echo "|---|---|---|---|"
  while :; do
    ws=$(ws_load_on "$cores" "$rate" 0 "$DURATION")
    fps=$(json_field "$ws" frames_per_sec)
    lost=$(json_field "$ws" lost_frames)
    echo "| $((rate * WS_CLIENTS)) | $fps | $lost | $(json_field "$ws" server_cpu_cores) |"
    # Kept up: nothing dropped and at least 95 % of the offered frames seen.
    if [ "$lost" != 0 ] || ! python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) >= 0.95 * float(sys.argv[2]) else 1)' \
        "$fps" "$((rate * WS_CLIENTS))"; then
      break
    fi
    best=$ws best_rate=$rate
    rate=$((rate * 2))
  done
  echo
  if [ -n "$best" ]; then
    echo "saturation: $(json_field "$best" frames_per_sec) frames/s delivered to $WS_CLIENTS clients at" \
      "$best_rate frames/s offered per client, server on cores $PIN using $(json_field "$best" server_cpu_cores) cores"
  else
    echo "saturation: below $rate frames/s per client on cores $PIN"
  fi
  echo "$(nproc) CPUs; load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

echo "| measurement | figure |"
echo "|---|---|"

for threads in 1 4; do
  start_server "$threads" 0
  url="http://127.0.0.1:$PORT/api/v1/devices/42"
  wrk -t2 -c"$WRK_CONNS" -d2s "$url" >/dev/null  # warm-up
  out=$(wrk -t4 -c"$WRK_CONNS" -d"${DURATION}s" --latency "$url")
  stop_server
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "| enveloped GET, $threads server thread(s), $WRK_CONNS connections | $rps requests/s, p99 $p99 |"
done

# ws_load <rate> <stalled> <seconds>: 4 server threads.
ws_load() { ws_load_on 4 "$@"; }

for rate in $WS_RATES; do
  ws=$(ws_load "$rate" 0 "$DURATION")
  echo "| websocket broadcast, 1 kB frames, $WS_CLIENTS clients, $rate frames/s offered, 4 server threads |" \
    "$(json_field "$ws" frames_per_sec) frames/s delivered ($(json_field "$ws" lost_frames) dropped)," \
    "server CPU $(json_field "$ws" server_cpu_cores) cores, RSS $(json_field "$ws" rss_kib_max) KiB |"
done

rate=${WS_RATES%% *}
secs=$((DURATION * 3))
ws=$(ws_load "$rate" 1 "$secs")
echo "| same at $rate frames/s plus 1 stalled client, $secs s | $(json_field "$ws" frames_per_sec) frames/s" \
  "delivered; RSS $(json_field "$ws" rss_kib_start) KiB at start, $(json_field "$ws" rss_kib_max) KiB max," \
  "$(json_field "$ws" rss_kib_end) KiB at end |"
echo
echo "$(nproc) CPUs; load average during the run: $(cut -d' ' -f1-3 /proc/loadavg)"
