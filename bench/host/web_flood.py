#!/usr/bin/env python3
"""A page server under a slowloris flood, on loopback: what it costs and
what the host and a page see meanwhile.

    bench/host/web_flood.py [--server "plc web"] [--connections 1500] [--seconds 20] [--interval 2]

Starts the server as tests/reliability/hostile_web.py does ("plc web",
"plc web --sim" or "conveyor-plcd --http"; PLC_LIB, PLC_VARS and
PLC_SERVICE as the suites set them, else the checkout's build/), then opens
N connections that each send the start of a header and one byte every
--interval seconds for --seconds, while a probe asks GET /api/state twice
a second. Reports the connects and how long they took, the server's
threads, resident memory and descriptors (before, at most, and once the
connections are gone), the probe's answers and latencies, and the traces
the host took against the cycles that ran."""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "reliability"))
import hostile_web as hw  # noqa: E402


def defaults() -> None:
    build = os.path.join(REPO, "build")
    os.environ.setdefault("PLC_LIB", os.path.join(build, "lib", "libconveyor_plc.so"))
    os.environ.setdefault("PLC_VARS", os.path.join(build, "lib", "conveyor_plc_vars.json"))
    os.environ.setdefault("PLC_SERVICE", os.path.join(build, "bin", "conveyor-plcd"))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default="plc web", choices=list(hw.SERVERS))
    ap.add_argument("--connections", type=int, default=1500)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--interval", type=float, default=2.0)
    a = ap.parse_args()
    defaults()
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (65536 if hard == resource.RLIM_INFINITY else hard, hard))
    except (ValueError, OSError):
        pass
    try:
        server = hw.SERVERS[a.server]()
    except hw.Unavailable as e:
        print(f"{a.server}: {e}", file=sys.stderr)
        return 1
    try:
        p = server.port
        time.sleep(1.0)
        before = hw.proc_status(server.pid)
        fds0 = hw.open_fds(server.pid)
        s0 = hw.state(p).get("stats") or {}
        stop = threading.Event()
        probes: list = []

        def probe():
            while not stop.is_set():
                t = time.monotonic()
                try:
                    r = hw.exchange(p, hw.request_bytes("GET", "/api/state", p), timeout=15)
                    probes.append((r.status, time.monotonic() - t))
                except OSError as e:
                    probes.append((type(e).__name__, time.monotonic() - t))
                stop.wait(0.5)

        prober = threading.Thread(target=probe, daemon=True)
        prober.start()
        peak = dict(before)
        socks = []
        t0 = time.monotonic()
        failed = 0
        for _ in range(a.connections):
            try:
                s = hw.connect(p, timeout=10)
                s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
                s.setblocking(False)
                socks.append(s)
            except OSError:
                failed += 1
        t_connect = time.monotonic() - t0
        open_ = set(socks)
        end = time.monotonic() + a.seconds
        while time.monotonic() < end:
            for s in hw.wait_readable(list(open_), 0.1):
                try:
                    if not s.recv(65536):
                        open_.discard(s)
                except BlockingIOError:
                    pass
                except OSError:
                    open_.discard(s)
            for s in list(open_):
                try:
                    s.send(b"a")
                except BlockingIOError:
                    pass
                except OSError:
                    open_.discard(s)
            st = hw.proc_status(server.pid)
            peak = {k: max(peak[k], st[k]) for k in peak}
            time.sleep(a.interval)
        held = len(open_)
        for s in socks:
            s.close()
        stop.set()
        prober.join()
        time.sleep(3.0)
        after = hw.proc_status(server.pid)
        s1 = hw.state(p).get("stats") or {}
        lat = [t for status, t in probes if status == 200]
        answers = {}
        for status, _ in probes:
            answers[status] = answers.get(status, 0) + 1
        print(f"{a.server}: {len(socks)} of {a.connections} connects in {t_connect:.1f} s ({failed} failed); "
              f"{held} still held after {a.seconds:g} s of one byte every {a.interval:g} s")
        print(f"  threads {before['Threads']} -> at most {peak['Threads']} -> {after['Threads']}; "
              f"resident {before['VmRSS']} -> at most {peak['VmRSS']} -> {after['VmRSS']} kB; "
              f"descriptors {fds0} -> {hw.open_fds(server.pid)}")
        if lat:
            print(f"  probe: {answers}; 200s took median {statistics.median(lat) * 1e3:.1f} ms, "
                  f"max {max(lat) * 1e3:.1f} ms")
        else:
            print(f"  probe: {answers}")
        if "traces" in s0 and "traces" in s1:
            cycles = s1["cycles"] - s0["cycles"]
            traces = s1["traces"] - s0["traces"]
            print(f"  host: {traces} traces of {cycles} cycles ({cycles - traces} missed)")
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
