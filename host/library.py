"""The conveyor PLC library, loaded with ctypes and used through its exports.

Only exported functions and data are used, with the signatures of the public
header include/conveyor_plc.h. ctypes releases the interpreter lock for every
call into the library, so a host thread blocked in GetDebugData or
PythonIterator does not hold up the others.
"""

from __future__ import annotations

import ctypes
import json
import math
import os
import sys
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

if sys.platform == "win32":
    LIBRARY_FILE = SONAME_FILE = "conveyor_plc.dll"
elif sys.platform == "darwin":
    LIBRARY_FILE = SONAME_FILE = "libconveyor_plc.dylib"
else:
    LIBRARY_FILE = "libconveyor_plc.so"
    SONAME_FILE = "libconveyor_plc.so.1"  # what an installed library is found by
VARS_FILE = "conveyor_plc_vars.json"

LOG_LEVELS = 4
LOG_BUFFER = 16384
TRACE_LIST_ENTRIES = 1024
FORCE_LIST_ENTRIES = 256
FORCE_BUFFER_SIZE = 1024
TRACE_BUFFER_LIMIT = 4095

REGISTER_RESULTS = {
    1: "the trace list is full",
    2: "the force list is full",
    3: "the forced values do not fit in the force buffer",
}

u32 = ctypes.c_uint32
P = ctypes.POINTER

# name -> (restype, argtypes); None restype for void.
FUNCTIONS = {
    "startPLC": (ctypes.c_int, [ctypes.c_int, P(ctypes.c_char_p)]),
    "stopPLC": (ctypes.c_int, []),
    "suspendDebug": (ctypes.c_int, [ctypes.c_int]),
    "resumeDebug": (None, []),
    "ResetDebugVariables": (None, []),
    "RegisterDebugVariable": (ctypes.c_int, [u32, ctypes.c_void_p]),
    "GetDebugData": (ctypes.c_int, [P(u32), P(u32), P(ctypes.c_void_p)]),
    "FreeDebugData": (None, []),
    "PythonIterator": (ctypes.c_void_p, [ctypes.c_char_p, P(ctypes.c_void_p)]),
    "__for_each_variable_do": (None, [ctypes.c_void_p]),
    "GetLogCount": (u32, [ctypes.c_uint8]),
    "GetLogMessage": (u32, [ctypes.c_uint8, u32, ctypes.c_char_p, u32, P(u32), P(u32), P(u32)]),
    "__init": (ctypes.c_int, [ctypes.c_int, P(ctypes.c_char_p)]),
    "__cleanup": (None, []),
    "__run": (None, []),
}
class IecTime(ctypes.Structure):
    """IEC_TIME: seconds and nanoseconds, both signed 32-bit."""

    _fields_ = [("tv_sec", ctypes.c_int32), ("tv_nsec", ctypes.c_int32)]


DATA = {
    "PLC_ID": ctypes.c_void_p,
    "__CURRENT_TIME": IecTime,
    "__tick": u32,
    "common_ticktime__": ctypes.c_uint64,
    "greatest_tick_count__": u32,
}


# The task monitor's record (plc_task_stats in the public header).
TASK_STATS_VERSION = 1
TASK_STATS_BUCKETS = 138
TASK_REALTIME = 1
TASK_RT_DENIED = 2
TASK_TIMER_SLACK = 4
TASK_CPU_BOUND = 8
TASK_MEMORY_LOCKED = 16


class TaskSeries(ctypes.Structure):
    """plc_task_series: one measured quantity, in nanoseconds."""

    _fields_ = [("count", ctypes.c_uint64), ("min_ns", ctypes.c_int64), ("max_ns", ctypes.c_int64),
                ("mean_ns", ctypes.c_int64), ("last_ns", ctypes.c_int64), ("sum_ns", ctypes.c_int64),
                ("histogram", u32 * TASK_STATS_BUCKETS)]

    def quantile_ns(self, q: float) -> int:
        """The value below which a fraction q of the cycles lie, read from
        the histogram as the library reads it: the upper bound of the bucket
        holding that rank, held within min and max (0 when empty)."""
        if self.count == 0:
            return 0
        q = min(max(q, 0.0), 1.0)
        rank = max(1, math.ceil(q * self.count))
        seen = 0
        for i, n in enumerate(self.histogram):
            seen += n
            if seen >= rank:
                upper = task_bucket_bounds(i)[1]
                upper = self.max_ns if upper is None else upper
                return min(max(upper, self.min_ns), self.max_ns)
        return self.max_ns


class TaskStats(ctypes.Structure):
    """plc_task_stats: the scan thread's figures and its set-up."""

    _fields_ = [("size", u32), ("version", u32), ("period_ns", ctypes.c_uint64),
                ("missed_ticks", ctypes.c_uint64), ("watchdog_threshold_ns", ctypes.c_uint64),
                ("watchdog_cycles", ctypes.c_uint64), ("watchdog_episodes", ctypes.c_uint64),
                ("reserved0", ctypes.c_uint64), ("rt_priority", ctypes.c_int32), ("cpu", ctypes.c_int32),
                ("flags", u32), ("objects_open", u32), ("lateness", TaskSeries), ("execution", TaskSeries)]


class DebugRow(ctypes.Structure):
    """One row of the library's debug variable table (dbgvardsc_t)."""

    _fields_ = [("ptr", ctypes.c_void_p), ("type", u32)]


VISITOR = ctypes.CFUNCTYPE(None, P(DebugRow))

def task_bucket_bounds(i: int) -> tuple[int, int | None]:
    """The values in nanoseconds that histogram bucket i holds, [low, high);
    high is None for the last, open bucket. Eight buckets per octave."""
    if i == 0:
        return 0, 1024
    if i >= TASK_STATS_BUCKETS - 1:
        return 1 << 27, None
    e, sub = 10 + (i - 1) // 8, (i - 1) % 8
    return (8 + sub) << (e - 3), (9 + sub) << (e - 3)


class LibraryError(RuntimeError):
    """The library cannot be loaded or lacks an export."""


def installed_paths() -> dict[str, str]:
    """Where an installed copy of this package finds the library and the
    variable list (and the page's files, "web"): install_paths.json beside
    these modules (written by the install, with paths relative to this
    folder) or, for a package installed
    on its own, the library by its versioned name in the system's search
    and the list in a share/conveyor_plc folder. Empty in a checkout."""
    try:
        with open(os.path.join(HERE, "install_paths.json"), encoding="utf-8") as f:
            written = json.load(f)
        paths = {key: os.path.normpath(os.path.join(HERE, written[key])) for key in ("library", "vars")}
        if isinstance(written.get("web"), str):   # the page's files, installed once for every server
            paths["web"] = os.path.normpath(os.path.join(HERE, written["web"]))
        return paths
    except (OSError, ValueError, KeyError, TypeError):
        pass
    if in_checkout():  # its build
        return {}
    for prefix in search_prefixes():
        vars_file = os.path.join(prefix, "share", "conveyor_plc", VARS_FILE)
        if os.path.exists(vars_file):
            return {"library": SONAME_FILE, "vars": vars_file}
    return {}


def in_checkout() -> bool:
    """Whether these modules are the host/ folder of a source checkout."""
    return os.path.exists(os.path.join(REPO, "scripts", "plc"))


def search_prefixes() -> list[str]:
    """Where a package installed on its own looks for share/conveyor_plc/."""
    return list(dict.fromkeys((sys.prefix, "/usr/local", "/usr")))


def nowhere_text() -> str | None:
    """For a package installed on its own that finds no library: what it
    looked for and where (None when there is a library to try)."""
    if os.environ.get("PLC_LIB") or in_checkout() or installed_paths():
        return None
    places = ", ".join(os.path.join(p, "share", "conveyor_plc") for p in search_prefixes())
    return (f"no installed conveyor PLC library found: the host looks for {SONAME_FILE} in the system's "
            f"library search with its variable list {VARS_FILE} in {places}; install the library "
            f"(its .deb, or cmake --install), or give --lib and --vars (or PLC_LIB and PLC_VARS)")


def default_library_path() -> str:
    env = os.environ.get("PLC_LIB")
    if env:
        return env
    return installed_paths().get("library") or os.path.join(REPO, "build", "lib", LIBRARY_FILE)


def default_vars_path(library_path: str) -> str:
    env = os.environ.get("PLC_VARS")
    if env:
        return env
    installed = installed_paths()
    if installed.get("library") == library_path:
        return installed["vars"]
    return os.path.join(os.path.dirname(os.path.abspath(library_path)), VARS_FILE)


@dataclass
class LogRecord:
    level: int
    number: int
    tick: int
    seconds: int
    nanoseconds: int
    text: bytes


class Library:
    """The loaded library: typed exports and the host-side helpers."""

    def __init__(self, path: str):
        self.path = path
        bare = os.sep not in path and "/" not in path  # a bare name: the system's search
        if not bare and not os.path.exists(path):
            raise LibraryError(f"cannot load the library {path}: no such file (build it first, or give --lib)")
        try:
            self.dll = ctypes.CDLL(path if bare else os.path.abspath(path))
        except OSError as e:
            raise LibraryError(f"cannot load the library {path}: {e}") from None
        for name, (restype, argtypes) in FUNCTIONS.items():
            fn = self._export(name)
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)
        self.data = {name: self._data(name, ctype) for name, ctype in DATA.items()}
        # The task monitor's extensions; an older library has none.
        self._get_task_stats = getattr(self.dll, "plc_get_task_stats", None)
        if self._get_task_stats is not None:
            self._get_task_stats.restype = ctypes.c_int
            self._get_task_stats.argtypes = [P(TaskStats), u32]
        self._reset_task_stats = getattr(self.dll, "plc_reset_task_stats", None)
        if self._reset_task_stats is not None:
            self._reset_task_stats.restype = None
            self._reset_task_stats.argtypes = []
        self._plc_id = None  # keeps the identifier text alive while the library may read it

    def _export(self, name: str):
        try:
            return getattr(self.dll, name)
        except AttributeError:
            raise LibraryError(f"the library {self.path} lacks the export {name}") from None

    def _data(self, name: str, ctype):
        try:
            return ctype.in_dll(self.dll, name)
        except ValueError:
            raise LibraryError(f"the library {self.path} lacks the export {name}") from None

    # -- data ------------------------------------------------------------
    def set_plc_id(self, text: str | None) -> None:
        """Points PLC_ID at a zero-terminated copy of text (null for None)."""
        if text is None:
            self._plc_id = None
            self.data["PLC_ID"].value = None
            return
        self._plc_id = ctypes.create_string_buffer(text.encode("ascii"))
        self.data["PLC_ID"].value = ctypes.addressof(self._plc_id)

    @property
    def tick(self) -> int:
        return self.data["__tick"].value

    @property
    def period_ns(self) -> int:
        return self.data["common_ticktime__"].value

    @property
    def tick_modulus(self) -> int:
        m = self.data["greatest_tick_count__"].value
        return m if m else 1 << 32

    # -- lifecycle -------------------------------------------------------
    def start(self, options: list[str] | None = None) -> int:
        """startPLC with the given options (--plc-rt-priority=N, ...) as argv."""
        options = list(options or [])
        if not options:
            return self.startPLC(0, None)
        argv = (ctypes.c_char_p * (len(options) + 1))(*[o.encode("utf-8") for o in options], None)
        return self.startPLC(len(options), argv)

    # -- task monitor ----------------------------------------------------
    def task_stats(self) -> TaskStats | None:
        """A snapshot of the scan thread's figures; None when the library
        has no task monitor or its record is of another version."""
        if self._get_task_stats is None:
            return None
        rec = TaskStats()
        if self._get_task_stats(ctypes.byref(rec), ctypes.sizeof(rec)) != 0:
            return None
        if rec.version != TASK_STATS_VERSION or rec.size < ctypes.sizeof(rec):
            return None
        return rec

    def reset_task_stats(self) -> None:
        if self._reset_task_stats is not None:
            self._reset_task_stats()

    # -- debugger --------------------------------------------------------
    def table_type_codes(self) -> list[int]:
        """The type code of every row of the library's debug table, in
        index order (rows without a type are not visited)."""
        codes = []
        visitor = VISITOR(lambda row: codes.append(row.contents.type))
        getattr(self, "__for_each_variable_do")(ctypes.cast(visitor, ctypes.c_void_p))
        return codes

    def configure_debug(self, registrations: list[tuple[int, bytes | None]]) -> int:
        """Replaces the trace and force lists: suspendDebug(0), reset, one
        registration per entry in order, resumeDebug.

        Returns (result, tick): result 0, or the first nonzero result of
        RegisterDebugVariable (the library has then undone every
        registration); tick is __tick read while the host held the debug
        section: traces of later ticks have the new layout, traces of
        earlier ticks the old one, and the trace of that very tick either."""
        keep = []
        self.suspendDebug(0)
        try:
            tick = self.tick
            self.ResetDebugVariables()
            for index, forced in registrations:
                ptr = None
                if forced is not None:
                    buf = ctypes.create_string_buffer(forced, len(forced))
                    keep.append(buf)
                    ptr = ctypes.cast(buf, ctypes.c_void_p)
                rc = self.RegisterDebugVariable(index, ptr)
                if rc != 0:
                    return rc, tick
            return 0, tick
        finally:
            self.resumeDebug()

    def set_current_time(self, ns: int) -> None:
        """Writes __CURRENT_TIME (for cycles the host runs itself)."""
        t = self.data["__CURRENT_TIME"]
        t.tv_sec, t.tv_nsec = divmod(ns, 1_000_000_000)

    def get_debug_data(self):
        """Blocks for the next trace: (rc, tick, bytes). The bytes are copied
        out and the buffer is handed back with FreeDebugData at once."""
        tick, size, buf = u32(0), u32(0), ctypes.c_void_p(None)
        rc = self.GetDebugData(ctypes.byref(tick), ctypes.byref(size), ctypes.byref(buf))
        if rc != 0:
            return rc, tick.value, b""
        data = ctypes.string_at(buf.value, size.value) if size.value and buf.value else b""
        self.FreeDebugData()
        return 0, tick.value, data

    # -- log -------------------------------------------------------------
    def read_log(self) -> list[LogRecord]:
        """Every message still held, level by level, oldest first."""
        records = []
        buf = ctypes.create_string_buffer(LOG_BUFFER)
        for level in range(LOG_LEVELS):
            count = self.GetLogCount(level)
            for number in range(count):
                rec = self.read_log_message(level, number, buf)
                if rec is not None:
                    records.append(rec)
        return records

    def read_log_message(self, level: int, number: int, buf=None) -> LogRecord | None:
        if buf is None:
            buf = ctypes.create_string_buffer(LOG_BUFFER)
        # Sentinels tell an empty message (size 0, out-parameters written)
        # from a number that is no longer held (nothing written).
        tick, sec, nsec = u32(0xFFFFFFFF), u32(0xFFFFFFFF), u32(0xFFFFFFFF)
        size = self.GetLogMessage(level, number, buf, len(buf), ctypes.byref(tick),
                                  ctypes.byref(sec), ctypes.byref(nsec))
        if size == 0 and (tick.value, sec.value, nsec.value) == (0xFFFFFFFF,) * 3:
            return None
        if size > len(buf):
            buf = ctypes.create_string_buffer(size)
            return self.read_log_message(level, number, buf)
        return LogRecord(level, number, tick.value, ctypes.c_int32(sec.value).value,
                         ctypes.c_int32(nsec.value).value, buf.raw[:size])
