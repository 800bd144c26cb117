#!/usr/bin/env python3
"""The service's HTTP front-end under load, on loopback.

    bench/service/http_load.py [--plcd build/bin/conveyor-plcd] [--lib build/lib/libconveyor_plc.so]
                               [--clients 20] [--modbus-clients 8] [--seconds 10] [--forces 100]
                               [--rt-priority N]

Three figures, each from one run of this program:

1. The scan's start lateness and execution time (p99 and max, the scan
   thread's own histograms as Modbus input registers 11-12 and 2-5 give
   them) of a service left idle, and of a second one serving N page clients
   on the event stream, M Modbus clients reading in a loop and one scrape a
   second, each for the given seconds.
2. A force by POST /api/force read back over Modbus: the coil of the input
   (which the force table answers at once) and the drive's discrete input
   (which needs the cycle that applies the force), median and p90 over K
   forces, against the scan period.
3. The CPU use (user + system, /proc) of the service and of `plc web` with
   the same N page clients, one after the other, drive 1 requested and
   inhibited (lamp 1 flashing) in both.
"""
from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "service"))
from test_http_contract import Stream  # noqa: E402
from test_service import READ_COILS, READ_DISCRETE, READ_INPUT_REGS, Client  # noqa: E402


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(args, pattern, env=None, cwd=None) -> tuple[subprocess.Popen, dict]:
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True, env=env, cwd=cwd)
    ports = {}
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not set(pattern) <= set(ports):
        line = proc.stderr.readline()
        if not line:
            break
        for key, rx in pattern.items():
            m = re.search(rx, line)
            if m:
                ports[key] = int(m.group(1))
    if not set(pattern) <= set(ports):
        proc.kill()
        raise SystemExit(f"{args[0]} did not start")
    threading.Thread(target=proc.stderr.read, daemon=True).start()
    return proc, ports


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)


def service(plcd, folder, name, rt_priority=None):
    extra = ["--rt-priority", str(rt_priority)] if rt_priority else []
    return start([plcd, "--state-dir", os.path.join(folder, name), "--modbus", "127.0.0.1:0", "--http", "127.0.0.1:0",
                  *extra],
                 {"modbus": r"Modbus TCP listening on 127\.0\.0\.1:(\d+)", "http": r"HTTP listening on http://[^:]+:(\d+)/"},
                 cwd=folder)


def post(port, path, doc):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("POST", path, json.dumps(doc), {"Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    conn.close()
    if r.status != 200:
        raise SystemExit(f"POST {path}: {r.status}")


def task_figures(c: Client) -> dict:
    regs = c.read_registers(READ_INPUT_REGS, 0, 13)
    return {"cycles": regs[0] << 16 | regs[1], "max_exec_us": regs[3], "max_late_us": regs[5],
            "missed": regs[6] << 16 | regs[7], "p99_late_us": regs[11], "p99_exec_us": regs[12]}


def readers(port, n, stop_event, got):
    def reader(k):
        s = Stream(port)
        frames = 0
        s.next()
        while not stop_event.is_set():
            ev = s.next()
            if ev is None:
                break
            frames += 1
        s.close()
        got[k] = frames
    threads = [threading.Thread(target=reader, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    return threads


def scan_under_load(a, folder):
    results = {}
    for phase in ("idle", "loaded"):
        proc, ports = service(a.plcd, folder, phase, a.rt_priority)
        stop_event = threading.Event()
        threads, got, polls = [], [0] * a.clients, [0] * a.modbus_clients
        try:
            post(ports["http"], "/api/force", {"name": "INPUT_05", "value": "TRUE"})
            post(ports["http"], "/api/force", {"name": "INPUT_01", "value": "TRUE"})
            if phase == "loaded":
                threads = readers(ports["http"], a.clients, stop_event, got)

                def poll(k):
                    c = Client(ports["modbus"])
                    while not stop_event.is_set():
                        c.read_registers(READ_INPUT_REGS, 0, 13)
                        c.read_bits(READ_DISCRETE, 0, 15)
                        polls[k] += 1
                    c.close()

                def scrape():
                    while not stop_event.wait(1.0):
                        conn = http.client.HTTPConnection("127.0.0.1", ports["http"], timeout=10)
                        conn.request("GET", "/metrics")
                        r = conn.getresponse()
                        r.read()
                        if r.status == 404:   # no metrics here: the state document instead
                            conn.request("GET", "/api/state")
                            conn.getresponse().read()
                        conn.close()
                threads += [threading.Thread(target=poll, args=(k,)) for k in range(a.modbus_clients)]
                threads.append(threading.Thread(target=scrape))
                for t in threads[a.clients:]:
                    t.start()
            time.sleep(a.seconds)
            c = Client(ports["modbus"])
            results[phase] = task_figures(c)
            c.close()
        finally:
            stop_event.set()
            for t in threads:
                t.join(20)
            stop(proc)
        if phase == "loaded":
            results[phase]["frames"] = (min(got), max(got))
            results[phase]["modbus_polls"] = sum(polls)
    return results


def force_to_modbus(a, folder):
    proc, ports = service(a.plcd, folder, "force", a.rt_priority)
    coil, drive = [], []
    try:
        c = Client(ports["modbus"])
        for k in range(a.forces):
            value = k % 2 == 0
            t0 = time.perf_counter()
            post(ports["http"], "/api/force", {"name": "INPUT_05", "value": "TRUE" if value else "FALSE"})
            deadline = t0 + 2.0
            t_coil = None
            while time.perf_counter() < deadline:
                if t_coil is None and c.read_bits(READ_COILS, 5, 1)[0] == value:
                    t_coil = time.perf_counter()
                if c.read_bits(READ_DISCRETE, 0, 1)[0] == value:
                    t_drive = time.perf_counter()
                    break
            else:
                raise SystemExit("the drive did not follow a force within 2 s")
            coil.append(((t_coil or t_drive) - t0) * 1e3)
            drive.append((t_drive - t0) * 1e3)
            time.sleep(0.03)
        c.close()
    finally:
        stop(proc)
    return coil, drive


def cpu_with_clients(args, pattern, n, seconds, env=None, cwd=None, force=False):
    proc, ports = start(args, pattern, env=env, cwd=cwd)
    stop_event = threading.Event()
    got = [0] * n
    threads = []
    try:
        if force:   # drive 1 requested and inhibited, as plc web's --force does
            post(ports["http"], "/api/force", {"name": "INPUT_05", "value": "TRUE"})
            post(ports["http"], "/api/force", {"name": "INPUT_01", "value": "TRUE"})
        time.sleep(1.0)
        threads = readers(ports["http"], n, stop_event, got)
        time.sleep(1.0)
        c0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        share = (cpu_seconds(proc.pid) - c0) / (time.monotonic() - t0)
    finally:
        stop_event.set()
        for t in threads:
            t.join(20)
        stop(proc)
    return share, got


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--plcd", default=os.path.join(REPO, "build", "bin", "conveyor-plcd"))
    ap.add_argument("--lib", default=os.path.join(REPO, "build", "lib", "libconveyor_plc.so"))
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--modbus-clients", type=int, default=8)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--forces", type=int, default=100)
    ap.add_argument("--rt-priority", type=int, metavar="N", help="run the services' scan at SCHED_FIFO priority N")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="plcd-bench-") as folder:
        scan = scan_under_load(a, folder)
        coil, drive = force_to_modbus(a, folder)
        svc, svc_frames = cpu_with_clients(
            [a.plcd, "--state-dir", os.path.join(folder, "cpu"), "--no-modbus", "--http", "127.0.0.1:0"],
            {"http": r"HTTP listening on http://[^:]+:(\d+)/"}, a.clients, a.seconds, cwd=folder, force=True)
        env = dict(os.environ, PYTHONPATH=REPO)
        web, web_frames = cpu_with_clients(
            [sys.executable, "-m", "host", "web", "--lib", a.lib, "--port", "0", "--no-python",
             "--force", "INPUT_05=TRUE,INPUT_01=TRUE"],
            {"http": r"serving http://[^:]+:(\d+)/"}, a.clients, a.seconds, env=env)
    idle, loaded = scan["idle"], scan["loaded"]
    print(f"scan, idle service ({a.seconds:.0f} s, {idle['cycles']} cycles): "
          f"lateness p99 {idle['p99_late_us']} us (max {idle['max_late_us']}), "
          f"execution p99 {idle['p99_exec_us']} us (max {idle['max_exec_us']}), missed ticks {idle['missed']}")
    print(f"scan, {a.clients} page + {a.modbus_clients} Modbus clients + 1 scrape/s ({loaded['cycles']} cycles): "
          f"lateness p99 {loaded['p99_late_us']} us (max {loaded['max_late_us']}), "
          f"execution p99 {loaded['p99_exec_us']} us (max {loaded['max_exec_us']}), missed ticks {loaded['missed']}; "
          f"frames per page client {loaded['frames'][0]}-{loaded['frames'][1]}, "
          f"{loaded['modbus_polls']} Modbus polls")
    for name, key in (("lateness", "p99_late_us"), ("execution", "p99_exec_us")):
        ratio = loaded[key] / idle[key] if idle[key] else float("nan")
        print(f"  {name} p99 loaded / idle: {ratio:.2f}")
    print(f"POST force -> Modbus coil 5: median {statistics.median(coil):.2f} ms, "
          f"p90 {statistics.quantiles(coil, n=10)[-1]:.2f} ms over {len(coil)}")
    print(f"POST force -> discrete input 0 (the drive): median {statistics.median(drive):.2f} ms, "
          f"p90 {statistics.quantiles(drive, n=10)[-1]:.2f} ms over {len(drive)} (period 20 ms)")
    print(f"CPU with {a.clients} page clients: service {svc * 100:.1f} %, plc web {web * 100:.1f} % of one core "
          f"(frames per client: service {min(svc_frames)}-{max(svc_frames)}, plc web {min(web_frames)}-{max(web_frames)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
