"""plc --connect URL: the commands against a PLC that runs elsewhere (the
conveyor-plcd service, or a plc web), through its HTTP API.

This module adds --connect URL and --token-file FILE to vars, stats and log
(and -f/--follow to log), and the commands that only make sense against a
running PLC: force, release and trace. The URL may also come from
PLC_CONNECT, the token from PLC_WEB_TOKEN. cli.py hands a command to
run_remote() when a server is named; without one vars, stats and log run a
library of their own, as ever.
"""

from __future__ import annotations

import csv
import datetime
import io
import json
import math
import os
import signal
import sys
import time

from .common import LOG_LEVEL_NAMES, UsageError, check_writable, say, write_waveforms
from .literals import format_value
from .remote import AccessError, Remote, RemoteError, read_token, value_of, variable_list
from .variables import VariableError, split_list
from .waveform import Recording

REMOTE_ONLY = ("force", "release", "trace")
ATTACHABLE = ("vars", "stats", "log") + REMOTE_ONLY
TRACE_GRACE_S = 5.0   # a trace waits this much longer than asked for the cycles to arrive


def _remote_options(p) -> None:
    p.add_argument("--connect", metavar="URL",
                   help="a running PLC's HTTP API (conveyor-plcd --http, or plc web), e.g. http://127.0.0.1:8080; "
                        "default: PLC_CONNECT")
    p.add_argument("--token-file", dest="connect_token_file", metavar="FILE",
                   help="the server's access token, from FILE (default: PLC_WEB_TOKEN)")


def register(sub, opts) -> None:
    for name in ("vars", "stats", "log"):
        parser = sub.choices.get(name)
        if parser is not None:
            _remote_options(parser)
    if "log" in sub.choices:
        sub.choices["log"].add_argument("-f", "--follow", action="store_true",
                                        help="with --connect: go on printing new messages until Ctrl-C")

    f = sub.add_parser("force", help="force variables of a running PLC (needs --connect)",
                       description="Force variables of the PLC at --connect (or PLC_CONNECT), from its next cycle "
                                   "on, for every front-end; to force in a run of this program's own, use "
                                   "plc run --force.")
    f.add_argument("assignments", nargs="+", metavar="NAME=VALUE", help="INPUT_05=TRUE, BLINK_TIMER.PT=T#500ms")
    _remote_options(f)
    f.set_defaults(func=_needs_connect)

    r = sub.add_parser("release", help="release forces of a running PLC (needs --connect)",
                       description="Release forced variables of the PLC at --connect (or PLC_CONNECT).")
    r.add_argument("names", nargs="*", metavar="NAME")
    r.add_argument("--all", action="store_true", help="release every force")
    _remote_options(r)
    r.set_defaults(func=_needs_connect)

    t = sub.add_parser("trace", help="record variables of a running PLC (needs --connect)",
                       description="Record the changes of variables of the PLC at --connect (or PLC_CONNECT) for "
                                   "a while: every BOOL edge with its cycle; other values as the server's frames "
                                   "carry them (at most 20 a second, so within 50 ms of the change).")
    t.add_argument("names", nargs="+", metavar="NAMES", help="variables, comma-separated or one per argument")
    t.add_argument("--seconds", type=float, default=10.0, metavar="S", help="how long to record (default 10)")
    t.add_argument("--vcd", metavar="FILE", help="write the changes as a Value Change Dump")
    t.add_argument("--svg", metavar="FILE", help="draw the changes as a timing diagram")
    t.add_argument("--format", choices=("text", "csv", "jsonl"), default="text",
                   help="each change on standard output as aligned text (default), CSV or JSON lines")
    t.set_defaults(func=_needs_connect)


def _needs_connect(args) -> int:
    raise UsageError(f"plc {args.command} works on a running PLC: give --connect URL or set PLC_CONNECT "
                     "(to force in a run of this program's own, use plc run --force)")


def target(args, global_url: str | None) -> str | None:
    """The server named for this command, if any."""
    if args.command not in ATTACHABLE:
        if global_url:
            raise UsageError(f"plc {args.command} runs a library of its own; --connect applies to "
                             f"{', '.join(ATTACHABLE)}")
        return None
    url = getattr(args, "connect", None) or global_url or os.environ.get("PLC_CONNECT") or None
    if url is None and getattr(args, "follow", False):
        raise UsageError("plc log --follow needs --connect URL (or PLC_CONNECT)")
    return url


def run_remote(args, url: str, token_file: str | None) -> int:
    """Runs the command against the server; 2 for bad input or a refused
    token, 1 when the server cannot be reached or breaks off."""
    try:
        remote = Remote(url, _token(args, token_file))
        return COMMANDS[args.command](args, remote)
    except AccessError as e:
        raise UsageError(str(e)) from None
    except RemoteError as e:
        say(f"plc: error: {e}", sys.stderr)
        return 1


def _token(args, token_file):
    return read_token(getattr(args, "connect_token_file", None) or token_file)


# ------------------------------------------------------------------ vars

def _texts(state: dict) -> dict:
    """The latest literal text of each variable the snapshot's frames carry."""
    texts = {}
    for frame in state.get("frames") or ():
        for key, text in (frame.get("t") or {}).items():
            texts[int(key)] = text
    return texts


def cmd_vars(args, remote: Remote) -> int:
    state = remote.state()
    varlist = variable_list(state)
    values = state.get("values") or []
    texts = _texts(state)
    forces = state.get("forces") or {}
    forceable = {e.get("i"): bool(e.get("forceable")) for e in state["vars"]}
    rows = []
    for v in varlist:
        raw = values[v.index] if v.index < len(values) else None
        value = value_of(v, raw, texts.get(v.index))
        forced = forces.get(str(v.index))
        rows.append({"index": v.index, "name": v.name, "iec_type": v.iec_type, "path": v.path,
                     "forceable": forceable.get(v.index, False),
                     "value": raw if not isinstance(raw, float) or math.isfinite(raw) else None,
                     "literal": format_value(value, v.iec_type) if value is not None else "",
                     "forced": forced.get("text") if isinstance(forced, dict) else None})
    if args.format == "json":
        say(json.dumps({"server": remote.url, "cycle": state.get("cycle"), "tick": state.get("tick"),
                        "variables": rows}, indent=1))
    elif args.format == "csv":
        buf = io.StringIO()
        w = csv.DictWriter(buf, ("index", "name", "iec_type", "path", "forceable", "literal", "forced"),
                           lineterminator="\n", extrasaction="ignore")
        w.writeheader()
        w.writerows({**r, "forceable": str(r["forceable"]).lower(), "forced": r["forced"] or ""} for r in rows)
        sys.stdout.write(buf.getvalue())
    else:
        width = max([len(r["literal"]) for r in rows] + [5])
        say(f"{'index':>5}  {'name':<22} {'type':<6} {'value':<{width}}  {'forced':<6}  path")
        for r in rows:
            say(f"{r['index']:>5}  {r['name']:<22} {r['iec_type']:<6} {r['literal']:<{width}}  "
                f"{'yes' if r['forced'] is not None else '':<6}  {r['path']}")
    return 0


# ----------------------------------------------------------------- stats

def cmd_stats(args, remote: Remote) -> int:
    state = remote.state()
    stats = state.get("stats") or {}
    if args.json:
        say(json.dumps({"server": remote.url, **stats}, sort_keys=True))
        return 0
    say(f"server:           {remote.url}")
    period = stats.get("period_ms")
    say(f"cycles run:       {stats.get('cycles', 'n/a')}")
    say(f"traces received:  {stats.get('traces', 'n/a')}")
    if "mean_ms" in stats:
        say(f"mean period:      {stats['mean_ms']:.3f} ms" + (f" (scan period {period:g} ms)" if period else ""))
    recent = stats.get("recent_ms")
    if isinstance(recent, dict):
        say(f"recent intervals: mean {recent['mean']:.3f} ms, sd {recent['sd']:.3f} ms, min {recent['min']:.3f} ms, "
            f"max {recent['max']:.3f} ms ({recent['n']} intervals)")
    for name, text in (stats.get("task") or {}).items():
        say(f"{name + ':':<18}{text}")
    return 0


# ------------------------------------------------------------------- log

def _log_line(entry: dict) -> str:
    when = datetime.datetime.fromtimestamp(float(entry.get("time", 0)), datetime.timezone.utc)
    text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(entry.get("text", "")))
    return (f"  #{entry.get('n', 0):<5} tick {entry.get('tick', 0):<10} "
            f"{when:%Y-%m-%d %H:%M:%S}.{when.microsecond // 1000:03d} UTC  {text}")


def cmd_log(args, remote: Remote) -> int:
    doc = remote.log()
    entries = [e for e in doc.get("log") or () if isinstance(e, dict)]
    counts = doc.get("counts") or []
    seen = [-1] * len(LOG_LEVEL_NAMES)
    for level, name in enumerate(LOG_LEVEL_NAMES):
        held = [e for e in entries if e.get("level") == level]
        held.sort(key=lambda e: e.get("n", 0))
        logged = counts[level] if level < len(counts) else len(held)
        say(f"level {level} ({name}): " + (f"{len(held)} message{'s' if len(held) != 1 else ''} held of {logged}"
                                           if held else f"no messages held of {logged}"))
        for e in held:
            say(_log_line(e))
            seen[level] = max(seen[level], int(e.get("n", 0)))
    if not args.follow:
        return 0
    _interruptible()
    say(f"plc: following the log of {remote.url} (Ctrl-C stops)", sys.stderr)
    try:
        for event, doc in remote.events():
            if event == "bye":
                say(f"plc: {remote.url} stopped", sys.stderr)
                return 0
            news = doc.get("log") or ()
            for e in sorted((e for e in news if isinstance(e, dict)),
                            key=lambda e: (e.get("time", 0), e.get("n", 0))):
                level = e.get("level")
                if not isinstance(level, int) or not 0 <= level < len(seen) or int(e.get("n", 0)) <= seen[level]:
                    continue
                seen[level] = int(e["n"])
                say(f"{LOG_LEVEL_NAMES[level].upper():<8}" + _log_line(e)[1:])
    except KeyboardInterrupt:
        pass
    return 0


def _raise_interrupt(signum, frame):  # noqa: ARG001 - the signal module's signature
    raise KeyboardInterrupt


def _interruptible() -> None:
    """Ctrl-C and SIGTERM end a wait on the stream at once (no library runs
    in this process, so nothing needs the stop to be deferred)."""
    signal.signal(signal.SIGINT, _raise_interrupt)
    signal.signal(signal.SIGTERM, _raise_interrupt)


# ---------------------------------------------------------- force, release

def cmd_force(args, remote: Remote) -> int:
    pairs = []
    for item in args.assignments:
        for text in split_list(item):
            name, eq, value = text.partition("=")
            if not eq or not name.strip() or not value.strip():
                raise UsageError(f"{text!r}: give NAME=VALUE, e.g. INPUT_05=TRUE")
            pairs.append((name.strip(), value.strip()))
    for name, value in pairs:
        answer = _checked(remote.force(name, value))
        say(f"forced {answer.get('variable', name)} := {answer.get('value', value)}")
    return 0


def cmd_release(args, remote: Remote) -> int:
    names = [n for item in args.names for n in split_list(item)]
    if args.all == bool(names):
        raise UsageError("give the variables to release, or --all")
    if args.all:
        _checked(remote.release())
        say("released every force")
    for name in names:
        _checked(remote.release(name))
        say(f"released {name}")
    return 0


def _checked(answer: dict) -> dict:
    if answer.get("ok") is not True:
        raise UsageError(str(answer.get("error") or "the server refused the change"))
    return answer


# ----------------------------------------------------------------- trace

class ChangeRows:
    """Each change on standard output, in the columns of plc run."""

    def __init__(self, fmt: str, period_ns: int, width: int):
        self.fmt = fmt
        self.period_ns = period_ns
        self.width = width
        if fmt == "csv":
            self._csv(["tick", "cycle", "time_s", "variable", "value"])
        elif fmt == "text":
            say(f"{'tick':>10} {'time':>10}  {'variable':<{width}}  value")

    def _csv(self, cells) -> None:
        buf = io.StringIO()
        csv.writer(buf, lineterminator="").writerow(cells)
        say(buf.getvalue())

    def add(self, tick, cycle: int, var, value) -> None:
        text = format_value(value, var.iec_type)
        t = round(cycle * self.period_ns / 1e9, 9)
        if self.fmt == "csv":
            self._csv([tick, cycle, t, var.name, text])
        elif self.fmt == "jsonl":
            plain = value if isinstance(value, (bool, int)) or (isinstance(value, float) and math.isfinite(value)) \
                else text
            say(json.dumps({"tick": tick, "cycle": cycle, "time_s": t, "variable": var.name, "value": plain,
                            "literal": text}))
        else:
            say(f"{'' if tick is None else tick:>10} {t:>8.3f} s  {var.name:<{self.width}}  {text}")


def cmd_trace(args, remote: Remote) -> int:
    if not math.isfinite(args.seconds) or not 0 < args.seconds <= 86400:
        raise UsageError(f"--seconds {args.seconds:g}: give a time above 0 and at most 86400")
    names = [n for item in args.names for n in split_list(item)]
    if not names:
        raise UsageError("name the variables to trace")
    outputs = {}
    for opt in ("vcd", "svg"):
        path = getattr(args, opt)
        if path:
            check_writable(f"--{opt}", path)
            key = os.path.realpath(path)
            if key in outputs:
                raise UsageError(f"--{opt} {path}: the same file as {outputs[key]}")
            outputs[key] = f"--{opt}"
    _interruptible()
    stream = remote.events()
    try:
        event, snapshot = next(stream, (None, None))
    except KeyboardInterrupt:
        return 0
    if event != "snapshot":
        raise RemoteError(f"{remote.url} did not begin its event stream with a snapshot")
    varlist = variable_list(snapshot)
    try:
        traced = list(dict.fromkeys(varlist.lookup(n) for n in names))
    except VariableError as e:
        raise UsageError(str(e)) from None
    untyped = [v.name for v in traced if not v.traced]
    if untyped:
        raise UsageError(f"{', '.join(untyped)} cannot be traced (no type)")
    period_ns = int(snapshot.get("period_ns") or 20_000_000)
    rec = Recording(traced, period_ns)
    rows = ChangeRows(args.format, period_ns, max([len(v.name) for v in traced] + [8]))
    pos = {v.index: i for i, v in enumerate(traced)}
    start = snapshot.get("cycle") or 0
    end = start + max(1, round(args.seconds * 1e9 / period_ns))
    texts = _texts(snapshot)

    def put(cycle, tick, var, value):
        if value is None or cycle > end:
            return
        values = [None] * len(traced)
        values[pos[var.index]] = value
        if rec.add(cycle - start, values):
            rows.add(tick, cycle - start, var, value)

    def take_snapshot(doc):
        values = doc.get("values") or []
        texts.update(_texts(doc))
        for v in traced:
            raw = values[v.index] if v.index < len(values) else None
            put(doc.get("cycle") or start, doc.get("tick"), v, value_of(v, raw, texts.get(v.index)))

    deadline = time.monotonic() + args.seconds + TRACE_GRACE_S
    status, reached = 0, start
    try:
        take_snapshot(snapshot)
        for event, doc in stream:
            if event == "bye":
                say(f"plc: {remote.url} stopped after {(reached - start) * period_ns / 1e9:g} s of the trace",
                    sys.stderr)
                status = 1
                break
            cycle = doc.get("cycle")
            if event == "snapshot":
                take_snapshot(doc)
            elif event == "frame" and isinstance(cycle, int):
                tick = doc.get("tick")
                for c, index, bit in sorted(doc.get("e") or (), key=lambda e: e[0]):
                    if index in pos:
                        put(c, None if tick is None else tick - (cycle - c), traced[pos[index]], bool(bit))
                values, frame_texts = doc.get("v") or {}, doc.get("t") or {}
                for key, raw in values.items():
                    index = int(key)
                    if index in pos and traced[pos[index]].iec_type != "BOOL":
                        put(cycle, tick, traced[pos[index]], value_of(traced[pos[index]], raw, frame_texts.get(key)))
            if isinstance(cycle, int):
                reached = max(reached, cycle)
            if reached >= end or time.monotonic() > deadline:
                break
    except KeyboardInterrupt:
        pass   # Ctrl-C ends the recording early: what came so far is written
    except RemoteError as e:
        say(f"plc: error: {e}", sys.stderr)
        status = 1
    finally:
        # The files are written whole: no second Ctrl-C cuts them short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        stream.close()
    rec.end_cycle = max(rec.end_cycle, min(reached, end) - start)
    return write_waveforms(rec, args.vcd, args.svg, title=f"conveyor_plc at {remote.url}") or status


COMMANDS = {"vars": cmd_vars, "stats": cmd_stats, "log": cmd_log, "force": cmd_force, "release": cmd_release,
            "trace": cmd_trace}
