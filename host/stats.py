"""plc stats: run the conveyor for a while and print the runtime's own task
figures (start lateness, execution time, missed ticks, watchdog), optionally
with real-time scheduling and with busy loops of its own as load."""

from __future__ import annotations

import json
import math
import os
import subprocess
import sys
import time

from . import signals
from .common import Setup, UsageError, check_threads, run_session, say, task_figures, task_lines

# One busy loop, bounded in time by its own clock: it ends after the given
# seconds even if this program is killed and cannot end it.
BUSY_LOOP = "import sys, time\nend = time.monotonic() + float(sys.argv[1])\nwhile time.monotonic() < end:\n    pass\n"


def register(sub, opts) -> None:
    s = sub.add_parser("stats", parents=[opts.where, opts.forcing],
                       help="run for a while and print the scan's own timing figures",
                       description="Start the library, let the conveyor run for --seconds, stop it and print "
                                   "the runtime's task figures: start lateness and execution time (min, median "
                                   "and p99 from the runtime's histogram, max), missed ticks, the watchdog.")
    s.add_argument("--seconds", type=float, default=10.0, metavar="S", help="how long to run (default 10)")
    s.add_argument("--rt-priority", type=int, metavar="P",
                   help="run the scan thread SCHED_FIFO at priority P (1-99; needs root or CAP_SYS_NICE, "
                        "else it runs at normal priority and says so)")
    s.add_argument("--cpu", type=int, metavar="K", help="run the scan thread on CPU K only")
    s.add_argument("--load", type=int, default=0, metavar="K",
                   help="K busy loops as load while it runs (processes of this program, each ending with "
                        "the run: Python threads would share one interpreter lock and load one core at most)")
    s.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    s.set_defaults(func=cmd_stats)


def start_options(args) -> list[str]:
    """startPLC's options for the arguments, checked first."""
    if not math.isfinite(args.seconds) or not 0 < args.seconds <= 86400:
        raise UsageError(f"--seconds {args.seconds:g}: give a time above 0 and at most 86400")
    if args.load < 0 or args.load > 1024:
        raise UsageError(f"--load {args.load}: give 0 to 1024 busy loops")
    options = []
    if args.rt_priority is not None:
        if not 1 <= args.rt_priority <= 99:
            raise UsageError(f"--rt-priority {args.rt_priority}: give 1 to 99")
        options.append(f"--plc-rt-priority={args.rt_priority}")
    if args.cpu is not None:
        if not 0 <= args.cpu <= 1023:
            raise UsageError(f"--cpu {args.cpu}: give a CPU number, 0 to 1023")
        options.append(f"--plc-cpu={args.cpu}")
    return options


def start_load(count: int, seconds: float) -> list[subprocess.Popen]:
    return [subprocess.Popen([sys.executable, "-c", BUSY_LOOP, f"{seconds + 1:.3f}"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(count)]


def stop_load(procs: list[subprocess.Popen]) -> None:
    for p in procs:
        if p.poll() is None:
            p.kill()
    for p in procs:
        p.wait()


def cmd_stats(args) -> int:
    options = start_options(args)
    setup = Setup(args)
    if setup.lib.task_stats() is None:
        raise UsageError(f"the library {setup.lib.path} has no task monitor (plc_get_task_stats)")
    session = setup.session([], serve_python=True, start_options=options)
    load = []

    def body():
        load.extend(start_load(args.load, args.seconds))
        say(f"plc: running {os.path.basename(setup.lib.path)} for {args.seconds:g} s, scan period "
            f"{session.period_ns / 1e6:g} ms; {' '.join(options) or 'normal priority'}; "
            f"load {args.load} busy loop{'s' if args.load != 1 else ''}", sys.stderr)
        deadline = time.monotonic() + args.seconds
        while not signals.stop_requested.is_set() and time.monotonic() < deadline:
            time.sleep(min(0.05, max(0.0, deadline - time.monotonic())))

    try:
        status = run_session(session, body)
    finally:
        stop_load(load)
    rec = setup.lib.task_stats()
    if rec is None:
        say("plc: error: the task figures could not be read", sys.stderr)
        return 1
    fig = task_figures(rec)
    fig["seconds"] = args.seconds
    fig["load"] = args.load
    if args.json:
        say(json.dumps(fig, sort_keys=True))
    else:
        for line in task_lines(fig):
            say(line)
    check_threads()
    return status
