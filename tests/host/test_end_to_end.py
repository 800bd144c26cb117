"""The host against the real library: forcing, tracing, waveforms, the log,
the panel under a pseudo-terminal, the demo, and stops by signal.

Times in the checks are tick counts from the library's traces, never the
host's own timing; waits are generous and only bound a hang."""

import csv
import ctypes
import io
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from helpers import host_command, host_env, library_path, parse_vcd, run_host, vars_path

LIB = library_path()
VARS = vars_path()
HANG = 120  # seconds: only a hung host takes this long


def need_library(test):
    return unittest.skipUnless(LIB and VARS, "the built library and its variable list are needed "
                                             "(PLC_LIB and PLC_VARS, or build/lib/)")(test)


def change_lines(stdout):
    """(tick, seconds, name, value) of every change line of plc run."""
    out = []
    for line in stdout.splitlines():
        m = re.match(r"\s*(\d+)\s+([\d.]+) s  (\S+)\s+(\S+)$", line)
        if m:
            out.append((int(m.group(1)), float(m.group(2)), m.group(3), m.group(4)))
    return out


def read_vcd(path):
    with open(path) as f:
        return parse_vcd(f.read())


def changes_of(vcd, name):
    """(time, value) of every change of the variable named name (its last
    component), the start value first."""
    ident = next(k for k, v in vcd["vars"].items() if v[2] == name)
    return vcd["changes"][ident]


def edge_times(vcd, name):
    """The times at which the variable changed after its start value."""
    return [t for t, _ in changes_of(vcd, name)][1:]


def summary(stdout):
    facts = {}
    for key in ("cycles run", "traces received"):
        m = re.search(rf"^{key}:\s+(\d+)", stdout, re.M)
        facts[key] = int(m.group(1)) if m else None
    return facts


class Reader:
    """Collects a child's output from a file descriptor on a thread."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def text(self):
        with self.lock:
            raw = self.data.decode("utf-8", "replace")
        return re.sub(r"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[=>78]", "", raw)

    def wait_for(self, pattern, timeout=HANG):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if re.search(pattern, self.text()):
                return True
            time.sleep(0.05)
        return False


@need_library
class Run(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def host(self, *args):
        r = run_host(*args, "--lib", LIB, "--vars", VARS, timeout=HANG, cwd=self.tmp.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("warning", r.stderr)
        return r

    def test_forcing_input_05_turns_drive_1_and_its_lamp_on(self):
        r = self.host("run", "--force", "INPUT_05=TRUE", "--trace", "OUTPUT_00,RES0__INSTANCE4.OUTPUT_02,OUTPUT_01",
                      "--cycles", "25", "--plc-id", "C0FFEE")
        changes = change_lines(r.stdout)
        last = {name: value for _, _, name, value in changes}
        self.assertEqual(last, {"OUTPUT_00": "TRUE", "OUTPUT_02": "TRUE", "OUTPUT_01": "FALSE"}, r.stdout)
        facts = summary(r.stderr)
        self.assertGreaterEqual(facts["cycles run"], 25, r.stderr)
        self.assertGreaterEqual(facts["traces received"], 2, r.stderr)
        self.assertRegex(r.stderr, r"mean period:\s+[\d.]+ ms \(scan period 20 ms\)")
        ticks = [t for t, _, _, _ in changes]
        self.assertEqual(ticks, sorted(ticks))

    def test_a_schedule_on_the_real_scan(self):
        r = self.host("run", "--force", "BLINK_TIMER.PT=T#500ms", "--at", "0.4s", "release", "BLINK_TIMER.PT",
                      "--at", "0.6s", "INPUT_05=TRUE", "--at", "0s", "INPUT_06=TRUE",
                      "--trace", "BLINK_TIMER.PT,OUTPUT_00,OUTPUT_01", "--cycles", "50", "--format", "jsonl")
        first = {}
        for row in map(json.loads, r.stdout.splitlines()):
            first.setdefault((row["variable"], row["value"]), row["cycle"])
        self.assertEqual(first[("BLINK_TIMER.PT", 500_000_000)], 0)
        self.assertEqual(first[("OUTPUT_01", True)], 0)   # a step at 0 s is part of the start
        # Each step from its cycle on, never before; a host that could not take a trace in
        # time sets it a few cycles late.
        self.assertIn(first[("BLINK_TIMER.PT", 1_000_000_000)], range(20, 30), r.stdout)
        self.assertIn(first[("OUTPUT_00", True)], range(30, 40), r.stdout)
        self.assertIn("plc: at 0.6s (cycle 30, set after cycle ", r.stderr)

    def test_every_prints_rows_of_all_traced_values(self):
        r = self.host("run", "--force", "INPUT_06=TRUE", "--trace", "OUTPUT_01,BLINK_TIMER.PT",
                      "--cycles", "30", "--every", "10")
        rows = [line.split() for line in r.stdout.splitlines() if re.match(r"\s*\d+\s+[\d.]+ s ", line)]
        # One row in each stretch of 10 cycles (a trace the host could not
        # take in time moves a row to the next cycle).
        self.assertEqual([int(float(row[1]) / 0.2 + 1e-9) for row in rows], [0, 1, 2], r.stdout)
        self.assertEqual(rows[-1][3:], ["TRUE", "T#1s"])

    def lamp_gaps(self, force, cycles):
        vcd_file = os.path.join(self.tmp.name, "run.vcd")
        svg_file = os.path.join(self.tmp.name, "run.svg")
        self.host("run", "--force", force, "--trace", "OUTPUT_02,OUTPUT_00,BLINK_TIMER.PT",
                  "--cycles", str(cycles), "--vcd", vcd_file, "--svg", svg_file)
        vcd = read_vcd(vcd_file)
        self.assertEqual(vcd["timescale"], "1ms")
        self.assertEqual(sorted(v[2] for v in vcd["vars"].values()), ["OUTPUT_00", "OUTPUT_02", "PT"])
        with open(svg_file) as f:
            self.assertIn("OUTPUT_02", f.read())
        self.assertEqual({v for _, v in changes_of(vcd, "OUTPUT_00")}, {"0"})  # inhibited: drive 1 stays off
        return edge_times(vcd, "OUTPUT_02"), vcd

    def assert_rhythm(self, edges, period_ms):
        """The edges keep a rhythm of period_ms on the real scan.

        The host sees an edge in the first trace it takes after the edge, so
        a trace it could not take in time (a busy machine) records the edge
        some cycles late, never early. Against the rhythm's earliest edge,
        every edge is therefore on time or at most LATE ms behind it; a wrong
        rhythm drifts by a whole difference of periods per edge."""
        late = 200  # ms: ten cycles in which the host took no trace
        self.assertGreaterEqual(len(edges), 3, edges)
        behind = [t - i * period_ms for i, t in enumerate(edges)]
        self.assertLessEqual(max(behind) - min(behind), late, (period_ms, edges))

    def test_the_vcd_shows_the_lamp_flashing_every_52_cycles(self):
        edges, vcd = self.lamp_gaps("INPUT_05=TRUE,INPUT_01=TRUE", 240)
        self.assert_rhythm(edges, 52 * 20)

    def test_forcing_the_blink_preset_changes_the_rhythm(self):
        edges, vcd = self.lamp_gaps("INPUT_05=TRUE,INPUT_01=TRUE,BLINK_TIMER.PT=T#500ms", 130)
        self.assert_rhythm(edges, 27 * 20)
        self.assertEqual(changes_of(vcd, "PT"), [(0, "0.5")])

    def test_csv_and_jsonl_rows_parse_and_standard_output_holds_only_data(self):
        r = self.host("run", "--force", "INPUT_05=TRUE", "--trace", "OUTPUT_00,BLINK_TIMER.PT",
                      "--cycles", "4", "--format", "csv")
        rows = list(csv.reader(io.StringIO(r.stdout)))
        self.assertEqual(rows[0], ["tick", "cycle", "time_s", "variable", "value (TIME in ms)"])
        self.assertEqual({row[3]: row[4] for row in rows[1:]}, {"OUTPUT_00": "TRUE", "BLINK_TIMER.PT": "1000"})
        for row in rows[1:]:
            self.assertEqual(float(row[2]), int(row[1]) * 0.02, row)
        # The library's own line and the host's status lines go to standard error.
        self.assertIn("Retain size", r.stderr)
        self.assertIn("cycles run:", r.stderr)

        r = self.host("run", "--trace", "OUTPUT_00,BLINK_TIMER.ET", "--cycles", "5", "--every", "2",
                      "--format", "jsonl")
        rows = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([row["cycle"] for row in rows], [0, 2, 4], r.stdout)
        for row in rows:
            self.assertEqual(set(row["values"]), {"OUTPUT_00", "BLINK_TIMER.ET"})
            self.assertIs(row["values"]["OUTPUT_00"], False)
            self.assertIsInstance(row["values"]["BLINK_TIMER.ET"], int)  # TIME in nanoseconds

    def test_a_variable_list_of_another_build_is_refused(self):
        with open(VARS) as f:
            doc = json.load(f)
        doc["variables"][20]["type_code"] = 15
        doc["variables"][20]["iec_type"] = "BOOL"
        other = os.path.join(self.tmp.name, "other_vars.json")
        with open(other, "w") as f:
            json.dump(doc, f)
        r = run_host("run", "--lib", LIB, "--vars", other, "--cycles", "1", timeout=HANG, cwd=self.tmp.name)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, "")
        self.assertRegex(r.stderr, r"^plc: error: the variable list .* does not match the library .*\n$")

    def test_log_lists_every_level(self):
        r = self.host("log", "--cycles", "3")
        levels = [line for line in r.stdout.splitlines() if line.startswith("level ")]
        self.assertEqual([line.split(":")[0] for line in levels],
                         ["level 0 (critical)", "level 1 (warning)", "level 2 (info)", "level 3 (debug)"])

    def test_demo_writes_both_waveforms(self):
        r = self.host("demo", "--out-dir", self.tmp.name)
        for name in ("demo.vcd", "demo.svg"):
            self.assertTrue(os.path.exists(os.path.join(self.tmp.name, name)), r.stdout)
        self.assertIn("drive 1 inhibited", r.stdout)
        self.assertIn(f"demo: wrote {os.path.join(self.tmp.name, 'demo.vcd')}", r.stdout)
        vcd = read_vcd(os.path.join(self.tmp.name, "demo.vcd"))
        times = [t for t, _ in changes_of(vcd, "OUTPUT_02")]
        gaps = [b - a for a, b in zip(times, times[1:])]
        # Flashing while inhibited: the blinker times 1 s on the wall clock and
        # restarts a cycle later, so a real-time run sees 52 cycles between
        # edges, or one more or less as the clock's milliseconds fall.
        self.assertTrue(any(1020 <= g <= 1060 for g in gaps), times)
        self.assertEqual(changes_of(vcd, "OUTPUT_02")[-1][1], "0")  # dark at the end


@need_library
class Sim(unittest.TestCase):
    """Cycles driven by the host on simulated time: exact to the cycle."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def sim(self, *args, status=0):
        r = run_host("sim", *args, "--lib", LIB, "--vars", VARS, timeout=HANG, cwd=self.tmp.name)
        self.assertEqual(r.returncode, status, r.stderr)
        if status == 0:
            self.assertNotIn("warning", r.stderr)
        return r

    def test_the_same_output_and_waveforms_on_every_run(self):
        outputs = []
        for n in (1, 2):
            vcd, svg = (os.path.join(self.tmp.name, f"sim{n}.{ext}") for ext in ("vcd", "svg"))
            r = self.sim("--seconds", "6", "--force", "INPUT_05=TRUE", "--at", "2.4s", "INPUT_01=TRUE",
                         "--at", "T#4s500ms", "INPUT_01=FALSE,BLINK_TIMER.PT=T#300ms",
                         "--trace", "OUTPUT_00,OUTPUT_02,BLINK_TIMER.ET,BLINK_TIMER.PHASE",
                         "--format", "jsonl", "--vcd", vcd, "--svg", svg)
            with open(vcd) as f, open(svg) as g:
                outputs.append((r.stdout, f.read(), g.read()))
        self.assertEqual(outputs[0], outputs[1])
        self.assertIn("cycles run:       300 (6 s of simulated time)", r.stderr)
        self.assertIn(": 300 cycles of 20 ms", outputs[0][2])   # the diagram counts the cycles the run reports
        self.assertIn("traces received:  300", r.stderr)
        rows = [json.loads(line) for line in outputs[0][0].splitlines()]
        drive = [(row["cycle"], row["value"]) for row in rows if row["variable"] == "OUTPUT_00"]
        # Forced from the start, inhibited from 2.4 s (cycle 120), released at 4.5 s (cycle 225).
        self.assertEqual(drive, [(0, True), (120, False), (225, True)])
        parse_vcd(outputs[0][1])

    def test_a_schedule_forces_and_releases_on_its_cycles(self):
        r = self.sim("--cycles", "100", "--force", "INPUT_05=TRUE,BLINK_TIMER.PT=T#500ms",
                     "--at", "0.5s", "release", "BLINK_TIMER.PT", "--at", "T#1s10ms", "INPUT_01=TRUE",
                     "--at", "1.5s", "release-all", "--at", "1.6s", "INPUT_01=FALSE",
                     "--trace", "BLINK_TIMER.PT,OUTPUT_00", "--format", "jsonl")
        rows = [(row["cycle"], row["variable"], row["value"]) for row in map(json.loads, r.stdout.splitlines())]
        # The program writes the preset again once released; a released input keeps its value.
        self.assertEqual(rows, [(0, "BLINK_TIMER.PT", 500_000_000), (0, "OUTPUT_00", True),
                                (25, "BLINK_TIMER.PT", 1_000_000_000), (51, "OUTPUT_00", False),
                                (80, "OUTPUT_00", True)])
        self.assertIn("plc: at 1.5s (cycle 75): releasing every force\n", r.stderr)

    def test_csv_gives_times_as_numbers_in_the_unit_its_header_names(self):
        for unit, header, times in [(None, "BLINK_TIMER.ET (ms)", ["0", "20", "40"]),
                                    ("s", "BLINK_TIMER.ET (s)", ["0", "0.02", "0.04"]),
                                    ("ns", "BLINK_TIMER.ET (ns)", ["0", "20000000", "40000000"])]:
            with self.subTest(unit=unit):
                r = self.sim("--cycles", "3", "--trace", "BLINK_TIMER.ET,OUTPUT_00", "--every", "1",
                             "--format", "csv", *(["--time-unit", unit] if unit else []))
                rows = list(csv.reader(io.StringIO(r.stdout)))
                self.assertEqual(rows[0], ["tick", "cycle", "time_s", header, "OUTPUT_00"])
                self.assertEqual([row[3] for row in rows[1:]], times)
                self.assertEqual({row[4] for row in rows[1:]}, {"FALSE"})
        r = self.sim("--cycles", "3", "--time-unit", "s", status=2)
        self.assertIn("--time-unit applies to --format csv only", r.stderr)

    def test_the_output_is_that_of_the_reference_runs(self):
        """The rows and the VCD of a fixed run, byte for byte as the host
        has always written them (fixtures/sim/)."""
        fixtures = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "sim")
        run = ["--cycles", "300", "--force", "INPUT_05=TRUE", "--at", "2s", "INPUT_01=TRUE",
               "--at", "4.5s", "INPUT_01=FALSE,BLINK_TIMER.PT=T#300ms",
               "--trace", "OUTPUT_02,BLINK_TIMER.PHASE,BLINK_TIMER.ET"]
        vcd = os.path.join(self.tmp.name, "sim.vcd")
        for extra, outputs in [(["--vcd", vcd], [("sim.txt", None), ("sim.vcd", vcd)]),
                               (["--every", "7", "--format", "jsonl"], [("sim_every.jsonl", None)])]:
            r = self.sim(*run, *extra)
            for fixture, path in outputs:
                with self.subTest(fixture=fixture):
                    with open(os.path.join(fixtures, fixture), encoding="utf-8") as f:
                        want = f.read()
                    if path is None:
                        got = r.stdout
                    else:
                        with open(path, encoding="utf-8") as f:
                            got = f.read()
                    self.assertEqual(got, want)

    def test_the_lamp_flashes_every_52_cycles_exactly(self):
        vcd_file = os.path.join(self.tmp.name, "lamp.vcd")
        r = self.sim("--cycles", "10000", "--force", "INPUT_05=TRUE,INPUT_01=TRUE",
                     "--trace", "OUTPUT_02,OUTPUT_00,BLINK_TIMER.PHASE", "--vcd", vcd_file, "--format", "csv")
        rows = list(csv.DictReader(io.StringIO(r.stdout)))
        self.assertTrue(all(float(row["time_s"]) == int(row["cycle"]) * 20 / 1000 for row in rows), rows[:5])
        self.assertRegex(r.stderr, r"cycles run: +10000 .*\ntraces received: +10000\n")
        times = edge_times(read_vcd(vcd_file), "OUTPUT_02")
        self.assertEqual({b - a for a, b in zip(times, times[1:])}, {1040})
        self.assertGreater(len(times), 180)

    def test_a_forced_preset_sets_the_rhythm_exactly(self):
        vcd_file = os.path.join(self.tmp.name, "lamp.vcd")
        self.sim("--cycles", "1000", "--force", "INPUT_05=TRUE,INPUT_01=TRUE,BLINK_TIMER.PT=T#500ms",
                 "--trace", "OUTPUT_02", "--vcd", vcd_file)
        times = edge_times(read_vcd(vcd_file), "OUTPUT_02")
        self.assertEqual({b - a for a, b in zip(times, times[1:])}, {27 * 20})
        self.assertGreater(len(times), 30)

    def test_bad_schedules_are_refused_before_anything_runs(self):
        for args, fragment in [
            (["--cycles", "10", "--at", "1s", "INPUT_01=TRUE"], "--at 1s: after the end of the run (10 cycles"),
            (["--at", "soon", "INPUT_01=TRUE"], "--at soon: not a time"),
            (["--at", "-1", "INPUT_01=TRUE"], "--at -1: before the start"),
            (["--at", "1s", "INPUT_5=TRUE"], "unknown variable 'INPUT_5'"),
            (["--at", "1s", "release", "INPUT_01"], "--at 1s release: INPUT_01 not forced by then"),
            (["--force", "INPUT_01=TRUE", "--at", "2s", "release", "INPUT_01", "--at", "1s", "release-all"],
             "--at 2s release: INPUT_01 not forced by then"),   # steps in time order, not as given
            (["--at", "1s", "release"], "name the variables to release"),
            (["--at", "1s"], "give NAME=VALUE, release NAME or release-all"),
            (["--seconds", "inf"], "--seconds inf: give a number of seconds"),
            (["--seconds", "0"], "--seconds 0: give a number of seconds above 0"),
        ]:
            with self.subTest(args=args):
                r = self.sim(*args, status=2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(fragment, r.stderr)


@need_library
class StopCycle(unittest.TestCase):
    def test_the_final_cycle_of_the_stop_is_neither_counted_nor_traced(self):
        from host.library import Library
        from host.session import Session
        from host.variables import VariableList
        lib = Library(LIB)
        drive = VariableList.load(VARS).lookup("OUTPUT_00")
        session = Session(lib, [drive], {}, serve_python=False)
        before = lib.tick
        session.start()
        try:
            taken = [session.samples.get(timeout=HANG) for _ in range(5)]
        finally:
            session.stop()
        final = lib.tick  # the cycle that stopPLC ran to shut down
        taken += list(session.pending())
        self.assertNotIn(final, [s.tick for s in taken])
        self.assertEqual(session.cycles_run(), (final - before) % lib.tick_modulus - 1)


@need_library
class LogReading(unittest.TestCase):
    def test_messages_come_back_with_number_tick_and_text(self):
        from host.library import Library
        lib = Library(LIB)
        lib.dll.LogMessage.argtypes = [ctypes.c_uint8, ctypes.c_char_p, ctypes.c_uint32]
        before = {r.level: r.number for r in lib.read_log()}
        self.assertEqual(lib.dll.LogMessage(2, b"hello", 5), 1)
        self.assertEqual(lib.dll.LogMessage(2, b"", 0), 1)
        self.assertEqual(lib.dll.LogMessage(3, b"x" * 20000, 20000), 0)  # too big: refused, noted at level 0
        records = lib.read_log()
        level2 = [r for r in records if r.level == 2 and r.number > before.get(2, -1)]
        self.assertEqual([r.text for r in level2], [b"hello", b""])
        self.assertEqual(level2[1].number, level2[0].number + 1)
        self.assertTrue(any(r.level == 0 and r.text.startswith(b"Logging error : message too big")
                            for r in records))


@need_library
class Stops(unittest.TestCase):
    def test_a_signal_during_run_or_sim_stops_cleanly_with_status_0(self):
        run = ["run", "--force", "INPUT_05=TRUE", "--trace", "OUTPUT_00"]
        sim = ["sim", "--cycles", "100000000", "--trace", "BLINK_TIMER.ET"]
        # (command, signal, the stream that shows the moment, its pattern):
        # the rows are on standard output, the status lines on standard error.
        for command, sig, where, moment in [(run, signal.SIGINT, "out", r"OUTPUT_00\s+TRUE"),
                                            (run, signal.SIGTERM, "out", r"OUTPUT_00\s+TRUE"),
                                            (run, signal.SIGINT, "err", r"plc: running"),
                                            (sim, signal.SIGINT, "out", r"BLINK_TIMER.ET\s+T#1s")]:
            with self.subTest(command=command[0], signal=sig.name, after=moment), \
                    tempfile.TemporaryDirectory() as tmp:
                p = subprocess.Popen(host_command(*command, "--lib", LIB, "--vars", VARS),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=host_env(), cwd=tmp)
                out = Reader(p.stdout.fileno())
                err = Reader(p.stderr.fileno())
                try:
                    self.assertTrue((out if where == "out" else err).wait_for(moment), out.text() + err.text())
                    p.send_signal(sig)
                    rc = p.wait(HANG)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                out.thread.join(10)
                err.thread.join(10)
                p.stdout.close()
                p.stderr.close()
                self.assertEqual(rc, 0, err.text())
                ran = re.search(r"^cycles run:\s+(\d+)", err.text(), re.M)
                self.assertIsNotNone(ran, err.text())
                if command is sim:
                    self.assertLess(int(ran.group(1)), 100000000)
                self.assertNotIn("threads still running", err.text())
                self.assertNotIn("Traceback", err.text())


@need_library
class Panel(unittest.TestCase):
    """The panel under a pseudo-terminal. Keys are handled in the order they
    are typed, so a batch of keys needs no waiting; the screen is read for
    what only a drawn panel shows, the edits from the summary it prints
    after it leaves the screen."""

    UP, DOWN = b"\x1bOA", b"\x1bOB"  # the arrows as xterm sends them in keypad mode

    def start(self, rows, cols):
        import fcntl
        import pty
        import struct
        import termios
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        p = subprocess.Popen(host_command("panel", "--lib", LIB, "--vars", VARS), stdin=slave, stdout=slave,
                             stderr=slave, env=host_env({"TERM": "xterm"}), cwd=tmp.name, start_new_session=True)
        os.close(slave)
        screen = Reader(master)

        def finish():
            if p.poll() is None:
                p.kill()
                p.wait()
            screen.thread.join(10)
            os.close(master)
        self.addCleanup(finish)
        return p, master, screen

    def quit(self, p, master, screen):
        os.write(master, b"q")
        rc = p.wait(HANG)
        screen.thread.join(10)
        text = screen.text()
        self.assertEqual(rc, 0, text)
        self.assertNotIn("threads still running", text)
        summary = text[[m.start() for m in re.finditer(r"panel: \d+ edit", text)][-1]:]
        for line in summary.splitlines():
            self.assertLessEqual(len(line.rstrip("\r")), 80, summary)
        return text

    def test_edits_at_80x24(self):
        p, master, screen = self.start(24, 80)
        # Inputs 7 and f fit at 80 columns; before a key nothing is forced.
        for drawn in (r"q quits", r"7 (\?|off)", r"f (\?|off)", r"stopped"):
            self.assertTrue(screen.wait_for(drawn), screen.text())
        self.assertNotRegex(screen.text(), r"(ON|off)\*|INPUT_\d\d\*")
        os.write(master, b":BLINK_TIMER.PT=T#500ms\r5")
        self.assertTrue(screen.wait_for(r"RUNNING"), screen.text())
        # From the preset three down to the phase: a SINT out of range is refused.
        os.write(master, self.DOWN * 3 + b"\r300\r")
        self.assertTrue(screen.wait_for(r"out of range for SINT"), screen.text())
        os.write(master, b"\r-1\x1b")  # typed, then cancelled with Esc
        # Back to the preset and release it; up to INPUT_06 and toggle it; release all.
        os.write(master, self.UP * 3 + b"r" + self.UP * 14 + b" R")
        text = self.quit(p, master, screen)
        edits = re.findall(r"^  tick \d+ +(.*?)\s*$", text, re.M)
        # r and R release and restore: the values from before the forces come back.
        self.assertEqual(edits, ["BLINK_TIMER.PT := T#500ms", "INPUT_05 := TRUE",
                                 "BLINK_TIMER.PT released, restored BLINK_TIMER.PT=T#1s", "INPUT_06 := TRUE",
                                 "all forces released, restored INPUT_05=FALSE, INPUT_06=FALSE"], text)
        self.assertIn("forced at the end: nothing", text)
        self.assertNotIn("held at the end", text)
        self.assertRegex(text, r"drive 1: INPUT_05=FALSE INPUT_01=FALSE OUTPUT_00=FALSE OUTPUT_02=FALSE")

    def test_too_small_says_so_then_reflows(self):
        import fcntl
        import struct
        import termios
        p, master, screen = self.start(20, 60)
        self.assertTrue(screen.wait_for(r"the panel needs 80x24; this terminal is 60x20"), screen.text())
        self.assertNotIn("q quits", screen.text())
        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 160, 0, 0))
        os.killpg(p.pid, signal.SIGWINCH)
        # Wide enough for all sixteen inputs on one row and three columns of variables.
        self.assertTrue(screen.wait_for(r"q quits"), screen.text())
        self.assertTrue(screen.wait_for(r"7 (\?|off)\s*8 (\?|off)"), screen.text())
        self.assertTrue(screen.wait_for(r"43 OUTPUT_14"), screen.text())
        self.quit(p, master, screen)


PYTHON_CONFIG_LIB = os.environ.get("PLC_PYTHON_CONFIG_LIB")


@unittest.skipUnless(PYTHON_CONFIG_LIB, "the Python block test library is needed (PLC_PYTHON_CONFIG_LIB)")
class PythonThread(unittest.TestCase):
    """A test configuration whose PYTHON_EVAL asks "1 + 2", "result = 6 * 7"
    and "1/0" in turn, every ten cycles, and logs each reply at level 2."""

    def test_requests_are_answered_and_the_replies_reach_the_block(self):
        with tempfile.TemporaryDirectory() as tmp:
            empty = os.path.join(tmp, "vars.json")
            with open(empty, "w") as f:
                json.dump({"library": "host_python_config", "variables": []}, f)
            r = run_host("run", "--lib", PYTHON_CONFIG_LIB, "--vars", empty, "--cycles", "45", "--log",
                         timeout=HANG, cwd=tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        asked = re.findall(r"python request 0x[0-9a-f]+: '([^']*)' -> '([^']*)'", r.stderr)
        self.assertGreaterEqual(len(asked), 3, r.stderr)
        self.assertEqual(asked[:3], [("1 + 2", "3"), ("result = 6 * 7", "42"),
                                     ("1/0", "ZeroDivisionError: division by zero")])
        replies = re.findall(r"^  #\d+\s+tick \d+\s+\S+ \S+ UTC  (.*)$",
                             r.stderr.split("level 2 (info):")[1].split("level 3 (debug):")[0], re.M)
        self.assertEqual(replies[:3], ["3", "42", "ZeroDivisionError: division by zero"])


if __name__ == "__main__":
    unittest.main()
