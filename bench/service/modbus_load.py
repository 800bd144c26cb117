#!/usr/bin/env python3
"""Round trip and throughput of conveyor-plcd's Modbus TCP server on
loopback, with the scan's own figures before and under the load.

    bench/service/modbus_load.py build/bin/conveyor-plcd [--clients 10] [--requests 2000] [--rt-priority N]

Starts the service on a free port, measures one client's request round trip
(median, p99), then N clients at once (requests per second), and reads the
scan's missed ticks and largest lateness from the input registers."""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "service"))
import test_service  # noqa: E402
from test_service import READ_DISCRETE, READ_INPUT_REGS, Service  # noqa: E402


def figures(c):
    r = c.read_registers(READ_INPUT_REGS, 0, 13)
    return {"cycles": r[0] << 16 | r[1], "max_exec_us": r[3], "p99_exec_us": r[12],
            "max_late_us": r[5], "p99_late_us": r[11], "missed": r[6] << 16 | r[7]}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("plcd")
    ap.add_argument("--clients", type=int, default=10)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--rt-priority", type=int, default=0, help="run the scan SCHED_FIFO at this priority")
    a = ap.parse_args()
    test_service.PLCD = os.path.abspath(a.plcd)
    svc = Service(*(["--rt-priority", str(a.rt_priority)] if a.rt_priority else []))
    try:
        c = svc.client()
        time.sleep(5)  # 250 quiet cycles
        quiet = figures(c)
        rtts = []
        for _ in range(a.requests):
            t0 = time.perf_counter_ns()
            c.read_bits(READ_DISCRETE, 0, 15)
            rtts.append((time.perf_counter_ns() - t0) / 1000)
        rtts.sort()
        print(f"round trip, one client: median {statistics.median(rtts):.1f} us, "
              f"p99 {rtts[int(len(rtts) * 0.99)]:.1f} us, max {rtts[-1]:.1f} us")

        def work():
            k = svc.client()
            for _ in range(a.requests):
                k.read_bits(READ_DISCRETE, 0, 15)
            k.close()
        threads = [threading.Thread(target=work) for _ in range(a.clients)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        dt = time.monotonic() - t0
        loaded = figures(c)
        print(f"{a.clients} clients x {a.requests} requests: {a.clients * a.requests / dt:.0f} requests/s")
        print(f"scan before the load: {quiet}")
        print(f"scan after the load:  {loaded}")
        c.close()
    finally:
        svc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
