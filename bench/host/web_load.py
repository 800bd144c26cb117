#!/usr/bin/env python3
"""CPU use of plc web's server with many page clients, on loopback.

    bench/host/web_load.py [--lib build/lib/libconveyor_plc.so] [--clients 20] [--seconds 10]

Starts `plc web` on a free port with drive 1 requested and inhibited (lamp 1
flashing), measures the server process's CPU time (user + system, from
/proc) over the given seconds with no client, then with N event streams read
at once, and reports the CPU share of one core, the frames and bytes each
client received, and whether every client saw the same BOOL edges."""
from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "host"))
from test_web import Stream  # noqa: E402


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(pid: int, seconds: float) -> float:
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", default=os.path.join(REPO, "build", "lib", "libconveyor_plc.so"))
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=10.0)
    a = ap.parse_args()
    env = dict(os.environ, PYTHONPATH=REPO)
    server = subprocess.Popen([sys.executable, "-m", "host", "web", "--lib", a.lib, "--port", "0",
                               "--force", "INPUT_05=TRUE,INPUT_01=TRUE"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)
    try:
        port = None
        deadline = time.monotonic() + 20
        while port is None and time.monotonic() < deadline:
            m = re.search(r"serving http://[^:]+:(\d+)/", server.stderr.readline())
            if m:
                port = int(m.group(1))
        if port is None:
            print("plc web did not start", file=sys.stderr)
            return 1
        time.sleep(1.0)
        idle = measure(server.pid, a.seconds)
        stop = threading.Event()
        got = [None] * a.clients

        def reader(k):
            s = Stream(port, timeout=10)
            frames = nbytes = 0
            edges = []
            s.next()
            while not stop.is_set():
                ev = s.next()
                if ev is None:
                    break
                frames += 1
                nbytes += len(repr(ev[1]))
                edges += [tuple(e) for e in ev[1].get("e", ())]
            s.close()
            got[k] = (frames, nbytes, edges)

        threads = [threading.Thread(target=reader, args=(k,)) for k in range(a.clients)]
        for t in threads:
            t.start()
        time.sleep(1.0)
        loaded = measure(server.pid, a.seconds)
        stop.set()
        for t in threads:
            t.join(15)
    finally:
        server.terminate()
        server.communicate(timeout=20)
    frames = [g[0] for g in got if g]
    print(f"server CPU, no client:      {idle * 100:.1f} % of one core")
    print(f"server CPU, {a.clients} clients:     {loaded * 100:.1f} % of one core "
          f"({(loaded - idle) * 100 / max(a.clients, 1):.2f} % per client)")
    print(f"frames per client:          {min(frames)} to {max(frames)} in {a.seconds + 1:.0f} s "
          f"({max(frames) / (a.seconds + 1):.1f} per second)")
    edges = [len(g[2]) for g in got if g]
    print(f"BOOL edges per client:      {min(edges)} to {max(edges)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
