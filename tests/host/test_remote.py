"""plc --connect: the commands against a running PLC's HTTP API, as a user
runs them (the plc program in a process of its own), against plc web --sim
(simulated time paced at the scan period, so cycles are exact), with and
without an access token, and against a server that is gone."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from helpers import host_command, host_env, library_path, parse_vcd, run_host, vars_path

TOKEN = "remote-test-token-0123456789"
LAMP_HALF_PERIOD_CYCLES = 52   # 1.04 s at 20 ms


class WebServer:
    """plc web --sim on a free loopback port, in a process of its own."""

    def __init__(self, *extra):
        self.proc = subprocess.Popen(
            host_command("web", "--sim", "--port", "0", "--lib", library_path(), "--vars", vars_path(), *extra),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=host_env())
        self.lines = []
        found = threading.Event()
        self.url = None

        def read():
            for line in self.proc.stderr:
                self.lines.append(line)
                m = re.search(r"serving (https?://127\.0\.0\.1:\d+)/", line)
                if m:
                    self.url = m.group(1)
                    found.set()
            found.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not found.wait(60) or self.url is None:
            self.stop()
            raise AssertionError("plc web did not start:\n" + "".join(self.lines))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        self.proc.stderr.close()


def plc(*args, env=None, timeout=60):
    return run_host(*args, env=env, timeout=timeout)


@unittest.skipUnless(library_path(), "no built library")
class OpenServer(unittest.TestCase):
    """Loopback without a token, as plc web serves by default."""

    @classmethod
    def setUpClass(cls):
        cls.server = WebServer()
        cls.url = cls.server.url

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def tearDown(self):
        plc("--connect", self.url, "release", "--all")

    def vars_doc(self):
        r = plc("vars", "--connect", self.url, "--format", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return {v["name"]: v for v in json.loads(r.stdout)["variables"]}

    def test_force_shows_in_vars_and_release_undoes_it(self):
        r = plc("--connect", self.url, "force", "INPUT_05=TRUE", "BLINK_TIMER.PT=T#500ms")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(r.stdout.splitlines(), ["forced INPUT_05 := TRUE", "forced BLINK_TIMER.PT := T#500ms"])
        doc = self.vars_doc()
        self.assertEqual(len(doc), 44)
        self.assertEqual(doc["INPUT_05"]["forced"], "TRUE")
        self.assertEqual(doc["BLINK_TIMER.PT"]["forced"], "T#500ms")
        self.assertIsNone(doc["INPUT_06"]["forced"])

        r = plc("--connect", self.url, "release", "INPUT_05")
        self.assertEqual((r.returncode, r.stdout), (0, "released INPUT_05\n"))
        doc = self.vars_doc()
        self.assertIsNone(doc["INPUT_05"]["forced"])
        self.assertEqual(doc["BLINK_TIMER.PT"]["forced"], "T#500ms")
        r = plc("--connect", self.url, "release", "--all")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(all(v["forced"] is None for v in self.vars_doc().values()))

    def test_trace_records_every_lamp_edge_with_its_cycle(self):
        # Drive 1 requested and inhibited: the lamp flashes, 52 cycles on and
        # 52 off. The trace is started first and sees the forces take hold.
        with tempfile.TemporaryDirectory() as tmp:
            vcd = os.path.join(tmp, "t.vcd")
            trace = subprocess.Popen(host_command("--connect", self.url, "trace", "OUTPUT_02,OUTPUT_00",
                                                  "BLINK_TIMER.ET", "--seconds", "6", "--format", "jsonl",
                                                  "--vcd", vcd),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=host_env())
            first = trace.stdout.readline()   # the values at the start: the stream is open
            r = plc("--connect", self.url, "force", "INPUT_05=TRUE,INPUT_01=TRUE")
            self.assertEqual(r.returncode, 0, r.stderr)
            out, err = trace.communicate(timeout=60)
            self.assertEqual((trace.returncode, err), (0, ""))
            rows = [json.loads(line) for line in [first] + out.splitlines()]
            lamp = [row["cycle"] for row in rows if row["variable"] == "OUTPUT_02"]
            # lamp[0] is the value at the start; the request (the first force)
            # lights it, the inhibit's edge comes off the blinker's beat, and
            # from then on it changes every 52 cycles.
            self.assertGreaterEqual(len(lamp), 6, rows)
            self.assertEqual([b - a for a, b in zip(lamp[3:], lamp[4:])], [LAMP_HALF_PERIOD_CYCLES] * (len(lamp) - 4))
            self.assertEqual([row["value"] for row in rows if row["variable"] == "OUTPUT_00"][-1], False)
            elapsed = [row for row in rows if row["variable"] == "BLINK_TIMER.ET"]
            self.assertTrue(elapsed and all(row["literal"].startswith("T#") for row in elapsed))
            with open(vcd, encoding="utf-8") as f:
                dump = parse_vcd(f.read())
            ident = next(i for i, (_, _, name) in dump["vars"].items() if name == "OUTPUT_02")
            self.assertEqual(len(dump["changes"][ident]), len(lamp))

    def test_ctrl_c_ends_a_trace_and_keeps_what_came(self):
        with tempfile.TemporaryDirectory() as tmp:
            vcd = os.path.join(tmp, "t.vcd")
            trace = subprocess.Popen(host_command("--connect", self.url, "trace", "OUTPUT_02", "--seconds", "600",
                                                  "--vcd", vcd),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=host_env())
            trace.stdout.readline()
            self.assertIn("OUTPUT_02", trace.stdout.readline())   # streaming
            trace.send_signal(signal.SIGINT)
            out, err = trace.communicate(timeout=10)
            self.assertEqual((trace.returncode, err), (0, ""))
            with open(vcd, encoding="utf-8") as f:
                self.assertIn("OUTPUT_02", {name for _, _, name in parse_vcd(f.read())["vars"].values()})

    def test_stats_and_log(self):
        r = plc("--connect", self.url, "stats", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        self.assertEqual(doc["server"], self.url)
        self.assertGreater(doc["cycles"], 0)
        self.assertEqual(doc["period_ms"], 20)
        r = plc("--connect", self.url, "stats")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"cycles run: +\d+")
        r = plc("--connect", self.url, "log")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([line.split(":")[0] for line in r.stdout.splitlines() if line.startswith("level")],
                         ["level 0 (critical)", "level 1 (warning)", "level 2 (info)", "level 3 (debug)"])

    def test_bad_input_is_one_line_and_status_2(self):
        cases = [
            (("force", "INPUT_05=MAYBE"), "INPUT_05"),
            (("force", "NO_SUCH_VAR=TRUE"), "NO_SUCH_VAR"),
            (("force", "INPUT_05"), "NAME=VALUE"),
            (("release",), "--all"),
            (("trace", "NO_SUCH_VAR", "--seconds", "1"), "NO_SUCH_VAR"),
            (("trace", "OUTPUT_00", "--seconds", "0"), "--seconds"),
        ]
        for args, mention in cases:
            with self.subTest(args=args):
                r = plc("--connect", self.url, *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(mention, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
        self.assertTrue(all(v["forced"] is None for v in self.vars_doc().values()))


@unittest.skipUnless(library_path(), "no built library")
class TokenAndGoneServer(unittest.TestCase):
    def test_token_rules_and_a_server_that_went_away(self):
        with tempfile.TemporaryDirectory() as tmp:
            good, bad = os.path.join(tmp, "good"), os.path.join(tmp, "bad")
            for path, token in ((good, TOKEN), (bad, TOKEN[::-1])):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(token + "\n")
            server = WebServer("--token-file", good)
            try:
                url = server.url
                refused = [
                    ({}, ("--connect", url, "vars"), "access token is required"),
                    ({}, ("--connect", url, "--token-file", bad, "stats"), "wrong access token"),
                    ({"PLC_WEB_TOKEN": TOKEN[::-1]}, ("--connect", url, "force", "INPUT_05=TRUE"),
                     "wrong access token"),
                    ({}, ("--connect", url + "/?token=" + TOKEN, "vars"), "out of the URL"),
                ]
                for env, args, said in refused:
                    with self.subTest(args=args):
                        r = plc(*args, env=env)
                        self.assertEqual(r.returncode, 2)
                        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                        self.assertIn(said, r.stderr)
                        self.assertNotIn(TOKEN, r.stderr)
                for env, args in (({"PLC_WEB_TOKEN": TOKEN}, ("stats", "--json")),
                                  ({"PLC_CONNECT": url}, ("vars", "--token-file", good, "--format", "json"))):
                    with self.subTest(args=args):
                        r = plc(*((() if "PLC_CONNECT" in env else ("--connect", url)) + args), env=env)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        json.loads(r.stdout)

                # A follower and a trace see the server stop: one line each.
                follower = subprocess.Popen(host_command("--connect", url, "log", "-f"), stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True, env=host_env({"PLC_WEB_TOKEN": TOKEN}))
                tracer = subprocess.Popen(host_command("--connect", url, "trace", "OUTPUT_02", "--seconds", "60"),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                          env=host_env({"PLC_WEB_TOKEN": TOKEN}))
                self.assertIn("level 0", follower.stdout.readline())
                tracer.stdout.readline()                                  # the header
                self.assertIn("OUTPUT_02", tracer.stdout.readline())   # the start's value: it is streaming
                time.sleep(0.5)
            finally:
                server.stop()
            for proc, status in ((follower, 0), (tracer, 1)):
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, status, err)
                self.assertEqual(len(err.splitlines()), 2 if proc is follower else 1, err)
                self.assertIn("stopped", err)
                self.assertNotIn("Traceback", err)

            for args in (("vars",), ("force", "INPUT_05=TRUE"), ("log", "-f")):
                with self.subTest(gone=args):
                    r = plc("--connect", url, *args, env={"PLC_WEB_TOKEN": TOKEN})
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr.splitlines(), [f"plc: error: cannot reach {url}: connection refused"])

    @unittest.skipUnless(shutil.which("openssl"), "no openssl to make a certificate")
    def test_https_checks_the_servers_certificate(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, capture_output=True, timeout=60)
            server = WebServer("--tls-cert", cert, "--tls-key", key)
            try:
                url = server.url
                r = plc("--connect", url, "vars")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn("CERTIFICATE_VERIFY_FAILED", r.stderr)
                r = plc("--connect", url, "vars", "--format", "json", env={"SSL_CERT_FILE": cert})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(json.loads(r.stdout)["variables"]), 44)
            finally:
                server.stop()

    def test_remote_only_commands_need_a_server(self):
        for args in (("force", "INPUT_05=TRUE"), ("release", "--all"), ("trace", "OUTPUT_00"), ("log", "-f"),
                     ("--connect", "http://127.0.0.1:9", "run")):
            with self.subTest(args=args):
                r = plc(*args, env={"PLC_CONNECT": ""})
                self.assertEqual(r.returncode, 2)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
