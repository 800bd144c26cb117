"""What the host's commands share: messages, bad-input handling, the checks
made before the library starts, the frame of a run, the summary and the
waveform files.

Commands import this module; it imports only the layers below it (the
session, the variable list, the literals, the waveforms, the library).
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import datetime
import math
import os
import re
import sys
import threading

from . import literals, signals
from .library import (TASK_CPU_BOUND, TASK_MEMORY_LOCKED, TASK_REALTIME, TASK_RT_DENIED, TASK_TIMER_SLACK, Library,
                      LibraryError, default_library_path, default_vars_path, nowhere_text)
from .session import Session, SessionError, SimSession, Stats
from .variables import VariableError, VariableList, parse_force, split_list
from .waveform import Recording, write_svg, write_vcd

DEFAULT_TRACE = ["OUTPUT_00", "OUTPUT_01", "OUTPUT_02", "OUTPUT_03"]
BUILD_HINT = "build it first with scripts/demo, or: cmake -S . -B build -G Ninja && cmake --build build"
LOG_LEVEL_NAMES = ["critical", "warning", "info", "debug"]


class UsageError(Exception):
    """Bad input: one line on standard error and exit status 2."""


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are UsageError."""

    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


_out_lock = threading.Lock()


def say(text: str = "", stream=None) -> None:
    """One line to standard output (or stream), whole, from any thread."""
    stream = stream or sys.stdout
    with _out_lock:
        stream.write(text + "\n")
        stream.flush()


# ------------------------------------------------------------ options

def _where() -> Parser:
    p = Parser(add_help=False)
    p.add_argument("--lib", metavar="PATH",
                   help="the library to load (default: the build's, build/lib/ of this checkout)")
    p.add_argument("--vars", metavar="PATH",
                   help="the variable list (default: conveyor_plc_vars.json next to the library)")
    return p


def _forcing() -> Parser:
    p = Parser(add_help=False)
    p.add_argument("--plc-id", metavar="HEX", help="project identifier given to the library as PLC_ID")
    p.add_argument("--force", action="append", default=[], metavar="NAME=VALUE",
                   help="force a variable: INPUT_05=TRUE, BLINK_TIMER.PT=T#500ms (repeatable, or comma-separated)")
    return p


def _running(forcing: Parser) -> Parser:
    p = Parser(add_help=False, parents=[forcing])
    p.add_argument("--no-python", action="store_true", help="do not serve the library's Python requests")
    return p


def _waves() -> Parser:
    p = Parser(add_help=False)
    p.add_argument("--trace", action="append", default=[], metavar="NAMES",
                   help="variables to trace, comma-separated (repeatable); default: " + ",".join(DEFAULT_TRACE))
    p.add_argument("--vcd", metavar="FILE", help="write the traced values as a Value Change Dump")
    p.add_argument("--svg", metavar="FILE", help="draw the traced values as a timing diagram")
    return p


class Options:
    """The option groups that commands take as argparse parents: where
    (--lib, --vars), forcing (--plc-id, --force), running (forcing and
    --no-python) and waves (--trace, --vcd, --svg)."""

    def __init__(self):
        self.where = _where()
        self.forcing = _forcing()
        self.running = _running(self.forcing)
        self.waves = _waves()


# ------------------------------------------------------------ set-up

class Setup:
    """Everything checked before the library starts."""

    def __init__(self, args, need_library: bool = True):
        nowhere = None if args.lib or (args.vars and not need_library) else nowhere_text()
        if nowhere:
            raise UsageError(nowhere)
        lib_path = args.lib or default_library_path()
        vars_path = args.vars or default_vars_path(lib_path)
        if need_library and not _bare_name(lib_path) and not os.path.exists(lib_path):
            hint = f" ({BUILD_HINT}, or give --lib)" if not args.lib else ""
            raise UsageError(f"cannot load the library {lib_path}: no such file{hint}")
        try:
            self.varlist = VariableList.load(vars_path)
        except VariableError as e:
            hint = ""
            if not args.vars and not os.path.exists(vars_path):
                hint = f" ({BUILD_HINT}, or give --lib or --vars)"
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
        names = []
        for item in getattr(args, "trace", []):
            listed = split_list(item)
            if not listed:
                raise UsageError(f"--trace {item!r} names no variable")
            names += listed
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
        outputs = {}
        for opt in ("vcd", "svg"):
            path = getattr(args, opt, None)
            if path:
                check_writable(f"--{opt}", path)
                key = os.path.realpath(path)
                if key in outputs:
                    raise UsageError(f"--{opt} {path}: the same file as {outputs[key]}")
                outputs[key] = f"--{opt}"
        self.lib = None
        if need_library:
            try:
                with library_output_to_stderr():  # whatever its loading prints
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

    def session(self, traced, forces=None, serve_python=True, on_request=None, start_options=None) -> Session:
        try:
            return Session(self.lib, traced, self.forces if forces is None else forces, self.plc_id,
                           serve_python=serve_python, on_request=on_request, start_options=start_options)
        except SessionError as e:
            raise UsageError(str(e)) from None

    def sim_session(self, traced, forces=None) -> SimSession:
        try:
            return SimSession(self.lib, traced, self.forces if forces is None else forces, self.plc_id)
        except SessionError as e:
            raise UsageError(str(e)) from None


def _bare_name(path: str) -> bool:
    """A name without a folder, which the system's library search resolves."""
    return os.sep not in path and "/" not in path


def check_writable(option: str, path: str) -> None:
    """Refuses an output file that cannot be written, before anything runs:
    a folder, a missing folder, or a place without write access (tried by
    opening it for appending; a file made by the try is removed again)."""
    if os.path.isdir(path):
        raise UsageError(f"{option} {path}: is a folder, not a file")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError(f"{option} {path}: no folder {folder}")
    existed = os.path.lexists(path)
    try:
        with open(path, "a", encoding="utf-8"):
            pass
    except OSError as e:
        raise UsageError(f"{option} {path}: cannot write: {e.strerror}") from None
    if not existed:
        try:
            os.remove(path)
        except OSError:
            pass


def check_limits(args, zero_seconds: bool = False) -> None:
    """Refuses limits that make no run: --every or --cycles below 1, and
    --seconds not finite, negative, or 0 (unless zero_seconds allows it)."""
    if getattr(args, "every", None) is not None and args.every < 1:
        raise UsageError("--every must be at least 1")
    if getattr(args, "cycles", None) is not None and args.cycles < 1:
        raise UsageError("--cycles must be at least 1")
    seconds = getattr(args, "seconds", None)
    if seconds is not None and not (math.isfinite(seconds) and seconds >= 0):
        raise UsageError(f"--seconds {seconds:g}: give a number of seconds, 0 or more"
                         if zero_seconds else f"--seconds {seconds:g}: give a number of seconds above 0")
    if seconds is not None and seconds == 0 and not zero_seconds:
        raise UsageError("--seconds 0: give a number of seconds above 0")


def forces_text(forces) -> str:
    return ", ".join(f"{v.name}={literals.format_value(x, v.iec_type)}" for v, x in forces.items()) or "nothing"


def print_request(ident, text, reply, stream=None):
    """A Python request the host answered, as one line."""
    say(f"python request {ident:#x}: {text!r} -> {reply!r}" if ident else f"python request: {text!r} -> {reply!r}",
        stream)


# ------------------------------------------------------------ the run

@contextlib.contextmanager
def library_output_to_stderr():
    """While it lasts, what the library prints on the C-level standard output
    (its "Retain size" line, its failures) goes to standard error, and
    sys.stdout writes to the real standard output: that stays data only.

    File descriptor 1 is pointed at standard error and sys.stdout is given a
    duplicate of the old one; at the end the C library's buffers are flushed
    (where it can be reached) and both are put back."""
    try:
        sys.stdout.flush()
        saved = os.dup(1)
    except (AttributeError, OSError, ValueError):
        yield
        return
    original = sys.stdout
    try:
        os.dup2(2, 1)
    except OSError:  # no standard error to send it to: leave things as they are
        os.close(saved)
        yield
        return
    sys.stdout = open(saved, "w", encoding=getattr(original, "encoding", None) or "utf-8",
                      errors="replace", closefd=False)
    try:
        yield
    finally:
        _flush_c_stdio()
        try:
            sys.stdout.flush()
        except (OSError, ValueError):
            pass
        os.dup2(saved, 1)
        os.close(saved)
        sys.stdout = original


def _flush_c_stdio() -> None:
    try:
        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError, TypeError):
        pass  # no C library reachable this way (Windows): its buffers flush at exit


def run_session(session: Session, body, quiet_library: bool = True) -> int:
    """Starts the session, calls body(), and stops the session however body
    ends (stopPLC once, every host thread joined). Ctrl-C and SIGTERM only
    ask body to return. Returns 0, or 1 after one line on standard error
    when the library fails. With quiet_library, what the library prints goes
    to standard error (see library_output_to_stderr)."""
    signals.install()
    with library_output_to_stderr() if quiet_library else contextlib.nullcontext():
        try:
            session.start()
            body()
        except SessionError as e:
            say(f"plc: error: {e}", sys.stderr)
            return 1
        finally:
            session.stop()
    return 0


def write_waveforms(rec: Recording, vcd: str | None, svg: str | None, title: str = "conveyor_plc",
                    date: str | None = None) -> int:
    """Writes the files asked for; 1 after one line on standard error for
    each that cannot be written. date goes into the VCD (default: now)."""
    status = 0
    for path, writer in ((vcd, write_vcd), (svg, write_svg)):
        if not path:
            continue
        try:
            with open(path, "w", encoding="utf-8") as f:
                if writer is write_vcd:
                    writer(rec, f, title, date=date)
                else:
                    writer(rec, f, title)
        except OSError as e:
            say(f"plc: error: cannot write {path}: {e.strerror}", sys.stderr)
            status = 1
    return status


def print_summary(session: Session, stats: Stats, stream=None) -> None:
    say(f"cycles run:       {session.cycles_run()}", stream)
    say(f"traces received:  {stats.traces}", stream)
    mean = stats.mean_period_ns()
    say("mean period:      " + (f"{mean / 1e6:.3f} ms (scan period {session.period_ns / 1e6:g} ms)"
                                if mean is not None else "n/a (fewer than two traces)"), stream)
    spread = stats.spread_ns()
    if spread is not None:
        iv = stats.intervals_ns
        say(f"spread:           {spread / 1e6:.3f} ms std dev (min {min(iv) / 1e6:.3f} ms, "
            f"max {max(iv) / 1e6:.3f} ms, {len(iv)} intervals)", stream)
    else:
        say("spread:           n/a (fewer than two intervals)", stream)
    rec = session.lib.task_stats() if session.started else None
    if rec is not None:
        for line in task_lines(task_figures(rec)):
            say(line, stream)
    if session.cancelled_request:
        say("plc: warning: a Python request was still running at stop and was cancelled", sys.stderr)
    if session.python is not None and session.python.thread is not None and session.python.thread.is_alive():
        say("plc: warning: a Python request is stuck in a call that cannot be interrupted; "
            "it ends with the process", sys.stderr)


def task_figures(rec) -> dict:
    """The runtime's own statistics (a library.TaskStats record) as plain
    numbers: nanoseconds, counts, and what the scan thread's set-up achieved;
    medians and p99 read from the library's histograms."""
    def series(s):
        return {"count": s.count, "min": s.min_ns, "median": s.quantile_ns(0.5), "p99": s.quantile_ns(0.99),
                "max": s.max_ns, "mean": s.mean_ns, "last": s.last_ns}

    flags = rec.flags
    return {
        "period_ns": rec.period_ns,
        "cycles": rec.lateness.count,
        "missed_ticks": rec.missed_ticks,
        "lateness_ns": series(rec.lateness),
        "execution_ns": series(rec.execution),
        "watchdog": {"threshold_ns": rec.watchdog_threshold_ns, "cycles": rec.watchdog_cycles,
                     "episodes": rec.watchdog_episodes},
        "scheduling": {"realtime": bool(flags & TASK_REALTIME), "rt_priority": rec.rt_priority,
                       "rt_denied": bool(flags & TASK_RT_DENIED), "timer_slack_1ns": bool(flags & TASK_TIMER_SLACK),
                       "cpu": rec.cpu if flags & TASK_CPU_BOUND else None,
                       "memory_locked": bool(flags & TASK_MEMORY_LOCKED)},
    }


def task_lines(fig: dict) -> list[str]:
    """The summary lines of task_figures()."""
    def us(ns):
        return f"{ns / 1000:.1f} us"

    def row(s):
        return f"min {us(s['min'])}, median {us(s['median'])}, p99 {us(s['p99'])}, max {us(s['max'])}"

    sched = fig["scheduling"]
    if sched["realtime"]:
        how = f"SCHED_FIFO priority {sched['rt_priority']}"
    elif sched["rt_denied"]:
        how = "normal priority (real-time scheduling refused: no right to it)"
    else:
        how = "normal priority"
    wd = fig["watchdog"]
    return [
        f"runtime figures:  {fig['cycles']} timer cycles, {how}",
        f"start lateness:   {row(fig['lateness_ns'])}" if fig["cycles"] else "start lateness:   n/a (no cycle)",
        f"execution time:   {row(fig['execution_ns'])}" if fig["cycles"] else "execution time:   n/a (no cycle)",
        f"missed ticks:     {fig['missed_ticks']}",
        f"watchdog:         {wd['cycles']} cycles over {us(wd['threshold_ns'])} in {wd['episodes']} episodes",
    ]


def format_log(records, levels: int = 4) -> list[str]:
    lines = []
    for level in range(levels):
        recs = [r for r in records if r.level == level]
        name = LOG_LEVEL_NAMES[level] if level < len(LOG_LEVEL_NAMES) else "other"
        lines.append(f"level {level} ({name}): " + (f"{len(recs)} message{'s' if len(recs) != 1 else ''}"
                                           if recs else "no messages"))
        for r in recs:
            when = datetime.datetime.fromtimestamp(r.seconds + r.nanoseconds / 1e9, datetime.timezone.utc)
            text = r.text.rstrip(b"\x00").decode("utf-8", "replace")
            text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
            lines.append(f"  #{r.number:<5} tick {r.tick:<10} {when:%Y-%m-%d %H:%M:%S}.{when.microsecond // 1000:03d} UTC  {text}")
    return lines


def check_threads() -> None:
    left = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
    if left:
        say(f"plc: warning: threads still running: {', '.join(left)}", sys.stderr)
