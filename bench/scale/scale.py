#!/usr/bin/env python3
"""The release console with its bundled companions at installation sizes.

For each row (N tags at R Hz, 16 anchors) the console starts in a fresh data
folder of its own with a `sim.json` for both companions, pinned to
--console-cpus; the companions it starts, and this script's own helpers, are
moved to --load-cpus. Once every device is online (the gateway service, the
location engine, the anchors and the tags in GET /api/v1/devices/statistic),
the script samples for --seconds:

  - the console's threads and resident memory once a second, its CPU time
    over the window;
  - positions published (a subscriber of its own on the console's broker,
    topic "vek_tag_pos") against positions delivered to one websocket client
    of /api/v1/ws, matched by tag and sequence number;
  - REST latency of GET /api/v1/devices?pageSize=20 and
    GET /api/v1/devices/statistic on one keep-alive connection, 5 requests a
    second each;

then times PUT /api/v1/system/close until the console has exited (the route
answers at once and stops the program 3 s later; "stop_s" is the rest). The
restart row starts the console again on the data folder of the largest row
(its devices already stored), times start to serving and to all online, and
ends it with SIGTERM, timed until exit.

Loopback only, free ports, a temporary folder removed at the end; only the
processes it started are killed. Needs only Python 3 and a release build:

  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build/release --target vek-tool
  bench/scale/scale.py build/release/vek-tool

Prints one JSON line per row as it ends and a markdown table at the end.
"""

import argparse
import base64
import http.client
import json
import multiprocessing as mp
import os
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import time

ANCHORS = 16
CLOSE_DELAY_S = 3.0  # the close route's own wait before the stop
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- /proc ------------------------------------------------------------------


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def children(pid):
    kids = set()
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids.update(int(k) for k in f.read().split())
    except OSError:
        pass
    return kids


def pin_tree(pid, cpus):
    """Moves every thread of pid and of its descendants to cpus."""
    for kid in children(pid):
        try:
            for tid in os.listdir(f"/proc/{kid}/task"):
                try:
                    os.sched_setaffinity(int(tid), cpus)
                except OSError:
                    pass
        except OSError:
            pass
        pin_tree(kid, cpus)


def run_delay_s(pid):
    """Seconds the threads of pid waited on a run queue (schedstat)."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[1])
            except OSError:
                pass
    except OSError:
        pass
    return total / 1e9


def steal_ticks(cpus):
    """Summed steal ticks and all ticks of the given CPUs."""
    steal = total = 0
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m and int(m.group(1)) in cpus:
                v = [int(x) for x in m.group(2).split()]
                steal += v[7]
                total += sum(v[:8])
    return steal, total


# --- REST -------------------------------------------------------------------


def rest(port, method, path, timeout=5.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def statistic(port):
    try:
        status, body = rest(port, "GET", "/api/v1/devices/statistic", 2.0)
    except OSError:
        return None
    if status != 200:
        return None
    return json.loads(body).get("data")


def rest_prober(port, stop, out, rate):
    """Keep-alive GETs of both routes, `rate` each per second, until stop."""
    paths = ["/api/v1/devices?pageSize=20", "/api/v1/devices/statistic"]
    lat = {p: [] for p in paths}
    errors = {p: 0 for p in paths}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    period = 1.0 / rate
    due = time.monotonic()
    while not stop.is_set():
        for p in paths:
            t0 = time.perf_counter()
            try:
                conn.request("GET", p)
                r = conn.getresponse()
                body = r.read()
                ok = r.status == 200 and json.loads(body).get("code") == 0
            except (OSError, http.client.HTTPException, ValueError):
                ok = False
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            lat[p].append((time.perf_counter() - t0) * 1000.0)
            if not ok:
                errors[p] += 1
        due += period
        delay = due - time.monotonic()
        if delay > 0:
            stop.wait(delay)
    out.put({"latency_ms": lat, "errors": errors})


# --- websocket --------------------------------------------------------------


def ws_reader(port, ready, window, stop, out):
    """Reads /api/v1/ws; keeps (uid, x) of every Pos frame that arrived
    once window[0] was set (a monotonic time)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(
        (
            f"GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        ).encode()
    )
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("websocket handshake: connection closed")
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise SystemExit(f"websocket handshake: {head[:80]!r}")
    s.settimeout(0.2)
    ready.set()
    seen = {}  # uid -> set of x
    frames = other = closed = 0
    # The frame carries no sequence number: a position is known by its
    # tag and its x coordinate, the engine's double printed exactly.
    pos_re = re.compile(rb'"pos":\[([-0-9.eE+]+),')
    uid_re = re.compile(rb'"name":"Pos","uid":"([0-9A-Fa-f]+)"')
    mv = bytearray(buf)
    dump = int(os.environ.get("VEK_SCALE_DUMP", "0"))  # text frames to stderr
    while not stop.is_set():
        # Parse what is buffered.
        while True:
            if len(mv) < 2:
                break
            b0, b1 = mv[0], mv[1]
            n = b1 & 0x7F
            off = 2
            if n == 126:
                if len(mv) < 4:
                    break
                n = struct.unpack_from("!H", mv, 2)[0]
                off = 4
            elif n == 127:
                if len(mv) < 10:
                    break
                n = struct.unpack_from("!Q", mv, 2)[0]
                off = 10
            if len(mv) < off + n:
                break
            payload = bytes(mv[off : off + n])
            del mv[: off + n]
            op = b0 & 0x0F
            if op == 9:  # ping: a masked pong back
                mask = os.urandom(4)
                body = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
                s.sendall(bytes([0x8A, 0x80 | len(body)]) + mask + body)
                continue
            if op == 8:
                closed += 1
                stop.set()
                break
            if op != 1 or window[0] == 0.0:
                continue
            if dump > 0:
                dump -= 1
                print(payload[:2000], file=sys.stderr)
            m = uid_re.search(payload)
            x = pos_re.search(payload)
            if m and x:
                frames += 1
                seen.setdefault(m.group(1).decode().lower(), set()).add(
                    float(x.group(1))
                )
            else:
                other += 1
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            closed += 1
            break
        mv += chunk
    s.close()
    out.put(
        {
            "frames": frames,
            "other": other,
            "closed": closed,
            "seen": seen,
        }
    )


# --- MQTT subscriber (3.1.1, QoS 0) -----------------------------------------


def mqtt_packet(ptype, body):
    n = len(body)
    rl = bytearray()
    while True:
        d = n % 128
        n //= 128
        rl.append(d | (0x80 if n else 0))
        if not n:
            break
    return bytes([ptype]) + bytes(rl) + body


def mqtt_str(s):
    b = s.encode()
    return struct.pack("!H", len(b)) + b


def varint(b, i):
    v = shift = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        if c < 0x80:
            return v, i
        shift += 7


def point_x(b):
    """Field 1 (double x) of a Point3D."""
    i = 0
    while i < len(b):
        key, i = varint(b, i)
        if key == 0x09:
            return struct.unpack_from("<d", b, i)[0]
        wire = key & 7
        if wire == 1:
            i += 8
        elif wire == 0:
            _, i = varint(b, i)
        else:
            return None
    return 0.0  # proto3 leaves a zero x out


def uid_of(tag):
    """The console's uid text of a device id: its bytes from the lowest, six
    of them unless the top two are used."""
    n = 8 if tag >> 48 else 6
    return tag.to_bytes(8, "little")[:n].hex()


def tag_and_seq(payload):
    """Field 1 (fixed64 id), the x of field 2 (pos) and field 7 (varint
    seq) of TagPosDataMsg."""
    i = 0
    tag = seq = x = None
    n = len(payload)
    while i < n and (tag is None or seq is None or x is None):
        key, i = varint(payload, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            v, i = varint(payload, i)
            if field == 7:
                seq = v
        elif wire == 1:
            if field == 1:
                tag = struct.unpack_from("<Q", payload, i)[0]
            i += 8
        elif wire == 2:
            ln, i = varint(payload, i)
            if field == 2:
                x = point_x(payload[i : i + ln])
            i += ln
        elif wire == 5:
            i += 4
        else:
            break
    return tag, seq, x


def mqtt_counter(port, ready, window, stop, out):
    """Subscribes to "vek_tag_pos"; keeps the first and last seq and the x
    coordinates of every tag's positions published between window[1] and
    window[2]."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    connect = (
        mqtt_str("MQTT") + bytes([4, 0x02]) + struct.pack("!H", 60)
        + mqtt_str(f"vek-scale-bench-{os.getpid()}")
    )
    s.sendall(mqtt_packet(0x10, connect))
    s.sendall(mqtt_packet(0x82, struct.pack("!H", 1) + mqtt_str("vek_tag_pos") + b"\x00"))
    s.settimeout(0.2)
    buf = bytearray()
    first, last, count, xs = {}, {}, {}, {}
    messages = 0
    acked = False
    ping_due = time.monotonic() + 20
    while not stop.is_set():
        while len(buf) >= 2:
            n = shift = 0
            i = 1
            complete = False
            while i < len(buf):
                c = buf[i]
                n |= (c & 0x7F) << shift
                shift += 7
                i += 1
                if c < 0x80:
                    complete = True
                    break
            if not complete or len(buf) < i + n:
                break
            ptype, flags = buf[0] & 0xF0, buf[0] & 0x0F
            body = bytes(buf[i : i + n])
            del buf[: i + n]
            if ptype == 0x90:
                acked = True
                ready.set()
            elif ptype == 0x30:
                now = time.monotonic()
                w0, w1 = window[1], window[2]
                if w0 == 0.0 or now < w0 or (w1 and now > w1):
                    continue
                tl = struct.unpack_from("!H", body, 0)[0]
                off = 2 + tl + (2 if flags & 0x06 else 0)
                tag, seq, x = tag_and_seq(body[off:])
                if tag is None or seq is None or x is None:
                    continue
                messages += 1
                first.setdefault(tag, seq)
                last[tag] = seq
                count[tag] = count.get(tag, 0) + 1
                xs.setdefault(tag, set()).add(x)
        if time.monotonic() > ping_due:
            s.sendall(b"\xc0\x00")
            ping_due = time.monotonic() + 20
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            break
        buf += chunk
    s.close()
    out.put(
        {
            "subscribed": acked,
            "messages": messages,
            "ranges": {uid_of(t): (first[t], last[t], count[t]) for t in first},
            "xs": {uid_of(t): v for t, v in xs.items()},
        }
    )


# --- one console ------------------------------------------------------------


class Console:
    def __init__(self, exe, data, cpus, load_cpus, log):
        self.exe, self.data, self.cpus, self.load_cpus = exe, data, cpus, load_cpus
        self.web = free_port()
        self.mq = free_port()
        self.log = open(log, "ab")
        self.started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            try:
                os.setpgid(0, 0)
                os.sched_setaffinity(0, cpus)
                os.dup2(self.log.fileno(), 1)
                os.dup2(self.log.fileno(), 2)
                os.execv(
                    exe,
                    [
                        exe,
                        f"--data.path={data}",
                        f"--web.port={self.web}",
                        f"--mq.addr=127.0.0.1:{self.mq}",
                    ],
                )
            finally:
                os._exit(127)
        self.pid = pid
        self.status = None

    def alive(self):
        if self.status is not None:
            return False
        pid, st = os.waitpid(self.pid, os.WNOHANG)
        if pid:
            self.status = st
            return False
        return True

    def wait_exit(self, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if not self.alive():
                return True
            time.sleep(0.005)
        return False

    def companions(self):
        return children(self.pid)

    def kill(self):
        kids = self.companions()
        if self.alive():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        for k in kids:
            try:
                os.kill(k, signal.SIGKILL)
            except OSError:
                pass


def wait_serving(c, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end and c.alive():
        if statistic(c.web) is not None:
            return time.monotonic() - c.started
        time.sleep(0.02)
    return None


def wait_online(c, want, timeout):
    """Seconds from start until the statistic counts `want` online."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end and c.alive():
        pin_tree(c.pid, c.load_cpus)
        last = statistic(c.web)
        if last and last.get("onlineCount", 0) >= want:
            return time.monotonic() - c.started, last
        time.sleep(0.1)
    return None, last


def write_sim(data, tags, rate):
    for who in ("gateway", "location"):
        os.makedirs(os.path.join(data, who), exist_ok=True)
        if tags is None:
            continue
        with open(os.path.join(data, who, "sim.json"), "w") as f:
            json.dump({"tags": tags, "anchors": ANCHORS, "rate": rate}, f)


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def measure(c, seconds, rest_rate):
    """The sampling window of one running console."""
    ctx = mp.get_context("fork")
    stop = ctx.Event()
    window = ctx.Array("d", [0.0, 0.0, 0.0], lock=False)
    ws_ready, mq_ready = ctx.Event(), ctx.Event()
    ws_out, mq_out, rest_out = ctx.Queue(), ctx.Queue(), ctx.Queue()
    procs = [
        ctx.Process(target=ws_reader, args=(c.web, ws_ready, window, stop, ws_out)),
        ctx.Process(target=mqtt_counter, args=(c.mq, mq_ready, window, stop, mq_out)),
    ]
    for p in procs:
        p.start()
    if not ws_ready.wait(10) or not mq_ready.wait(10):
        stop.set()
        raise SystemExit("websocket or broker subscriber did not start")
    rest_stop = ctx.Event()
    prober = ctx.Process(target=rest_prober, args=(c.web, rest_stop, rest_out, rest_rate))
    # The websocket keeps everything from a moment before the publication
    # window, so a position published at its start is not missed.
    window[0] = time.monotonic()
    time.sleep(0.5)
    pin_tree(c.pid, c.load_cpus)
    prober.start()
    samples = []
    t0 = time.monotonic()
    ticks0 = cpu_ticks(c.pid)
    steal0 = steal_ticks(c.cpus)
    delay0 = run_delay_s(c.pid)
    # The publication window of the subscriber starts now; the websocket
    # window started half a second earlier.
    window[1] = time.monotonic()
    prev_ticks, prev_t = ticks0, t0
    while time.monotonic() - t0 < seconds:
        time.sleep(1.0 - ((time.monotonic() - t0) % 1.0))
        st = proc_status(c.pid)
        now, ticks = time.monotonic(), cpu_ticks(c.pid)
        samples.append(
            {
                "t": round(now - t0, 2),
                "threads": int(st["Threads"]),
                "rss_kb": int(st["VmRSS"].split()[0]),
                "cpu": (ticks - prev_ticks) / CLK_TCK / (now - prev_t),
            }
        )
        prev_ticks, prev_t = ticks, now
    t1 = time.monotonic()
    ticks1 = cpu_ticks(c.pid)
    steal1 = steal_ticks(c.cpus)
    delay1 = run_delay_s(c.pid)
    window[2] = t1
    rest_stop.set()
    time.sleep(3.0)  # what was published before t1 reaches the websocket
    stop.set()
    ws = ws_out.get(timeout=60)
    mq = mq_out.get(timeout=60)
    rs = rest_out.get(timeout=60)
    for p in procs + [prober]:
        p.join(10)

    published = delivered = 0
    missing_tags = 0
    subscriber_gaps = 0
    for uid, (lo, hi, n) in mq["ranges"].items():
        # Gaps in the sequence: positions this subscriber itself missed.
        subscriber_gaps += hi - lo + 1 - n
    for uid, xs in mq["xs"].items():
        published += len(xs)
        got = ws["seen"].get(uid)
        if not got:
            missing_tags += 1
            continue
        delivered += len(xs & got)
    steal = (steal1[0] - steal0[0]) / max(1, steal1[1] - steal0[1]) * 100.0
    lat = rs["latency_ms"]
    return {
        "seconds": round(t1 - t0, 1),
        "threads_max": max(s["threads"] for s in samples),
        "threads_min": min(s["threads"] for s in samples),
        "rss_mb_first": samples[0]["rss_kb"] / 1024.0,
        "rss_mb_last": samples[-1]["rss_kb"] / 1024.0,
        "rss_mb_max": max(s["rss_kb"] for s in samples) / 1024.0,
        "cpu_cores": (ticks1 - ticks0) / CLK_TCK / (t1 - t0),
        "cpu_cores_max_1s": max(s["cpu"] for s in samples),
        "published": published,
        "published_rate": published / (t1 - t0),
        "delivered": delivered,
        "dropped": published - delivered,
        "tags_without_frame": missing_tags,
        "tags_published": len(mq["ranges"]),
        "subscriber_missed": subscriber_gaps,
        "ws_frames": ws["frames"],
        "ws_closed": ws["closed"],
        "rest": {
            p: {
                "n": len(v),
                "p50_ms": percentile(v, 50),
                "p99_ms": percentile(v, 99),
                "max_ms": max(v) if v else None,
                "errors": rs["errors"][p],
            }
            for p, v in lat.items()
        },
        "steal_pct": steal,
        # Time the console's runnable threads waited for a CPU that other
        # programs held, per second of the window.
        "run_queue_wait": (delay1 - delay0) / (t1 - t0),
        "samples": samples,
    }


def close(c):
    t0 = time.monotonic()
    try:
        status, _ = rest(c.web, "PUT", "/api/v1/system/close", 10.0)
    except OSError as e:
        status = str(e)
    exited = c.wait_exit(60)
    took = time.monotonic() - t0
    # The route answers at once and stops the program CLOSE_DELAY_S later.
    return {"close_status": status, "close_s": round(took, 3) if exited else None,
            "stop_s": round(took - CLOSE_DELAY_S, 3) if exited else None}


def terminate(c):
    t0 = time.monotonic()
    os.kill(c.pid, signal.SIGTERM)
    exited = c.wait_exit(60)
    return {"sigterm_s": round(time.monotonic() - t0, 3) if exited else None}


def run_row(args, root, tags, rate, keep=False):
    name = f"{tags if tags is not None else 'default'}x{rate}"
    data = os.path.join(root, name, "data")
    write_sim(data, tags, rate)
    c = Console(args.exe_copy, data, args.console_cpus, args.load_cpus,
                os.path.join(root, name, "console.log"))
    row = {"row": name, "tags": tags if tags is not None else 3, "rate": rate,
           "load_before": open("/proc/loadavg").read().split()[:3]}
    try:
        row["serving_s"] = wait_serving(c, 60)
        # The gateway service has a device row; the location engine has none.
        want = (tags if tags is not None else 3) + (ANCHORS if tags is not None else 4) + 1
        row["devices"] = want
        row["online_s"], stat = wait_online(c, want, args.online_timeout)
        if row["online_s"] is None:
            row["online_last"] = stat
            return row, data
        row.update(measure(c, args.seconds, args.rest_rate))
        row["load_after"] = open("/proc/loadavg").read().split()[:3]
        row.update(close(c))
    finally:
        c.kill()
    return row, data


def restart_row(args, root, data, tags):
    c = Console(args.exe_copy, data, args.console_cpus, args.load_cpus,
                os.path.join(os.path.dirname(data), "console-restart.log"))
    row = {"row": f"restart {tags}", "tags": tags,
           "load_before": open("/proc/loadavg").read().split()[:3]}
    try:
        want = tags + ANCHORS + 1
        first = None
        end = time.monotonic() + 60
        while time.monotonic() < end and c.alive():
            first = statistic(c.web)
            if first is not None:
                break
            time.sleep(0.02)
        row["serving_s"] = time.monotonic() - c.started
        row["online_at_serving"] = first.get("onlineCount") if first else None
        row["online_s"], _ = wait_online(c, want, args.online_timeout)
        row.update(terminate(c))
    finally:
        c.kill()
    return row


def fmt(v, form=".2f"):
    return "-" if v is None else format(v, form)


def table(rows, base_threads):
    out = [
        "| row | start to serving / all online (s) | threads max (bound) "
        "| RSS max (MB) | console CPU, cores (mean / max 1 s) "
        "| positions published / delivered (dropped) "
        "| REST p50 / p99 ms, devices?pageSize=20 | REST p50 / p99 ms, statistic "
        "| close to exit (s): all / after the 3-s delay "
        "| steal of console CPUs; run-queue wait (s/s) |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        if "threads_max" not in r:
            extra = f"online at serving: {r.get('online_at_serving')}"
            if "sigterm_s" in r:
                extra += f"; SIGTERM to exit {fmt(r['sigterm_s'])} s"
            out.append(f"| {r['row']} | {fmt(r.get('serving_s'))} / {fmt(r.get('online_s'))} "
                       f"| | | | | | | {extra} | |")
            continue
        rd = r["rest"]["/api/v1/devices?pageSize=20"]
        rs = r["rest"]["/api/v1/devices/statistic"]
        out.append(
            f"| {r['row']} | {fmt(r['serving_s'])} / {fmt(r['online_s'])} "
            f"| {r['threads_max']} ({base_threads + 16}) | {r['rss_mb_max']:.0f} "
            f"| {r['cpu_cores']:.2f} / {r['cpu_cores_max_1s']:.2f} "
            f"| {r['published']} / {r['delivered']} ({r['dropped']}) "
            f"| {fmt(rd['p50_ms'], '.1f')} / {fmt(rd['p99_ms'], '.1f')} "
            f"| {fmt(rs['p50_ms'], '.1f')} / {fmt(rs['p99_ms'], '.1f')} "
            f"| {fmt(r.get('close_s'))} / {fmt(r.get('stop_s'))} | {r['steal_pct']:.1f} %; {fmt(r.get('run_queue_wait'))} |"
        )
    # From the smallest sized row: the default installation has fewer anchors.
    by = {r["tags"]: r for r in rows
          if r.get("rate") == 1 and "rss_mb_max" in r and r["row"] != "defaultx1"}
    if len(by) >= 2:
        lo, hi = min(by), max(by)
        slope = (by[hi]["rss_mb_max"] - by[lo]["rss_mb_max"]) * 1024 / (hi - lo)
        out.append("")
        out.append(f"resident memory growth {lo} to {hi} tags: {slope:.1f} KB per device")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("exe", help="the release vek-tool")
    ap.add_argument("--rows", default="1000x1,2000x1,5000x1,10000x1,1000x10",
                    help="tags x rate, comma-separated")
    ap.add_argument("--no-restart", action="store_true")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rest-rate", type=float, default=5, help="requests/s per route")
    ap.add_argument("--online-timeout", type=float, default=120)
    ap.add_argument("--console-cpus", default="6,7")
    ap.add_argument("--load-cpus", default="2-5")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = ap.parse_args()
    args.console_cpus = cpu_list(args.console_cpus)
    args.load_cpus = cpu_list(args.load_cpus)
    os.sched_setaffinity(0, args.load_cpus)

    root = tempfile.mkdtemp(prefix="vek-scale-")
    # A name of its own, so the console's single-instance check sees no
    # other copy of the program.
    args.exe_copy = os.path.join(root, f"vek-scale-{os.getpid()}x")
    shutil.copy2(args.exe, args.exe_copy)
    rows = []
    try:
        base, _ = run_row(args, root, None, 1)
        print(json.dumps({k: v for k, v in base.items() if k != "samples"}), flush=True)
        rows.append(base)
        base_threads = base.get("threads_max", 0)
        sizes = [tuple(int(x) for x in s.split("x")) for s in args.rows.split(",") if s]
        biggest = max((t for t, r in sizes if r == 1), default=None)
        for tags, rate in sizes:
            row, data = run_row(args, root, tags, rate)
            print(json.dumps({k: v for k, v in row.items() if k != "samples"}), flush=True)
            rows.append(row)
            if tags == biggest and rate == 1 and not args.no_restart:
                rr = restart_row(args, root, data, tags)
                print(json.dumps(rr), flush=True)
                rows.append(rr)
        print()
        print(table(rows, base_threads))
        print()
        print(f"date {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; console on CPUs "
              f"{sorted(args.console_cpus)}, companions and clients on {sorted(args.load_cpus)}; "
              f"load average at the end {open('/proc/loadavg').read().split()[:3]}")
        with open(os.path.join(root, "rows.json"), "w") as f:
            json.dump(rows, f)
    finally:
        if args.keep:
            print(f"kept {root}", file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
