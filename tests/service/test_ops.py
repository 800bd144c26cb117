"""conveyor-plcd --http as operations see it: scraped by a real Prometheus
server (Debian's prometheus, on loopback, 1 s scrape interval), its
exposition checked by promtool, and the plc command attached to it with
--connect (forces cross-checked by an independent Modbus client)."""
from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

from ports import free_port
from test_service import READ_COILS, Client

PLCD = os.environ.get("PLCD", "")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PLC = [sys.executable, os.path.join(REPO, "scripts", "plc")]
TOKEN = "ops-test-token-0123456789abcdef"
LAMP_HALF_PERIOD_CYCLES = 52   # 1.04 s at 20 ms
LATE_CYCLES = 10               # cycles in which a busy machine's service may take no trace


def has_http() -> bool:
    if not (PLCD and os.path.exists(PLCD)):
        return False
    usage = subprocess.run([PLCD, "--help"], capture_output=True, text=True, timeout=30).stdout
    return "--http" in usage


class Service:
    """conveyor-plcd with Modbus and HTTP on free loopback ports."""

    def __init__(self, env=None):
        self.dir = tempfile.TemporaryDirectory(prefix="plcd-ops-")
        self.proc = subprocess.Popen(
            [PLCD, "--state-dir", os.path.join(self.dir.name, "state"), "--modbus", "127.0.0.1:0",
             "--http", "127.0.0.1:0"],
            cwd=self.dir.name, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True, env=dict(os.environ, **(env or {})))
        self.lines, self.url, self.modbus_port = [], None, None
        ready = threading.Event()

        def read():
            for line in self.proc.stderr:
                self.lines.append(line)
                m = re.search(r"Modbus TCP listening on 127\.0\.0\.1:(\d+)", line)
                if m:
                    self.modbus_port = int(m.group(1))
                m = re.search(r"HTTP listening on (http://127\.0\.0\.1:\d+)/", line)
                if m:
                    self.url = m.group(1)
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(30) or self.url is None:
            self.close()
            raise AssertionError("the service did not start:\n" + "".join(self.lines))

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        self.proc.stderr.close()
        self.dir.cleanup()


def plc(*args, env=None, timeout=60):
    e = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    e.pop("PLC_CONNECT", None)
    e.pop("PLC_WEB_TOKEN", None)
    e.update(env or {})
    return subprocess.run(PLC + list(args), capture_output=True, text=True, timeout=timeout, env=e)


def get(url: str) -> bytes:
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read()


@unittest.skipUnless(has_http(), "PLCD names no conveyor-plcd with an HTTP front-end")
class Prometheus(unittest.TestCase):
    @unittest.skipUnless(shutil.which("prometheus") and shutil.which("promtool"), "prometheus is not installed")
    def test_scraped_cycle_count_rises_and_promtool_accepts_the_page(self):
        service = Service()
        self.addCleanup(service.close)
        # Modbus requests first, so that the front-ends' counters are on the
        # page: one connection's requests are served in turn, so the first
        # is counted once the second has its answer.
        c = Client(service.modbus_port)
        c.read_bits(READ_COILS, 0, 16)
        c.read_bits(READ_COILS, 0, 16)
        c.close()
        page = get(service.url + "/metrics")
        check = subprocess.run(["promtool", "check", "metrics"], input=page, capture_output=True, timeout=60)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, b""))
        text = page.decode()
        self.assertIn('conveyor_plc_start_lateness_seconds_bucket{le="+Inf"}', text)
        self.assertRegex(text, r'modbus_requests_total\{function="1"\} [1-9]')

        folder = tempfile.TemporaryDirectory(prefix="plcd-prometheus-")
        self.addCleanup(folder.cleanup)
        target = urllib.parse.urlsplit(service.url).netloc
        config = os.path.join(folder.name, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    f"scrape_configs:\n  - job_name: plcd\n    static_configs:\n      - targets: ['{target}']\n")
        port = free_port()
        log = open(os.path.join(folder.name, "prometheus.log"), "wb")
        self.addCleanup(log.close)
        prom = subprocess.Popen(["prometheus", f"--config.file={config}",
                                 f"--storage.tsdb.path={os.path.join(folder.name, 'data')}",
                                 f"--web.listen-address=127.0.0.1:{port}"],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)

        def stop_prometheus():
            prom.terminate()
            try:
                prom.wait(30)
            except subprocess.TimeoutExpired:
                prom.kill()
                prom.wait()
        self.addCleanup(stop_prometheus)

        api = f"http://127.0.0.1:{port}/api/v1/query?query="

        def samples():
            try:
                doc = json.loads(get(api + urllib.parse.quote('conveyor_plc_cycles_total{job="plcd"}[60s]')))
            except OSError:
                return []   # not listening yet
            result = doc["data"]["result"]
            return [(float(t), int(v)) for t, v in result[0]["values"]] if result else []

        got = []
        deadline = time.monotonic() + 60
        while len(got) < 3 and time.monotonic() < deadline and prom.poll() is None:
            time.sleep(0.5)
            got = samples()
        self.assertGreaterEqual(len(got), 3, f"scraped samples: {got}")
        counts = [v for _, v in got]
        self.assertEqual(counts, sorted(set(counts)), f"the cycle count does not rise: {got}")
        targets = json.loads(get(f"http://127.0.0.1:{port}/api/v1/targets"))["data"]["activeTargets"]
        self.assertEqual([(t["health"], t["lastError"]) for t in targets], [("up", "")])


@unittest.skipUnless(has_http(), "PLCD names no conveyor-plcd with an HTTP front-end")
class Connect(unittest.TestCase):
    def test_commands_against_the_service(self):
        service = Service()
        self.addCleanup(service.close)
        url = service.url
        follower = subprocess.Popen(PLC + ["--connect", url, "log", "-f"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: follower.poll() is None and follower.kill())
        followed = []
        reader = threading.Thread(target=lambda: followed.extend(follower.stdout), daemon=True)
        self.assertIn("level 0", follower.stdout.readline())
        reader.start()

        trace = subprocess.Popen(PLC + ["--connect", url, "trace", "OUTPUT_02", "--seconds", "6", "--format", "jsonl"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = trace.stdout.readline()   # the value at the start: the stream is open
        r = plc("--connect", url, "force", "INPUT_05=TRUE,INPUT_01=TRUE")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        # One force table: the coil reads back as forced at once.
        c = Client(service.modbus_port)
        self.addCleanup(c.close)
        coils = c.read_bits(READ_COILS, 0, 16)
        self.assertEqual((coils[5], coils[1]), (1, 1))

        r = plc("--connect", url, "vars", "--format", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = {v["name"]: v for v in json.loads(r.stdout)["variables"]}
        self.assertEqual(len(doc), 44)
        self.assertEqual((doc["INPUT_05"]["forced"], doc["INPUT_06"]["forced"]), ("TRUE", None))

        out, err = trace.communicate(timeout=60)
        self.assertEqual((trace.returncode, err), (0, ""))
        lamp = [json.loads(line)["cycle"] for line in [first] + out.splitlines()]
        # The start's value; lit by the request (the first force); the
        # inhibit's edge, off the blinker's beat; from then on every 52 cycles.
        self.assertGreaterEqual(len(lamp), 6, lamp)
        # On the real scan an edge shows in the first trace the service takes
        # after it, so some may come a few cycles late, never early: against
        # the rhythm's earliest edge each is on time or at most LATE_CYCLES
        # behind, while a wrong rhythm drifts a whole period difference per edge.
        behind = [c - i * LAMP_HALF_PERIOD_CYCLES for i, c in enumerate(lamp[3:])]
        self.assertLessEqual(max(behind) - min(behind), LATE_CYCLES, lamp)

        r = plc("--connect", url, "release", "--all")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = plc("--connect", url, "vars", "--format", "json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(all(v["forced"] is None for v in json.loads(r.stdout)["variables"]))

        r = plc("--connect", url, "stats", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreater(json.loads(r.stdout)["cycles"], 0)

        # The follower printed the audit lines of the force and the release
        # (the held ones before it followed, then the new ones).
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any("released every force" in line for line in list(followed)):
            time.sleep(0.05)
        lines = list(followed)
        self.assertTrue(any(re.search(r"^INFO +#\d+ .*audit: http \S+ forced INPUT_05 := TRUE", line)
                            for line in lines), lines)
        self.assertTrue(any("audit: http" in line and "released every force" in line for line in lines), lines)

        service.close()
        follower.wait(30)
        reader.join(10)
        follower.stdout.close()
        err = follower.stderr.read()
        follower.stderr.close()
        self.assertEqual(follower.returncode, 0, err)
        self.assertIn("stopped", err)
        self.assertNotIn("Traceback", err)
        r = plc("--connect", url, "vars")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines(), [f"plc: error: cannot reach {url}: connection refused"])

    def test_a_wrong_token_is_one_line_and_status_2(self):
        service = Service(env={"PLC_WEB_TOKEN": TOKEN})
        self.addCleanup(service.close)
        for env, said in (({}, "access token is required"), ({"PLC_WEB_TOKEN": TOKEN[::-1]}, "wrong access token")):
            with self.subTest(said=said):
                r = plc("--connect", service.url, "force", "INPUT_05=TRUE", env=env)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn(said, r.stderr)
        r = plc("--connect", service.url, "vars", env={"PLC_WEB_TOKEN": TOKEN})
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
