"""plc panel: a live terminal view of the two drives.

All sixteen input points are forced (FALSE unless --force says otherwise) and
traced, with the two drive outputs and the two lamps; keys 0-9 and a-f
toggle input point 0 to 15, q quits. Both drives are shown with their run
request, inhibit, drive output and lamp (steady, flashing or dark).
"""

from __future__ import annotations

import sys

from . import literals, signals
from .common import Setup, UsageError, check_threads, print_summary, run_session, say, write_waveforms
from .session import Stats
from .waveform import Recording

# Drive n: (run request input, inhibit input, drive output, lamp output)
DRIVES = [
    ("INPUT_05", "INPUT_01", "OUTPUT_00", "OUTPUT_02"),
    ("INPUT_06", "INPUT_00", "OUTPUT_01", "OUTPUT_03"),
]
KEYS = "0123456789abcdef"


def drive_word(drive) -> str:
    if drive is None:
        return "?"
    return "RUNNING" if drive else "stopped"


def lamp_word(request, drive, lamp) -> str:
    """What the lamp shows: steady while the drive runs, flashing while it is
    requested but inhibited (the lamp then follows the blinker), dark
    otherwise."""
    if lamp is None:
        return "?"
    if request and not drive:
        return "FLASHING (lit)" if lamp else "FLASHING (off)"
    if lamp:
        return "STEADY" if drive else "lit"
    return "dark"


class PanelState:
    def __init__(self, varlist, extra):
        self.inputs = [varlist.lookup(f"INPUT_{i:02d}") for i in range(16)]
        self.drives = [tuple(varlist.lookup(n) for n in names) for names in DRIVES]
        outputs = [d[2] for d in self.drives] + [d[3] for d in self.drives]
        self.traced = list(dict.fromkeys(self.inputs + outputs + list(extra)))
        self.extra = [v for v in extra if v not in self.inputs and v not in outputs]
        self.values = {}
        self.tick = None
        self.cycle = 0
        self.toggles = []
        self.last_request = None

    def update(self, sample) -> None:
        for v, value in sample.values.items():
            if value is not None:
                self.values[v] = value
        self.tick = sample.tick
        self.cycle = sample.cycle

    def drive_lines(self):
        rows = [("run request", 0), ("inhibit", 1), ("drive output", 2), ("lamp", 3)]
        lines = []
        for label, k in rows:
            cells = []
            for request, inhibit, drive, lamp in self.drives:
                var = (request, inhibit, drive, lamp)[k]
                value = self.values.get(var)
                if k < 2:
                    key = KEYS[var.index] if var in self.inputs else " "
                    word = "?" if value is None else ("ON" if value else "off")
                    cells.append(f"{word:<8}[{key}] {var.name}")
                elif k == 2:
                    cells.append(f"{drive_word(value):<12}{var.name}")
                else:
                    cells.append(f"{lamp_word(self.values.get(request), self.values.get(drive), value):<16}{var.name}")
            lines.append((label, cells))
        return lines


def _draw(stdscr, st: PanelState, stats: Stats, period_ns: int, lib_name: str) -> None:
    import curses
    stdscr.erase()
    h, w = stdscr.getmaxyx()

    def put(y, x, text, attr=0):
        if 0 <= y < h and x < w:
            try:
                stdscr.addstr(y, x, text[: max(w - x - 1, 0)], attr)
            except curses.error:
                pass

    t = st.cycle * period_ns / 1e9
    tick = "-" if st.tick is None else str(st.tick)
    put(0, 1, f"{lib_name}   tick {tick:<10} t {t:8.2f} s   traces {stats.traces:<7}  q quits", curses.A_BOLD)
    put(2, 18, "drive 1")
    put(2, 48, "drive 2")
    for row, (label, cells) in enumerate(st.drive_lines()):
        put(3 + row, 1, label)
        for col, cell in enumerate(cells):
            put(3 + row, 18 + 30 * col, cell, curses.A_BOLD if ("RUNNING" in cell or "STEADY" in cell or "lit" in cell) else 0)
    put(8, 1, "input points (press the key to toggle)")
    for i, var in enumerate(st.inputs):
        value = st.values.get(var)
        word = "?" if value is None else ("ON " if value else "off")
        put(9 + i // 8, 1 + (i % 8) * 12, f"{KEYS[i]}:{word}", curses.A_REVERSE if value else 0)
    y = 12
    if st.extra:
        put(y, 1, "traced")
        for var in st.extra:
            y += 1
            put(y, 3, f"{var.name} = {literals.format_value(st.values.get(var), var.iec_type)}")
        y += 1
    if st.last_request:
        put(y + 1, 1, f"python: {st.last_request}")
    stdscr.refresh()


def register(sub, opts) -> None:
    p = sub.add_parser("panel", parents=[opts.where, opts.running, opts.waves],
                       help="live terminal view of the two drives",
                       description="A live view of both drives; keys 0-9 and a-f toggle the input points, q quits.")
    p.set_defaults(func=cmd_panel)


def cmd_panel(args) -> int:
    setup = Setup(args)
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        raise UsageError("panel needs a terminal (use run for a plain listing)")
    try:
        import curses
    except ImportError:
        raise UsageError("panel needs the curses module, which this Python lacks") from None
    st = PanelState(setup.varlist, setup.traced)
    forces = dict(setup.forces)
    for var in st.inputs:
        forces.setdefault(var, False)

    def on_request(ident, text, reply):
        st.last_request = f"{text!r} -> {reply!r}"

    session = setup.session(st.traced, forces=forces, serve_python=not args.no_python, on_request=on_request)
    stats = Stats()
    rec = None
    lib_name = setup.lib.path.rsplit("/", 1)[-1]

    def loop(stdscr):
        try:
            curses.curs_set(0)
        except curses.error:
            pass
        stdscr.timeout(100)
        while not signals.stop_requested.is_set():
            for s in session.pending():
                stats.add(s)
                rec.add(s.cycle, [s.values.get(v) for v in rec.variables])
                st.update(s)
            _draw(stdscr, st, stats, session.period_ns, lib_name)
            key = stdscr.getch()
            if key < 0 or key > 255:
                continue
            ch = chr(key).lower()
            if ch == "q":
                return
            if ch in KEYS:
                var = st.inputs[KEYS.index(ch)]
                forces[var] = not forces.get(var, False)
                session.set_forces(forces)
                st.toggles.append((setup.lib.tick, var, forces[var]))

    def body():
        nonlocal rec
        rec = Recording(st.traced, session.period_ns)
        curses.wrapper(loop)

    status = run_session(session, body, quiet_library=False)
    for s in session.pending():
        stats.add(s)
        if rec is not None:
            rec.add(s.cycle, [s.values.get(v) for v in rec.variables])
        st.update(s)
    say(f"panel: {len(st.toggles)} toggle{'s' if len(st.toggles) != 1 else ''}")
    for tick, var, value in st.toggles:
        say(f"  tick {tick:<10} {var.name} := {literals.format_value(value, 'BOOL')}")
    for n, (request, inhibit, drive, lamp) in enumerate(st.drives, 1):
        v = st.values
        say(f"drive {n}: {request.name}={literals.format_value(v.get(request), 'BOOL')} "
            f"{inhibit.name}={literals.format_value(v.get(inhibit), 'BOOL')} "
            f"{drive.name}={literals.format_value(v.get(drive), 'BOOL')} "
            f"{lamp.name}={literals.format_value(v.get(lamp), 'BOOL')}")
    if rec is not None:
        rec.first_tick = session.first_tick
        print_summary(session, stats)
        status = write_waveforms(rec, args.vcd, args.svg) or status
    check_threads()
    return status
