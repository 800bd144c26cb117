#!/usr/bin/env python3
"""A fleet of conveyor-plcd edge nodes publishing to one MQTT broker on
loopback, with one subscriber checking every node's births, sequence and
data.

    bench/service/fleet.py --plcd build/bin/conveyor-plcd --node-dir DIR
                           [--nodes 50] [--seconds 60] [--rt-priority N] [--no-restart] [--check]

N services (a state folder each) publish to one mosquitto for S seconds
beside one more service without MQTT, the reference for the scan's
lateness. Half-way the broker is stopped and started again; the services
are kept out (a wrong password, reread on SIGHUP) until the subscriber is
back, then let in, so that every rebirth is seen. The Sparkplug payloads
are decoded by the npm library of the MQTT suite (installed by npm ci into
DIR).

Figures: messages per second at the subscriber, sequence gaps within a
birth (goal 0), every node's rebirth time after the broker lets it in
(goal under 10 s), and the slowest node's start lateness p99 (Modbus input
register 11) against the reference's (goal at most 1.25 times). With
--check it exits 1 when a node was never born, missed its rebirth, or
showed a gap; the lateness is reported only.
"""
from __future__ import annotations

import argparse
import collections
import os
import queue
import re
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "service"))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--plcd", default=os.path.join(REPO, "build", "bin", "conveyor-plcd"))
    ap.add_argument("--node-dir", default=os.path.join(REPO, "build", "tests", "service", "sparkplug"))
    ap.add_argument("--nodes", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--rt-priority", type=int, default=0, help="the services' scan at this real-time priority")
    ap.add_argument("--no-restart", action="store_true")
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    os.environ["PLCD"] = os.path.abspath(args.plcd)
    os.environ["SPB_NODE_DIR"] = os.path.abspath(args.node_dir)

    import test_mqtt  # noqa: E402  (reads the two variables above)
    from test_service import READ_INPUT_REGS, Service  # noqa: E402

    modules = test_mqtt.install_codec()
    wrong = "fleet-kept-out"
    broker = test_mqtt.Broker()
    secret = tempfile.TemporaryDirectory(prefix="fleet-secret-")
    password_file = os.path.join(secret.name, "password")
    with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(test_mqtt.PLCD_PASSWORD + "\n")

    lock = threading.Lock()
    seq = {}                      # node -> last seq
    births = collections.Counter()
    gaps = collections.Counter()
    count = [0]
    reborn_at = {}                # node -> monotonic time of its NBIRTH after the restart
    restart = {"let_in": None}
    rx = re.compile(r"spBv1\.0/conveyor/(NBIRTH|NDATA|DBIRTH|DDATA|NDEATH)/([^/]+)(/conveyor)?")

    def consume(scada, stop):
        while not stop.is_set():
            try:
                topic, payload = scada.messages.get(timeout=0.2)
            except queue.Empty:
                continue
            m = rx.fullmatch(topic)
            if not m or payload is None:
                continue
            kind, node = m.group(1), m.group(2)
            with lock:
                count[0] += 1
                if kind == "NDEATH":
                    seq.pop(node, None)
                    continue
                if kind == "NBIRTH":
                    births[node] += 1
                    if restart["let_in"] is not None and node not in reborn_at:
                        reborn_at[node] = time.monotonic()
                    seq[node] = payload["seq"]
                    continue
                if node in seq:
                    if payload["seq"] != (seq[node] + 1) % 256:
                        gaps[node] += 1
                    seq[node] = payload["seq"]

    services = []
    scada = test_mqtt.Scada(broker, modules)
    stop = threading.Event()
    consumer = threading.Thread(target=consume, args=(scada, stop), daemon=True)
    consumer.start()
    try:
        sched = ("--rt-priority", str(args.rt_priority)) if args.rt_priority > 0 else ()
        reference = Service(*sched)
        services.append(reference)
        names = [f"fleet{i:03d}" for i in range(args.nodes)]
        for name in names:
            services.append(Service("--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-node", name,
                                    "--mqtt-user", "plcd", "--mqtt-password-file", password_file, *sched))
        start = time.monotonic()
        deadline = start + 60
        while time.monotonic() < deadline and len(births) < args.nodes:
            time.sleep(0.1)
        with lock:
            first_births = len(births)
            count[0] = 0
        measure_start = time.monotonic()

        rebirth_times = []
        if not args.no_restart:
            time.sleep(args.seconds / 2)
            broker.stop()
            stop.set()
            consumer.join(5)
            scada.close()
            broker.set_password(wrong)
            broker.start()
            scada = test_mqtt.Scada(broker, modules)
            stop = threading.Event()
            consumer = threading.Thread(target=consume, args=(scada, stop), daemon=True)
            consumer.start()
            with lock:
                seq.clear()
                restart["let_in"] = time.monotonic()
            broker.set_password(test_mqtt.PLCD_PASSWORD)
            until = restart["let_in"] + 30
            while time.monotonic() < until and len(reborn_at) < args.nodes:
                time.sleep(0.1)
            rebirth_times = sorted(t - restart["let_in"] for t in reborn_at.values())
            time.sleep(max(0.0, measure_start + args.seconds - time.monotonic()))
        else:
            time.sleep(args.seconds)
        elapsed = time.monotonic() - measure_start
        with lock:
            messages = count[0]

        lateness = []
        for svc in services:
            client = svc.client()
            try:
                lateness.append(client.read_registers(READ_INPUT_REGS, 11, 1)[0])
            finally:
                client.close()
    finally:
        stop.set()
        for svc in services:
            svc.close()
        scada.close()
        broker.close()
        secret.cleanup()

    ref_p99, node_p99 = lateness[0], max(lateness[1:]) if lateness[1:] else 0
    print(f"nodes {args.nodes}, {elapsed:.1f} s, real-time priority {args.rt_priority or 'none'}: "
          f"{first_births} born at start")
    print(f"messages at the subscriber: {messages} ({messages / elapsed:.0f}/s)")
    print(f"sequence gaps: {sum(gaps.values())} ({len(gaps)} nodes)")
    if not args.no_restart:
        slowest = f"{rebirth_times[-1]:.2f} s" if rebirth_times else "-"
        print(f"reborn after the broker's restart: {len(rebirth_times)} of {args.nodes}, slowest {slowest}")
    ratio = node_p99 / ref_p99 if ref_p99 else float("inf")
    median = sorted(lateness[1:])[len(lateness[1:]) // 2] if lateness[1:] else 0
    print(f"start lateness p99: slowest node {node_p99} us, median node {median} us, "
          f"reference without MQTT {ref_p99} us (slowest {ratio:.2f}x)")

    failures = []
    if first_births < args.nodes:
        failures.append(f"only {first_births} of {args.nodes} nodes born")
    if gaps:
        failures.append(f"sequence gaps at {sorted(gaps)}")
    if not args.no_restart and (len(rebirth_times) < args.nodes or rebirth_times[-1] > 10):
        failures.append("not every node reborn within 10 s of the broker's return")
    for f in failures:
        print("FAIL:", f)
    return 1 if args.check and failures else 0


if __name__ == "__main__":
    sys.exit(main())
