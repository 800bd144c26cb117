#!/usr/bin/env python3
"""How fast plc sim runs, beside bare ctypes loops over the same library.

    bench/host/sim_speed.py [--lib build/lib/libconveyor_plc.so] [--cycles 200000] [--repeat 3]

Drive 1 requested and inhibited (lamp 1 flashing). Cycles per second, the
best of --repeat runs, of:
- a bare loop of __run through ctypes;
- the same loop taking each cycle's trace (GetDebugData, a copy, FreeDebugData)
  of three traced variables;
- plc sim with the same three variables and a VCD (its own "wall time" line,
  the loop alone), once with variables that change now and then
  (OUTPUT_00, OUTPUT_02, BLINK_TIMER.PHASE) and once with one that changes
  every cycle (BLINK_TIMER.ET instead of the phase)."""
from __future__ import annotations

import argparse
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, REPO)

from host.library import Library  # noqa: E402
from host.session import SimSession  # noqa: E402
from host.variables import VariableList  # noqa: E402

FORCES = "INPUT_05=TRUE,INPUT_01=TRUE"
SETS = {"now and then": "OUTPUT_00,OUTPUT_02,BLINK_TIMER.PHASE",
        "every cycle": "OUTPUT_00,OUTPUT_02,BLINK_TIMER.ET"}


def bare_loops(lib_path: str, vars_path: str, cycles: int) -> tuple[float, float]:
    lib = Library(lib_path)
    vl = VariableList.load(vars_path)
    traced = [vl.lookup(n) for n in SETS["now and then"].split(",")]
    forces = {vl.lookup(n.split("=")[0]): True for n in FORCES.split(",")}
    sim = SimSession(lib, traced, forces)
    sim.start()
    try:
        run = getattr(lib, "__run")
        t0 = time.perf_counter()
        for _ in range(cycles):
            run()
        bare = cycles / (time.perf_counter() - t0)
        get, free = lib.GetDebugData, lib.FreeDebugData
        tick, size, buf = ctypes.c_uint32(), ctypes.c_uint32(), ctypes.c_void_p()
        refs = (ctypes.byref(tick), ctypes.byref(size), ctypes.byref(buf))
        string_at = ctypes.string_at
        t0 = time.perf_counter()
        for _ in range(cycles):
            run()
            if get(*refs) == 0:
                string_at(buf.value, size.value)
                free()
        traced_loop = cycles / (time.perf_counter() - t0)
    finally:
        sim.stop()
    return bare, traced_loop


def plc_sim(lib_path: str, vars_path: str, cycles: int, trace: str) -> float:
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, PYTHONPATH=REPO)
        r = subprocess.run([sys.executable, "-m", "host", "sim", "--lib", lib_path, "--vars", vars_path,
                            "--cycles", str(cycles), "--force", FORCES, "--trace", trace,
                            "--vcd", os.path.join(tmp, "sim.vcd")],
                           capture_output=True, text=True, env=env, cwd=tmp, timeout=600)
    if r.returncode != 0:
        raise SystemExit(f"plc sim failed: {r.stderr}")
    m = re.search(r"wall time: +[\d.]+ s \(([\d,]+) cycles/s\)", r.stderr)
    if not m:
        raise SystemExit(f"plc sim printed no wall time: {r.stderr}")
    return float(m.group(1).replace(",", ""))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", default=os.path.join(REPO, "build", "lib", "libconveyor_plc.so"))
    ap.add_argument("--vars", default=None)
    ap.add_argument("--cycles", type=int, default=200_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    vars_path = args.vars or os.path.join(os.path.dirname(os.path.abspath(args.lib)), "conveyor_plc_vars.json")
    bare = traced = 0.0
    for _ in range(args.repeat):
        b, t = bare_loops(args.lib, vars_path, args.cycles)
        bare, traced = max(bare, b), max(traced, t)
    print(f"bare ctypes loop of __run:              {bare:>12,.0f} cycles/s")
    print(f"the same, taking each trace:            {traced:>12,.0f} cycles/s")
    for name, trace in SETS.items():
        best = max(plc_sim(args.lib, vars_path, args.cycles, trace) for _ in range(args.repeat))
        print(f"plc sim, 3 traced ({name}), VCD: {best:>12,.0f} cycles/s   ({trace})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
