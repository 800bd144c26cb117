"""One run of the library: the host's threads and the stop.

Threads, as the library expects them:
- the control thread (the caller: main) starts and stops the runtime and
  changes the trace and force lists between suspendDebug and resumeDebug;
- the debug thread blocks in GetDebugData, copies each trace, frees it at
  once with FreeDebugData and queues it, decoded, for the control thread;
- the Python thread loops on PythonIterator and evaluates each request.

stop() calls stopPLC exactly once: the library's teardown wakes the debug
thread (result 0, size 0) and the Python thread (null), and both are joined
before stop() returns. Ctrl-C and SIGTERM only set a flag (see signals.py),
so a stop is never cut in two.
"""

from __future__ import annotations

import ctypes
import queue
import statistics
import struct
import sys
import threading
import time
from dataclasses import dataclass

from . import literals
from .library import (FORCE_BUFFER_SIZE, FORCE_LIST_ENTRIES, REGISTER_RESULTS, TRACE_BUFFER_LIMIT,
                      TRACE_LIST_ENTRIES, Library)
from .pyserve import PythonServer
from .signals import signals_held
from .variables import Variable


class SessionError(RuntimeError):
    pass


@dataclass
class Sample:
    """One trace: its tick, the cycle count since the first trace, when the
    host received it (monotonic ns), and the value of every registered
    variable (None where the library cut the trace short)."""

    tick: int
    cycle: int
    arrival_ns: int
    values: dict
    size: int


def registrations_for(traced: list[Variable], forces: dict[Variable, object]) -> list[tuple[Variable, object]]:
    """The registrations in order: every traced variable, forced when it has
    a forced value, then the forced variables not traced (the library traces
    those too)."""
    regs = [(v, forces.get(v)) for v in dict.fromkeys(traced)]
    seen = {v for v, _ in regs}
    regs += [(v, value) for v, value in forces.items() if v not in seen]
    return regs


def check_capacity(regs: list[tuple[Variable, object]]) -> None:
    """Rejects a configuration the library's fixed lists cannot hold."""
    if len(regs) > TRACE_LIST_ENTRIES:
        raise SessionError(f"{len(regs)} variables to trace: the library traces at most {TRACE_LIST_ENTRIES}")
    forced = [v for v, value in regs if value is not None]
    if len(forced) > FORCE_LIST_ENTRIES:
        raise SessionError(f"{len(forced)} forces: the library holds at most {FORCE_LIST_ENTRIES}")
    ref_bytes = sum(v.size for v in forced if v.family != "value")
    if ref_bytes > FORCE_BUFFER_SIZE:
        raise SessionError(f"forced reference values take {ref_bytes} bytes: the library holds {FORCE_BUFFER_SIZE}")


# struct codes of the values a precompiled decoder reads; TIME is two fields.
_STRUCT_CODES = {"BOOL": "?", "SINT": "b", "USINT": "B", "BYTE": "B", "INT": "h", "UINT": "H", "WORD": "H",
                 "DINT": "i", "UDINT": "I", "DWORD": "I", "LINT": "q", "ULINT": "Q", "LWORD": "Q",
                 "REAL": "f", "LREAL": "d", "TIME": "ii"}


class TraceDecoder:
    """One registration layout's trace, read by one precompiled struct.

    decode(data) gives the values in registration order as a tuple (None
    for a variable without a type), the same values as decode_trace; a
    trace of another size (cut short, or of another layout) goes through
    decode_trace. Layouts with a STRING or a value of no fixed form have
    no decoder (make() returns None). same_bytes_same_values says whether
    a trace with the bytes of the one before may be taken as unchanged:
    not where a REAL could be NaN, which differs from itself."""

    def __init__(self, regs: list[Variable], codes: str, build):
        self.regs = list(regs)
        self.struct = struct.Struct("=" + codes)
        self.size = self.struct.size
        self._build = build
        self.same_bytes_same_values = not any(v.iec_type in ("REAL", "LREAL") for v in regs)

    @classmethod
    def make(cls, regs: list[Variable]) -> "TraceDecoder | None":
        codes, parts, k = [], [], 0
        for var in regs:
            if not var.traced:
                parts.append("None")
                continue
            code = _STRUCT_CODES.get(var.iec_type)
            if code is None or struct.calcsize("=" + code) != var.size:
                return None
            codes.append(code)
            if var.iec_type == "TIME":
                parts.append(f"t[{k}] * 1000000000 + t[{k + 1}]")
                k += 2
            else:
                parts.append(f"t[{k}]")
                k += 1
        plain = len(parts) == k and all(var.traced and var.iec_type != "TIME" for var in regs)
        build = None if plain else eval(f"lambda t: ({', '.join(parts)}{',' if len(parts) == 1 else ''})")
        return cls(regs, "".join(codes), build)

    def decode(self, data: bytes) -> tuple:
        if len(data) != self.size:
            values = decode_trace(data, self.regs)
            return tuple(values[v] for v in self.regs)
        t = self.struct.unpack(data)
        return t if self._build is None else self._build(t)


def decode_trace(data: bytes, regs: list[Variable]) -> dict:
    """The values of one trace by variable; a variable registered twice is
    traced twice and the later copy stands."""
    values = {v: None for v in regs}
    offset = 0
    for var in regs:
        got = literals.decode(data, offset, var.iec_type, var.size) if var.traced else (None, 0)
        if got is None:
            break
        value, used = got
        values[var] = value
        offset += used
    return values


def tick_after(a: int, b: int, modulus: int) -> bool:
    """Whether tick a comes after tick b, on a counter that wraps at modulus."""
    d = (a - b) % modulus
    if modulus < 1 << 16:
        # Ticks that repeat this soon cannot order the traces: any other
        # tick is taken as newer.
        return d != 0
    return 0 < d < modulus // 2


class Layouts:
    """Which registration layout a trace was collected with.

    Each configuration is stamped with the tick read while the host held the
    debug section: a trace of a later tick has the new layout, one of an
    earlier tick an older one, and one of that very tick is ambiguous (the
    cycle may have published just before or just after) and is dropped."""

    KEEP = 8

    def __init__(self, modulus: int):
        self.modulus = modulus
        self.history: list[tuple[int | None, list[Variable]]] = []

    def add(self, tick: int | None, regs: list[Variable]) -> None:
        self.history.append((tick, list(regs)))
        del self.history[:-self.KEEP]

    def _after(self, a: int, b: int) -> bool:
        return tick_after(a, b, self.modulus)

    def for_tick(self, tick: int) -> list[Variable] | None:
        for stamp, regs in reversed(self.history):
            if stamp is None or self._after(tick, stamp):
                return regs
            if stamp == tick:
                return None
        return None


def expected_trace_size(regs: list[Variable]) -> int:
    return sum(v.size for v in regs if v.traced and v.iec_type != "STRING")


class Stats:
    """Cycles and period as the host saw the traces arrive."""

    def __init__(self):
        self.traces = 0
        self.first: Sample | None = None
        self.last: Sample | None = None
        self.intervals_ns: list[int] = []

    def add(self, s: Sample) -> None:
        if self.last is not None and s.cycle == self.last.cycle + 1:
            self.intervals_ns.append(s.arrival_ns - self.last.arrival_ns)
        if self.first is None:
            self.first = s
        self.last = s
        self.traces += 1

    def mean_period_ns(self) -> float | None:
        if self.first is None or self.last is None or self.last.cycle == self.first.cycle:
            return None
        return (self.last.arrival_ns - self.first.arrival_ns) / (self.last.cycle - self.first.cycle)

    def spread_ns(self) -> float | None:
        return statistics.pstdev(self.intervals_ns) if len(self.intervals_ns) >= 2 else None


class _Registrations:
    """What both sessions share: the traced variables, the forces, and their
    registration with the library's debugger."""

    def _init_registrations(self, lib: Library, traced: list[Variable], forces: dict[Variable, object]) -> None:
        self.lib = lib
        self.traced = list(dict.fromkeys(traced))
        self.forces = dict(forces)
        self.regs = registrations_for(self.traced, self.forces)
        check_capacity(self.regs)
        self.reg_vars = [v for v, _ in self.regs]

    def set_forces(self, forces: dict[Variable, object]) -> int:
        """Replaces the forced values from the next cycle on (the traced
        variables stay). Returns the tick of the change: every cycle of a
        later tick (tick_after) ran with the new forces."""
        regs = registrations_for(self.traced, forces)
        check_capacity(regs)
        self.forces = dict(forces)
        return self._apply(regs)

    def _configure(self, regs) -> tuple[int, int]:
        """Registers regs with the library: (result, tick of the change)."""
        encoded = [(v.index, None if value is None else literals.encode(value, v.iec_type))
                   for v, value in regs]
        return self.lib.configure_debug(encoded)

    @staticmethod
    def _check_registered(rc: int) -> None:
        if rc != 0:
            raise SessionError(f"registering the variables failed: {REGISTER_RESULTS.get(rc, f'result {rc}')}")


class Session(_Registrations):
    def __init__(self, lib: Library, traced: list[Variable], forces: dict[Variable, object],
                 plc_id: str | None = None, serve_python: bool = True, on_request=None,
                 start_options: list[str] | None = None):
        self._init_registrations(lib, traced, forces)
        self.start_options = list(start_options or [])  # startPLC's argv
        self.plc_id = plc_id
        self.serve_python = serve_python
        self.on_request = on_request
        self.samples: "queue.Queue[Sample]" = queue.Queue()
        self.started = False
        self.stopped = False
        self.stop_calls = 0
        self.start_tick = 0
        self.end_tick = None
        self.period_ns = 0
        self._stopping = threading.Event()
        self._lock = threading.Lock()   # the registration layouts, shared with the debug thread
        self._layouts = Layouts(lib.tick_modulus)
        self._first_tick: int | None = None
        self._prev_tick: int | None = None
        self._cycle = 0
        self.debug_thread: threading.Thread | None = None
        self.python: PythonServer | None = None
        self.cancelled_request = False

    # -- lifecycle ------------------------------------------------------
    def start(self) -> None:
        """startPLC, the host threads, then the forces and traces."""
        with signals_held():
            self.lib.set_plc_id(self.plc_id)
            self.start_tick = self.lib.tick
            rc = self.lib.start(self.start_options)
            if rc != 0:
                raise SessionError(f"startPLC failed (result {rc})")
            self.started = True
            self.period_ns = self.lib.period_ns
            # Created while the signals are held, the threads never take them.
            self.debug_thread = threading.Thread(target=self._debug_loop, name="plc-debug")
            self.debug_thread.start()
            if self.serve_python:
                self.python = PythonServer(self.lib, on_request=self.on_request)
                self.python.start()
        self._apply(self.regs)

    def _apply(self, regs) -> int:
        with self._lock:
            rc, tick = self._configure(regs)
            self.regs = regs
            self.reg_vars = [v for v, _ in regs]
            self._layouts.add(tick, self.reg_vars if rc == 0 else [])
        self._check_registered(rc)
        return tick

    def stop(self, grace_s: float = 5.0) -> None:
        """stopPLC once, then join every host thread. Safe to call twice."""
        with signals_held():
            if self.stopped:
                return
            self.stopped = True
            self._stopping.set()
            if self.started:
                self.stop_calls += 1
                self.lib.stopPLC()
                self.end_tick = self.lib.tick
            if self.python is not None and self.python.thread is not None:
                # The library has woken the thread; a request it is still
                # evaluating is given a grace period, then cancelled.
                self.python.thread.join(grace_s)
                if self.python.thread.is_alive() and self.python.cancel_running_request():
                    self.cancelled_request = True
                self.python.thread.join(grace_s)
            if self.debug_thread is not None:
                self.debug_thread.join()

    # -- debug thread -----------------------------------------------------
    def _debug_loop(self) -> None:
        while True:
            rc, tick, data = self.lib.get_debug_data()
            arrival = time.monotonic_ns()
            if rc != 0 or self._stopping.is_set() and not data:
                return  # the teardown's wake-up (size 0) or a closed runtime
            with self._lock:
                regs = self._layouts.for_tick(tick)
            if regs is None or (regs and not data):
                continue
            values = decode_trace(data, regs)
            self.samples.put(Sample(tick, self._cycle_of(tick), arrival, values, len(data)))

    def pending(self):
        """The samples received and not yet taken, without waiting for more.
        After the stop, the trace of stopPLC's own final cycle is left out:
        that cycle ran because the host stopped, not as part of the run."""
        while True:
            try:
                s = self.samples.get_nowait()
            except queue.Empty:
                return
            if self.end_tick is not None and self.started and s.tick == self.end_tick:
                continue
            yield s

    def _cycle_of(self, tick: int) -> int:
        if self._first_tick is None:
            self._first_tick = self._prev_tick = tick
            return 0
        self._cycle += (tick - self._prev_tick) % self.lib.tick_modulus
        self._prev_tick = tick
        return self._cycle

    @property
    def first_tick(self) -> int | None:
        return self._first_tick

    def cycles_run(self) -> int:
        """Cycles run since the start, without the final cycle that stopPLC
        runs to shut down."""
        end = self.end_tick if self.end_tick is not None else self.lib.tick
        ran = (end - self.start_tick) % self.lib.tick_modulus
        return max(ran - 1, 0) if self.end_tick is not None and self.started else ran


class SimSession(_Registrations):
    """Cycles the host runs itself, on simulated time, without startPLC.

    start() calls __init and registers the traces and forces; each step()
    writes __CURRENT_TIME (the cycle number times the scan period, from 0),
    runs one cycle with __run, and takes that cycle's trace at once. Nothing
    runs between two steps, so the force lists change exactly between two
    cycles and every run with the same inputs gives the same traces. No
    other thread is involved: the Python bridge, which needs startPLC's
    semaphores, is not served. stop() calls __cleanup once."""

    def __init__(self, lib: Library, traced: list[Variable], forces: dict[Variable, object],
                 plc_id: str | None = None):
        self._init_registrations(lib, traced, forces)
        self.plc_id = plc_id
        self.started = False
        self.stopped = False
        self.period_ns = 0
        self.cycle = 0          # cycles run so far; the next step runs this one
        self.first_tick: int | None = None
        self.missing = 0        # cycles whose trace did not come
        self.traces = 0         # traces taken by run()
        self.last_trace_cycle: int | None = None
        self._decoder = None
        self.python = None
        self.cancelled_request = False
        self._tick = ctypes.c_uint32(0)
        self._size = ctypes.c_uint32(0)
        self._buf = ctypes.c_void_p(None)
        self._refs = (ctypes.byref(self._tick), ctypes.byref(self._size), ctypes.byref(self._buf))

    def start(self) -> None:
        self.lib.set_plc_id(self.plc_id)
        rc = getattr(self.lib, "__init")(0, None)
        self.started = True
        if rc != 0:
            raise SessionError(f"__init failed (result {rc})")
        self.period_ns = self.lib.period_ns
        self._apply(self.regs)

    def _apply(self, regs) -> int:
        rc, tick = self._configure(regs)
        self.regs = regs
        self.reg_vars = [v for v, _ in regs] if rc == 0 else []
        self._decoder = TraceDecoder.make(self.reg_vars)
        self._check_registered(rc)
        return tick   # the last cycle run: the next has the new forces

    def step(self) -> Sample | None:
        """Runs the next cycle; its trace, or None when it published none."""
        cycle = self.cycle
        time_ns = cycle * self.period_ns
        self.lib.set_current_time(time_ns)
        getattr(self.lib, "__run")()
        self.cycle += 1
        if self.lib.GetDebugData(*self._refs) != 0:
            self.missing += 1
            return None
        size = self._size.value
        data = ctypes.string_at(self._buf.value, size) if size and self._buf.value else b""
        self.lib.FreeDebugData()
        tick = self._tick.value
        if self.first_tick is None:
            self.first_tick = tick
        return Sample(tick, cycle, time_ns, decode_trace(data, self.reg_vars), size)

    def run(self, cycles: int, on_trace, before=None, every: int | None = None, stop=None) -> None:
        """Runs the next cycles cycles as step() does, without a Sample for
        each: on_trace(cycle, tick, values), values a tuple in registration
        order (None where the trace was cut short), for each trace whose
        bytes differ from the one before and, with every, for the first
        trace at or after each multiple of every. before maps a cycle to a
        function called before that cycle runs (to set forces). stop, an
        Event, ends the run early (looked at every 256 cycles). Counts the
        traces in traces and the cycles without one in missing."""
        lib = self.lib
        run = lib.dll["__run"]                  # fresh function objects: no argument conversion
        run.restype, run.argtypes = None, None
        get = lib.dll["GetDebugData"]
        get.restype, get.argtypes = ctypes.c_int, None
        free = lib.dll["FreeDebugData"]
        free.restype, free.argtypes = None, None
        clock = _SimClock(lib, self.period_ns)
        tick_c, size_c, buf_c = self._tick, self._size, self._buf
        refs = self._refs
        view_addr, view = None, None
        before = before or {}
        decoder = self._decoder
        skip_same = decoder is not None and decoder.same_bytes_same_values
        last = None
        due = 0 if every else None
        end = self.cycle + cycles
        cycle = self.cycle
        traces = 0
        seen = self.last_trace_cycle
        try:
            while cycle < end:
                if not cycle & 255 and stop is not None and stop.is_set():
                    break
                if cycle in before:
                    before[cycle]()
                    decoder = self._decoder
                    skip_same = decoder is not None and decoder.same_bytes_same_values
                    last = None
                clock.set(cycle)
                run()
                if get(*refs) != 0:
                    self.missing += 1
                    cycle += 1
                    continue
                size = size_c.value
                addr = buf_c.value
                if not size or not addr:
                    data = b""
                else:
                    if addr != view_addr:   # the library's trace buffer stays put: one view of it
                        view_addr = addr
                        view = (ctypes.c_char * TRACE_BUFFER_LIMIT).from_address(addr)
                    data = view[:size] if size <= TRACE_BUFFER_LIMIT else ctypes.string_at(addr, size)
                free()
                traces += 1
                seen = cycle
                if data == last and skip_same and (due is None or cycle < due):
                    cycle += 1
                    continue
                last = data
                tick = tick_c.value
                if self.first_tick is None:
                    self.first_tick = tick
                if decoder is not None:
                    values = decoder.decode(data)
                else:
                    decoded = decode_trace(data, self.reg_vars)
                    values = tuple(decoded[v] for v in self.reg_vars)
                if due is not None and cycle >= due:
                    due = (cycle // every + 1) * every
                on_trace(cycle, tick, values)
                cycle += 1
        finally:
            self.cycle = cycle
            self.traces += traces
            self.last_trace_cycle = seen

    def stop(self) -> None:
        if self.stopped:
            return
        self.stopped = True
        if self.started:
            getattr(self.lib, "__cleanup")()

    def cycles_run(self) -> int:
        return self.cycle


class _SimClock:
    """Writes __CURRENT_TIME for a cycle: cycle times the period, from 0.
    Both fields are stored at once as one 64-bit word where the fields'
    layout allows it (a little-endian machine), else field by field."""

    def __init__(self, lib: Library, period_ns: int):
        self.period_ns = period_ns
        t = lib.data["__CURRENT_TIME"]
        self._fields = t
        self._word = ctypes.c_uint64.from_address(ctypes.addressof(t)) if sys.byteorder == "little" else None

    def set(self, cycle: int) -> None:
        sec, nsec = divmod(cycle * self.period_ns, 1_000_000_000)
        if self._word is not None and sec < 1 << 31:
            self._word.value = sec | nsec << 32
        else:
            self._fields.tv_sec, self._fields.tv_nsec = sec, nsec


__all__ = ["TraceDecoder", "SimSession", "Session", "SessionError", "Sample", "Stats", "decode_trace", "registrations_for", "tick_after",
           "check_capacity", "expected_trace_size", "Layouts", "TRACE_BUFFER_LIMIT"]
