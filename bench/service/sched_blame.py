"""Who kept the scan threads waiting: the time from each scan thread's
wake-up to the moment it ran, and which task the CPU was running then,
from the scheduler's trace points (perf record -e sched:sched_waking -e
sched:sched_switch, system-wide; needs perf and root).

On a kernel without preemption (preempt=none), a woken real-time scan
thread waits for whatever runs on its CPU to leave the kernel, so that a
long system call or a soft interrupt of any task delays the cycle's start;
this shows whose. The timer's own delay before the wake-up is not in it.

Used by fleet.py (--sched-seconds); the tasks of the services measured are
named by their role, the others by their command name.
"""
from __future__ import annotations

import collections
import os
import re
import shutil
import subprocess
import tempfile

WAKING = re.compile(r"\[(\d+)\]\s+([\d.]+):\s+sched:sched_waking: comm=.*? pid=(\d+) prio=\d+ target_cpu=\d+")
SWITCH = re.compile(r"\[(\d+)\]\s+([\d.]+):\s+sched:sched_switch: prev_comm=(.*?) prev_pid=(\d+) prev_prio=\d+ "
                    r"prev_state=\S+ ==> next_comm=.*? next_pid=(\d+) next_prio=\d+")
# The threads of conveyor-plcd in the order it starts them.
ROLES = ["main", "scan", "link debug", "link log"]


def available() -> str:
    """Empty when a recording can be made, else why not."""
    if shutil.which("perf") is None:
        return "perf is not installed (Debian: linux-perf)"
    if os.geteuid() != 0:
        return "perf's scheduler trace points need root"
    return ""


def roles(pids: list[int], mqtt: bool) -> dict[int, str]:
    """Each thread of the services by role: main, scan, the link's two
    threads, then the Modbus server's and (with MQTT) the publisher."""
    names = ROLES + ["modbus accept"] + (["mqtt publisher"] if mqtt else [])
    out = {}
    for pid in pids:
        try:
            tids = sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
        except OSError:
            continue
        for i, tid in enumerate(tids):
            out[tid] = "plcd " + (names[i] if i < len(names) else "other")
    return out


class Recording:
    def __init__(self, seconds: float):
        self.dir = tempfile.TemporaryDirectory(prefix="sched-blame-")
        self.data = os.path.join(self.dir.name, "perf.data")
        self.proc = subprocess.Popen(
            ["perf", "record", "-q", "-a", "-e", "sched:sched_waking", "-e", "sched:sched_switch", "-o", self.data,
             "--", "sleep", str(seconds)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

    def wait(self, timeout: float) -> bool:
        try:
            return self.proc.wait(timeout) == 0
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return False

    def blame(self, who: dict[int, str]) -> dict:
        """The scan threads' wake-to-run delays (us), per task switched out."""
        scans = {tid for tid, role in who.items() if role == "plcd scan"}
        woken = {}
        per = collections.defaultdict(list)
        script = subprocess.Popen(["perf", "script", "-i", self.data, "-F", "cpu,time,event,trace"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for line in script.stdout:
            if "sched_waking" in line:
                m = WAKING.search(line)
                if m and int(m.group(3)) in scans:
                    woken[int(m.group(3))] = float(m.group(2))
            elif "sched_switch" in line:
                m = SWITCH.search(line)
                if m is None:
                    continue
                nxt = int(m.group(5))
                if nxt not in woken:
                    continue
                delay = (float(m.group(2)) - woken.pop(nxt)) * 1e6
                prev = int(m.group(4))
                name = "idle" if prev == 0 else who.get(prev, m.group(3))
                if name == "plcd scan":
                    name = "plcd scan (another node)"
                per[name].append(delay)
        script.wait()
        return per

    def close(self):
        self.dir.cleanup()


def report(label: str, per: dict, limit_us: float = 30, rows: int = 12):
    every = sorted(d for ds in per.values() for d in ds)
    if not every:
        print(f"{label}: no scan wake-up recorded")
        return
    n = len(every)

    def q(values, f):
        return values[min(len(values) - 1, int(f * len(values)))]

    over = sum(1 for d in every if d > limit_us)
    print(f"{label}: {n} scan wake-ups, wake-to-run p50 {q(every, 0.5):.0f} us, p99 {q(every, 0.99):.0f} us, "
          f"max {every[-1]:.0f} us; {over} ({100 * over / n:.2f} %) over {limit_us:g} us, the CPU then running:")
    table = sorted(per.items(), key=lambda kv: (-sum(1 for d in kv[1] if d > limit_us), -len(kv[1])))
    for name, ds in table[:rows]:
        ds.sort()
        late = sum(1 for d in ds if d > limit_us)
        print(f"    {name:28s} {len(ds):7d} wake-ups ({100 * len(ds) / n:5.2f} %), p99 {q(ds, 0.99):6.0f} us, "
              f"max {ds[-1]:6.0f} us, {late:5d} over {limit_us:g} us")
