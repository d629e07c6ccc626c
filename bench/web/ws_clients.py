#!/usr/bin/python3
"""Websocket load clients for bench/web/run.sh.

Opens --clients reading clients (spread over --procs processes) and
--stalled clients that complete the handshake and then never read, counts
the broadcast frames of at least --frame-bytes bytes each reading client gets
during a window of --seconds after --warmup, and samples the server's
resident memory (--pid) once a second through the window. Prints one JSON
object.
"""
import argparse
import asyncio
import base64
import json
import multiprocessing
import os
import socket
import time

import websockets


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def reader(url, frame_bytes, t_start, t_end, out):
    async with websockets.connect(url, compression=None, max_size=None, max_queue=None,
                                  ping_interval=None) as ws:
        count = 0
        last_seq = None
        lost = 0
        while True:
            now = time.time()
            if now >= t_end:
                break
            try:
                msg = await asyncio.wait_for(ws.recv(), timeout=t_end - now)
            except asyncio.TimeoutError:
                break
            if len(msg) < frame_bytes or now < t_start:
                continue
            count += 1
            seq = int(msg[22:msg.index(",", 22)])
            if last_seq is not None and seq > last_seq + 1:
                lost += seq - last_seq - 1
            last_seq = seq
        out.append((count, lost))


def run_readers(url, n, frame_bytes, t_start, t_end, queue):
    async def main():
        out = []
        await asyncio.gather(*(reader(url, frame_bytes, t_start, t_end, out) for _ in range(n)))
        return out
    queue.put(asyncio.run(main()))


def stalled_client(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    if not head.startswith(b"HTTP/1.1 101"):
        raise SystemExit("stalled client: upgrade refused: " + head.decode(errors="replace"))
    return s  # never read again


def cpu_sec(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--clients", type=int, default=50)
    p.add_argument("--stalled", type=int, default=0)
    p.add_argument("--procs", type=int, default=4)
    p.add_argument("--frame-bytes", type=int, default=1024)
    p.add_argument("--warmup", type=float, default=2.0)
    p.add_argument("--seconds", type=float, default=10.0)
    a = p.parse_args()

    url = f"ws://127.0.0.1:{a.port}/api/v1/ws"
    stalled = [stalled_client(a.port) for _ in range(a.stalled)]
    t_start = time.time() + a.warmup
    t_end = t_start + a.seconds
    queue = multiprocessing.Queue()
    procs = []
    for i in range(a.procs):
        n = a.clients // a.procs + (1 if i < a.clients % a.procs else 0)
        if n:
            procs.append(multiprocessing.Process(target=run_readers,
                                                 args=(url, n, a.frame_bytes, t_start, t_end, queue)))
    for pr in procs:
        pr.start()
    while time.time() < t_start:
        time.sleep(0.05)
    samples = []
    cpu0 = cpu_sec(a.pid)
    while time.time() < t_end:
        samples.append(rss_kib(a.pid))
        time.sleep(1.0)
    samples.append(rss_kib(a.pid))
    server_cpu = (cpu_sec(a.pid) - cpu0) / a.seconds
    results = []
    for _ in procs:
        results.extend(queue.get())
    for pr in procs:
        pr.join()
    counts = [c for c, _ in results]
    print(json.dumps({
        "clients": len(results),
        "stalled": len(stalled),
        "frames_per_sec": sum(counts) / a.seconds,
        "per_client_min": min(counts) / a.seconds if counts else 0,
        "per_client_max": max(counts) / a.seconds if counts else 0,
        "lost_frames": sum(l for _, l in results),
        "server_cpu_cores": round(server_cpu, 2),
        "rss_kib_start": samples[0],
        "rss_kib_max": max(samples),
        "rss_kib_end": samples[-1],
    }))


if __name__ == "__main__":
    main()
