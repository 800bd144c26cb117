#!/usr/bin/env python3
"""A fleet of conveyor-plcd edge nodes publishing to one MQTT broker on
loopback, with one subscriber checking every node's births, sequence and
data, and the scan's lateness of each node beside the same node without
MQTT.

    bench/service/fleet.py --plcd build/bin/conveyor-plcd --node-dir DIR
                           [--nodes 50] [--seconds 60] [--rt-priority N]
                           [--no-restart] [--noise-floor] [--sched-seconds T] [--check]

One run has two phases with the same N services (the same options, a
state folder each, the same folders in both phases), S seconds each:

  A  without --mqtt: no broker traffic;
  B  with --mqtt: every node publishes to one mosquitto (logging as by its
     default, not every message as in the suite), and one subscriber
     checks them. Half-way the broker is stopped and started again; the
     services are kept out (a wrong password, reread on SIGHUP) until the
     subscriber is back, then let in, so that every rebirth is seen.

With --noise-floor a third phase A' repeats A, to show how far two runs
without MQTT differ on this machine: the noise floor of the comparison.

Each node's start lateness p99 (Modbus input register 11, over the
phase's life) is compared like with like: node i in B against node i in
A (the median and the worst of these N ratios), and the slowest node of
B against the slowest of A (goal at most 1.25 times). The services' CPU
time and context switches per phase are shown beside it. Figures of B: messages per second at
the subscriber, sequence gaps within a birth (goal 0), and every node's
rebirth time after the broker lets it in (goal under 10 s). The
Sparkplug payloads are decoded by the npm library of the MQTT suite
(installed by npm ci into DIR).

With --sched-seconds T the scheduler is traced for T seconds in each
phase (in B before the broker's restart), and for every scan thread's
wake-up the time until it ran and the task its CPU was running meanwhile
are shown (sched_blame.py; needs perf and root). The trace loads the
machine: take the lateness figures from a run without it.

With --check it exits 1 when a node was never born, missed its rebirth,
or showed a gap; the lateness is reported only.
"""
from __future__ import annotations

import argparse
import collections
import os
import queue
import re
import signal
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "service"))
sys.path.insert(0, HERE)

TOPIC = re.compile(r"spBv1\.0/conveyor/(NBIRTH|NDATA|DBIRTH|DDATA|NDEATH)/([^/]+)(/conveyor)?")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Subscriber:
    """The SCADA side of phase B: counts messages, births and sequence gaps
    per node, and when each node was born again after the broker's return."""

    def __init__(self, test_mqtt, broker, modules):
        self.lock = threading.Lock()
        self.seq = {}                       # node -> last seq of its birth
        self.births = collections.Counter()
        self.gaps = collections.Counter()
        self.count = 0
        self.reborn_at = {}                 # node -> monotonic time of its NBIRTH after let_in
        self.let_in = None
        self._test_mqtt, self._broker, self._modules = test_mqtt, broker, modules
        self._connect()

    def _connect(self):
        self.scada = self._test_mqtt.Scada(self._broker, self._modules)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._consume, daemon=True)
        self._thread.start()

    def _consume(self):
        while not self._stop.is_set():
            try:
                topic, payload = self.scada.messages.get(timeout=0.2)
            except queue.Empty:
                continue
            m = TOPIC.fullmatch(topic)
            if not m or payload is None:
                continue
            kind, node = m.group(1), m.group(2)
            with self.lock:
                self.count += 1
                if kind == "NDEATH":
                    self.seq.pop(node, None)
                elif kind == "NBIRTH":
                    self.births[node] += 1
                    if self.let_in is not None and node not in self.reborn_at:
                        self.reborn_at[node] = time.monotonic()
                    self.seq[node] = payload["seq"]
                elif node in self.seq:
                    if payload["seq"] != (self.seq[node] + 1) % 256:
                        self.gaps[node] += 1
                    self.seq[node] = payload["seq"]

    def disconnect(self):
        self._stop.set()
        self._thread.join(5)
        self.scada.close()

    def reconnect(self):
        """After the broker's restart: a fresh subscriber, every node's
        sequence forgotten (each must be born again)."""
        self._connect()
        with self.lock:
            self.seq.clear()
            self.let_in = time.monotonic()


def switches(pid: int) -> int:
    """Context switches of every thread of the process so far: how often
    its threads slept and woke (or were put aside)."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except (OSError, ValueError):
            pass
    return total


def cpu_seconds(pid: int) -> float:
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime
    except (OSError, IndexError, ValueError):
        return 0.0


class Fleet:
    """N services, each with its own state folder under `root`."""

    def __init__(self, Service, names, root, extra):
        self.services = []
        self.started = time.monotonic()
        try:
            for name in names:
                self.services.append(Service("--state-dir", os.path.join(root, name), *extra(name)))
        except BaseException:
            self.close()
            raise

    def lateness_p99(self, READ_INPUT_REGS) -> list[int]:
        out = []
        for svc in self.services:
            client = svc.client()
            try:
                out.append(client.read_registers(READ_INPUT_REGS, 11, 1)[0])
            finally:
                client.close()
        return out

    def usage(self) -> tuple[list[float], list[float]]:
        """Per service since its start: CPU in percent of one CPU, and
        context switches per second."""
        elapsed = time.monotonic() - self.started
        return ([100 * cpu_seconds(svc.proc.pid) / elapsed for svc in self.services],
                [switches(svc.proc.pid) / elapsed for svc in self.services])

    def close(self):
        for svc in self.services:  # every one told first, so that they stop together
            if svc.proc.poll() is None:
                svc.proc.send_signal(signal.SIGTERM)
        for svc in self.services:
            svc.close()
        self.services = []


def median(values):
    return statistics.median(values) if values else 0


def compare(label, base_label, names, base, other):
    """Node i of `other` against node i of `base`, and slowest against slowest."""
    def ratio(a, b):
        return a / b if b else float("inf")

    per_node = sorted((ratio(o, b), n) for n, b, o in zip(names, base, other))
    slowest = ratio(max(other), max(base))
    worst, worst_node = per_node[-1]
    print(f"{label} against {base_label}: slowest {slowest:.2f}x; per node median "
          f"{median([r for r, _ in per_node]):.2f}x, worst {worst:.2f}x ({worst_node}: "
          f"{other[names.index(worst_node)]} us against {base[names.index(worst_node)]} us)")
    return slowest


def report_phase(label, p99, usage):
    cpu, wakes = usage
    print(f"phase {label}: lateness p99 slowest {max(p99)} us, median {median(p99):.0f} us, fastest "
          f"{min(p99)} us; per service CPU median {median(cpu):.2f} % (highest {max(cpu):.2f} %), "
          f"context switches median {median(wakes):.0f}/s")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--plcd", default=os.path.join(REPO, "build", "bin", "conveyor-plcd"))
    ap.add_argument("--node-dir", default=os.path.join(REPO, "build", "tests", "service", "sparkplug"))
    ap.add_argument("--nodes", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=60, help="the length of each phase")
    ap.add_argument("--rt-priority", type=int, default=0, help="the services' scan at this real-time priority")
    ap.add_argument("--no-restart", action="store_true", help="keep the broker up through phase B")
    ap.add_argument("--noise-floor", action="store_true", help="repeat phase A after B (A')")
    ap.add_argument("--sched-seconds", type=float, default=0,
                    help="trace who delays the scan threads' wake-ups for this long in each phase")
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    if args.nodes < 1:
        ap.error("--nodes needs at least one node")
    import sched_blame  # noqa: E402
    if args.sched_seconds > 0:
        why = sched_blame.available()
        if why:
            ap.error(f"--sched-seconds: {why}")
        if args.sched_seconds > max(args.seconds / 2 - 1, 0):
            ap.error("--sched-seconds must leave a second before the middle of the phase")
    os.environ["PLCD"] = os.path.abspath(args.plcd)
    os.environ["SPB_NODE_DIR"] = os.path.abspath(args.node_dir)

    import test_mqtt  # noqa: E402  (reads the two variables above)
    from test_service import READ_INPUT_REGS, Service  # noqa: E402

    modules = test_mqtt.install_codec()
    names = [f"fleet{i:03d}" for i in range(args.nodes)]
    sched = ("--rt-priority", str(args.rt_priority)) if args.rt_priority > 0 else ()
    states = tempfile.TemporaryDirectory(prefix="fleet-state-")
    secret = tempfile.TemporaryDirectory(prefix="fleet-secret-")
    password_file = os.path.join(secret.name, "password")
    with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(test_mqtt.PLCD_PASSWORD + "\n")

    def traced(fleet, mqtt):
        """A scheduler trace of --sched-seconds from now, and the roles of
        the services' threads (taken while they run)."""
        if args.sched_seconds <= 0:
            return None
        return sched_blame.Recording(args.sched_seconds), sched_blame.roles(
            [svc.proc.pid for svc in fleet.services], mqtt)

    def blamed(trace):
        if trace is None:
            return None
        recording, who = trace
        try:
            return recording.blame(who) if recording.wait(args.sched_seconds + 30) else {}
        finally:
            recording.close()

    def plain_phase():
        fleet = Fleet(Service, names, states.name, lambda name: sched)
        try:
            start = time.monotonic()
            time.sleep(1)
            trace = traced(fleet, False)
            time.sleep(max(0.0, start + args.seconds - time.monotonic()))
            result = fleet.lateness_p99(READ_INPUT_REGS), fleet.usage()
        finally:
            fleet.close()
        return result + (blamed(trace),)

    broker = subscriber = None
    try:
        plain_p99, plain_usage, plain_blame = plain_phase()

        broker = test_mqtt.Broker(log_every_message=False)  # as a plant's broker: not every PUBLISH
        subscriber = Subscriber(test_mqtt, broker, modules)
        url = f"mqtt://127.0.0.1:{broker.port}"
        fleet = Fleet(Service, names, states.name,
                      lambda name: ("--mqtt", url, "--mqtt-node", name, "--mqtt-user", "plcd",
                                    "--mqtt-password-file", password_file, *sched))
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and len(subscriber.births) < args.nodes:
                time.sleep(0.1)
            with subscriber.lock:
                first_births = len(subscriber.births)
                subscriber.count = 0
            measure_start = time.monotonic()
            trace = traced(fleet, True)
            rebirth_times = []
            if not args.no_restart:
                time.sleep(args.seconds / 2)
                broker.stop()
                subscriber.disconnect()
                broker.set_password("fleet-kept-out")
                broker.start()
                subscriber.reconnect()
                broker.set_password(test_mqtt.PLCD_PASSWORD)
                until = subscriber.let_in + 30
                while time.monotonic() < until and len(subscriber.reborn_at) < args.nodes:
                    time.sleep(0.1)
                rebirth_times = sorted(t - subscriber.let_in for t in subscriber.reborn_at.values())
            time.sleep(max(0.0, measure_start + args.seconds - time.monotonic()))
            elapsed = time.monotonic() - measure_start
            with subscriber.lock:
                messages = subscriber.count
                gaps = collections.Counter(subscriber.gaps)
            mqtt_p99, mqtt_usage = fleet.lateness_p99(READ_INPUT_REGS), fleet.usage()
        finally:
            fleet.close()
        mqtt_blame = blamed(trace)
        subscriber.disconnect()
        subscriber = None
        broker.close()
        broker = None

        again = plain_phase() if args.noise_floor else None
    finally:
        if subscriber is not None:
            subscriber.disconnect()
        if broker is not None:
            broker.close()
        secret.cleanup()
        states.cleanup()

    print(f"nodes {args.nodes}, {args.seconds:g} s per phase, real-time priority {args.rt_priority or 'none'}")
    print(f"phase B: {first_births} born at start; messages at the subscriber: {messages} "
          f"({messages / elapsed:.0f}/s over {elapsed:.1f} s)")
    print(f"sequence gaps: {sum(gaps.values())} ({len(gaps)} nodes)")
    if not args.no_restart:
        slowest = f"{rebirth_times[-1]:.2f} s" if rebirth_times else "-"
        print(f"reborn after the broker's restart: {len(rebirth_times)} of {args.nodes}, slowest {slowest}")
    report_phase("A (without MQTT)", plain_p99, plain_usage)
    report_phase("B (MQTT)", mqtt_p99, mqtt_usage)
    if again is not None:
        report_phase("A' (without MQTT, again)", again[0], again[1])
    compare("B", "A", names, plain_p99, mqtt_p99)
    if again is not None:
        compare("A'", "A (noise floor)", names, plain_p99, again[0])
    if args.sched_seconds > 0:
        sched_blame.report(f"phase A, {args.sched_seconds:g} s traced", plain_blame)
        sched_blame.report(f"phase B, {args.sched_seconds:g} s traced", mqtt_blame)
        if again is not None:
            sched_blame.report(f"phase A', {args.sched_seconds:g} s traced", again[2])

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
