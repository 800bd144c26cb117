"""plc demo: a scripted scenario of about 8 s.

Both drives are requested and run with their lamps steady; drive 1 is then
inhibited, stops, and its lamp flashes; the inhibit is released and drive 1
runs again; at the end both requests drop and the lamps go dark. Each step
is applied at a fixed cycle, counted from the first trace, so the timeline
is the same on every run. The timeline is printed as it happens and the
waveforms are written to demo.vcd and demo.svg.
"""

from __future__ import annotations

import os
import queue

from . import literals, signals
from .common import Setup, UsageError, check_threads, check_writable, run_session, say, write_waveforms
from .session import Stats
from .variables import ROLES
from .waveform import Recording

TRACE = ["INPUT_05", "INPUT_06", "INPUT_01", "INPUT_00", "OUTPUT_00", "OUTPUT_01", "OUTPUT_02", "OUTPUT_03",
         "BLINK"]
NAMES = ROLES
# (cycle, what it shows, forces to set)
STEPS = [
    (0, "start: every input FALSE, both drives idle, lamps dark", {}),
    (25, "both run requests on: both drives run, lamps steady", {"INPUT_05": True, "INPUT_06": True}),
    (120, "drive 1 inhibited: it stops and its lamp flashes", {"INPUT_01": True}),
    (330, "inhibit released: drive 1 runs again, lamp steady", {"INPUT_01": False}),
    (375, "both run requests off: drives stop, lamps dark", {"INPUT_05": False, "INPUT_06": False}),
]
END_CYCLE = 400


def flashing_summary(rec: Recording, inhibit, lamp, period_ns: int) -> str:
    """How lamp 1 flashed while its drive was inhibited, from the recording."""
    marks = rec.changes_of(rec.variables.index(inhibit))
    start = next((c for c, v in marks if v), None)
    end = next((c for c, v in marks if not v and start is not None and c > start), rec.end_cycle)
    if start is None:
        return "drive 1 was never inhibited"
    # The lamp's change as the drive stops (within two cycles of the inhibit)
    # is not part of the flashing.
    flips = [c for c, _ in rec.changes_of(rec.variables.index(lamp)) if start + 2 < c <= end]
    gaps = [b - a for a, b in zip(flips, flips[1:])]
    if not gaps:
        return f"lamp 1 changed {len(flips)} time(s) while drive 1 was inhibited"
    common = max(set(gaps), key=gaps.count)
    return (f"lamp 1 flashed while drive 1 was inhibited: {len(flips)} changes, every {common} cycles "
            f"({common * period_ns / 1e9:g} s)" + ("" if len(set(gaps)) == 1 else f" (gaps {gaps})"))


def register(sub, opts) -> None:
    d = sub.add_parser("demo", parents=[opts.where, opts.running],
                       help="scripted 8 s scenario; writes demo.vcd and demo.svg",
                       description="Both drives run, drive 1 is inhibited with its lamp flashing, then released.")
    d.add_argument("--out-dir", default=".", metavar="DIR", help="where demo.vcd and demo.svg go (default: .)")
    d.add_argument("--vcd", metavar="FILE", help="waveform file (default: DIR/demo.vcd)")
    d.add_argument("--svg", metavar="FILE", help="diagram file (default: DIR/demo.svg)")
    d.set_defaults(func=cmd_demo)


def cmd_demo(args) -> int:
    setup = Setup(args)
    if not os.path.isdir(args.out_dir):
        raise UsageError(f"--out-dir {args.out_dir}: no such folder")
    vl = setup.varlist
    traced = [vl.lookup(n) for n in TRACE]
    forces = {vl.lookup(n): False for n in ("INPUT_00", "INPUT_01", "INPUT_05", "INPUT_06")}
    forces.update(setup.forces)
    session = setup.session(traced, forces=forces, serve_python=not args.no_python,
                            on_request=lambda i, t, r: say(f"          python request {t!r} -> {r!r}"))
    vcd = args.vcd or os.path.join(args.out_dir, "demo.vcd")
    svg = args.svg or os.path.join(args.out_dir, "demo.svg")
    check_writable("--vcd", vcd)
    check_writable("--svg", svg)
    stats = Stats()
    rec = None
    steps = list(STEPS)
    lamp1 = vl.lookup("OUTPUT_02")
    last = {}

    def body():
        nonlocal rec
        period = session.period_ns
        rec = Recording(traced, period)
        say(f"demo: {END_CYCLE} cycles of {period / 1e6:g} ms ({END_CYCLE * period / 1e9:g} s); Ctrl-C stops early")
        while not signals.stop_requested.is_set():
            try:
                s = session.samples.get(timeout=0.05)
            except queue.Empty:
                continue
            stats.add(s)
            rec.add(s.cycle, [s.values.get(v) for v in traced])
            t = s.cycle * period / 1e9
            for v in traced:
                value = s.values.get(v)
                if v.name in NAMES and value is not None and last.get(v) != value:
                    if v in last:
                        say(f"  {t:6.2f} s  tick {s.tick:<8}    {NAMES[v.name]:<14} ({v.name}) "
                            f"{literals.format_value(value, v.iec_type)}")
                    last[v] = value
            while steps and s.cycle >= steps[0][0]:
                cycle, text, change = steps.pop(0)
                say(f"  {t:6.2f} s  tick {s.tick:<8} >> {text}")
                if change:
                    forces.update({vl.lookup(n): value for n, value in change.items()})
                    session.set_forces(forces)
            if s.cycle >= END_CYCLE:
                break

    status = run_session(session, body)
    if rec is None:
        return status
    rec.first_tick = session.first_tick
    rec.cycles = session.cycles_run()
    say(f"demo: {session.cycles_run()} cycles run, {stats.traces} traces received")
    say("demo: " + flashing_summary(rec, vl.lookup("INPUT_01"), lamp1, session.period_ns))
    status = write_waveforms(rec, vcd, svg, "conveyor_plc demo") or status
    if status == 0:
        say(f"demo: wrote {os.path.abspath(vcd)} and {os.path.abspath(svg)}")
    check_threads()
    return status
