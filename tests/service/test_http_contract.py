"""The page's contract, run against both page servers: `plc web` (the host
program) and `conveyor-plcd --http` (the service). The same cases, as a page
or a script drives them over loopback with the standard library's HTTP
client, so that the two servers cannot drift apart: the snapshot and state,
a force and the frame that shows it, releases, bad requests, tokens, and
requests of another Host or Origin.

Each server runs twice: open on 127.0.0.1, and with an access token
(PLC_WEB_TOKEN), as on any other address.
"""
from __future__ import annotations

import http.client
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

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PLCD = os.environ.get("PLCD", "")
LIB = os.environ.get("PLC_LIB", "")
VARS = os.environ.get("PLC_VARS", "")
# The sanitizer builds' library cannot be loaded into a plain python3.
HOST_SERVER = os.environ.get("PLC_CONTRACT_HOST", "1") == "1"
TOKEN = "contract-token-0123456789abcdef"
STREAM_EVENTS = 200   # a bound on the events read while waiting for one


class Process:
    """One server process; `port` is read from its start-up line."""

    def __init__(self, args, pattern, env=None, cwd=None):
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)
        self.lines: list[str] = []
        self.port = None
        ready = threading.Event()

        def read():
            for line in self.proc.stderr:
                self.lines.append(line.rstrip("\n"))
                m = re.search(pattern, line)
                if m and self.port is None:
                    self.port = int(m.group(1))
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(30) or self.port is None:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the server did not start:\n" + "\n".join(self.lines))

    def stop(self):
        """Stops the server with SIGTERM; raises unless it ends cleanly (exit 0)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.reader.join(5)
        self.proc.stderr.close()
        if rc != 0:
            raise AssertionError(f"the server ended with status {rc}:\n" + "\n".join(self.lines[-30:]))


def start_plc_web(token=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = REPO + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env.pop("PLC_WEB_TOKEN", None)
    if token:
        env["PLC_WEB_TOKEN"] = token
    args = [sys.executable, "-m", "host", "web", "--lib", LIB, "--vars", VARS, "--port", "0", "--no-python"]
    return Process(args, r"serving https?://127\.0\.0\.1:(\d+)/", env=env), None


def start_service(token=None):
    env = dict(os.environ)
    env.pop("PLC_WEB_TOKEN", None)
    if token:
        env["PLC_WEB_TOKEN"] = token
    folder = tempfile.TemporaryDirectory(prefix="plcd-http-")
    args = [PLCD, "--state-dir", os.path.join(folder.name, "state"), "--modbus", "127.0.0.1:0",
            "--http", "127.0.0.1:0"]
    return Process(args, r"HTTP listening on http://127\.0\.0\.1:(\d+)/", env=env, cwd=folder.name), folder


def request(port, method, path, body=None, headers=None, raw=None):
    """(status, JSON document or None, response headers)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        h = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=data, headers=h)
        resp = conn.getresponse()
        text = resp.read()
    finally:
        conn.close()
    try:
        doc = json.loads(text)
    except ValueError:
        doc = None
    return resp.status, doc, resp.headers


class Stream:
    """GET /events, then its events one by one."""

    def __init__(self, port, headers=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.conn.request("GET", "/events", headers=headers or {})
        self.resp = self.conn.getresponse()
        self.status = self.resp.status

    def next(self):
        """(name, document) of the next event, comments skipped; None at the end."""
        name, data = None, []
        while True:
            line = self.resp.readline()
            if not line:
                return None
            line = line.decode().rstrip("\n")
            if not line:
                if data:
                    return name or "message", json.loads("\n".join(data))
                name = None
                continue
            if line.startswith(":") or line.startswith("retry:"):
                continue
            field, _, value = line.partition(": ")
            if field == "event":
                name = value
            elif field == "data":
                data.append(value)

    def frame_with(self, predicate):
        """The first frame for which predicate holds (bounded); frames seen on the way."""
        seen = []
        for _ in range(STREAM_EVENTS):
            event = self.next()
            if event is None:
                break
            name, doc = event
            if name == "frame":
                seen.append(doc)
                if predicate(doc):
                    return doc, seen
        raise AssertionError(f"no such frame in {len(seen)} frames")

    def close(self):
        self.conn.close()


class Contract:
    """The cases; a subclass says which server (start = a launcher)."""

    start = None

    @classmethod
    def setUpClass(cls):
        cls.open, cls._open_dir = cls.start()
        cls.guarded, cls._guarded_dir = cls.start(TOKEN)
        cls.port, cls.gport = cls.open.port, cls.guarded.port
        for port in (cls.port, cls.gport):   # past the first frame, which has every value
            for _ in range(500):
                doc = request(port, "GET", "/api/state", headers={"X-PLC-Token": TOKEN})[1]
                if doc["cycle"] is not None:
                    break
                time.sleep(0.01)
        cls.idx = {v["name"]: v["i"] for v in doc["vars"]}

    @classmethod
    def tearDownClass(cls):
        try:
            cls.open.stop()
            cls.guarded.stop()
        finally:
            for d in (cls._open_dir, cls._guarded_dir):
                if d is not None:
                    d.cleanup()

    def setUp(self):
        # Every case starts from both inputs FALSE and nothing forced (a
        # released input keeps its last forced value).
        for name in ("INPUT_01", "INPUT_05"):
            self.assertEqual(self.force(name, "FALSE")[0], 200)
        self.release_all()

    def force(self, name, value, port=None, headers=None):
        return request(port or self.port, "POST", "/api/force", {"name": name, "value": value}, headers)

    def release_all(self):
        status, doc, _ = request(self.port, "POST", "/api/release", {"all": True})
        self.assertEqual((status, doc["forces"]), (200, {}))

    def forces(self):
        return request(self.port, "GET", "/api/state")[1]["forces"]

    # -- what a page starts from ------------------------------------------------
    def test_snapshot_and_state_have_the_page_shape(self):
        status, state, headers = request(self.port, "GET", "/api/state")
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        s = Stream(self.port)
        try:
            self.assertEqual((s.status, s.resp.headers["Content-Type"]), (200, "text/event-stream"))
            name, snap = s.next()
            frame, _ = s.frame_with(lambda f: True)
        finally:
            s.close()
        self.assertEqual(name, "snapshot")
        for doc in (state, snap):
            self.assertEqual(set(doc), {"vars", "groups", "drives", "period_ns", "window_s", "frame_hz", "library",
                                        "sim", "seq", "base", "frames", "values", "cycle", "tick", "forces", "held",
                                        "log", "stats"})
            self.assertEqual(len(doc["vars"]), 44)
            self.assertEqual(set(doc["vars"][0]), {"i", "name", "path", "type", "group", "forceable", "description",
                                                   "clock"})
            self.assertEqual([v["i"] for v in doc["vars"]], list(range(44)))
            self.assertEqual([g["id"] for g in doc["groups"]], ["RES0__INSTANCE0", "RES0__INSTANCE3", "RES0__INSTANCE4"])
            self.assertEqual(doc["groups"][0]["caption"], "INTERFACEIN: input points")
            self.assertEqual(doc["drives"][0], {"request": "INPUT_05", "inhibit": "INPUT_01", "drive": "OUTPUT_00",
                                                "lamp": "OUTPUT_02"})
            self.assertEqual((doc["period_ns"], doc["window_s"], doc["frame_hz"]), (20_000_000, 60, 20))
            self.assertEqual(set(doc["base"]), {"cycle", "values"})
            self.assertEqual(len(doc["values"]), 44)
            self.assertEqual(doc["values"][self.idx["BLINK_TIMER.PT"]], 1_000_000_000)
            self.assertIs(doc["values"][self.idx["OUTPUT_00"]], False)
        self.assertEqual(frame["seq"], snap["seq"] + 1)
        self.assertLessEqual(set(frame), {"seq", "cycle", "tick", "v", "t", "e", "log", "f", "h", "stats"})
        self.assertLessEqual({"seq", "cycle", "tick", "v", "t"}, set(frame))

    # -- changes ------------------------------------------------------------------
    def test_a_force_then_the_frame_that_shows_it(self):
        i05, o00 = str(self.idx["INPUT_05"]), str(self.idx["OUTPUT_00"])
        s = Stream(self.port)
        try:
            s.next()
            status, doc, _ = self.force("input_05", "TRUE")   # names as on the command line
            self.assertEqual(status, 200, doc)
            self.assertEqual((doc["ok"], doc["variable"], doc["value"]), (True, "INPUT_05", "TRUE"))
            self.assertEqual(doc["forces"], {i05: {"value": True, "text": "TRUE"}})
            f, seen = s.frame_with(lambda f: o00 in f["v"])
            self.assertIs(f["v"][o00], True)
            self.assertIn([self.idx["OUTPUT_00"], 1], [[i, v] for _, i, v in f["e"]])
            self.assertTrue(all(x["v"].get(i05) is not False for x in seen))
            self.assertTrue(any(x.get("f") == doc["forces"] for x in seen), "the force reaches open pages")
        finally:
            s.close()
        self.assertEqual(self.forces(), {i05: {"value": True, "text": "TRUE"}})

    def test_release_one_and_release_all(self):
        i01, i05 = str(self.idx["INPUT_01"]), str(self.idx["INPUT_05"])
        self.assertEqual(self.force("INPUT_05", "TRUE")[0], 200)
        status, doc, _ = self.force(self.idx["INPUT_01"], "TRUE")   # a debug index names a variable too
        self.assertEqual((status, set(doc["forces"])), (200, {i01, i05}))
        s = Stream(self.port)
        try:
            s.next()
            status, doc, _ = request(self.port, "POST", "/api/release", {"name": "INPUT_05"})
            self.assertEqual((status, doc["ok"], doc["forces"], doc["restored"]),
                             (200, True, {i01: {"value": True, "text": "TRUE"}}, []))
            s.frame_with(lambda f: f.get("f") == doc["forces"])
            status, doc, _ = request(self.port, "POST", "/api/release", {"all": True})
            self.assertEqual((status, doc["ok"], doc["forces"]), (200, True, {}))
            s.frame_with(lambda f: f.get("f") == {})
        finally:
            s.close()

    def test_a_release_says_what_it_leaves_and_a_restore_puts_it_back(self):
        i01, i05 = str(self.idx["INPUT_01"]), str(self.idx["INPUT_05"])
        s = Stream(self.port)
        try:
            s.next()
            for name in ("INPUT_05", "INPUT_01"):
                self.assertEqual(self.force(name, "TRUE")[0], 200)
            seen = {}
            for _ in range(200):   # until both are in effect
                seen.update(s.frame_with(lambda f: True)[0]["v"])
                if seen.get(i05) is True and seen.get(i01) is True:
                    break
            # A plain release leaves both inputs TRUE: held, with their values from before.
            status, doc, _ = request(self.port, "POST", "/api/release", {"all": True})
            self.assertEqual((status, doc["forces"], doc["restored"]), (200, {}, []))
            held = {"value": True, "text": "TRUE", "before": False, "before_text": "FALSE"}
            self.assertEqual({i: doc["held"].get(i) for i in (i01, i05)}, {i01: held, i05: held})
            self.assertEqual(set(request(self.port, "GET", "/api/state")[1]["held"]), {i01, i05})
            s.frame_with(lambda f: set(f.get("h", ())) == {i01, i05})
            # Release and restore: forced back for a cycle, then released; the reply comes after.
            status, doc, _ = request(self.port, "POST", "/api/release", {"all": True, "restore": True})
            self.assertEqual((status, sorted(doc["restored"]), doc["forces"], doc["held"]),
                             (200, ["INPUT_01", "INPUT_05"], {}, {}))
            state = request(self.port, "GET", "/api/state")[1]
            self.assertEqual([state["values"][int(i)] for i in (i01, i05)], [False, False])
            s.frame_with(lambda f: f.get("h") == {})
        finally:
            s.close()
        status, doc, _ = request(self.port, "POST", "/api/release", {"name": "INPUT_09", "restore": True})
        self.assertEqual((status, doc["restored"]), (200, []))
        status, doc, _ = request(self.port, "POST", "/api/release", {"name": "INPUT_05", "restore": "yes"})
        self.assertEqual((status, doc["ok"]), (400, False))

    def test_every_first_force_is_put_back_by_a_restoring_release(self):
        # The server drops the record of a variable released and back at its
        # value from before while its frames go out; a first force's record
        # goes in just before its force, and must never be dropped in that gap.
        # Each round is checked at its reply.
        for k in range(40):
            for name in ("INPUT_01", "INPUT_05"):
                self.assertEqual(self.force(name, "TRUE")[0], 200, f"round {k}")
            status, doc, _ = request(self.port, "POST", "/api/release", {"all": True, "restore": True})
            self.assertEqual((status, sorted(doc["restored"]), doc["held"]), (200, ["INPUT_01", "INPUT_05"], {}),
                             f"round {k}")
            values = request(self.port, "GET", "/api/state")[1]["values"]
            self.assertEqual([values[self.idx[n]] for n in ("INPUT_01", "INPUT_05")], [False, False], f"round {k}")

    def test_a_typed_literal_of_another_type(self):
        status, doc, _ = self.force("BLINK_TIMER.PT", "T#500ms")
        self.assertEqual((status, doc["value"]), (200, "T#500ms"), doc)
        self.assertEqual(self.forces()[str(self.idx["BLINK_TIMER.PT"])], {"value": 500_000_000, "text": "T#500ms"})

    def test_bad_requests_get_a_json_error_and_change_nothing(self):
        self.assertEqual(self.force("INPUT_05", "TRUE")[0], 200)
        before = self.forces()
        force = "/api/force"
        cases = [
            ("bad JSON", "POST", force, b"{not json", {}, 400),
            ("not an object", "POST", force, b"[1, 2]", {}, 400),
            ("not UTF-8", "POST", force, b'{"name": "\xff", "value": "TRUE"}', {}, 400),
            ("unknown name", "POST", force, {"name": "INPUT_99", "value": "TRUE"}, {}, 400),
            ("name not a text", "POST", force, {"name": ["INPUT_05"], "value": "TRUE"}, {}, 400),
            ("no value", "POST", force, {"name": "INPUT_05"}, {}, 400),
            ("bad literal", "POST", force, {"name": "INPUT_05", "value": "TRU"}, {}, 400),
            ("literal of another type", "POST", force, {"name": "INPUT_05", "value": "T#1s"}, {}, 400),
            ("out of range", "POST", force, {"name": "BLINK_TIMER.PHASE", "value": "300"}, {}, 400),
            ("oversized body", "POST", force, b"{}" + b" " * 5000, {}, 413),
            ("not JSON", "POST", force, b'{"name": "INPUT_05", "value": "FALSE"}', {"Content-Type": "text/plain"}, 415),
            ("unknown release", "POST", "/api/release", {"name": "NOPE"}, {}, 400),
            ("GET on a write path", "GET", force, None, {}, 404),
            ("PUT", "PUT", force, {"name": "INPUT_05", "value": "FALSE"}, {}, 405),
            ("a path outside", "GET", "/../host/web.py", None, {}, 404),
        ]
        for what, method, path, body, headers, status in cases:
            with self.subTest(what):
                raw = body if isinstance(body, bytes) else None
                doc_body = body if isinstance(body, dict) else None
                h = dict(headers)
                if raw is not None:
                    h.setdefault("Content-Type", "application/json")
                got, doc, resp_headers = request(self.port, method, path, doc_body, h, raw=raw)
                self.assertEqual(got, status, doc)
                self.assertEqual(resp_headers["Content-Type"], "application/json")
                self.assertIs(doc["ok"], False)
                self.assertIsInstance(doc["error"], str)
        self.assertEqual(self.forces(), before)

    def test_hostile_inputs_get_a_json_error_and_change_nothing(self):
        before = self.forces()
        cases = [
            ("nested 2,000 deep", None, b"[" * 2000 + b"]" * 2000),
            ("odd name", {"name": "\u00b2", "value": "TRUE"}, None),
            ("huge literal", {"name": "BLINK_TIMER.PHASE", "value": "16#" + "F" * 3600}, None),
        ]
        for what, body, raw in cases:
            with self.subTest(what):
                got, doc, _ = request(self.port, "POST", "/api/force", body, {"Content-Type": "application/json"},
                                      raw=raw)
                self.assertEqual((got, doc["ok"]), (400, False), doc)
        self.assertEqual(self.forces(), before)

    def test_errors_name_what_is_wrong(self):
        cases = [
            ({"name": "INPUT_05", "value": "TRU"}, "INPUT_05=TRU: "),
            ({"name": "INPUT_99", "value": "TRUE"}, "unknown variable"),
            ({"name": "INPUT_05"}, "IEC literal"),
        ]
        for body, fragment in cases:
            with self.subTest(body=body):
                doc = request(self.port, "POST", "/api/force", body)[1]
                self.assertIn(fragment, doc["error"])

    # -- who may ask ----------------------------------------------------------------
    def test_a_token_on_every_request_and_the_header_only_for_writes(self):
        g, t = self.gport, TOKEN
        on = {"name": "INPUT_05", "value": "TRUE"}
        cases = [
            ("GET", "/", {}, None, 401),
            ("GET", "/app.js", {}, None, 401),
            ("GET", "/events", {}, None, 401),
            ("GET", "/api/state", {}, None, 401),
            ("GET", "/", {"X-PLC-Token": t[:-1] + "x"}, None, 401),
            ("GET", "/?token=" + t[:-1], {}, None, 401),
            ("GET", "/?token=" + t, {}, None, 200),
            ("GET", "/app.js", {"Cookie": "other=1; plc_token=" + t}, None, 200),
            ("GET", "/api/state", {"X-PLC-Token": t}, None, 200),
            ("POST", "/api/force", {}, on, 401),
            ("POST", "/api/force?token=" + t, {}, on, 401),
            ("POST", "/api/force", {"Cookie": "plc_token=" + t}, on, 401),
            ("POST", "/api/force", {"X-PLC-Token": "wrong-token-0123456789"}, on, 401),
        ]
        for method, path, headers, body, status in cases:
            with self.subTest(method=method, path=path.replace(t, "TOKEN"), headers=list(headers)):
                got, doc, _ = request(g, method, path, body, headers)
                self.assertEqual(got, status)
                if status == 401:
                    self.assertIn("token", doc["error"])
        self.assertEqual(request(g, "GET", "/api/state", headers={"X-PLC-Token": t})[1]["forces"], {})
        _, _, headers = request(g, "GET", "/?token=" + t)
        self.assertIn("plc_token=" + t, headers["Set-Cookie"])
        self.assertIn("SameSite=Strict", headers["Set-Cookie"])
        status, doc, _ = self.force("INPUT_05", "TRUE", port=g, headers={"X-PLC-Token": t})
        self.assertEqual(status, 200, doc)
        status, doc, _ = request(g, "POST", "/api/release", {"all": True}, {"X-PLC-Token": t})
        self.assertEqual(status, 200, doc)
        s = Stream(g, {"Cookie": "plc_token=" + t})
        try:
            self.assertEqual((s.status, s.next()[0]), (200, "snapshot"))
        finally:
            s.close()

    def test_another_host_or_origin_is_refused(self):
        p = self.port
        own = f"http://127.0.0.1:{p}"
        cases = [
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": "null"}, 403),
            ({"Origin": f"http://localhost:{p + 1}"}, 403),
            ({"Origin": own, "Sec-Fetch-Site": "cross-site"}, 403),
            # A name of another site that resolves to 127.0.0.1 (DNS rebinding).
            ({"Host": f"evil.example:{p}", "Origin": f"http://evil.example:{p}"}, 403),
            ({"Host": f"127.0.0.1:{p + 1}"}, 403),
            ({"Origin": own, "Sec-Fetch-Site": "same-origin"}, 200),
            ({"Host": f"localhost:{p}", "Origin": f"http://localhost:{p}"}, 200),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                self.release_all()
                got, doc, _ = self.force("INPUT_05", "TRUE", headers=headers)
                self.assertEqual(got, status, doc)
                self.assertEqual(bool(self.forces()), status == 200)
        self.assertEqual(request(p, "GET", "/", headers={"Host": f"evil.example:{p}"})[0], 403)
        self.assertEqual(request(p, "GET", "/events", headers={"Host": "evil.example"})[0], 403)
        got, _, _ = self.force("INPUT_05", "TRUE", port=self.gport,
                               headers={"X-PLC-Token": TOKEN, "Origin": "http://evil.example"})
        self.assertEqual(got, 403)

    def test_page_headers(self):
        status, _, headers = request(self.port, "GET", "/")
        self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        self.assertEqual((headers["X-Frame-Options"], headers["Referrer-Policy"]), ("DENY", "no-referrer"))
        self.assertNotIn("Set-Cookie", headers)
        for path, ctype in (("/app.js", "text/javascript; charset=utf-8"), ("/app.css", "text/css; charset=utf-8")):
            self.assertEqual(request(self.port, "GET", path)[2]["Content-Type"], ctype)


@unittest.skipUnless(HOST_SERVER and LIB and os.path.exists(LIB) and PLCD and os.path.exists(PLCD),
                     "no library for plc web, or no service, here")
class SameSnapshot(unittest.TestCase):
    """What both servers tell a page about the variables and the task is
    the same, word for word: names, groups, captions, descriptions, drives."""

    def test_both_servers_describe_the_same_application(self):
        docs = []
        for launch in (start_plc_web, start_service):
            proc, folder = launch()
            try:
                docs.append(request(proc.port, "GET", "/api/state")[1])
            finally:
                proc.stop()
                if folder is not None:
                    folder.cleanup()
        web, service = docs
        for key in ("vars", "groups", "drives", "period_ns", "window_s", "frame_hz", "sim"):
            with self.subTest(key):
                self.assertEqual(service[key], web[key])
        self.assertTrue(any(v["description"] for v in web["vars"]))


@unittest.skipUnless(HOST_SERVER and LIB and os.path.exists(LIB), "no library for plc web here")
class PlcWeb(Contract, unittest.TestCase):
    start = staticmethod(start_plc_web)


@unittest.skipUnless(PLCD and os.path.exists(PLCD), "PLCD names no conveyor-plcd program")
class Service(Contract, unittest.TestCase):
    start = staticmethod(start_service)


if __name__ == "__main__":
    unittest.main()
