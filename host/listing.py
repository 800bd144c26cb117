"""plc vars and plc log: the variable list, and every message of the log."""

from __future__ import annotations

import csv
import io
import json
import queue
import sys

from . import signals
from .common import Setup, check_limits, check_threads, format_log, print_request, run_session, say
from .variables import description, is_clock_time


def register(sub, opts) -> None:
    lg = sub.add_parser("log", parents=[opts.where, opts.running],
                        help="run briefly, then print every message of the log",
                        description="Start the library for a moment (with the forces), stop it and print every "
                                    "message still held at each level.")
    limit = lg.add_mutually_exclusive_group()
    limit.add_argument("--seconds", type=float, default=None, metavar="S", help="run for S seconds first (default 1)")
    limit.add_argument("--cycles", type=int, metavar="N", help="run for N cycles first")
    lg.set_defaults(func=cmd_log)

    v = sub.add_parser("vars", parents=[opts.where], help="list the debuggable variables",
                       description="The variable list: index, name, type, size, family and full path.")
    v.add_argument("--format", choices=("text", "json", "csv"), default="text",
                   help="an aligned table (default), one JSON document, or CSV with a header row")
    v.set_defaults(func=cmd_vars)


FIELDS = ("index", "name", "iec_type", "size", "family", "path", "traced", "forceable", "description", "clock_time")


def cmd_vars(args) -> int:
    setup = Setup(args, need_library=False)
    rows = [{"index": v.index, "name": v.name, "iec_type": v.iec_type, "size": v.size, "family": v.family,
             "path": v.path, "traced": v.traced, "forceable": v.forceable, "description": description(v),
             "clock_time": is_clock_time(v)} for v in setup.varlist]
    if args.format == "json":
        say(json.dumps({"library": setup.varlist.library, "variables": rows}, indent=1))
    elif args.format == "csv":
        buf = io.StringIO()
        w = csv.DictWriter(buf, FIELDS, lineterminator="\n")
        w.writeheader()
        w.writerows({**r, "traced": str(r["traced"]).lower(), "forceable": str(r["forceable"]).lower(),
                     "clock_time": str(r["clock_time"]).lower()} for r in rows)
        sys.stdout.write(buf.getvalue())
    else:
        say(f"{'index':>5}  {'name':<22} {'type':<6} {'size':>4}  {'family':<10} path")
        for v in setup.varlist:
            say(f"{v.index:>5}  {v.name:<22} {v.iec_type:<6} {v.size:>4}  {v.family:<10} {v.path}")
    return 0


def cmd_log(args) -> int:
    check_limits(args, zero_seconds=True)
    setup = Setup(args)
    session = setup.session([], serve_python=not args.no_python,
                            on_request=lambda *a: print_request(*a, stream=sys.stderr))

    def body():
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

    status = run_session(session, body)
    if status:
        return status
    for line in format_log(setup.lib.read_log()):
        say(line)
    check_threads()
    return 0
