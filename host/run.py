"""plc run: start the library, force, and print each change of the traced
values (or one row every N cycles) until a time or cycle limit or Ctrl-C."""

from __future__ import annotations

import os
import queue
import time

from . import literals, signals
from .common import (DEFAULT_TRACE, Setup, check_limits, check_threads, format_log, forces_text, print_request,
                     print_summary, run_session, say, write_waveforms)
from .session import Stats
from .waveform import Recording


def register(sub, opts) -> None:
    r = sub.add_parser("run", parents=[opts.where, opts.running, opts.waves],
                       help="run, force and trace; print every change",
                       description="Start the library, apply the forces and print each change of a traced "
                                   "value, until --seconds or --cycles have passed or Ctrl-C.")
    limit = r.add_mutually_exclusive_group()
    limit.add_argument("--seconds", type=float, metavar="S", help="stop after S seconds")
    limit.add_argument("--cycles", type=int, metavar="N", help="stop after N traced cycles")
    r.add_argument("--every", type=int, metavar="N", help="print one row of all traced values every N cycles instead")
    r.add_argument("--log", action="store_true", help="print the library's log after the summary")
    r.set_defaults(func=cmd_run)


class ChangePrinter:
    """Prints each change of the traced values, or one row every N cycles."""

    def __init__(self, traced, period_ns: int, every: int | None):
        self.traced = traced
        self.period_ns = period_ns
        self.every = every
        self.last = {}
        self.next_row = 0
        width = max([len(v.name) for v in traced] + [8])
        self.width = width
        if every:
            say(f"{'tick':>10} {'time':>10}  " + "  ".join(v.name for v in traced))
        else:
            say(f"{'tick':>10} {'time':>10}  {'variable':<{width}}  value")

    def add(self, s) -> None:
        t = s.cycle * self.period_ns / 1e9
        if self.every:
            for v in self.traced:
                if s.values.get(v) is not None:
                    self.last[v] = s.values[v]
            if s.cycle >= self.next_row:
                cells = [literals.format_value(self.last.get(v), v.iec_type).ljust(len(v.name))
                         for v in self.traced]
                say(f"{s.tick:>10} {t:>8.3f} s  " + "  ".join(cells))
                self.next_row = (s.cycle // self.every + 1) * self.every
            return
        for v in self.traced:
            value = s.values.get(v)
            if value is not None and (v not in self.last or self.last[v] != value):
                self.last[v] = value
                say(f"{s.tick:>10} {t:>8.3f} s  {v.name:<{self.width}}  {literals.format_value(value, v.iec_type)}")


def cmd_run(args) -> int:
    check_limits(args)
    setup = Setup(args)
    traced = setup.names(DEFAULT_TRACE)
    session = setup.session(traced, serve_python=not args.no_python, on_request=print_request)
    stats = Stats()
    rec = None
    printer = None

    def body():
        nonlocal rec, printer
        rec = Recording(traced, session.period_ns)
        limit = (f"{args.cycles} cycles" if args.cycles else
                 f"{args.seconds:g} s" if args.seconds is not None else "until Ctrl-C")
        say(f"plc: running {os.path.basename(setup.lib.path)}, scan period {session.period_ns / 1e6:g} ms, "
            f"{limit}; forcing {forces_text(setup.forces)}; tracing {', '.join(v.name for v in traced) or 'nothing'}")
        printer = ChangePrinter(traced, session.period_ns, args.every)
        deadline = None if args.seconds is None else time.monotonic() + args.seconds
        while not signals.stop_requested.is_set():
            if deadline is not None and time.monotonic() >= deadline:
                break
            try:
                s = session.samples.get(timeout=0.05)
            except queue.Empty:
                continue
            if _take(s, args.cycles, stats, rec, printer):
                break

    status = run_session(session, body)
    for s in session.pending() if printer is not None else ():
        if args.cycles is None or s.cycle < args.cycles:
            _take(s, args.cycles, stats, rec, printer)
    if rec is not None:
        rec.first_tick = session.first_tick
        print_summary(session, stats)
        status = write_waveforms(rec, args.vcd, args.svg) or status
    if args.log:
        for line in format_log(setup.lib.read_log()):
            say(line)
    check_threads()
    return status


def _take(s, cycles, stats, rec, printer) -> bool:
    """Handles one sample; True when the cycle limit is reached."""
    stats.add(s)
    rec.add(s.cycle, [s.values.get(v) for v in rec.variables])
    printer.add(s)
    return cycles is not None and s.cycle >= cycles - 1
