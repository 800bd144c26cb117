"""Recording traced values and writing them as waveforms.

A Recording keeps, for each traced variable, the value changes by cycle
number (cycle 0 is the tick of the first trace received); times are cycles
times the scan period, so they are exact to the tick whatever the host's own
timing was. write_vcd writes a Value Change Dump (IEEE 1364 form, for GTKWave
and the like); write_svg draws the same changes as a timing diagram.
"""

from __future__ import annotations

import datetime
import math
import re
from xml.sax.saxutils import escape

from . import literals
from .variables import Variable, label

_INTEGER_TYPES = {"SINT", "USINT", "BYTE", "INT", "UINT", "WORD", "DINT", "UDINT", "DWORD",
                  "LINT", "ULINT", "LWORD"}
_REAL_TYPES = {"REAL", "LREAL", "TIME"}


class Recording:
    def __init__(self, variables: list[Variable], period_ns: int, first_tick: int | None = None):
        self.variables = list(variables)
        self.period_ns = period_ns if period_ns > 0 else 20_000_000
        self.first_tick = first_tick
        self.changes: list[tuple[int, int, object]] = []  # (cycle, variable position, value)
        self.last: list[object] = [None] * len(self.variables)
        self.end_cycle = 0
        self.samples = 0
        # The cycles the run reports (its summary's "cycles run"), for the
        # diagram's title; None: the cycles recorded, 0 to end_cycle.
        self.cycles: int | None = None

    def add(self, cycle: int, values) -> list[int]:
        """Adds one trace (values aligned with the variables, None where the
        trace was cut short); returns the positions that changed."""
        changed = []
        for pos, value in enumerate(values):
            if value is not None and value != self.last[pos]:
                self.last[pos] = value
                self.changes.append((cycle, pos, value))
                changed.append(pos)
        if cycle > self.end_cycle:
            self.end_cycle = cycle
        self.samples += 1
        return changed

    def changes_of(self, pos: int) -> list[tuple[int, object]]:
        return [(c, v) for c, p, v in self.changes if p == pos]

    def seconds(self, cycle: int) -> float:
        return cycle * self.period_ns / 1e9


# ------------------------------------------------------------------ VCD

def _timescale(period_ns: int) -> tuple[str, int]:
    if period_ns % 1_000_000 == 0:
        return "1ms", 1_000_000
    if period_ns % 1_000 == 0:
        return "1us", 1_000
    return "1ns", 1


def _identifier(n: int) -> str:
    chars = []
    n += 1
    while n:
        n, r = divmod(n - 1, 94)
        chars.append(chr(33 + r))
    return "".join(chars)


def _vcd_kind(var: Variable) -> tuple[str, int] | None:
    t = var.iec_type
    if t == "BOOL":
        return "wire", 1
    if t in _INTEGER_TYPES:
        return "integer", var.size * 8
    if t in _REAL_TYPES:
        return "real", 64
    if t == "STRING":
        return None
    return "wire", var.size * 8


def _vcd_value(var: Variable, kind: tuple[str, int], value, ident: str) -> str:
    name, bits = kind
    if name == "real":
        x = value / 1e9 if var.iec_type == "TIME" else float(value)
        return f"r{x!r} {ident}" if math.isfinite(x) else f"r0 {ident}"
    if bits == 1:
        return f"{1 if value else 0}{ident}"
    if isinstance(value, bytes):
        number = int.from_bytes(value, "big")
    else:
        number = int(value) & ((1 << bits) - 1)
    return f"b{number:b} {ident}"


def write_vcd(rec: Recording, out, title: str = "conveyor_plc", date: str | None = None) -> None:
    """Writes rec to the text stream out; date is the $date text (default:
    now, in UTC)."""
    unit_name, unit_ns = _timescale(rec.period_ns)
    if date is None:
        date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    w = out.write
    w(f"$date {date} $end\n")
    w(f"$version {title} host $end\n")
    first = "" if rec.first_tick is None else f"; time 0 is tick {rec.first_tick}"
    w(f"$comment scan period {rec.period_ns} ns{first} $end\n")
    w(f"$timescale {unit_name} $end\n")

    kinds = [_vcd_kind(v) for v in rec.variables]
    idents = [_identifier(i) for i in range(len(rec.variables))]
    w(f"$scope module {re.sub(r'[^A-Za-z0-9_]', '_', title)} $end\n")
    open_scopes: list[str] = []
    for pos, var in enumerate(rec.variables):
        parts = var.path.split(".")
        scopes, leaf = parts[:-1], parts[-1]
        common = 0
        while common < min(len(scopes), len(open_scopes)) and scopes[common] == open_scopes[common]:
            common += 1
        for _ in range(len(open_scopes) - common):
            w("$upscope $end\n")
        for s in scopes[common:]:
            w(f"$scope module {s} $end\n")
        open_scopes = scopes
        if kinds[pos] is None:
            w(f"$comment {leaf} ({var.iec_type}) is not dumped $end\n")
            continue
        kind, bits = kinds[pos]
        w(f"$var {kind} {bits} {idents[pos]} {leaf} $end\n")
    for _ in open_scopes:
        w("$upscope $end\n")
    w("$upscope $end\n")
    w("$enddefinitions $end\n")

    initial = {}
    rest = []
    for change in rec.changes:
        cycle, pos, _ = change
        if kinds[pos] is None:
            continue
        if cycle == 0:
            initial[pos] = change[2]
        else:
            rest.append(change)
    w("#0\n$dumpvars\n")
    for pos, var in enumerate(rec.variables):
        if kinds[pos] is None:
            continue
        if pos in initial:
            w(_vcd_value(var, kinds[pos], initial[pos], idents[pos]) + "\n")
        elif kinds[pos][0] != "real":
            w(("x" if kinds[pos][1] == 1 else "bx ") + idents[pos] + "\n")
    w("$end\n")
    last_time = 0
    for cycle, pos, value in rest:
        t = cycle * rec.period_ns // unit_ns
        if t > last_time:
            w(f"#{t}\n")
            last_time = t
        w(_vcd_value(rec.variables[pos], kinds[pos], value, idents[pos]) + "\n")
    end = rec.end_cycle * rec.period_ns // unit_ns
    if end > last_time:
        w(f"#{end}\n")


# ------------------------------------------------------------------ SVG

def _nice_step(span_s: float, target: int = 10) -> float:
    raw = span_s / target if span_s > 0 else 1
    mag = 10 ** math.floor(math.log10(raw))
    for m in (1, 2, 5, 10):
        if raw <= m * mag:
            return m * mag
    return 10 * mag


def _numeric(var: Variable) -> bool:
    return var.iec_type in _INTEGER_TYPES or var.iec_type in _REAL_TYPES


def _level(value, var: Variable) -> float | None:
    """A numeric value as a plain number for the value axis (None where it
    has none: a non-finite real, a value not read as a number)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    x = float(value)
    return x if math.isfinite(x) else None


def write_svg(rec: Recording, out, title: str = "conveyor_plc") -> None:
    """Draws rec as a timing diagram: one lane per variable, labelled with
    its role and short name; BOOL as a step line, numbers (integers, reals,
    TIME) as a stepped line on a value axis of their own, other values as a
    bus with the value written in each segment."""
    labels = [label(v) for v in rec.variables]
    label_w = max([190] + [int(7.3 * len(t)) + 70 for t in labels])
    plot_w, top = 960, 46
    bool_h, number_h = 30, 64
    heights = [number_h if _numeric(v) else bool_h for v in rec.variables]
    end = max(rec.end_cycle, 1)
    span_s = rec.seconds(end)
    lanes_h = sum(heights)
    height = top + lanes_h + 40
    width = label_w + plot_w + 20

    def x_of(cycle: int) -> float:
        return label_w + plot_w * cycle / end

    w = out.write
    w(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
      f'viewBox="0 0 {width} {height}" font-family="monospace" font-size="12">\n')
    w(f'<rect width="{width}" height="{height}" fill="white"/>\n')
    first = "" if rec.first_tick is None else f", from tick {rec.first_tick}"
    cycles = rec.cycles if rec.cycles is not None else rec.end_cycle + 1
    w(f'<text x="10" y="20" font-size="14">{escape(title)}: {cycles} cycles of '
      f'{rec.period_ns / 1e6:g} ms{escape(first)}</text>\n')

    axis_y = top + lanes_h + 8
    step = _nice_step(span_s)
    k = 0
    while k * step <= span_s + 1e-9:
        x = label_w + plot_w * (k * step) / span_s
        w(f'<line x1="{x:.1f}" y1="{top - 4}" x2="{x:.1f}" y2="{axis_y}" stroke="#e4e4e4"/>\n')
        w(f'<text x="{x:.1f}" y="{axis_y + 14}" text-anchor="middle">{k * step:g} s</text>\n')
        k += 1

    y0 = top
    for pos, var in enumerate(rec.variables):
        lane_h = heights[pos]
        hi, lo = y0 + 5, y0 + lane_h - 7
        y0 += lane_h
        w(f'<text x="10" y="{(hi + lo) / 2 + 4:.1f}">{escape(labels[pos])}</text>\n')
        segments = []
        changes = rec.changes_of(pos)
        for i, (cycle, value) in enumerate(changes):
            nxt = changes[i + 1][0] if i + 1 < len(changes) else end
            segments.append((cycle, nxt, value))
        if not segments:
            w(f'<line x1="{label_w}" y1="{(hi + lo) / 2}" x2="{label_w + plot_w}" '
              f'y2="{(hi + lo) / 2}" stroke="#bbb" stroke-dasharray="4 3"/>\n')
            continue
        if var.iec_type == "BOOL":
            points = []
            for a, b, value in segments:
                y = hi if value else lo
                points.append(f"{x_of(a):.1f},{y}")
                points.append(f"{x_of(b):.1f},{y}")
            for a, b, value in segments:
                if value:
                    w(f'<rect x="{x_of(a):.1f}" y="{hi}" width="{max(x_of(b) - x_of(a), 0.5):.1f}" '
                      f'height="{lo - hi}" fill="#cfe8cf"/>\n')
            w(f'<polyline points="{" ".join(points)}" fill="none" stroke="#1a7f1a" stroke-width="1.5"/>\n')
        elif _numeric(var):
            _numeric_lane(w, var, segments, x_of, hi, lo, label_w, plot_w)
        else:
            for a, b, value in segments:
                xa, xb = x_of(a), x_of(b)
                mid = (hi + lo) / 2
                d = min(3.0, (xb - xa) / 2)
                w(f'<polygon points="{xa:.1f},{mid} {xa + d:.1f},{hi} {xb - d:.1f},{hi} {xb:.1f},{mid} '
                  f'{xb - d:.1f},{lo} {xa + d:.1f},{lo}" fill="#e6eefa" stroke="#2a5db0"/>\n')
                text = literals.format_value(value, var.iec_type)
                if (xb - xa) > 7.5 * len(text) + 6:
                    w(f'<text x="{(xa + xb) / 2:.1f}" y="{mid + 4:.1f}" text-anchor="middle">'
                      f'{escape(text)}</text>\n')
    w("</svg>\n")


def _numeric_lane(w, var, segments, x_of, hi, lo, label_w, plot_w) -> None:
    """A stepped line between the lane's smallest value (at the bottom) and
    its largest (at the top), with both written on its value axis; a lane
    whose value never changes is drawn at mid-height. Values without a
    number (a non-finite real) break the line."""
    levels = [x for x in (_level(v, var) for _, _, v in segments) if x is not None]
    if not levels:
        return
    low, high = min(levels), max(levels)
    mid = (hi + lo) / 2

    def y_of(x: float) -> float:
        return mid if high == low else lo - (x - low) / (high - low) * (lo - hi)

    ticks = [(high, mid)] if high == low else [(high, hi), (low, lo)]
    by_level = {}
    for _, _, v in segments:
        x = _level(v, var)
        if x is not None:
            by_level.setdefault(x, v)
    w(f'<line x1="{label_w}" y1="{hi}" x2="{label_w}" y2="{lo}" stroke="#888"/>\n')
    for x, y in ticks:
        text = literals.format_value(by_level[x], var.iec_type)
        w(f'<line x1="{label_w - 3}" y1="{y:.1f}" x2="{label_w + plot_w}" y2="{y:.1f}" stroke="#eee"/>\n')
        w(f'<text x="{label_w - 5}" y="{y + 4:.1f}" text-anchor="end" font-size="10">{escape(text)}</text>\n')
    runs, points = [], []
    for a, b, v in segments:
        x = _level(v, var)
        if x is None:
            if points:
                runs.append(points)
            points = []
            continue
        y = y_of(x)
        points.append(f"{x_of(a):.1f},{y:.1f}")
        points.append(f"{x_of(b):.1f},{y:.1f}")
    if points:
        runs.append(points)
    for pts in runs:
        w(f'<polyline points="{" ".join(pts)}" fill="none" stroke="#2a5db0" stroke-width="1.5"/>\n')
