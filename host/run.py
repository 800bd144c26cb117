"""plc run and plc sim: force, and print each change of the traced values
(or one row every N cycles). run starts the library's own scan thread and
goes on until a time or cycle limit or Ctrl-C; sim runs the cycles itself on
simulated time, with an optional schedule of timed forces."""

from __future__ import annotations

import csv
import io
import json
import math
import os
import queue
import sys
import time

from . import literals, signals
from .common import (DEFAULT_TRACE, Setup, UsageError, check_limits, check_threads, format_log, forces_text,
                     print_request, print_summary, run_session, say, write_waveforms)
from .session import Stats
from .variables import VariableError, parse_force, split_list
from .waveform import Recording

FORMATS = ("text", "csv", "jsonl")
AT_HELP = ("from the first cycle at or after TIME (2.4s, 2400ms, T#2s400ms or seconds, counted in cycles "
           "from the first): force NAME=VALUE[,...], release NAME[,...] (the variable keeps its last value), "
           "or release-all; repeatable")


def register(sub, opts) -> None:
    r = sub.add_parser("run", parents=[opts.where, opts.running, opts.waves],
                       help="run, force and trace; print every change",
                       description="Start the library, apply the forces and print each change of a traced "
                                   "value, until --seconds or --cycles have passed or Ctrl-C.")
    limit = r.add_mutually_exclusive_group()
    limit.add_argument("--seconds", type=float, metavar="S", help="stop after S seconds")
    limit.add_argument("--cycles", type=int, metavar="N", help="stop after N traced cycles")
    r.add_argument("--at", nargs="+", action="append", default=[], metavar="TIME ACTION", help=AT_HELP)
    r.add_argument("--every", type=int, metavar="N", help="print one row of all traced values every N cycles instead")
    r.add_argument("--log", action="store_true", help="print the library's log after the summary")
    r.add_argument("--format", choices=FORMATS, default="text",
                   help="traced rows as aligned text (default), CSV or JSON lines; status lines go to standard error")
    r.set_defaults(func=cmd_run)

    s = sub.add_parser("sim", parents=[opts.where, opts.forcing, opts.waves],
                       help="run the cycles on simulated time, as fast as the machine allows",
                       description="Run the cycles from the host, without the scan thread: simulated time "
                                   "(the scan period from 0 in each cycle), the same output on every run. "
                                   "Python requests are not served.")
    limit = s.add_mutually_exclusive_group()
    limit.add_argument("--seconds", type=float, metavar="S", help="run S seconds of simulated time (default 10)")
    limit.add_argument("--cycles", type=int, metavar="N", help="run N cycles")
    s.add_argument("--at", nargs="+", action="append", default=[], metavar="TIME ACTION", help=AT_HELP)
    s.add_argument("--every", type=int, metavar="N", help="print one row of all traced values every N cycles instead")
    s.add_argument("--log", action="store_true", help="print the library's log after the summary")
    s.add_argument("--format", choices=FORMATS, default="text",
                   help="traced rows as aligned text (default), CSV or JSON lines; status lines go to standard error")
    s.set_defaults(func=cmd_sim)


def json_value(value, iec_type: str):
    """A traced value for JSON: BOOL as true/false, numbers as numbers, TIME
    in nanoseconds, anything else (texts, non-finite reals) as its literal."""
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, float) and math.isfinite(value):
        return value
    return literals.format_value(value, iec_type)


class RowWriter:
    """Writes the traced values to standard output: each change as a row,
    or with every=N one row of all traced values every N cycles; as aligned
    text, CSV (values as IEC literals) or JSON lines."""

    def __init__(self, traced, period_ns: int, every: int | None, fmt: str = "text", out=None):
        self.traced = traced
        self.period_ns = period_ns
        self.every = every
        self.fmt = fmt
        self.out = out
        self.last = {}
        self.next_row = 0
        self.width = max([len(v.name) for v in traced] + [8])
        if fmt == "csv":
            self._csv_row(["tick", "cycle", "time_s"] + ([v.name for v in traced] if every else ["variable", "value"]))
        elif fmt == "text":
            if every:
                self._line(f"{'tick':>10} {'time':>10}  " + "  ".join(v.name for v in traced))
            else:
                self._line(f"{'tick':>10} {'time':>10}  {'variable':<{self.width}}  value")

    def _line(self, text: str) -> None:
        say(text, self.out)

    def _csv_row(self, cells) -> None:
        buf = io.StringIO()
        csv.writer(buf, lineterminator="").writerow(cells)
        self._line(buf.getvalue())

    def _seconds(self, cycle: int) -> float:
        return round(cycle * self.period_ns / 1e9, 9)

    def add(self, s) -> None:
        if self.every:
            for v in self.traced:
                if s.values.get(v) is not None:
                    self.last[v] = s.values[v]
            if s.cycle >= self.next_row:
                self._every_row(s)
                self.next_row = (s.cycle // self.every + 1) * self.every
            return
        for v in self.traced:
            value = s.values.get(v)
            if value is not None and (v not in self.last or self.last[v] != value):
                self.last[v] = value
                self._change_row(s, v, value)

    def _change_row(self, s, v, value) -> None:
        text = literals.format_value(value, v.iec_type)
        if self.fmt == "csv":
            self._csv_row([s.tick, s.cycle, self._seconds(s.cycle), v.name, text])
        elif self.fmt == "jsonl":
            self._line(json.dumps({"tick": s.tick, "cycle": s.cycle, "time_s": self._seconds(s.cycle),
                                   "variable": v.name, "value": json_value(value, v.iec_type), "literal": text}))
        else:
            t = s.cycle * self.period_ns / 1e9
            self._line(f"{s.tick:>10} {t:>8.3f} s  {v.name:<{self.width}}  {text}")

    def _every_row(self, s) -> None:
        if self.fmt == "csv":
            self._csv_row([s.tick, s.cycle, self._seconds(s.cycle)]
                          + [literals.format_value(self.last.get(v), v.iec_type) if v in self.last else ""
                             for v in self.traced])
        elif self.fmt == "jsonl":
            self._line(json.dumps({"tick": s.tick, "cycle": s.cycle, "time_s": self._seconds(s.cycle),
                                   "values": {v.name: json_value(self.last.get(v), v.iec_type)
                                              for v in self.traced}}))
        else:
            t = s.cycle * self.period_ns / 1e9
            cells = [literals.format_value(self.last.get(v), v.iec_type).ljust(len(v.name)) for v in self.traced]
            self._line(f"{s.tick:>10} {t:>8.3f} s  " + "  ".join(cells))


def cmd_run(args) -> int:
    check_limits(args)
    setup = Setup(args)
    period = setup.lib.period_ns or 1_000_000
    length = args.cycles if args.cycles is not None else \
        -(-round(args.seconds * 1e9) // period) if args.seconds is not None else None
    steps = schedule(setup, args.at, period, length)
    # Steps of cycle 0 are part of the start.
    start_forces = dict(setup.forces)
    for step in due_steps(steps, 0):
        start_forces = step.apply(start_forces)
    traced = setup.names(DEFAULT_TRACE)
    session = setup.session(traced, forces=start_forces, serve_python=not args.no_python,
                            on_request=lambda *a: print_request(*a, stream=sys.stderr))
    stats = Stats()
    rec = None
    printer = None

    def body():
        nonlocal rec, printer
        rec = Recording(traced, session.period_ns)
        limit = (f"{args.cycles} cycles" if args.cycles else
                 f"{args.seconds:g} s" if args.seconds is not None else "until Ctrl-C")
        say(f"plc: running {os.path.basename(setup.lib.path)}, scan period {session.period_ns / 1e6:g} ms, "
            f"{limit}; forcing {forces_text(start_forces)}; tracing {', '.join(v.name for v in traced) or 'nothing'}",
            sys.stderr)
        printer = RowWriter(traced, session.period_ns, args.every, args.format)
        deadline = None if args.seconds is None else time.monotonic() + args.seconds
        forces = dict(start_forces)
        while not signals.stop_requested.is_set():
            if deadline is not None and time.monotonic() >= deadline:
                break
            try:
                s = session.samples.get(timeout=0.05)
            except queue.Empty:
                continue
            # A step of cycle n is set on the trace of cycle n - 1, so that it
            # lands before cycle n runs (or, if the host is late, on the first
            # cycle after).
            due = due_steps(steps, s.cycle + 1)
            if due:
                for step in due:
                    forces = step.apply(forces)
                    say(f"plc: at {step.when} (cycle {step.cycle}, set after cycle {s.cycle}): {step.text()}",
                        sys.stderr)
                session.set_forces(forces)
            if _take(s, args.cycles, stats, rec, printer):
                break

    status = run_session(session, body)
    for s in session.pending() if printer is not None else ():
        if args.cycles is None or s.cycle < args.cycles:
            _take(s, args.cycles, stats, rec, printer)
    if rec is not None:
        rec.first_tick = session.first_tick
        rec.cycles = session.cycles_run()
        print_summary(session, stats, sys.stderr)
        status = write_waveforms(rec, args.vcd, args.svg) or status
    if args.log:
        for line in format_log(setup.lib.read_log()):
            say(line, sys.stderr)
    check_threads()
    return status


def parse_at_time(text: str) -> int:
    """A time of the --at schedule in nanoseconds: 2.4s, 2400ms, T#2s400ms,
    or a plain number of seconds."""
    t = text.strip()
    try:
        seconds = float(t)
    except ValueError:
        try:
            ns = literals.parse_value(t if "#" in t else "T#" + t, "TIME")
        except literals.LiteralError as e:
            raise UsageError(f"--at {text}: not a time ({e})") from None
    else:
        if not math.isfinite(seconds):
            raise UsageError(f"--at {text}: not a time")
        ns = round(seconds * 1e9)
    if ns < 0:
        raise UsageError(f"--at {text}: before the start")
    return ns


class Step:
    """One entry of the --at schedule: from cycle on, force (a dict of
    values), release (variables), or release every force."""

    def __init__(self, cycle: int, when: str, force: dict, release: list, release_all: bool):
        self.cycle, self.when, self.force, self.release, self.release_all = cycle, when, force, release, release_all

    def apply(self, forces: dict) -> dict:
        """The force set after this step."""
        new = {} if self.release_all else dict(forces)
        for var in self.release:
            new.pop(var, None)
        new.update(self.force)
        return new

    def text(self) -> str:
        if self.release_all:
            return "releasing every force"
        if self.release:
            return "releasing " + ", ".join(v.name for v in self.release)
        return "forcing " + forces_text(self.force)


def schedule(setup, entries, period_ns: int, cycles: int | None) -> list[Step]:
    """The --at entries as steps in time order (the order given among those
    of one cycle), each at the first cycle whose time is at or after its
    time; cycles is the length of the run (None: open-ended). A release of a
    variable that is not forced by then is refused."""
    steps = []
    for entry in entries:
        when, action = entry[0], entry[1:]
        ns = parse_at_time(when)
        cycle = -(-ns // period_ns)
        if cycles is not None and cycle >= cycles:
            raise UsageError(f"--at {when}: after the end of the run ({cycles} cycles, "
                             f"{cycles * period_ns / 1e9:g} s)")
        what = " ".join(action)
        force, release, release_all = {}, [], False
        if action == ["release-all"]:
            release_all = True
        elif action == ["release"]:
            raise UsageError(f"--at {when} release: name the variables to release")
        elif action[:1] == ["release"] and len(action) == 2:
            for name in split_list(action[1]):
                try:
                    release.append(setup.varlist.lookup(name))
                except VariableError as e:
                    raise UsageError(f"--at {when} {what}: {e}") from None
            if not release:
                raise UsageError(f"--at {when} release: name the variables to release")
        elif len(action) == 1:
            for text in split_list(action[0]):
                try:
                    var, value = parse_force(setup.varlist, text)
                except (VariableError, literals.LiteralError) as e:
                    raise UsageError(f"--at {when} {what}: {e}") from None
                force[var] = value
            if not force:
                raise UsageError(f"--at {when}: nothing to force")
        else:
            raise UsageError(f"--at {' '.join(entry)}: give NAME=VALUE, release NAME or release-all after the time")
        steps.append(Step(cycle, when, force, release, release_all))
    steps.sort(key=lambda step: step.cycle)
    forced = dict(setup.forces)
    for step in steps:
        loose = [v.name for v in step.release if v not in forced]
        if loose:
            raise UsageError(f"--at {step.when} release: {', '.join(loose)} not forced by then")
        forced = step.apply(forced)
    return steps


def due_steps(pending: list, cycle: int) -> list:
    """Takes the steps of pending due at cycle (or before) from its front."""
    due = []
    while pending and pending[0].cycle <= cycle:
        due.append(pending.pop(0))
    return due


def cmd_sim(args) -> int:
    check_limits(args)
    setup = Setup(args)
    period = setup.lib.period_ns or 1_000_000
    if args.cycles is not None:
        cycles = args.cycles
    else:
        cycles = -(-round((10.0 if args.seconds is None else args.seconds) * 1e9) // period)
    steps = schedule(setup, args.at, period, cycles)
    traced = setup.names(DEFAULT_TRACE)
    session = setup.sim_session(traced)
    stats = Stats()
    rec = None
    printer = None
    wall = [0.0, 0.0]

    def body():
        nonlocal rec, printer
        rec = Recording(traced, session.period_ns)
        say(f"plc: simulating {os.path.basename(setup.lib.path)}, {cycles} cycles of {session.period_ns / 1e6:g} ms "
            f"({cycles * session.period_ns / 1e9:g} s); forcing {forces_text(setup.forces)}; "
            f"tracing {', '.join(v.name for v in traced) or 'nothing'}", sys.stderr)
        printer = RowWriter(traced, session.period_ns, args.every, args.format)
        forces = dict(setup.forces)
        pending = list(steps)
        stop = signals.stop_requested
        wall[0] = time.perf_counter()
        for cycle in range(cycles):
            if stop.is_set():
                break
            if pending and pending[0].cycle == cycle:
                for step in due_steps(pending, cycle):
                    forces = step.apply(forces)
                    say(f"plc: at {step.when} (cycle {cycle}): {step.text()}", sys.stderr)
                session.set_forces(forces)
            s = session.step()
            if s is not None:
                _take(s, None, stats, rec, printer)
        wall[1] = time.perf_counter()

    status = run_session(session, body)
    if rec is not None:
        rec.first_tick = session.first_tick
        rec.cycles = session.cycles_run()
        ran = session.cycles_run()
        say(f"cycles run:       {ran} ({ran * session.period_ns / 1e9:g} s of simulated time)", sys.stderr)
        say(f"traces received:  {stats.traces}", sys.stderr)
        spent = wall[1] - wall[0]
        if spent > 0:
            say(f"wall time:        {spent:.3f} s ({ran / spent:,.0f} cycles/s)", sys.stderr)
        if session.missing:
            say(f"plc: warning: {session.missing} cycles published no trace", sys.stderr)
        status = write_waveforms(rec, args.vcd, args.svg, date="simulated time") or status
    if args.log:
        for line in format_log(setup.lib.read_log()):
            say(line, sys.stderr)
    check_threads()
    return status


def _take(s, cycles, stats, rec, printer) -> bool:
    """Handles one sample; True when the cycle limit is reached."""
    stats.add(s)
    rec.add(s.cycle, [s.values.get(v) for v in rec.variables])
    printer.add(s)
    return cycles is not None and s.cycle >= cycles - 1
