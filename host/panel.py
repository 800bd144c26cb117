"""plc panel: a live terminal view of the two drives, with online edits.

Every variable of the list is traced. Nothing is forced at the start but
what --force says: an input point is forced on its first edit. Keys:

  0-9, a-f      toggle input point 0 to 15
  arrows        select a variable (PgUp/PgDn a page, Home/End)
  space         toggle the selected BOOL
  Enter or =    force the selected variable to a typed IEC literal
  :             force any variable: NAME=VALUE (it becomes the selection)
  r / R         release the selected force / every force, and restore the
                value from before the force (forced back for one cycle)
  u / U         release the selected force / every force, keeping the value
  q             quit

Forced variables are marked with '*', held ones with 'h': released, they
keep another value than before their first force (nothing but the host
writes an input point). The status line says what the selected variable
does, or why it is held. The panel needs 80x24 and uses more columns and
rows where the terminal has them; below that it says so.
"""

from __future__ import annotations

import io
import queue
import re
import sys
import textwrap
import time

from . import literals, signals
from .common import Setup, UsageError, check_threads, print_summary, run_session, say, write_waveforms
from .holds import Holds
from .session import SessionError, Stats, tick_after
from .variables import VariableError, description, is_clock_time, parse_force
from .waveform import Recording

# Drive n: (run request input, inhibit input, drive output, lamp output)
DRIVES = [
    ("INPUT_05", "INPUT_01", "OUTPUT_00", "OUTPUT_02"),
    ("INPUT_06", "INPUT_00", "OUTPUT_01", "OUTPUT_03"),
]
KEYS = "0123456789abcdef"
MIN_W, MIN_H = 80, 24
CELL_W = 38            # one entry of the variable list: mark, index, name, value
VALUE_W = 12
LIST_TOP = 13          # first row of the variable list
INPUT_CELL_W = 9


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


def fit(line: str, width: int = MIN_W) -> list[str]:
    """A line of the exit summary cut at spaces into lines of at most width
    columns, the rest indented under the text after the line's label (its
    first run of spaces after a colon), so that it fits the terminal the
    panel needs."""
    if len(line) <= width:
        return [line]
    label = re.match(r"^(\s*\S[^:]*:\s+)", line)
    indent = " " * min(len(label.group(1)) if label else 4, width // 2)
    return textwrap.wrap(line, width, subsequent_indent=indent, break_on_hyphens=False) or [line[:width]]


def clip(text: str, width: int) -> str:
    return text if len(text) <= width else text[: max(width - 1, 0)] + "~"


class PanelState:
    """What the panel shows and the edits made in it; no curses here."""

    def __init__(self, varlist, extra, forces):
        self.varlist = varlist
        self.inputs = [varlist.lookup(f"INPUT_{i:02d}") for i in range(16)]
        self.drives = [tuple(varlist.lookup(n) for n in names) for names in DRIVES]
        self.listed = [v for v in varlist if v.traced]
        self.traced = list(dict.fromkeys(self.listed + list(extra)))
        outputs = [d[2] for d in self.drives] + [d[3] for d in self.drives]
        # The waveforms hold the input points, the drives and lamps, and --trace.
        self.recorded = list(dict.fromkeys(self.inputs + outputs + list(extra)))
        self.forces = dict(forces)
        self.values = {}
        self.tick = None
        self.cycle = 0
        self.edits = []          # (tick, text) of every change of the forces
        self.last_request = None
        self.selected = 0        # position in listed
        self.scroll = 0
        self.prompt = None       # (kind, variable or None, text) while a line is typed
        self.message = ""
        self.holds = Holds()
        # A restore under way: (tick of the forces that put the values back,
        # the forces after it, what it says) until a trace after that tick.
        self.restoring = None

    def update(self, sample) -> None:
        for v, value in sample.values.items():
            if value is not None:
                self.values[v] = value
        self.tick = sample.tick
        self.cycle = sample.cycle

    @property
    def current(self):
        return self.listed[self.selected] if self.listed else None

    def value_of(self, var):
        """The forced value while forced, else the last traced one."""
        return self.forces[var] if var in self.forces else self.values.get(var)

    def select(self, var) -> None:
        if var in self.listed:
            self.selected = self.listed.index(var)

    def move(self, delta: int) -> None:
        if self.listed:
            self.selected = min(max(self.selected + delta, 0), len(self.listed) - 1)

    # -- edits: each returns the new force set, or None when nothing changes
    def toggled(self, var):
        if var.iec_type != "BOOL" or not var.forceable:
            self.message = f"{var.name} is {var.iec_type}: Enter gives it a value"
            return None
        return {**self.forces, var: not bool(self.value_of(var))}

    def forced(self, var, text: str):
        if not var.forceable:
            self.message = f"{var.name} cannot be forced"
            return None
        try:
            value = literals.parse_value(text, var.iec_type)
        except literals.LiteralError as e:
            self.message = f"{var.name} := {text.strip()}: {e}"
            return None
        return {**self.forces, var: value}

    def released(self, var):
        if var not in self.forces:
            self.message = f"{var.name} is not forced"
            return None
        forces = dict(self.forces)
        del forces[var]
        return forces

    def named(self, text: str):
        """NAME=VALUE typed after ':'."""
        try:
            var, value = parse_force(self.varlist, text)
        except (VariableError, literals.LiteralError) as e:
            self.message = str(e)
            return None
        self.select(var)
        return {**self.forces, var: value}

    # -- what a release leaves
    def forcing(self, new: dict) -> None:
        """Records the value from before of each variable new forces first."""
        for var in new:
            if var not in self.forces:
                self.holds.forcing(var, self.values.get(var))

    def held(self) -> dict:
        """{var: (value now, value before its first force)} of the released
        variables that keep another value."""
        return self.holds.held(lambda: self.forces, self.values.get)

    def release_plan(self, targets, restore: bool):
        """(forces that put the values back for a cycle or None, the forces
        after the release, what it says) for releasing targets."""
        final = {v: x for v, x in self.forces.items() if v not in targets}
        restoring = self.holds.restorable(targets) if restore else {}
        names = "all forces" if not final and len(self.forces) > 1 and set(self.forces) <= set(targets) else \
            ", ".join(v.name for v in targets if v in self.forces) or ", ".join(v.name for v in targets)
        if restoring:
            back = ", ".join(f"{v.name}={literals.format_value(x, v.iec_type)}" for v, x in restoring.items())
            released = names + " released, " if any(v in self.forces for v in targets) else ""
            return {**self.forces, **restoring}, final, f"{released}restored {back}"
        return None, final, f"{names} released"

    def held_note(self) -> str:
        held = self.held()
        if not held:
            return "; no value held"
        listed = ", ".join(f"{v.name}={literals.format_value(x, v.iec_type)}" for v, (x, _) in held.items())
        return f"; {len(held)} value{'s' if len(held) != 1 else ''} held: {listed} (R restores)"

    def status(self, var) -> str:
        """The status line for the selected variable: why it is held, or
        what it does (with a moment on the clock as a date and time)."""
        if var is None:
            return ""
        held = self.held().get(var) if var not in self.forces else None
        if held is not None:
            now, before = (literals.format_value(x, var.iec_type) for x in held)
            return f"{var.name} held at {now}: released, nothing writes it; was {before} (r restores)"
        text = description(var)
        value = self.values.get(var)
        if is_clock_time(var) and value is not None:
            text = f"{literals.format_clock(value)}; {text}"
        return f"{var.name}: {text}" if text else ""

    def mark(self, var) -> str:
        if var in self.forces:
            return "*"
        return "h" if var in self.held() else " "

    def value_text(self, var) -> str:
        value = self.values.get(var)
        if is_clock_time(var) and value is not None:
            return literals.format_clock(value)[11:23]   # the time of day; the status line has the date
        return literals.format_value(value, var.iec_type)

    def describe(self, old: dict, new: dict) -> str:
        if not new and len(old) > 1:
            return "all forces released"
        parts = []
        for var, value in new.items():
            if var not in old or old[var] != value:
                parts.append(f"{var.name} := {literals.format_value(value, var.iec_type)}")
        parts += [f"{var.name} released" for var in old if var not in new]
        return ", ".join(parts)

    # -- what is drawn
    def drive_lines(self):
        rows = [("run request", 0), ("inhibit", 1), ("drive output", 2), ("lamp", 3)]
        lines = []
        for label, k in rows:
            cells = []
            for request, inhibit, drive, lamp in self.drives:
                var = (request, inhibit, drive, lamp)[k]
                value = self.values.get(var)
                mark = self.mark(var)
                if k < 2:
                    key = KEYS[self.inputs.index(var)] if var in self.inputs else " "
                    word = "?" if value is None else ("ON" if value else "off")
                    cells.append(f"[{key}] {word:<4} {var.name}{mark}")
                elif k == 2:
                    cells.append(f"{drive_word(value):<16}{var.name}{mark}")
                else:
                    word = lamp_word(self.values.get(request), self.values.get(drive), value)
                    cells.append(f"{word:<16}{var.name}{mark}")
            lines.append((label, cells))
        return lines

    def list_cell(self, var) -> str:
        return f"{self.mark(var)}{var.index:>2} {var.name:<19} {clip(self.value_text(var), VALUE_W)}"

    def page(self, rows: int, cols: int):
        """The entries shown (position, variable, row, column) with the list
        scrolled by whole columns so that the selection is on screen."""
        per_page = max(rows * cols, 1)
        if self.selected < self.scroll:
            self.scroll = self.selected - self.selected % rows
        while self.selected >= self.scroll + per_page:
            self.scroll += rows
        shown = []
        for pos in range(self.scroll, min(self.scroll + per_page, len(self.listed))):
            k = pos - self.scroll
            shown.append((pos, self.listed[pos], k % rows, k // rows))
        return shown


def layout(h: int, w: int) -> dict:
    """Rows and columns of the variable list and of the input grid for a
    terminal of h rows and w columns (at least MIN_H x MIN_W)."""
    per_row = 16 if w >= 16 * INPUT_CELL_W + 2 else 8
    grid_rows = 16 // per_row
    top = LIST_TOP - (2 - grid_rows)
    return {"inputs_per_row": per_row, "list_top": top,
            "list_rows": max(h - top - 2, 1), "list_cols": max((w - 2) // CELL_W, 1)}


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

    if h < MIN_H or w < MIN_W:
        put(0, 0, f"the panel needs {MIN_W}x{MIN_H}; this terminal is {w}x{h}", curses.A_BOLD)
        put(1, 0, "make it larger, or press q to quit")
        stdscr.refresh()
        return
    geo = layout(h, w)
    t = st.cycle * period_ns / 1e9
    tick = "-" if st.tick is None else str(st.tick)
    put(0, 1, f"{clip(lib_name, 22)}  tick {tick:<10} t {t:8.2f} s  traces {stats.traces:<7} q quits", curses.A_BOLD)
    put(2, 16, "drive 1")
    put(2, 46, "drive 2")
    for row, (label, cells) in enumerate(st.drive_lines()):
        put(3 + row, 1, label)
        for col, cell in enumerate(cells):
            bold = any(word in cell for word in ("RUNNING", "STEADY", "lit)", " lit "))
            put(3 + row, 16 + 30 * col, cell, curses.A_BOLD if bold else 0)
    put(8, 1, "input points (press the key to toggle; * forced, h held)")
    per_row = geo["inputs_per_row"]
    for i, var in enumerate(st.inputs):
        value = st.values.get(var)
        word = "?" if value is None else ("ON" if value else "off")
        mark = st.mark(var).strip()
        put(9 + i // per_row, 1 + (i % per_row) * INPUT_CELL_W, f"{KEYS[i]} {word}{mark}",
            curses.A_REVERSE if value else 0)
    top = geo["list_top"]
    put(top - 1, 1, "arrows  space: toggle  Enter: force  :NAME=VALUE  r/R: restore  u/U: keep")
    for pos, var, row, col in st.page(geo["list_rows"], geo["list_cols"]):
        attr = curses.A_REVERSE if pos == st.selected else 0
        if var in st.forces:
            attr |= curses.A_BOLD
        put(top + row, 1 + col * CELL_W, st.list_cell(var), attr)
    if st.prompt is not None:
        kind, var, text = st.prompt
        head = f"{var.name} ({var.iec_type}) := " if kind == "value" else "force NAME=VALUE: "
        put(h - 2, 1, head + text + "_", curses.A_BOLD)
    else:
        put(h - 2, 1, st.message or st.status(st.current))
    if st.last_request:
        put(h - 1, 1, f"python: {st.last_request}")
    stdscr.refresh()


def register(sub, opts) -> None:
    p = sub.add_parser("panel", parents=[opts.where, opts.running, opts.waves],
                       help="live terminal view of the two drives; force any variable online",
                       description="A live view of both drives and every variable. Keys 0-9 and a-f toggle "
                                   "the input points; arrows select a variable, space toggles a BOOL, Enter "
                                   "forces it to a typed literal, : forces NAME=VALUE, r releases the "
                                   "selected force and R every force, each restoring the value from before "
                                   "the force; u and U release keeping the values (held); q quits.")
    p.set_defaults(func=cmd_panel)


def cmd_panel(args) -> int:
    setup = Setup(args)
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        raise UsageError("panel needs a terminal (use run for a plain listing)")
    try:
        import curses
    except ImportError:
        raise UsageError("panel needs the curses module, which this Python lacks") from None
    forces = dict(setup.forces)
    st = PanelState(setup.varlist, setup.traced, forces)

    def on_request(ident, text, reply):
        st.last_request = f"{text!r} -> {reply!r}"

    session = setup.session(st.traced, forces=forces, serve_python=not args.no_python, on_request=on_request)
    stats = Stats()
    rec = None
    lib_name = setup.lib.path.rsplit("/", 1)[-1]

    modulus = setup.lib.tick_modulus
    note_after = [None]   # a release's tick: its held note follows the first trace after it

    def set_forces(new):
        """The forces from the next cycle on; their tick, or None when refused."""
        st.forcing(new)
        try:
            stamp = session.set_forces(new)
        except SessionError as e:
            st.message = f"not applied: {e}"
            session.set_forces(st.forces)
            return None
        st.forces = dict(new)
        return stamp

    def apply(new, text=None):
        if new is None or st.restoring is not None:   # a restore under way finishes first
            return None
        text = text or st.describe(st.forces, new)
        stamp = set_forces(new)
        if stamp is not None:
            st.edits.append((setup.lib.tick, text))
            st.message = text
        return stamp

    def release(targets, restore: bool) -> None:
        if st.restoring is not None:
            return
        if not targets:
            st.message = "nothing is forced or held" if restore else "nothing is forced"
            return
        back, final, text = st.release_plan(targets, restore)
        if back is None:
            note_after[0] = apply(final, text)
            return
        stamp = set_forces(back)   # the values from before, for one cycle
        if stamp is not None:
            st.restoring = (stamp, final, text)
            st.message = text.split(", restored")[0] + ": restoring"

    def take(s) -> None:
        """One trace: the figures, the waveforms, the screen, and a restore
        or a release note that waited for it."""
        stats.add(s)
        if rec is not None:
            rec.add(s.cycle, [s.values.get(v) for v in rec.variables])
        st.update(s)
        if st.restoring is not None and tick_after(s.tick, st.restoring[0], modulus):
            _, final, text = st.restoring
            st.restoring = None
            note_after[0] = apply(final, text)
        elif note_after[0] is not None and tick_after(s.tick, note_after[0], modulus):
            note_after[0] = None
            if st.edits and st.message == st.edits[-1][1]:
                st.message += st.held_note()

    def finish_restore(timeout: float = 2.0) -> None:
        """A restore still under way at the end: waits for its cycle."""
        deadline = time.monotonic() + timeout
        while st.restoring is not None and time.monotonic() < deadline:
            try:
                take(session.samples.get(timeout=0.05))
            except queue.Empty:
                pass

    def on_key(key) -> bool:
        """Handles one key; False to quit. A restore under way finishes
        first (a cycle), so keys act in the order they were typed."""
        finish_restore()
        if st.prompt is not None:
            kind, var, text = st.prompt
            if key in (10, 13, curses.KEY_ENTER):
                st.prompt = None
                apply(st.forced(var, text) if kind == "value" else st.named(text))
            elif key == 27:
                st.prompt = None
                st.message = "cancelled"
            elif key in (curses.KEY_BACKSPACE, 127, 8):
                st.prompt = (kind, var, text[:-1])
            elif 32 <= key < 127:
                st.prompt = (kind, var, text + chr(key))
            return True
        h, w = stdscr_size()
        rows = layout(max(h, MIN_H), max(w, MIN_W))["list_rows"]
        moves = {curses.KEY_UP: -1, curses.KEY_DOWN: 1, curses.KEY_LEFT: -rows, curses.KEY_RIGHT: rows,
                 curses.KEY_PPAGE: -rows * 2, curses.KEY_NPAGE: rows * 2,
                 curses.KEY_HOME: -len(st.listed), curses.KEY_END: len(st.listed)}
        if key in moves:
            st.move(moves[key])
            st.message = ""   # the status line then tells about the selection
            return True
        if key < 0 or key > 255:
            return True
        ch = chr(key)
        var = st.current
        if ch in "qQ":
            return False
        if ch.lower() in KEYS:
            apply(st.toggled(st.inputs[KEYS.index(ch.lower())]))
        elif ch == " " and var is not None:
            apply(st.toggled(var))
        elif ch in "\n\r=" and var is not None:
            if var.forceable:
                st.prompt = ("value", var, "")
            else:
                st.message = f"{var.name} cannot be forced"
        elif ch == ":":
            st.prompt = ("name", None, "")
        elif ch in "ru" and var is not None:
            if var in st.forces or ch == "r" and var in st.held():
                release([var], restore=ch == "r")
            else:
                st.message = f"{var.name} is not forced" + (" or held" if ch == "r" else "")
        elif ch == "R":
            release(list(st.forces) + [v for v in st.held() if v not in st.forces], restore=True)
        elif ch == "U":
            release(list(st.forces), restore=False)
        return True

    screen = {}

    def stdscr_size():
        return screen["scr"].getmaxyx()

    def loop(stdscr):
        screen["scr"] = stdscr
        try:
            curses.curs_set(0)
        except curses.error:
            pass
        if hasattr(curses, "set_escdelay"):
            curses.set_escdelay(25)
        stdscr.keypad(True)
        stdscr.timeout(100)
        while not signals.stop_requested.is_set():
            for s in session.pending():
                take(s)
            _draw(stdscr, st, stats, session.period_ns, lib_name)
            key = stdscr.getch()
            if key == curses.KEY_RESIZE:
                curses.update_lines_cols()
                continue
            if key != -1 and not on_key(key):
                return

    def body():
        nonlocal rec
        rec = Recording(st.recorded, session.period_ns)
        curses.wrapper(loop)
        finish_restore()

    status = run_session(session, body, quiet_library=False)
    for s in session.pending():
        stats.add(s)
        if rec is not None:
            rec.add(s.cycle, [s.values.get(v) for v in rec.variables])
        st.update(s)
    out = io.StringIO()
    say(f"panel: {len(st.edits)} edit{'s' if len(st.edits) != 1 else ''}", out)
    for tick, text in st.edits:
        say(f"  tick {tick:<10} {text}", out)
    say("forced at the end: " + (", ".join(f"{v.name}={literals.format_value(x, v.iec_type)}"
                                           for v, x in st.forces.items()) or "nothing"), out)
    held = st.held()
    if held:
        say("held at the end: " + ", ".join(f"{v.name}={literals.format_value(x, v.iec_type)} (was "
                                            f"{literals.format_value(b, v.iec_type)})" for v, (x, b) in held.items()),
            out)
    for n, (request, inhibit, drive, lamp) in enumerate(st.drives, 1):
        v = st.values
        say(f"drive {n}: {request.name}={literals.format_value(v.get(request), 'BOOL')} "
            f"{inhibit.name}={literals.format_value(v.get(inhibit), 'BOOL')} "
            f"{drive.name}={literals.format_value(v.get(drive), 'BOOL')} "
            f"{lamp.name}={literals.format_value(v.get(lamp), 'BOOL')}", out)
    if rec is not None:
        rec.first_tick = session.first_tick
        rec.cycles = session.cycles_run()
        print_summary(session, stats, out)
    for line in out.getvalue().splitlines():
        for part in fit(line):
            say(part)
    if rec is not None:
        status = write_waveforms(rec, args.vcd, args.svg) or status
    check_threads()
    return status
