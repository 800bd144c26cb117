"""The host program's command line: plc run | panel | log | vars | demo."""

from __future__ import annotations

import argparse
import datetime
import os
import queue
import re
import sys
import threading
import time

from . import literals, signals
from .library import Library, LibraryError, default_library_path, default_vars_path
from .session import Session, SessionError, Stats
from .variables import VariableError, VariableList, parse_force, split_list
from .waveform import Recording, write_svg, write_vcd

DEFAULT_TRACE = ["OUTPUT_00", "OUTPUT_01", "OUTPUT_02", "OUTPUT_03"]


class UsageError(Exception):
    """Bad input: one line on standard error and exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


_out_lock = threading.Lock()


def say(text: str = "", stream=None) -> None:
    """One line to standard output (or stream), whole, from any thread."""
    stream = stream or sys.stdout
    with _out_lock:
        stream.write(text + "\n")
        stream.flush()


# ------------------------------------------------------------ arguments

def build_parser() -> argparse.ArgumentParser:
    p = _Parser(prog="plc", description="Run, force, trace and watch the conveyor PLC library.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    where = _Parser(add_help=False)
    where.add_argument("--lib", metavar="PATH",
                       help="the library to load (default: the build's, build/lib/ of this checkout)")
    where.add_argument("--vars", metavar="PATH",
                       help="the variable list (default: conveyor_plc_vars.json next to the library)")

    running = _Parser(add_help=False)
    running.add_argument("--plc-id", metavar="HEX", help="project identifier given to the library as PLC_ID")
    running.add_argument("--force", action="append", default=[], metavar="NAME=VALUE",
                         help="force a variable: INPUT_05=TRUE, BLINK_TIMER.PT=T#500ms (repeatable, or comma-separated)")
    running.add_argument("--no-python", action="store_true", help="do not serve the library's Python requests")

    waves = _Parser(add_help=False)
    waves.add_argument("--trace", action="append", default=[], metavar="NAMES",
                       help="variables to trace, comma-separated (repeatable); default: " + ",".join(DEFAULT_TRACE))
    waves.add_argument("--vcd", metavar="FILE", help="write the traced values as a Value Change Dump")
    waves.add_argument("--svg", metavar="FILE", help="draw the traced values as a timing diagram")

    r = sub.add_parser("run", parents=[where, running, waves], help="run, force and trace; print every change",
                       description="Start the library, apply the forces and print each change of a traced "
                                   "value, until --seconds or --cycles have passed or Ctrl-C.")
    limit = r.add_mutually_exclusive_group()
    limit.add_argument("--seconds", type=float, metavar="S", help="stop after S seconds")
    limit.add_argument("--cycles", type=int, metavar="N", help="stop after N traced cycles")
    r.add_argument("--every", type=int, metavar="N", help="print one row of all traced values every N cycles instead")
    r.add_argument("--log", action="store_true", help="print the library's log after the summary")

    sub.add_parser("panel", parents=[where, running, waves], help="live terminal view of the two drives",
                   description="A live view of both drives; keys 0-9 and a-f toggle the input points, q quits.")

    lg = sub.add_parser("log", parents=[where, running], help="run briefly, then print every message of the log",
                        description="Start the library for a moment (with the forces), stop it and print every "
                                    "message still held at each level.")
    llimit = lg.add_mutually_exclusive_group()
    llimit.add_argument("--seconds", type=float, default=None, metavar="S", help="run for S seconds first (default 1)")
    llimit.add_argument("--cycles", type=int, metavar="N", help="run for N cycles first")

    sub.add_parser("vars", parents=[where], help="list the debuggable variables",
                   description="The variable list: index, name, type, size, family and full path.")

    d = sub.add_parser("demo", parents=[where, running], help="scripted 8 s scenario; writes demo.vcd and demo.svg",
                       description="Both drives run, drive 1 is inhibited with its lamp flashing, then released.")
    d.add_argument("--out-dir", default=".", metavar="DIR", help="where demo.vcd and demo.svg go (default: .)")
    d.add_argument("--vcd", metavar="FILE", help="waveform file (default: DIR/demo.vcd)")
    d.add_argument("--svg", metavar="FILE", help="diagram file (default: DIR/demo.svg)")
    return p


class Setup:
    """Everything checked before the library starts."""

    def __init__(self, args, need_library: bool = True):
        lib_path = args.lib or default_library_path()
        vars_path = args.vars or default_vars_path(lib_path)
        try:
            self.varlist = VariableList.load(vars_path)
        except VariableError as e:
            hint = ""
            if not args.vars and not os.path.exists(vars_path):
                hint = " (build the library first, or give --lib or --vars)"
            raise UsageError(f"{e}{hint}") from None
        self.vars_path = vars_path
        self.forces = {}
        for item in getattr(args, "force", []):
            for text in split_list(item):
                try:
                    var, value = parse_force(self.varlist, text)
                except (VariableError, literals.LiteralError) as e:
                    raise UsageError(str(e)) from None
                self.forces.pop(var, None)
                self.forces[var] = value
        names = [n for item in getattr(args, "trace", []) for n in split_list(item)]
        self.traced = []
        for name in names:
            try:
                var = self.varlist.lookup(name)
            except VariableError as e:
                raise UsageError(str(e)) from None
            if not var.traced:
                raise UsageError(f"{var.name} cannot be traced (no type)")
            self.traced.append(var)
        self.traced = list(dict.fromkeys(self.traced))
        self.plc_id = getattr(args, "plc_id", None)
        if self.plc_id is not None and not re.fullmatch(r"(0[xX])?[0-9A-Fa-f]+", self.plc_id):
            raise UsageError(f"--plc-id {self.plc_id!r} is not a hexadecimal number")
        for opt in ("vcd", "svg"):
            path = getattr(args, opt, None)
            if path:
                folder = os.path.dirname(os.path.abspath(path))
                if not os.path.isdir(folder):
                    raise UsageError(f"--{opt} {path}: no folder {folder}")
        self.lib = None
        if need_library:
            try:
                self.lib = Library(lib_path)
            except LibraryError as e:
                raise UsageError(str(e)) from None
            listed = [v.type_code for v in self.varlist if v.traced]
            built = self.lib.table_type_codes()
            if listed != built:
                raise UsageError(f"the variable list {vars_path} does not match the library {lib_path} "
                                 f"({len(listed)} typed rows listed, {len(built)} in the library)")

    def names(self, default: list[str]):
        """The variables given with --trace, else those of default that the
        list has."""
        if self.traced:
            return self.traced
        found = []
        for name in default:
            try:
                found.append(self.varlist.lookup(name))
            except VariableError:
                pass
        return found

    def session(self, traced, forces=None, serve_python=True, on_request=None) -> Session:
        try:
            return Session(self.lib, traced, self.forces if forces is None else forces, self.plc_id,
                           serve_python=serve_python, on_request=on_request)
        except SessionError as e:
            raise UsageError(str(e)) from None


def _forces_text(forces) -> str:
    return ", ".join(f"{v.name}={literals.format_value(x, v.iec_type)}" for v, x in forces.items()) or "nothing"


def _on_request(ident, text, reply):
    say(f"python request {ident:#x}: {text!r} -> {reply!r}" if ident else f"python request: {text!r} -> {reply!r}")


def write_waveforms(rec: Recording, vcd: str | None, svg: str | None, title: str = "conveyor_plc") -> int:
    status = 0
    for path, writer in ((vcd, write_vcd), (svg, write_svg)):
        if not path:
            continue
        try:
            with open(path, "w", encoding="utf-8") as f:
                writer(rec, f, title)
        except OSError as e:
            say(f"plc: error: cannot write {path}: {e.strerror}", sys.stderr)
            status = 1
    return status


def print_summary(session: Session, stats: Stats) -> None:
    say(f"cycles run:       {session.cycles_run()}")
    say(f"traces received:  {stats.traces}")
    mean = stats.mean_period_ns()
    say("mean period:      " + (f"{mean / 1e6:.3f} ms (scan period {session.period_ns / 1e6:g} ms)"
                                if mean is not None else "n/a (fewer than two traces)"))
    spread = stats.spread_ns()
    if spread is not None:
        iv = stats.intervals_ns
        say(f"spread:           {spread / 1e6:.3f} ms std dev (min {min(iv) / 1e6:.3f} ms, "
            f"max {max(iv) / 1e6:.3f} ms, {len(iv)} intervals)")
    else:
        say("spread:           n/a (fewer than two intervals)")
    if session.cancelled_request:
        say("plc: warning: a Python request was still running at stop and was cancelled", sys.stderr)
    if session.python is not None and session.python.thread is not None and session.python.thread.is_alive():
        say("plc: warning: a Python request is stuck in a call that cannot be interrupted; "
            "it ends with the process", sys.stderr)


def check_threads() -> None:
    left = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
    if left:
        say(f"plc: warning: threads still running: {', '.join(left)}", sys.stderr)


# ------------------------------------------------------------ commands

def cmd_vars(args) -> int:
    setup = Setup(args, need_library=False)
    say(f"{'index':>5}  {'name':<22} {'type':<6} {'size':>4}  {'family':<10} path")
    for v in setup.varlist:
        say(f"{v.index:>5}  {v.name:<22} {v.iec_type:<6} {v.size:>4}  {v.family:<10} {v.path}")
    return 0


def format_log(records, levels: int = 4) -> list[str]:
    lines = []
    for level in range(levels):
        recs = [r for r in records if r.level == level]
        lines.append(f"level {level}: " + (f"{len(recs)} message{'s' if len(recs) != 1 else ''}"
                                           if recs else "no messages"))
        for r in recs:
            when = datetime.datetime.fromtimestamp(r.seconds + r.nanoseconds / 1e9, datetime.timezone.utc)
            text = r.text.rstrip(b"\x00").decode("utf-8", "replace")
            text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
            lines.append(f"  #{r.number:<5} tick {r.tick:<10} {when:%Y-%m-%d %H:%M:%S}.{when.microsecond // 1000:03d} UTC  {text}")
    return lines


def cmd_log(args) -> int:
    check_limits(args)
    setup = Setup(args)
    session = setup.session([], serve_python=not args.no_python, on_request=_on_request)
    signals.install()
    try:
        session.start()
        if args.cycles is not None:
            while not signals.stop_requested.is_set():
                try:
                    s = session.samples.get(timeout=0.05)
                except queue.Empty:
                    continue
                if s.cycle >= args.cycles - 1:
                    break
        else:
            signals.stop_requested.wait(1.0 if args.seconds is None else max(args.seconds, 0.0))
    except SessionError as e:
        say(f"plc: error: {e}", sys.stderr)
        return 1
    finally:
        session.stop()
    for line in format_log(setup.lib.read_log()):
        say(line)
    check_threads()
    return 0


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


def check_limits(args) -> None:
    if getattr(args, "every", None) is not None and args.every < 1:
        raise UsageError("--every must be at least 1")
    if getattr(args, "cycles", None) is not None and args.cycles < 1:
        raise UsageError("--cycles must be at least 1")
    if getattr(args, "seconds", None) is not None and not args.seconds >= 0:
        raise UsageError("--seconds must not be negative")


def cmd_run(args) -> int:
    check_limits(args)
    setup = Setup(args)
    traced = setup.names(DEFAULT_TRACE)
    session = setup.session(traced, serve_python=not args.no_python, on_request=_on_request)
    signals.install()
    stats = Stats()
    rec = None
    printer = None
    status = 0
    try:
        session.start()
        rec = Recording(traced, session.period_ns)
        limit = (f"{args.cycles} cycles" if args.cycles else
                 f"{args.seconds:g} s" if args.seconds is not None else "until Ctrl-C")
        say(f"plc: running {os.path.basename(setup.lib.path)}, scan period {session.period_ns / 1e6:g} ms, "
            f"{limit}; forcing {_forces_text(setup.forces)}; tracing {', '.join(v.name for v in traced) or 'nothing'}")
        printer = ChangePrinter(traced, session.period_ns, args.every)
        deadline = None if args.seconds is None else time.monotonic() + args.seconds
        while not signals.stop_requested.is_set():
            if deadline is not None and time.monotonic() >= deadline:
                break
            try:
                s = session.samples.get(timeout=0.05)
            except queue.Empty:
                continue
            if _take(s, args.cycles, stats, rec, printer, session):
                break
    except SessionError as e:
        say(f"plc: error: {e}", sys.stderr)
        status = 1
    finally:
        session.stop()
    for s in session.pending() if rec is not None else ():
        if args.cycles is None or s.cycle < args.cycles:
            _take(s, args.cycles, stats, rec, printer, session)
    if rec is not None:
        rec.first_tick = session.first_tick
        print_summary(session, stats)
        status = write_waveforms(rec, args.vcd, args.svg) or status
    if args.log:
        for line in format_log(setup.lib.read_log()):
            say(line)
    check_threads()
    return status


def _take(s, cycles, stats, rec, printer, session) -> bool:
    """Handles one sample; True when the cycle limit is reached."""
    stats.add(s)
    rec.add(s.cycle, [s.values.get(v) for v in rec.variables])
    printer.add(s)
    return cycles is not None and s.cycle >= cycles - 1


def cmd_panel(args) -> int:
    from .panel import run_panel
    setup = Setup(args)
    return run_panel(setup, args)


def cmd_demo(args) -> int:
    from .demo import run_demo
    setup = Setup(args)
    if not os.path.isdir(args.out_dir):
        raise UsageError(f"--out-dir {args.out_dir}: no such folder")
    return run_demo(setup, args)


COMMANDS = {"run": cmd_run, "panel": cmd_panel, "log": cmd_log, "vars": cmd_vars, "demo": cmd_demo}


def main(argv=None) -> int:
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        return COMMANDS[args.command](args)
    except UsageError as e:
        say(f"plc: error: {e}", sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 0  # Ctrl-C before anything started
    except BrokenPipeError:
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 0
