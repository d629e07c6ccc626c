#!/usr/bin/env bash
# Compares the in-memory store with a local redis-server on the same
# operations and prints both side by side.
#
#   common/cache/bench_vs_redis.sh            build dir build/bench (make bench)
#   BUILD_DIR=build/x common/cache/bench_vs_redis.sh
#
# Redis runs on a free loopback port with persistence off and is stopped on
# exit; it is driven by redis-benchmark with pipelining (-P 16, 50 clients,
# 1e5 random keys), which is its best case. The store is measured by
# vek_cache_bench in a Release build on 1 and 8 threads; both rows of an
# operation do the same work per thread (fresh keys, the same number of
# passes), so their ratio is the scaling. Needs the tools of
# 'scripts/install-deps bench'.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
REQUESTS=${REQUESTS:-2000000}
JOBS=${JOBS:-4}

for tool in redis-server redis-benchmark redis-cli python3 cmake; do
  command -v "$tool" >/dev/null || {
    echo "bench_vs_redis: $tool not found (run scripts/install-deps bench)" >&2
    exit 1
  }
done

work=$(mktemp -d)
redis_pid=""
cleanup() {
  if [ -n "$redis_pid" ]; then
    kill "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Release build of the benchmark.
build() {
  if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_TESTING=OFF || return 1
  fi
  cmake --build "$BUILD_DIR" --target vek_cache_bench -j "$JOBS"
}
build >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  exit 1
}
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$BUILD_DIR/CMakeCache.txt"; then
  echo "bench_vs_redis: $BUILD_DIR is not a Release build" >&2
  exit 1
fi

# Redis on a free loopback port, no RDB snapshots, no append-only file.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --bind 127.0.0.1 --port "$port" --save "" --appendonly no \
  --dir "$work" --logfile "$work/redis.log" --daemonize no &
redis_pid=$!
for _ in $(seq 100); do
  redis-cli -h 127.0.0.1 -p "$port" ping 2>/dev/null | grep -q PONG && break
  sleep 0.1
done
redis-cli -h 127.0.0.1 -p "$port" ping | grep -q PONG || {
  echo "bench_vs_redis: redis-server did not start" >&2
  exit 1
}

rb() {  # name, command...
  local name=$1
  shift
  redis-benchmark -h 127.0.0.1 -p "$port" -P 16 -c 50 -r 100000 \
    -n "$REQUESTS" --csv "$@" | tail -n 1 | python3 -c '
import csv, sys
row = next(csv.reader(sys.stdin))
print(sys.argv[1] + "," + row[1])' "$name"
}
{
  rb set SET key:__rand_int__ 1
  rb set_ex SET key:__rand_int__ 1 EX 60
  rb get GET key:__rand_int__
  rb setnx SET nx:__rand_int__ 1 NX EX 60
  rb incr INCR incr:__rand_int__
  rb hset HSET hset:__rand_int__ f 1
  rb zadd ZADD z:__rand_int__ __rand_int__ m:__rand_int__
  rb zrange ZRANGE z:__rand_int__ -inf +inf BYSCORE
} >"$work/redis.csv"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"$BUILD_DIR/common/cache/vek_cache_bench" --benchmark_format=csv \
  2>/dev/null >"$work/vek.csv"

python3 - "$work/redis.csv" "$work/vek.csv" <<'PY'
import csv, re, sys

redis = {}
for name, rps in csv.reader(open(sys.argv[1])):
    redis[name] = float(rps)
redis["zadd_zrange"] = 1 / (1 / redis["zadd"] + 1 / redis["zrange"])

vek, sweeps = {}, []
rows = [r for r in csv.reader(open(sys.argv[2])) if r]
head = rows[0]
for r in rows[1:]:
    rec = dict(zip(head, r))
    name = rec["name"]
    if name.startswith("BM_Sweep"):
        sweeps.append((name, float(rec["real_time"]), rec["time_unit"],
                       float(rec["items_per_second"] or 0)))
        continue
    threads = int(name.rsplit("threads:", 1)[1])
    base = re.sub(r"/iterations:\d+", "", name.split("/real_time")[0])
    vek[(base, threads)] = float(rec["items_per_second"])

ops = [
    ("Set", "BM_Set/0", "set"),
    ("Set with expiry", "BM_Set/1", "set_ex"),
    ("Get", "BM_Get", "get"),
    ("SetIfNotExist", "BM_SetIfNotExist", "setnx"),
    ("Incr", "BM_Incr", "incr"),
    ("HSet", "BM_HSet", "hset"),
    ("ZAdd+ZRange", "BM_ZAddZRange", "zadd_zrange"),
]
print(f"{'operation':<16}{'store 1 thr':>14}{'store 8 thr':>14}"
      f"{'scaling':>9}{'redis -P16':>14}{'1 thr/redis':>13}{'8 thr/redis':>13}")
for label, bm, rkey in ops:
    one, eight, r = vek.get((bm, 1)), vek.get((bm, 8)), redis[rkey]
    print(f"{label:<16}{one:>14,.0f}{eight:>14,.0f}{eight / one:>8.1f}x"
          f"{r:>14,.0f}{one / r:>12.1f}x{eight / r:>12.1f}x")
print("(operations per second; ZAdd+ZRange counts one pair on sets of 16")
print(" members, redis as the combined rate of its ZADD and ZRANGE runs)")
for name, t, unit, rate in sweeps:
    print(f"{name}: {t:,.0f} {unit} per sweep ({rate:,.0f} keys/s)")
PY
echo "$(nproc) CPUs; load average before the store's run: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
