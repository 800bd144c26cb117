"""plc web: a live page for watching and forcing the conveyor in a browser.

The server runs the library through a Session, exactly as the other commands
do, tracing every variable. One pump thread takes the samples that the
session's debug thread queues, keeps the latest values and collects the
changes into frames, at most FRAME_HZ a second (a frame that carries a BOOL
edge, such as the answer to a click, may follow the one before after a
screen refresh, 1/EDGE_FRAME_HZ, instead): a frame carries the values
that changed since the one before and every change of a BOOL with its cycle,
so no edge is lost even when several happen between two frames. Frames are
encoded once and kept for the last minute; each page client has its own
handler thread that writes the frames it has not seen yet as Server-Sent
Events. A client that falls more than MAX_BACKLOG frames behind gets a fresh
snapshot instead, so a slow reader never holds up the pump, the library or
another client, and a reader that has vanished costs one blocked thread
until its socket's write time-out.

The API, JSON both ways:
- GET /api/state: the snapshot (also the stream's first event): "vars",
  "groups", "drives", "values", "frames", "forces", "held", "log", ...
- POST /api/force {"name", "value"}: forces a variable to an IEC literal.
- POST /api/release {"name"} or {"all": true}, each with "restore": true or
  false (default false): releases one force or all. With "restore", each
  released variable whose value before its first force is known (and, with
  "all", each held one) is first forced back to that value for one cycle.
  The reply comes after the first cycle that ran without the force(s), and
  lists the variables it restored in "restored".
Replies are {"ok": true, "forces", "held", ...} or {"ok": false, "error"}.
"forces" maps a debug index (as text) to {"value", "text"}; "held" maps the
index of each released variable whose value differs from the one before its
first force to {"value", "text", "before", "before_text"} (nothing else
writes the conveyor's inputs, so a released input keeps its last value).
Frames carry "f" when the forces change and "h" when the held set changes.

Security: the server binds 127.0.0.1 unless told otherwise. On any other
address (or when a token is given) every request must carry the access
token: the X-PLC-Token header, a token= query parameter, or the cookie that
the page sets for itself. State-changing requests are POST with the token in
the header and a JSON body; one whose Origin is not this server's own is
refused, and on loopback without a token the Host must name the loopback
interface, which defeats DNS rebinding. Values are parsed by the same literal
parser as the command line; bad input gets a JSON error and changes nothing.
"""

from __future__ import annotations

import collections
import ctypes
import hmac
import http.client
import http.server
import io
import ipaddress
import json
import math
import os
import queue
import secrets
import selectors
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback
import urllib.parse

from . import literals, signals
from .common import Setup, UsageError, check_threads, library_output_to_stderr, say, task_figures
from .holds import Holds
from .library import installed_paths
from .session import Session, SessionError, tick_after
from .variables import VariableError, description, force_value, is_clock_time

FRAME_HZ = 20            # frames a second while only values change
EDGE_FRAME_HZ = 60       # a BOOL edge goes out as soon as the screen could show it
WINDOW_S = 60            # the trend's span, and how long frames are kept
MAX_BACKLOG = 40         # frames (2 s) a client may lag before it is given a snapshot
MAX_STREAMS = 64         # event streams served at once
MAX_CONNECTIONS = 128    # connections served at once, the streams among them; the rest get 503
REQUEST_DEADLINE_S = 10.0  # a request's whole header and body arrive within this, or it is dropped
REFUSE_LINGER_S = 2.0    # how long a refused client's request is read (and dropped) before the close
MAX_REFUSING = 1024      # refused connections lingering at once; past that they are closed at once
WRITE_TIMEOUT_S = 10.0   # a client that takes no bytes for this long is dropped
STREAM_SNDBUF = 64 * 1024  # what the kernel may hold for one stream client
KEEPALIVE_S = 15.0
LOG_POLL_S = 0.25
LOG_KEEP = 200           # messages per level kept for a new page
BODY_LIMIT = 4096
HEADER_LIMIT = 64 * 1024  # a request's line and header together
RESTORE_WAIT_S = 2.0     # how long a restoring release waits for its cycle
TOKEN_HEADER = "X-PLC-Token"
TOKEN_COOKIE = "plc_token"
LOOPBACK_NAMES = ("127.0.0.1", "localhost", "::1")

# The page's files: installed once (share/conveyor_plc/web, which the
# service's HTTP front-end serves too), else beside this module.
STATIC_DIR = installed_paths().get("web") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "web")
# The only files served: request path -> (file in STATIC_DIR, content type).
STATIC_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/app.css": ("app.css", "text/css; charset=utf-8"),
}

# What each program instance of the conveyor is, for the group headings.
INSTANCE_CAPTIONS = {
    "RES0__INSTANCE0": "INTERFACEIN: input points",
    "RES0__INSTANCE1": "MANUCONT: manual commands",
    "RES0__INSTANCE2": "CONVEROBJ: conveyor state",
    "RES0__INSTANCE3": "LAMPOBJ: lamp blinker",
    "RES0__INSTANCE4": "INTERFACEOUT: output points",
}


# The two drives of the conveyor, for the page's overview (as in plc panel).
DRIVES = [
    {"request": "INPUT_05", "inhibit": "INPUT_01", "drive": "OUTPUT_00", "lamp": "OUTPUT_02"},
    {"request": "INPUT_06", "inhibit": "INPUT_00", "drive": "OUTPUT_01", "lamp": "OUTPUT_03"},
]


class WebError(Exception):
    """A request that is refused: HTTP status and the message for the client."""

    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status


def _json_value(value, var):
    if value is None:
        return None
    if var.iec_type == "BOOL":
        return bool(value)
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else None   # JSON has no NaN: the text says it
    return None  # strings and raw bytes: the text says it all


def _text(value, var):
    return literals.format_value(value, var.iec_type)


# --------------------------------------------------------------- the hub

class Hub:
    """Latest values, the frames of the last minute, and the clients' wait.

    Only the pump thread calls publish(); handler threads call snapshot()
    and frames_after(). Every lock here is held for a copy, never across
    I/O."""

    def __init__(self, varlist, period_ns: int):
        self.vars = list(varlist)
        self.period_ns = period_ns or 20_000_000
        self.window_cycles = max(1, int(WINDOW_S * 1e9 // self.period_ns))
        self._cond = threading.Condition()
        self._frames: collections.deque = collections.deque()   # (seq, cycle, dict, bytes)
        self._seq = 0
        self._base_values = [None] * len(self.vars)   # values before the oldest frame kept
        self._base_cycle = None
        self.values = [None] * len(self.vars)
        self.tick = None
        self.cycle = None
        self.forces: dict = {}
        self.held: dict = {}
        self.log: collections.deque = collections.deque(maxlen=LOG_KEEP * 4)
        self.stats: dict = {}
        self.closed = False
        self.streams = 0

    # -- pump side ----------------------------------------------------------
    def publish(self, frame: dict) -> None:
        """Adds one frame (values changed, BOOL edges, news) and wakes the
        clients."""
        with self._cond:
            self._seq += 1
            frame["seq"] = self._seq
            data = _event("frame", frame)
            cycle = frame.get("cycle")
            if cycle is not None:
                self.cycle = cycle
                self.tick = frame.get("tick")
            for key, value in frame.get("v", {}).items():
                self.values[int(key)] = value
            if "f" in frame:
                self.forces = frame["f"]
            if "h" in frame:
                self.held = frame["h"]
            for entry in frame.get("log", ()):
                self.log.append(entry)
            if "stats" in frame:
                self.stats = frame["stats"]
            self._frames.append((self._seq, cycle, frame, data))
            self._trim()
            self._cond.notify_all()

    def _trim(self) -> None:
        if self.cycle is None:
            limit = 2 * WINDOW_S * FRAME_HZ
            while len(self._frames) > limit:
                self._drop()
            return
        while self._frames and (self._frames[0][1] is not None
                                and self._frames[0][1] < self.cycle - self.window_cycles
                                or len(self._frames) > 2 * WINDOW_S * FRAME_HZ):
            self._drop()

    def _drop(self) -> None:
        _, cycle, frame, _ = self._frames.popleft()
        for key, value in frame.get("v", {}).items():
            self._base_values[int(key)] = value
        if cycle is not None:
            self._base_cycle = cycle

    def set_forces(self, forces: dict) -> None:
        with self._cond:
            self.forces = forces

    def set_held(self, held: dict) -> None:
        with self._cond:
            self.held = held

    def close(self) -> None:
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    # -- client side --------------------------------------------------------
    def snapshot(self, meta: dict) -> tuple[int, dict]:
        """What a new (or resynchronised) client starts from: the values
        before the window, every frame kept since, the forces and the log;
        returned with the last frame's number."""
        with self._cond:
            doc = dict(meta)
            doc.update({
                "seq": self._seq,
                "base": {"cycle": self._base_cycle, "values": list(self._base_values)},
                "frames": [f for _, _, f, _ in self._frames],
                "values": list(self.values),
                "cycle": self.cycle,
                "tick": self.tick,
                "forces": self.forces,
                "held": self.held,
                "log": list(self.log),
                "stats": self.stats,
            })
            return self._seq, doc

    def frames_after(self, seq: int, timeout: float):
        """Waits until a frame after seq exists (or timeout, or close).

        Returns (frames bytes, last seq), (None, seq) on time-out, or
        ("resync", seq) when the client lags too far or its frames are gone;
        raises EOFError once the hub is closed."""
        with self._cond:
            if not self.closed and self._seq <= seq:
                self._cond.wait(timeout)
            if self.closed:
                raise EOFError
            if self._seq <= seq:
                return None, seq
            oldest = self._frames[0][0] if self._frames else self._seq + 1
            if seq + 1 < oldest or self._seq - seq > MAX_BACKLOG:
                return "resync", seq
            start = seq + 1 - oldest
            chunk = b"".join(self._frames[i][3] for i in range(start, len(self._frames)))
            return chunk, self._seq

    def log_entries(self) -> list:
        """The log messages held for the page, oldest first."""
        with self._cond:
            return list(self.log)

    def wait_tick_after(self, stamp: int, modulus: int, timeout: float) -> bool:
        """Waits until a frame of a cycle whose tick comes after stamp has
        been published (True), or timeout or close (False)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.tick is None or not tick_after(self.tick, stamp, modulus):
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return False
                self._cond.wait(left)
            return True

    def add_stream(self) -> bool:
        with self._cond:
            if self.streams >= MAX_STREAMS or self.closed:
                return False
            self.streams += 1
            return True

    def remove_stream(self) -> None:
        with self._cond:
            self.streams -= 1


def _event(name: str, doc) -> bytes:
    return f"event: {name}\ndata: {json.dumps(doc, separators=(',', ':'))}\n\n".encode()


# -------------------------------------------------------------- the PLC side

class Figures:
    """The task figures as the host sees the traces arrive (bounded)."""

    def __init__(self, period_ns: int):
        self.period_ns = period_ns
        self.traces = 0
        self.first = None
        self.last = None
        self.intervals = collections.deque(maxlen=500)   # the last 10 s of intervals

    def add(self, s) -> None:
        if self.last is not None and s.cycle == self.last.cycle + 1:
            self.intervals.append(s.arrival_ns - self.last.arrival_ns)
        if self.first is None:
            self.first = s
        self.last = s
        self.traces += 1

    def doc(self, session) -> dict:
        iv = list(self.intervals)
        d = {"traces": self.traces, "cycles": session.cycles_run(), "period_ms": self.period_ns / 1e6}
        if self.first is not None and self.last is not None and self.last.cycle > self.first.cycle:
            d["mean_ms"] = (self.last.arrival_ns - self.first.arrival_ns) / (self.last.cycle - self.first.cycle) / 1e6
        if len(iv) >= 2:
            mean = sum(iv) / len(iv)
            d["recent_ms"] = {"mean": mean / 1e6, "min": min(iv) / 1e6, "max": max(iv) / 1e6,
                              "sd": (sum((x - mean) ** 2 for x in iv) / len(iv)) ** 0.5 / 1e6, "n": len(iv)}
        lib = getattr(session, "lib", None)
        task = lib.task_stats() if lib is not None and hasattr(lib, "task_stats") else None
        if task is not None and task.lateness.count:
            d["task"] = task_rows(task)
        return d


def _duration(ns: float) -> str:
    ns = float(ns)
    if abs(ns) >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if abs(ns) >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.0f} ns"


def task_rows(rec) -> dict:
    """The scan thread's own figures (a library.TaskStats record) as page rows."""
    fig = task_figures(rec)
    rows = {}
    for name in ("lateness", "execution"):
        f = fig[f"{name}_ns"]
        rows[f"scan {name}"] = (f"mean {_duration(f['mean'])}, median {_duration(f['median'])}, "
                                f"p99 {_duration(f['p99'])}, max {_duration(f['max'])}")
    rows["cycles measured"] = str(fig["cycles"])
    rows["missed ticks"] = str(fig["missed_ticks"])
    w = fig["watchdog"]
    rows["watchdog"] = f"{w['cycles']} cycles over {_duration(w['threshold_ns'])}, {w['episodes']} episodes"
    sc = fig["scheduling"]
    sched = [f"real-time priority {sc['rt_priority']}" if sc["realtime"] else "normal scheduling"]
    if sc["rt_denied"]:
        sched.append("real-time refused (no right to it)")
    if sc["cpu"] is not None:
        sched.append(f"CPU {sc['cpu']}")
    if sc["memory_locked"]:
        sched.append("memory locked")
    rows["scheduling"] = ", ".join(sched)
    return rows


class PacedSim:
    """plc web --sim: a SimSession whose cycles a thread of its own runs at
    the pace of the scan period, with the simulated clock of SimSession
    (exact multiples of the period). Force changes take the same lock as a
    cycle, so they fall exactly between two cycles. Offers what the page's
    server uses of a Session: samples, forces, set_forces, start, stop."""

    def __init__(self, sim):
        self.sim = sim
        self.samples: "queue.Queue" = queue.Queue()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.thread: threading.Thread | None = None
        self.period_ns = 0

    @property
    def forces(self):
        return self.sim.forces

    def start(self) -> None:
        self.sim.start()
        self.period_ns = self.sim.period_ns
        self.thread = threading.Thread(target=self._loop, name="plc-web-sim", daemon=True)
        self.thread.start()

    def _loop(self) -> None:
        period = self.period_ns / 1e9
        due = time.monotonic()
        while not self._stop.is_set():
            with self._lock:
                s = self.sim.step()
            if s is not None:
                self.samples.put(s)
            due += period
            late = time.monotonic() - due
            if late > 1.0:
                due = time.monotonic()   # fell far behind (a stopped process): do not race to catch up
            elif late < 0:
                self._stop.wait(-late)

    def set_forces(self, forces) -> int:
        with self._lock:
            return self.sim.set_forces(forces)

    def cycles_run(self) -> int:
        return self.sim.cycles_run()

    def stop(self) -> None:
        self._stop.set()
        if self.thread is not None:
            self.thread.join()
        self.sim.stop()


class Plc:
    """The running library, the pump thread and the forces the page sets."""

    def __init__(self, setup, session: Session, hub: Hub):
        self.setup = setup
        self.varlist = setup.varlist
        self.lib = setup.lib
        self.session = session
        self.hub = hub
        self.vars = list(setup.varlist)
        self._force_lock = threading.Lock()   # one change of the force lists at a time
        self._news = queue.SimpleQueue()      # force changes for the next frame
        self._stop = threading.Event()
        self.figures = Figures(session.period_ns)
        self._log_next = [0] * 4
        self._log_buf = ctypes.create_string_buffer(16384)
        self.thread: threading.Thread | None = None
        self.holds = Holds()
        self._last = [None] * len(self.vars)  # the pump's latest value of each variable
        self._seen = threading.Condition()    # the pump has taken a trace of tick _seen_tick
        self._seen_tick = None
        self._force_stamp = None              # the tick of a force no release has waited for yet

    # -- forces -------------------------------------------------------------
    def forces_doc(self) -> dict:
        return {str(v.index): {"value": _json_value(x, v), "text": _text(x, v)}
                for v, x in self.session.forces.items()}

    def held_doc(self) -> dict:
        """The released variables whose value differs from the one before
        their first force: index -> value now and value before."""
        held = self._held_now()
        return {str(v.index): {"value": _json_value(now, v), "text": _text(now, v),
                               "before": _json_value(before, v), "before_text": _text(before, v)}
                for v, (now, before) in sorted(held.items(), key=lambda item: item[0].index)}

    def force(self, name, value_text) -> dict:
        if not isinstance(name, (str, int)) or isinstance(name, bool) or not isinstance(value_text, str):
            raise WebError(400, "give the variable as \"name\" and the value as an IEC literal text in \"value\"")
        try:
            var, value = force_value(self.varlist, str(name), value_text)
        except (VariableError, literals.LiteralError) as e:
            raise WebError(400, str(e)) from None
        with self._force_lock:
            forces = dict(self.session.forces)
            first = var not in forces
            current = self._last[var.index]
            forces[var] = value
            self._force_stamp = self._apply(forces)
            if first:
                # Recorded once the force is in session.forces: until then the
                # pump's held() would drop the record of a variable that is
                # not forced and shows its value from before.
                self.holds.forcing(var, current)
            held = self._publish_held()
        return {"ok": True, "variable": var.name, "value": _text(value, var), "forces": self.forces_doc(),
                "held": held}

    def release(self, name=None, everything=False, restore=False) -> dict:
        """Releases one force or all; with restore, each released variable
        (and, for all, each held one) whose value from before its first
        force is known is first forced back to it for one cycle."""
        if not isinstance(restore, bool):
            raise WebError(400, "\"restore\" is true or false")
        var = None
        if not everything:
            if not isinstance(name, (str, int)) or isinstance(name, bool):
                raise WebError(400, "give the variable to release as \"name\", or \"all\": true")
            try:
                var = self.varlist.lookup(str(name))
            except VariableError as e:
                raise WebError(400, str(e)) from None
        with self._force_lock:
            if self._force_stamp is not None:
                # A force set just before first runs in a cycle of its own: the
                # release must not take it back before a cycle wrote its value.
                try:
                    self._wait_for_cycle_after(self._force_stamp)
                except WebError:
                    pass   # bounded: a scan that stands still does not stop the release
                self._force_stamp = None
            forces = dict(self.session.forces)
            if everything:
                targets = list(forces) + [v for v in self._held_now() if v not in forces]
            else:
                targets = [var]
            restoring = self.holds.restorable(targets) if restore else {}
            try:
                if restoring:
                    self._wait_for_cycle_after(self._apply({**forces, **restoring}))
            finally:
                for v in targets:
                    forces.pop(v, None)
                stamp = self._apply(forces)
            # The reply says what the release left: the values of a cycle after it.
            self._wait_for_cycle_after(stamp)
            held = self._publish_held()
        return {"ok": True, "forces": self.forces_doc(), "held": held,
                "restored": [v.name for v in restoring]}

    def _publish_held(self) -> dict:
        doc = self.held_doc()
        self.hub.set_held(doc)   # a page that connects now sees them at once; open pages in the next frame
        return doc

    def _held_now(self):
        return self.holds.held(lambda: self.session.forces, lambda v: self._last[v.index])

    def _wait_for_cycle_after(self, stamp: int, timeout: float = RESTORE_WAIT_S) -> None:
        """Waits until the pump has taken the trace of a cycle after stamp
        (one that ran with the forces set then)."""
        modulus = self.lib.tick_modulus
        deadline = time.monotonic() + timeout
        with self._seen:
            while self._seen_tick is None or not tick_after(self._seen_tick, stamp, modulus):
                left = deadline - time.monotonic()
                if left <= 0 or self._stop.is_set():
                    raise WebError(503, "no cycle ran to restore the values")
                self._seen.wait(min(left, 0.1))
        # The reply waits for the page's frame of that cycle too, so that
        # /api/state read after it shows the cycle's values.
        if not self.hub.wait_tick_after(stamp, modulus, max(0.0, deadline - time.monotonic())):
            raise WebError(503, "no cycle ran to restore the values")

    def _apply(self, forces) -> int:
        if self._stop.is_set():
            raise WebError(503, "the PLC is stopping")
        before = dict(self.session.forces)
        try:
            stamp = self.session.set_forces(forces)
        except SessionError as e:
            try:
                self.session.set_forces(before)   # the library undid everything: put the old set back
            except SessionError:
                pass
            raise WebError(500, str(e)) from None
        doc = self.forces_doc()
        self.hub.set_forces(doc)   # a page that connects now sees them at once
        self._news.put(doc)        # the pages already open see them in the next frame
        return stamp

    def log_doc(self) -> dict:
        """GET /api/log: the messages held (as the stream sends them) and
        how many each level has logged."""
        return {"log": self.hub.log_entries(), "counts": [int(self.lib.GetLogCount(level)) for level in range(4)]}

    # -- pump ---------------------------------------------------------------
    def start(self) -> None:
        self.hub.set_forces(self.forces_doc())   # those given on the command line
        self.thread = threading.Thread(target=self._pump, name="plc-web-pump", daemon=True)
        self.thread.start()

    def stop(self) -> None:
        self._stop.set()
        if self.thread is not None:
            self.thread.join()

    def _pump(self) -> None:
        interval = 1.0 / FRAME_HZ
        edge_interval = 1.0 / EDGE_FRAME_HZ
        last_frame = -1.0
        last = self._last
        held_doc = {}
        held_news = None
        changed: dict = {}
        edges: list = []
        tick = cycle = None
        next_log = 0.0
        next_stats = 0.0
        log_news: list = []
        forces_news = None
        stats_news = None
        while not self._stop.is_set():
            now = time.monotonic()
            next_frame = last_frame + (edge_interval if edges else interval)
            wait = max(0.0, min(next_frame - now, next_log - now, 0.2)) if (changed or edges or log_news) \
                else max(0.0, min(next_log - now, 0.2))
            try:
                s = self.session.samples.get(timeout=wait)
            except queue.Empty:
                s = None
            while s is not None:
                self.figures.add(s)
                tick, cycle = s.tick, s.cycle
                for v, value in s.values.items():
                    if value is None:
                        continue
                    old = last[v.index]
                    if old is None or old != value:
                        last[v.index] = value
                        changed[v.index] = v
                        if v.iec_type == "BOOL" and old is not None:
                            edges.append([cycle, v.index, 1 if value else 0])
                try:
                    s = self.session.samples.get_nowait()
                except queue.Empty:
                    s = None
                    with self._seen:
                        self._seen_tick = tick
                        self._seen.notify_all()
            while True:
                try:
                    forces_news = self._news.get_nowait()
                except queue.Empty:
                    break
            if changed or forces_news is not None:
                doc = self.held_doc()
                if doc != held_doc:
                    held_doc = held_news = doc
            now = time.monotonic()
            if now >= next_log:
                next_log = now + LOG_POLL_S
                log_news += self._read_new_log()
            if now >= next_stats:
                next_stats = now + 1.0
                stats_news = self.figures.doc(self.session)
            due = last_frame + (edge_interval if edges else interval)
            if (changed or edges or log_news or forces_news is not None or stats_news is not None
                    or held_news is not None) and now >= due:
                frame = {"cycle": cycle, "tick": tick,
                         "v": {str(i): _json_value(last[i], v) for i, v in changed.items()},
                         "t": {str(i): _text(last[i], v) for i, v in changed.items() if v.iec_type != "BOOL"}}
                if edges:
                    frame["e"] = edges
                if log_news:
                    frame["log"] = log_news
                if forces_news is not None:
                    frame["f"] = forces_news
                if held_news is not None:
                    frame["h"] = held_news
                if stats_news is not None:
                    frame["stats"] = stats_news
                self.hub.publish(frame)
                changed, edges, log_news = {}, [], []
                forces_news = stats_news = held_news = None
                last_frame = now

    def _read_new_log(self) -> list:
        out = []
        for level in range(4):
            count = self.lib.GetLogCount(level)
            if count < self._log_next[level]:
                self._log_next[level] = 0   # the log was reset
            start = max(self._log_next[level], count - LOG_KEEP)
            for n in range(start, count):
                rec = self.lib.read_log_message(level, n, self._log_buf)
                if rec is None:
                    continue
                text = rec.text.rstrip(b"\x00").decode("utf-8", "replace")
                out.append({"level": level, "n": n, "tick": rec.tick,
                            "time": rec.seconds + rec.nanoseconds / 1e9, "text": text})
            self._log_next[level] = count
        out.sort(key=lambda e: (e["time"], e["tick"]))   # the levels interleaved as they were logged
        return out


# ------------------------------------------------------------- access rules

class Access:
    """Who may talk to the server: token, Host and Origin rules."""

    def __init__(self, bind: str, port: int, token: str | None, scheme: str = "http"):
        self.bind = bind
        self.port = port
        self.token = token
        self.scheme = scheme
        self.loopback = _is_loopback(bind)
        # Without a token, only loopback names are accepted as Host, so a
        # page of another site that rebinds its name to 127.0.0.1 is refused.
        self.hosts = None if token else {n.lower() for n in LOOPBACK_NAMES + (bind,)}

    def check_host(self, host_header: str | None) -> None:
        if self.hosts is None:
            return
        name, port = _split_host(host_header or "")
        if name is None or name.lower() not in self.hosts or port not in (None, self.port):
            raise WebError(403, "this server answers only to requests for the loopback address")

    def check_token(self, handler, from_header_only: bool) -> None:
        if self.token is None:
            return
        given = handler.headers.get(TOKEN_HEADER)
        if given is None and not from_header_only:
            try:
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(handler.path).query)
            except ValueError:   # a malformed path: it carries no token
                query = {}
            given = (query.get("token") or [None])[0] or _cookie(handler.headers, TOKEN_COOKIE)
        if given is None:
            raise WebError(401, "an access token is required" +
                           (f" in the {TOKEN_HEADER} header" if from_header_only else ""))
        if not hmac.compare_digest(given.encode("utf-8", "replace"), self.token.encode()):
            raise WebError(401, "wrong access token")

    def check_origin(self, handler) -> None:
        """A state change must come from this server's own page, or from a
        client that is not a browser (no Origin at all)."""
        origin = handler.headers.get("Origin")
        site = handler.headers.get("Sec-Fetch-Site")
        if site is not None and site not in ("same-origin", "none"):
            raise WebError(403, "requests from another site are refused")
        if origin is None:
            return
        host = handler.headers.get("Host") or ""
        if origin.lower() != f"{self.scheme}://{host}".lower():
            raise WebError(403, "requests from another origin are refused")


def needs_token(bind: str) -> bool:
    """Whether serving on this address needs an access token: on anything
    but the loopback interface other machines could reach the page."""
    return not _is_loopback(bind)


def _is_loopback(addr: str) -> bool:
    if addr == "localhost":
        return True
    try:
        return ipaddress.ip_address(addr).is_loopback
    except ValueError:
        return False


def _split_host(value: str):
    """'127.0.0.1:8080' -> ('127.0.0.1', 8080); '[::1]:80' -> ('::1', 80)."""
    value = value.strip()
    if not value:
        return None, None
    if value.startswith("["):
        end = value.find("]")
        if end < 0:
            return None, None
        name, rest = value[1:end], value[end + 1:]
        if rest and not rest.startswith(":"):
            return None, None
        port = rest[1:] if rest else None
    else:
        name, _, port = value.partition(":")
        port = port or None
    if port is not None:
        if not (port.isascii() and port.isdigit() and len(port) <= 5):
            return None, None
        port = int(port)
    return name, port


def _cookie(headers, name: str):
    for header in headers.get_all("Cookie") or ():
        for part in header.split(";"):
            key, _, value = part.strip().partition("=")
            if key == name:
                return value
    return None


# --------------------------------------------------------------- the server

def listen_backlog() -> int:
    """The longest queue of connections not yet accepted that the system
    allows (Linux: net.core.somaxconn), so a burst of connects is queued
    rather than dropped."""
    try:
        with open("/proc/sys/net/core/somaxconn", encoding="ascii") as f:
            return max(socket.SOMAXCONN, int(f.read().strip()))
    except (OSError, ValueError):
        return socket.SOMAXCONN


class Refuser:
    """Answers the connections over the cap, without a thread each.

    The 503 goes out at once from the accepting thread (a fresh connection's
    send buffer takes it whole); this one thread then reads and drops what
    the client sends, for at most REFUSE_LINGER_S, before closing: closing
    with the client's request unread would reset the connection and could
    throw the answer away before the client read it."""

    def __init__(self):
        self._selector = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._selector.register(self._wake_r, selectors.EVENT_READ)
        self._lock = threading.Lock()
        self._arriving: collections.deque = collections.deque()
        self._lingering: dict = {}     # socket -> when it is closed; in the order they came
        self._closed = False
        self.thread = threading.Thread(target=self._loop, name="plc-web-refuse", daemon=True)
        self.thread.start()

    def refuse(self, sock, answer: bytes | None) -> None:
        """Sends answer (None: nothing, as on TLS before its handshake) and
        closes sock once the client has finished or the linger is over."""
        try:
            if answer is None:
                raise OSError
            sock.setblocking(False)
            sock.send(answer)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            sock.close()
            return
        with self._lock:
            if self._closed or len(self._arriving) + len(self._lingering) >= MAX_REFUSING:
                sock.close()
                return
            self._arriving.append(sock)
        self._wake()

    def close(self) -> None:
        with self._lock:
            self._closed = True
        self._wake()
        self.thread.join()

    def _wake(self) -> None:
        try:
            self._wake_w.send(b"!")
        except OSError:
            pass   # full: the loop is awake already

    def _loop(self) -> None:
        try:
            while True:
                now = time.monotonic()
                first = next(iter(self._lingering.values()), None)
                for key, _ in self._selector.select(None if first is None else max(0.0, first - now)):
                    if key.fileobj is self._wake_r:
                        try:
                            while self._wake_r.recv(4096):
                                pass
                        except OSError:
                            pass
                        continue
                    try:
                        data = key.fileobj.recv(4096)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if not data:
                        self._drop(key.fileobj)
                with self._lock:
                    closed = self._closed
                    arriving, self._arriving = self._arriving, collections.deque()
                if closed:
                    for sock in arriving:
                        sock.close()
                    return
                until = time.monotonic() + REFUSE_LINGER_S
                for sock in arriving:
                    self._lingering[sock] = until
                    self._selector.register(sock, selectors.EVENT_READ)
                now = time.monotonic()
                while self._lingering:
                    sock, when = next(iter(self._lingering.items()))
                    if when > now:
                        break
                    self._drop(sock)
        finally:
            for sock in list(self._lingering):
                self._drop(sock)
            self._selector.close()
            self._wake_r.close()
            self._wake_w.close()

    def _drop(self, sock) -> None:
        del self._lingering[sock]
        self._selector.unregister(sock)
        sock.close()

    def lingering(self) -> int:
        with self._lock:
            return len(self._arriving) + len(self._lingering)


def _refusal(status: int, message: str) -> bytes:
    body = json.dumps({"ok": False, "error": message}).encode() + b"\n"
    return (f"HTTP/1.0 {status} {http.HTTPStatus(status).phrase}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nRetry-After: 1\r\nCache-Control: no-store\r\n"
            f"Connection: close\r\n\r\n").encode() + body


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """The page's HTTP server: a thread for each connection, at most
    max_connections at once (the event streams among them); a connection
    over the cap is answered 503 at once, and closed without a thread of
    its own. Each request's header and body must arrive whole within
    request_deadline seconds."""

    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, address, plc: Plc, hub: Hub, access: Access, static: dict, tls: ssl.SSLContext | None = None):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.plc = plc
        self.hub = hub
        self.access = access
        self.static = static
        self.tls = tls is not None
        self.write_timeout = WRITE_TIMEOUT_S
        self.stream_sndbuf = STREAM_SNDBUF
        self.request_deadline = REQUEST_DEADLINE_S
        self.max_connections = MAX_CONNECTIONS
        self.request_queue_size = listen_backlog()
        self._slots = threading.Lock()
        self.connections = 0
        self.refuser = Refuser()   # before the bind, whose failure calls server_close
        super().__init__(address, Handler)
        if tls is not None:
            # The handshake runs on the connection's own handler thread (on its first read,
            # under the request's deadline), never in the accepting loop.
            self.socket = tls.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def process_request(self, request, client_address):
        with self._slots:
            admitted = self.connections < self.max_connections
            if admitted:
                self.connections += 1
        if not admitted:
            # Over TLS nothing can be said before a handshake, which is not
            # done here: such a client is only closed.
            self.refuser.refuse(request, None if self.tls else
                                _refusal(503, "the server has too many connections open: try again later"))
            return
        try:
            super().process_request(request, client_address)
        except RuntimeError:   # no thread could be started
            self._release()
            self.refuser.refuse(request, None if self.tls else _refusal(503, "the server is out of threads"))

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._release()

    def _release(self) -> None:
        with self._slots:
            self.connections -= 1

    def server_close(self):
        super().server_close()
        self.refuser.close()

    def handle_error(self, request, client_address):
        # A client that resets, or a failed TLS handshake, is not worth a traceback.
        if isinstance(sys.exc_info()[1], OSError):
            return
        super().handle_error(request, client_address)

    def meta(self) -> dict:
        vars_doc = []
        for v in self.plc.vars:
            group = v.path.rsplit(".", 1)[0] if "." in v.path else ""
            group = group.split(".", 1)[0]
            vars_doc.append({"i": v.index, "name": v.name, "path": v.path, "type": v.iec_type,
                             "group": group, "forceable": v.forceable, "description": description(v),
                             "clock": is_clock_time(v)})
        groups = list(dict.fromkeys(d["group"] for d in vars_doc))
        names = {v.name for v in self.plc.vars}
        drives = [d for d in DRIVES if set(d.values()) <= names]
        return {"vars": vars_doc, "groups": [{"id": g, "caption": INSTANCE_CAPTIONS.get(g, "")} for g in groups],
                "drives": drives, "period_ns": self.hub.period_ns, "window_s": WINDOW_S, "frame_hz": FRAME_HZ,
                "library": os.path.basename(self.plc.lib.path), "sim": bool(getattr(self.plc, "sim", False))}


class _DeadlineReader(io.RawIOBase):
    """A connection's bytes, each read waiting only until the request's
    deadline, so that a request trickled in a byte at a time cannot hold
    its thread longer than one that sends nothing, and no more of them for
    one request than its line, header and body may take (the header is
    refused as too large past that). Between reads the socket keeps the
    time-out its writes need."""

    def __init__(self, sock, write_timeout: float):
        super().__init__()
        self._sock = sock
        self._write_timeout = write_timeout
        self.deadline = math.inf
        self.budget = 0

    def start(self, deadline: float, budget: int) -> None:
        self.deadline = deadline
        self.budget = budget

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        if self.budget <= 0:
            # Raised inside the header's parsing, this is answered 431.
            raise http.client.LineTooLong(f"header of more than {HEADER_LIMIT} bytes")
        remaining = self.deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("the request did not arrive whole in time")
        self._sock.settimeout(remaining)
        try:
            view = memoryview(buffer)[:self.budget]
            n = self._sock.recv_into(view)
            self.budget -= n
            return n
        finally:
            try:
                self._sock.settimeout(self._write_timeout)
            except OSError:
                pass


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "plc-web"
    sys_version = ""
    # The time-out of each write; reads wait only until the request's
    # deadline (the server's request_deadline after the connection came).
    timeout = WRITE_TIMEOUT_S
    server: Server

    # Request lines hold the token in a query: nothing is logged per request.
    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    # -- plumbing -------------------------------------------------------------
    def setup(self):
        super().setup()
        self.rfile.close()
        self._reader = _DeadlineReader(self.connection, self.timeout)
        self.rfile = io.BufferedReader(self._reader)

    def handle_one_request(self):
        """One request: its header and body must arrive by the deadline; any
        fault in answering it becomes a 500 with the fault on standard
        error, never a connection closed without a word."""
        self._reader.start(time.monotonic() + self.server.request_deadline, HEADER_LIMIT + BODY_LIMIT)
        self._answered = False
        try:
            super().handle_one_request()
        except OSError:
            self.close_connection = True
        except Exception:
            self.close_connection = True
            # The command alone: the path may carry the token.
            say(f"plc web: fault while serving a {self.command} request:\n{traceback.format_exc()}", sys.stderr)
            if not self._answered:
                try:
                    self._json(500, {"ok": False, "error": "the server failed to answer this request"})
                except OSError:
                    pass

    def send_error(self, code, message=None, explain=None):
        """The standard library's own refusals (a request line or header too
        long, a malformed request, a method not served) as JSON, like every
        other error."""
        self.close_connection = True
        if code == http.HTTPStatus.NOT_IMPLEMENTED:   # a method this server does not know
            code, message = http.HTTPStatus.METHOD_NOT_ALLOWED, f"{self.command} is not served here"
        elif code == http.HTTPStatus.REQUEST_HEADER_FIELDS_TOO_LARGE:
            message = f"the request's header is too large (at most {HEADER_LIMIT} bytes in 100 lines)"
        elif code == http.HTTPStatus.REQUEST_URI_TOO_LONG:
            message = "the request line is longer than 65536 bytes"
        if message is None:
            message = self.responses.get(code, ("error",))[0]
        extra = [("Connection", "close")] + ([("Allow", "GET, POST")] if code == 405 else [])
        self._json(code, {"ok": False, "error": message}, extra)

    def _headers(self, status: int, ctype: str, length: int | None, extra=()):
        self._answered = True
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("Content-Security-Policy",
                         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()

    def _send(self, status: int, body: bytes, ctype: str, extra=()):
        self._headers(status, ctype, len(body), extra)
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status: int, doc, extra=()):
        self._send(status, json.dumps(doc).encode() + b"\n", "application/json", extra)

    def _error(self, e: WebError):
        extra = [("Allow", "GET, POST")] if e.status == 405 else []
        self._json(e.status, {"ok": False, "error": str(e)}, extra)

    def _route(self):
        try:
            return urllib.parse.urlsplit(self.path).path
        except ValueError:
            raise WebError(400, "the request's path is malformed") from None

    # -- methods --------------------------------------------------------------
    def do_GET(self):
        try:
            self.server.access.check_host(self.headers.get("Host"))
            self.server.access.check_token(self, from_header_only=False)
            path = self._route()
            if path in self.server.static:
                extra = []
                if path == "/" and self.server.access.token is not None:
                    # The page's own requests (its script, the event stream) carry the token in
                    # this cookie; its script copies it into the header of each POST.
                    secure = "; Secure" if self.server.access.scheme == "https" else ""
                    extra.append(("Set-Cookie", f"{TOKEN_COOKIE}={self.server.access.token}; Path=/; "
                                                f"SameSite=Strict{secure}"))
                body, ctype = self.server.static[path]
                return self._send(200, body, ctype, extra)
            if path == "/events":
                if self.command == "HEAD":
                    return self._headers(200, "text/event-stream", None)
                return self._stream()
            if path == "/api/state":
                return self._json(200, self.server.hub.snapshot(self.server.meta())[1])
            if path == "/api/log":
                return self._json(200, self.server.plc.log_doc())
            raise WebError(404, f"no such page {path}")
        except WebError as e:
            self._error(e)
        except OSError:
            pass

    do_HEAD = do_GET

    def do_POST(self):
        try:
            access = self.server.access
            access.check_host(self.headers.get("Host"))
            access.check_origin(self)
            access.check_token(self, from_header_only=True)
            doc = self._body()
            path = self._route()
            plc = self.server.plc
            if path == "/api/force":
                return self._json(200, plc.force(doc.get("name"), doc.get("value")))
            if path == "/api/release":
                restore = doc.get("restore", False)
                if doc.get("all") is True:
                    return self._json(200, plc.release(everything=True, restore=restore))
                return self._json(200, plc.release(doc.get("name"), restore=restore))
            raise WebError(404, f"no such action {path}")
        except WebError as e:
            self._error(e)
        except OSError:
            pass

    def _refuse(self):
        self._error(WebError(405, f"{self.command} is not served here"))

    do_PUT = do_DELETE = do_PATCH = do_OPTIONS = _refuse

    def _body(self) -> dict:
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/json":
            raise WebError(415, "the body must be JSON (Content-Type: application/json)")
        given = self.headers.get("Content-Length")
        if given is None:
            raise WebError(411, "a Content-Length is required")
        given = given.strip()
        if not (given.isascii() and given.isdigit()):
            raise WebError(400, "the Content-Length is not a number of bytes")
        if len(given) > 9 or int(given) > BODY_LIMIT:
            raise WebError(413, f"the body is limited to {BODY_LIMIT} bytes")
        length = int(given)
        try:
            raw = self.rfile.read(length)
        except TimeoutError:
            raise WebError(408, f"the request did not arrive whole within {self.server.request_deadline:g} s") \
                from None
        except http.client.LineTooLong:
            raise WebError(431, f"the request's header and body are limited to {HEADER_LIMIT + BODY_LIMIT} bytes") \
                from None
        if len(raw) < length:
            raise WebError(400, "the body ended before its Content-Length")
        try:
            doc = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise WebError(400, "the body is not valid JSON") from None
        except RecursionError:
            raise WebError(400, "the body is nested too deeply") from None
        if not isinstance(doc, dict):
            raise WebError(400, "the body must be a JSON object")
        return doc

    def _stream(self):
        hub = self.server.hub
        if not hub.add_stream():
            raise WebError(503, "too many event streams open")
        try:
            self.connection.settimeout(self.server.write_timeout)
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.server.stream_sndbuf)
            except OSError:
                pass
            self._headers(200, "text/event-stream", None, [("X-Accel-Buffering", "no")])
            seq, doc = hub.snapshot(self.server.meta())
            self.wfile.write(b"retry: 1000\n\n" + _event("snapshot", doc))
            self.wfile.flush()
            while True:
                try:
                    chunk, seq2 = hub.frames_after(seq, KEEPALIVE_S)
                except EOFError:
                    self.wfile.write(b"event: bye\ndata: {}\n\n")
                    self.wfile.flush()
                    return
                if chunk is None:
                    chunk = b": keep-alive\n\n"
                elif chunk == "resync":
                    seq2, doc = hub.snapshot(self.server.meta())
                    chunk = _event("snapshot", doc)
                self.wfile.write(chunk)
                self.wfile.flush()
                seq = seq2
        except OSError:
            pass   # the client went away, or took nothing for the write time-out
        finally:
            hub.remove_stream()
            self.close_connection = True


def load_static() -> dict:
    files = {}
    for path, (name, ctype) in STATIC_FILES.items():
        with open(os.path.join(STATIC_DIR, name), "rb") as f:
            files[path] = (f.read(), ctype)
    return files


# ---------------------------------------------------------------- the command

def read_token(args) -> str | None:
    """The token given with --token-file or PLC_WEB_TOKEN (never on the
    command line, where every user of the machine can read it)."""
    token = None
    if getattr(args, "token_file", None):
        try:
            with open(args.token_file, encoding="utf-8") as f:
                token = f.readline().strip()
        except OSError as e:
            raise UsageError(f"--token-file {args.token_file}: {e.strerror}") from None
    elif os.environ.get("PLC_WEB_TOKEN"):
        token = os.environ["PLC_WEB_TOKEN"].strip()
    if token is not None:
        if len(token) < 16 or not all(c.isascii() and (c.isalnum() or c in "-_.~") for c in token):
            raise UsageError("the access token must be at least 16 characters of A-Z a-z 0-9 - _ . ~")
    return token


class WebApp:
    """The session, pump and HTTP server of one plc web run."""

    def __init__(self, setup, bind: str = "127.0.0.1", port: int = 8080, token: str | None = None,
                 require_token: bool | None = None, sim: bool = False, serve_python: bool = True,
                 on_request=None, tls: ssl.SSLContext | None = None):
        self.setup = setup
        self.tls = tls
        self.scheme = "https" if tls is not None else "http"
        if require_token is None:
            require_token = token is not None or needs_token(bind)
        if require_token and token is None:
            token = secrets.token_urlsafe(24)
        self.token = token if require_token else None
        self.bind = bind
        self.sim = sim
        traced = [v for v in setup.varlist if v.traced]
        if sim:
            self.session = PacedSim(setup.sim_session(traced))
        else:
            self.session = setup.session(traced, serve_python=serve_python, on_request=on_request)
        self.static = load_static()
        self.server = None
        self.plc = None
        self.hub = None
        self.port = port
        self._serve_thread = None

    def start(self) -> None:
        self.session.start()
        self.hub = Hub(self.setup.varlist, self.session.period_ns)
        self.plc = Plc(self.setup, self.session, self.hub)
        self.plc.sim = self.sim
        self.plc.start()
        try:
            self.server = Server((self.bind, self.port), self.plc, self.hub, None, self.static, self.tls)
        except OSError:
            self.plc.stop()
            self.session.stop()
            raise
        self.port = self.server.server_address[1]
        self.server.access = Access(self.bind, self.port, self.token, self.scheme)
        self._serve_thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                              name="plc-web-http", daemon=True)
        self._serve_thread.start()

    @property
    def url(self) -> str:
        host = f"[{self.bind}]" if ":" in self.bind else self.bind
        if host in ("0.0.0.0", "[::]"):
            host = socket.gethostname()
        return f"{self.scheme}://{host}:{self.port}/" + (f"?token={self.token}" if self.token else "")

    def stop(self) -> None:
        """Closes the streams, stops serving, then stops the PLC."""
        if self.hub is not None:
            self.hub.close()
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
        # The streams end on the hub's close; give them a moment to say so.
        deadline = time.monotonic() + 2.0
        while self.hub is not None and self.hub.streams > 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if self.plc is not None:
            with self.plc._force_lock:   # a force still in flight finishes before the stop
                self.plc._stop.set()
        self.session.stop()
        if self.plc is not None:
            self.plc.stop()


def register(sub, opts) -> None:
    w = sub.add_parser("web", parents=[opts.where, opts.running], help="live web page: watch, force, trend, log",
                       description="Start the library and serve a live page of every variable, with forcing, "
                                   "a trend of the last minute, the task figures and the log.")
    w.add_argument("--port", type=int, default=8080, metavar="P", help="TCP port (default 8080; 0 picks a free one)")
    w.add_argument("--bind", default="127.0.0.1", metavar="ADDR",
                   help="address to serve on (default 127.0.0.1); any other needs the access token")
    w.add_argument("--token-file", metavar="FILE",
                   help="read the access token from FILE (or PLC_WEB_TOKEN); else one is made and printed "
                        "when a token is needed")
    w.add_argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate chain (PEM)")
    w.add_argument("--tls-key", metavar="FILE", help="its private key (PEM), when not in --tls-cert's file")
    w.add_argument("--sim", action="store_true", help="simulated time: the host drives the cycles")
    w.set_defaults(func=cmd_web)


def tls_context(cert: str | None, key: str | None) -> ssl.SSLContext | None:
    if cert is None:
        if key is not None:
            raise UsageError("--tls-key needs --tls-cert")
        return None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        ctx.load_cert_chain(cert, key)
    except (OSError, ssl.SSLError) as e:
        raise UsageError(f"--tls-cert {cert}: cannot load the certificate and key "
                         f"({getattr(e, 'strerror', None) or getattr(e, 'reason', None) or e})") from None
    return ctx


def cmd_web(args) -> int:
    setup = Setup(args)
    if not 0 <= args.port <= 65535:
        raise UsageError("--port must be 0 to 65535")
    token = read_token(args)
    tls = tls_context(args.tls_cert, args.tls_key)
    try:
        socket.getaddrinfo(args.bind, args.port, proto=socket.IPPROTO_TCP)
    except (socket.gaierror, UnicodeError):
        raise UsageError(f"--bind {args.bind}: not an address of this machine") from None
    try:
        app = WebApp(setup, bind=args.bind, port=args.port, token=token, sim=args.sim,
                     serve_python=not args.no_python, tls=tls)
    except OSError as e:
        raise UsageError(f"the page's files are missing from {STATIC_DIR} ({e.strerror}): "
                         "a broken installation") from None
    signals.install()
    with library_output_to_stderr():
        try:
            try:
                with signals.signals_held():
                    app.start()
            except OSError as e:
                say(f"plc: error: cannot serve on {args.bind}:{args.port}: {e.strerror}", sys.stderr)
                return 1
            except SessionError as e:
                say(f"plc: error: {e}", sys.stderr)
                return 1
            # The one line that shows the token.
            say(f"plc web: serving {app.url}  (Ctrl-C stops)", sys.stderr)
            if app.token is not None and tls is None and needs_token(args.bind):
                say("plc web: warning: without --tls-cert the token crosses the network in the clear; "
                    "prefer an SSH tunnel to the loopback address", sys.stderr)
            while not signals.stop_requested.wait(0.5):
                pass
        finally:
            app.stop()
    say(f"plc web: stopped after {app.session.cycles_run()} cycles", sys.stderr)
    check_threads()
    return 0
