"""Bad input: one clear line on standard error and exit status 2, before
anything starts; and the listing of the variables."""

import csv
import ctypes.util
import io
import json
import os
import tempfile
import unittest

from helpers import FIXTURE_VARS, run_host


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.not_a_library = os.path.join(d, "libnot.so")
        with open(cls.not_a_library, "w") as f:
            f.write("not a library\n")
        with open(FIXTURE_VARS) as f:
            doc = json.load(f)
        doc["variables"][43]["type_code"] = 60  # a row without a type: neither traced nor forced
        cls.odd_vars = os.path.join(d, "odd_vars.json")
        with open(cls.odd_vars, "w") as f:
            json.dump(doc, f)
        cls.libm = ctypes.util.find_library("m")
        if os.geteuid() == 0:  # root writes into any folder; /proc refuses even root
            cls.unwritable = "/proc/version" if os.path.exists("/proc/version") else None
        else:
            locked = os.path.join(d, "locked")
            os.mkdir(locked, 0o555)
            cls.unwritable = os.path.join(locked, "out.vcd")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_fault_is_one_line_and_status_2(self):
        missing = os.path.join(self.tmp.name, "none.so")
        cases = [
            # arguments, part of the message
            (["--force", "INPUT_5=TRUE"], "unknown variable 'INPUT_5' (did you mean INPUT_05?)"),
            (["--trace", "OUTPUT_00,LAMP"], "unknown variable 'LAMP'"),
            (["--force", "INPUT_05=TREU"], "INPUT_05=TREU: malformed literal"),
            (["--force", "INPUT_05=T#1s"], "a TIME value does not suit a BOOL variable"),
            (["--force", "BLINK_TIMER.PT=500"], "does not suit a TIME variable (expected T#500ms)"),
            (["--force", "BLINK_TIMER.PHASE=300"], "300 is out of range for SINT"),
            (["--force", "INPUT_05"], "is not NAME=VALUE"),
            (["--vars", self.odd_vars_path(), "--force", "OUTPUT_14=TRUE"], "OUTPUT_14 cannot be forced"),
            (["--vars", self.odd_vars_path(), "--trace", "OUTPUT_14"], "OUTPUT_14 cannot be traced"),
            (["--plc-id", "xyz"], "--plc-id 'xyz' is not a hexadecimal number"),
            (["--lib", missing], f"cannot load the library {missing}: no such file"),
            (["--lib", self.not_a_library], f"cannot load the library {self.not_a_library}:"),
            (["--vars", missing], f"cannot read the variable list {missing}"),
            (["--cycles", "0"], "--cycles must be at least 1"),
            (["--seconds", "1", "--cycles", "2"], "not allowed with argument"),
            (["--seconds", "nan"], "--seconds nan: give a number of seconds"),
            (["--seconds", "-1"], "--seconds -1: give a number of seconds"),
            (["--seconds", "0"], "--seconds 0: give a number of seconds above 0"),
            (["--trace", ""], "--trace '' names no variable"),
            (["--trace", " , "], "names no variable"),
            (["--vcd", self.tmp.name], f"--vcd {self.tmp.name}: is a folder, not a file"),
            (["--svg", os.path.join(missing, "x.svg")], "no folder"),
            (["--vcd", os.path.join(self.tmp.name, "w.out"), "--svg", os.path.join(self.tmp.name, ".", "w.out")],
             "the same file as --vcd"),
        ]
        if self.unwritable:
            cases.append((["--svg", self.unwritable], f"--svg {self.unwritable}: cannot write"))
        if self.libm:
            cases.append((["--lib", self.libm], "lacks the export startPLC"))
        for extra, fragment in cases:
            args = ["run", "--vars", FIXTURE_VARS, "--lib", self.not_a_library]
            args += extra
            with self.subTest(args=extra):
                r = run_host(*args, timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("plc: error: "), lines[0])
                self.assertIn(fragment, lines[0])

    def odd_vars_path(self):
        return self.odd_vars

    def test_a_missing_library_is_named_before_its_variable_list(self):
        missing = os.path.join(self.tmp.name, "build", "lib", "libconveyor_plc.so")
        r = run_host("run", "--lib", missing, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, f"plc: error: cannot load the library {missing}: no such file\n")
        # Where the default build is missing, the message says how to make it.
        r = run_host("run", timeout=60, env={"PLC_LIB": missing})
        self.assertEqual(r.returncode, 2)
        self.assertIn("no such file (build it first with scripts/demo, or: cmake -S . -B build -G Ninja && "
                      "cmake --build build, or give --lib)", r.stderr)

    def test_version(self):
        import host
        r = run_host("--version", timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, f"plc {host.__version__}\n"))

    def test_no_command(self):
        r = run_host(timeout=60)
        self.assertEqual(r.returncode, 2)
        self.assertIn("plc: error:", r.stderr)


class InstalledAlone(unittest.TestCase):
    def test_a_package_without_its_library_names_what_it_looks_for(self):
        """The host's modules installed as a package of their own (as pip
        installs them), with no library anywhere: one line that names the
        library and the places searched, none inside the package."""
        import shutil
        import subprocess
        import sys
        from helpers import REPO, host_env
        from host import library
        if any(os.path.exists(os.path.join(p, "share", "conveyor_plc")) for p in library.search_prefixes()):
            self.skipTest("a conveyor PLC library is installed on this machine")
        with tempfile.TemporaryDirectory() as site:
            shutil.copytree(os.path.join(REPO, "host"), os.path.join(site, "conveyor_plc_host"))
            env = host_env({"PYTHONPATH": site})
            for args in (["run", "--cycles", "1"], ["vars"]):
                with self.subTest(args=args):
                    r = subprocess.run([sys.executable, "-m", "conveyor_plc_host", *args], env=env, cwd=site,
                                       capture_output=True, text=True, timeout=60)
                    self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn("libconveyor_plc.so.1 in the system's library search", r.stderr)
                    self.assertIn("/usr/share/conveyor_plc", r.stderr)
                    self.assertNotIn(site, r.stderr)


class ClosedStreams(unittest.TestCase):
    def test_a_closed_standard_output_or_error_is_no_failure(self):
        import subprocess
        from helpers import host_command, host_env
        for fd, args, status in [(1, ["vars", "--vars", FIXTURE_VARS, "--format", "csv"], 0),
                                 (2, ["run", "--vars", FIXTURE_VARS, "--trace", "LAMP"], 2)]:
            with self.subTest(closed=fd):
                r = subprocess.run(host_command(*args), env=host_env(), timeout=60, capture_output=True,
                                   preexec_fn=lambda fd=fd: os.close(fd))
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertNotIn(b"Traceback", r.stderr)


class Listing(unittest.TestCase):
    def test_vars_lists_every_row(self):
        r = run_host("vars", "--vars", FIXTURE_VARS, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = r.stdout.splitlines()
        self.assertEqual(len(rows), 45)
        self.assertEqual(rows[0].split(), ["index", "name", "type", "size", "family", "path"])
        self.assertEqual(rows[1 + 20].split(), ["20", "BLINK_TIMER.PT", "TIME", "8", "value",
                                                "RES0__INSTANCE3.BLINK_TIMER.PT"])
        self.assertEqual(rows[1 + 23].split()[:4], ["23", "BLINK_TIMER.PHASE", "SINT", "1"])

    def test_vars_as_json_and_csv(self):
        r = run_host("vars", "--vars", FIXTURE_VARS, "--format", "json", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(len(doc["variables"]), 44)
        self.assertEqual(doc["variables"][20], {"index": 20, "name": "BLINK_TIMER.PT", "iec_type": "TIME", "size": 8,
                                                "family": "value", "path": "RES0__INSTANCE3.BLINK_TIMER.PT",
                                                "traced": True, "forceable": True, "clock_time": False,
                                                "description": "blink timer: preset, the flashing's half period "
                                                               "(the program writes T#1s each cycle)"})
        # Every variable says what it does; the two clock readings are marked as such.
        self.assertTrue(all(v["description"] for v in doc["variables"]))
        self.assertEqual([v["name"] for v in doc["variables"] if v["clock_time"]],
                         ["BLINK_TIMER.T_NOW", "BLINK_TIMER.T_START"])
        r = run_host("vars", "--vars", FIXTURE_VARS, "--format", "csv", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = list(csv.DictReader(io.StringIO(r.stdout)))
        self.assertEqual([int(row["index"]) for row in rows], list(range(44)))
        self.assertEqual((rows[23]["name"], rows[23]["iec_type"], rows[23]["forceable"]),
                         ("BLINK_TIMER.PHASE", "SINT", "true"))
        self.assertEqual((rows[5]["description"], rows[5]["clock_time"]),
                         ("run request 1: drive 1 runs while it is on and inhibit 1 off", "false"))


if __name__ == "__main__":
    unittest.main()
