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
TIME_UNIT_HELP = "CSV only: TIME values as numbers of ms (default), s or ns; the header names the unit"
TIME_UNITS = {"ms": 10**6, "s": 10**9, "ns": 1}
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
    r.add_argument("--time-unit", choices=tuple(TIME_UNITS), metavar="ms|s|ns", help=TIME_UNIT_HELP)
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
    s.add_argument("--time-unit", choices=tuple(TIME_UNITS), metavar="ms|s|ns", help=TIME_UNIT_HELP)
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


def time_number(ns: int, unit: str) -> str:
    """A TIME in unit as an exact decimal number: 1040, 0.5, -2.000001."""
    scale = TIME_UNITS[unit]
    whole, part = divmod(abs(ns), scale)
    digits = len(str(scale)) - 1
    text = str(whole) + (f".{part:0{digits}d}".rstrip("0") if part else "")
    return "-" + text if ns < 0 else text


class RowWriter:
    """Writes the traced values to standard output: each change as a row,
    or with every=N one row of all traced values every N cycles; as aligned
    text, CSV or JSON lines. CSV holds values as IEC literals, but a TIME
    as a number in time_unit (ms, s or ns), which its header names.

    add_values() takes the values by position in traced (None where a
    trace was cut short)."""

    def __init__(self, traced, period_ns: int, every: int | None, fmt: str = "text", out=None,
                 time_unit: str = "ms", buffered: bool = False):
        # buffered: rows are written without a flush each (one writing
        # thread); flush() at the end.
        self.buffered = buffered
        self.traced = list(traced)
        self.period_ns = period_ns
        self.every = every
        self.fmt = fmt
        self.out = out
        self.time_unit = time_unit
        self.last = [None] * len(self.traced)
        self.next_row = 0
        self.width = max([len(v.name) for v in traced] + [8])
        if fmt == "csv":
            if every:
                names = [f"{v.name} ({time_unit})" if v.iec_type == "TIME" else v.name for v in traced]
            else:
                timed = any(v.iec_type == "TIME" for v in traced)
                names = ["variable", f"value (TIME in {time_unit})" if timed else "value"]
            self._csv_row(["tick", "cycle", "time_s"] + names)
        elif fmt == "text":
            if every:
                self._line(f"{'tick':>10} {'time':>10}  " + "  ".join(v.name for v in traced))
            else:
                self._line(f"{'tick':>10} {'time':>10}  {'variable':<{self.width}}  value")

    def _line(self, text: str) -> None:
        if self.buffered:
            (self.out or sys.stdout).write(text + "\n")
        else:
            say(text, self.out)

    def flush(self) -> None:
        (self.out or sys.stdout).flush()

    def _csv_row(self, cells) -> None:
        buf = io.StringIO()
        csv.writer(buf, lineterminator="").writerow(cells)
        self._line(buf.getvalue())

    def _csv_value(self, value, v) -> str:
        if value is None:
            return ""
        if v.iec_type == "TIME":
            return time_number(value, self.time_unit)
        return literals.format_value(value, v.iec_type)

    def _seconds(self, cycle: int) -> float:
        return round(cycle * self.period_ns / 1e9, 9)

    def add(self, s) -> None:
        self.add_values(s.tick, s.cycle, [s.values.get(v) for v in self.traced])

    def add_values(self, tick: int, cycle: int, values) -> None:
        last = self.last
        if self.every:
            for pos, value in enumerate(values):
                if value is not None:
                    last[pos] = value
            if cycle >= self.next_row:
                self._every_row(tick, cycle)
                self.next_row = (cycle // self.every + 1) * self.every
            return
        for pos, value in enumerate(values):
            if value is not None and value != last[pos]:   # the first value differs from None
                last[pos] = value
                self._change_row(tick, cycle, self.traced[pos], value)

    def _change_row(self, tick, cycle, v, value) -> None:
        text = literals.format_value(value, v.iec_type)
        if self.fmt == "csv":
            self._csv_row([tick, cycle, self._seconds(cycle), v.name, self._csv_value(value, v)])
        elif self.fmt == "jsonl":
            self._line(json.dumps({"tick": tick, "cycle": cycle, "time_s": self._seconds(cycle),
                                   "variable": v.name, "value": json_value(value, v.iec_type), "literal": text}))
        else:
            t = cycle * self.period_ns / 1e9
            self._line(f"{tick:>10} {t:>8.3f} s  {v.name:<{self.width}}  {text}")

    def _every_row(self, tick, cycle) -> None:
        pairs = list(zip(self.traced, self.last))
        if self.fmt == "csv":
            self._csv_row([tick, cycle, self._seconds(cycle)] + [self._csv_value(x, v) for v, x in pairs])
        elif self.fmt == "jsonl":
            self._line(json.dumps({"tick": tick, "cycle": cycle, "time_s": self._seconds(cycle),
                                   "values": {v.name: json_value(x, v.iec_type) for v, x in pairs}}))
        else:
            t = cycle * self.period_ns / 1e9
            cells = [literals.format_value(x, v.iec_type).ljust(len(v.name)) for v, x in pairs]
            self._line(f"{tick:>10} {t:>8.3f} s  " + "  ".join(cells))


def check_time_unit(args) -> None:
    if args.time_unit is not None and args.format != "csv":
        raise UsageError("--time-unit applies to --format csv only")


def cmd_run(args) -> int:
    check_limits(args)
    check_time_unit(args)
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
        printer = RowWriter(traced, session.period_ns, args.every, args.format, time_unit=args.time_unit or "ms")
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
    check_time_unit(args)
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
        printer = RowWriter(traced, session.period_ns, args.every, args.format, time_unit=args.time_unit or "ms",
                            buffered=True)
        forces = dict(setup.forces)
        pending = list(steps)
        n = len(traced)   # the traced variables come first in the registrations
        record, write = rec.add, printer.add_values

        def on_trace(cycle, tick, values):
            values = values[:n]
            record(cycle, values)
            write(tick, cycle, values)

        def at(cycle):
            nonlocal forces
            for step in due_steps(pending, cycle):
                forces = step.apply(forces)
                say(f"plc: at {step.when} (cycle {cycle}): {step.text()}", sys.stderr)
            session.set_forces(forces)

        wall[0] = time.perf_counter()
        session.run(cycles, on_trace, before={step.cycle: lambda c=step.cycle: at(c) for step in steps},
                    every=args.every, stop=signals.stop_requested)
        wall[1] = time.perf_counter()
        printer.flush()
        stats.traces = session.traces
        rec.end_cycle = max(rec.end_cycle, session.last_trace_cycle or 0)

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
