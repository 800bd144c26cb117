"""plc web's server, driven as a page client drives it: the standard
library's HTTP client against the real library on 127.0.0.1."""

import argparse
import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from helpers import host_command, host_env, library_path, vars_path
from host import web
from host.common import Setup

LIB = library_path()


class Stream:
    """One event stream: GET /events, then its events one by one."""

    def __init__(self, port, headers=None, timeout=5.0):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.conn.request("GET", "/events", headers=headers or {})
        self.resp = self.conn.getresponse()
        self.status = self.resp.status

    def next(self):
        """(name, document) of the next event; comments are skipped; None at
        the stream's end."""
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

    def close(self):
        self.conn.close()


def request(port, method, path, body=None, headers=None, raw=None):
    """(status, JSON document or None, response headers)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    h = dict(headers or {})
    data = raw
    if body is not None:
        data = json.dumps(body).encode()
        h.setdefault("Content-Type", "application/json")
    conn.request(method, path, body=data, headers=h)
    resp = conn.getresponse()
    text = resp.read()
    conn.close()
    try:
        doc = json.loads(text)
    except ValueError:
        doc = None
    return resp.status, doc, resp.headers


def edges_of(frames, index):
    return [(c, v) for f in frames for c, i, v in f.get("e", ()) if i == index]


@unittest.skipUnless(LIB, "the library is not built")
class Server(unittest.TestCase):
    """One run of the library, served twice: on loopback without a token,
    and with an access token as on any other address."""

    TOKEN = "test-token-0123456789abcdef"

    @classmethod
    def setUpClass(cls):
        args = argparse.Namespace(lib=LIB, vars=vars_path(), force=[], trace=[], plc_id=None)
        cls.app = web.WebApp(Setup(args), port=0, serve_python=False)
        cls.app.start()
        cls.port = cls.app.port
        cls.guarded = web.Server(("127.0.0.1", 0), cls.app.plc, cls.app.hub, None, cls.app.static)
        cls.guarded.access = web.Access("127.0.0.1", cls.guarded.server_address[1], cls.TOKEN)
        cls.gport = cls.guarded.server_address[1]
        threading.Thread(target=cls.guarded.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
        v = cls.app.setup.varlist.lookup
        cls.idx = {n: v(n).index for n in ("INPUT_01", "INPUT_05", "OUTPUT_00", "OUTPUT_02", "BLINK_TIMER.PT")}

    @classmethod
    def tearDownClass(cls):
        cls.guarded.shutdown()
        cls.guarded.server_close()
        cls.app.stop()

    def setUp(self):
        # A released input keeps its last forced value (nothing else writes
        # it): every test starts from both inputs FALSE and nothing forced.
        for name in ("INPUT_01", "INPUT_05"):
            self.assertEqual(self.force(name, "FALSE")[0], 200)
        time.sleep(0.05)
        self.release_all()
        time.sleep(0.15)   # past the frame that shows it

    def release_all(self):
        status, doc, _ = request(self.port, "POST", "/api/release", {"all": True})
        self.assertEqual(status, 200, doc)

    def force(self, name, value, port=None, headers=None):
        return request(port or self.port, "POST", "/api/force", {"name": name, "value": value}, headers)

    def forces(self):
        return request(self.port, "GET", "/api/state")[1]["forces"]

    # -- the stream -------------------------------------------------------------
    def test_stream_starts_with_a_snapshot_then_throttled_frames(self):
        s = Stream(self.port)
        try:
            self.assertEqual(s.status, 200)
            self.assertEqual(s.resp.headers["Content-Type"], "text/event-stream")
            name, snap = s.next()
            self.assertEqual(name, "snapshot")
            self.assertEqual(len(snap["vars"]), 44)
            self.assertEqual([g["id"] for g in snap["groups"]],
                             ["RES0__INSTANCE0", "RES0__INSTANCE3", "RES0__INSTANCE4"])
            self.assertEqual({v["type"] for v in snap["vars"]}, {"BOOL", "TIME", "SINT"})
            seq = snap["seq"]
            t0 = time.monotonic()
            frames = []
            while time.monotonic() - t0 < 1.0:
                name, f = s.next()
                self.assertEqual(name, "frame")
                frames.append(f)
            self.assertEqual([f["seq"] for f in frames], list(range(seq + 1, seq + 1 + len(frames))))
            # Throttled to what a screen needs: frames of values at FRAME_HZ, those with a BOOL edge
            # no sooner than a screen refresh after the one before.
            plain = [f for f in frames if "e" not in f]
            self.assertLessEqual(len(plain), web.FRAME_HZ + 1)
            self.assertLessEqual(len(frames), web.EDGE_FRAME_HZ + 1)
            self.assertGreater(frames[-1]["cycle"], frames[0]["cycle"])
            # Values are JSON values; a TIME also comes as its literal.
            pt = self.idx["BLINK_TIMER.PT"]
            self.assertEqual(snap["values"][pt], 1_000_000_000)
            texts = [f["t"][str(pt)] for f in snap["frames"] if str(pt) in f.get("t", {})]
            self.assertEqual(texts[-1], "T#1s")
        finally:
            s.close()

    def test_task_figures_once_a_second(self):
        s = Stream(self.port)
        try:
            self.assertEqual(s.next()[0], "snapshot")
            for _ in range(2 * web.FRAME_HZ + 5):
                _, f = s.next()
                if "task" in f.get("stats", {}):
                    break
            stats = f["stats"]
            self.assertGreater(stats["traces"], 0)
            self.assertEqual(stats["period_ms"], 20.0)
            self.assertEqual(set(stats["task"]), {"scan lateness", "scan execution", "cycles measured",
                                                  "missed ticks", "watchdog", "scheduling"})
            self.assertGreater(int(stats["task"]["cycles measured"]), 0)
        finally:
            s.close()

    def test_log_messages_reach_the_page_by_level(self):
        log = self.app.setup.lib.dll.LogMessage
        log.argtypes = [ctypes.c_uint8, ctypes.c_char_p, ctypes.c_uint32]
        s = Stream(self.port)
        try:
            self.assertEqual(s.next()[0], "snapshot")
            for level, text in [(1, b"conveyor: belt slip"), (3, b"trace \xc3\xa9 on")]:
                self.assertEqual(log(level, text, len(text)), 1)
            got = []
            for _ in range(3 * web.FRAME_HZ):
                got += s.next()[1].get("log", [])
                if len(got) >= 2:
                    break
            self.assertEqual([(e["level"], e["text"]) for e in got], [(1, "conveyor: belt slip"), (3, "trace é on")])
            self.assertTrue(all(e["tick"] > 0 and e["time"] > 1e9 for e in got))
        finally:
            s.close()
        # A page that opens later finds them in its snapshot.
        snap = request(self.port, "GET", "/api/state")[1]
        self.assertEqual([e["text"] for e in snap["log"]][-2:], ["conveyor: belt slip", "trace é on"])

    def test_force_by_post_then_release(self):
        i05, i29 = str(self.idx["INPUT_05"]), str(self.idx["OUTPUT_00"])
        s = Stream(self.port)
        try:
            name, snap = s.next()
            self.assertEqual((name, snap["values"][int(i29)]), ("snapshot", False))
            status, doc, _ = self.force("input_05", "TRUE")   # names as on the command line
            self.assertEqual(status, 200, doc)
            self.assertEqual(doc["forces"], {i05: {"value": True, "text": "TRUE"}})
            # The first frame that has OUTPUT_00 says TRUE, with its edge; none says INPUT_05 FALSE.
            for _ in range(100):
                _, f = s.next()
                self.assertNotEqual(f["v"].get(i05), False)
                if i29 in f["v"]:
                    break
            self.assertIs(f["v"][i29], True)
            self.assertIn([self.idx["OUTPUT_00"], 1], [[i, v] for _, i, v in f["e"]])
            status, doc, _ = request(self.port, "POST", "/api/release", {"name": "INPUT_05"})
            self.assertEqual((status, doc["forces"]), (200, {}))
            # The open page learns of the release in a frame; the input keeps its last value,
            # as nothing else writes it.
            for _ in range(100):
                _, f = s.next()
                self.assertNotEqual(f["v"].get(i29), False)
                if "f" in f:
                    break
            self.assertEqual(f["f"], {})
        finally:
            s.close()

    def test_a_release_says_what_it_leaves_and_a_restore_puts_it_back(self):
        i05, i01, i29 = (str(self.idx[n]) for n in ("INPUT_05", "INPUT_01", "OUTPUT_00"))
        s = Stream(self.port)
        try:
            self.assertEqual(s.next()[0], "snapshot")
            for name in ("INPUT_05", "INPUT_01"):
                self.assertEqual(self.force(name, "TRUE")[0], 200)
            seen = {}
            for _ in range(200):   # until both are in effect
                seen.update(s.next()[1]["v"])
                if seen.get(i05) is True and seen.get(i01) is True:
                    break
            # A plain release leaves both inputs TRUE: held, each with its value from before the force.
            status, doc, _ = request(self.port, "POST", "/api/release", {"all": True})
            self.assertEqual((status, doc["forces"], doc["restored"]), (200, {}, []))
            for i in (i05, i01):
                self.assertEqual(doc["held"][i], {"value": True, "text": "TRUE", "before": False,
                                                  "before_text": "FALSE"})
            snap = request(self.port, "GET", "/api/state")[1]
            self.assertEqual({i: snap["held"][i]["value"] for i in (i05, i01)}, {i05: True, i01: True})
            # Release and restore: forced back for a cycle, then released; the reply comes after.
            status, doc, _ = request(self.port, "POST", "/api/release", {"all": True, "restore": True})
            self.assertEqual(status, 200, doc)
            self.assertEqual(sorted(doc["restored"]), ["INPUT_01", "INPUT_05"])
            self.assertEqual(doc["forces"], {})
            self.assertFalse({i05, i01} & set(doc["held"]), doc["held"])
            # The stream shows each input falling once, and the held marks going.
            falls, held = {i05: [], i01: []}, None
            for _ in range(100):
                _, f = s.next()
                for cycle, i, value in f.get("e", ()):
                    if str(i) in falls:
                        falls[str(i)].append(value)
                held = f.get("h", held)
                if held is not None and all(falls.values()):
                    break
            self.assertEqual(falls, {i05: [0], i01: [0]})
            self.assertFalse({i05, i01} & set(held), held)
        finally:
            s.close()
        state = request(self.port, "GET", "/api/state")[1]
        self.assertEqual([state["values"][int(i)] for i in (i05, i01, i29)], [False, False, False])
        # A release of one variable restores only it; one never forced has nothing to restore.
        self.assertEqual(self.force("INPUT_05", "TRUE")[0], 200)
        status, doc, _ = request(self.port, "POST", "/api/release", {"name": "INPUT_05", "restore": True})
        self.assertEqual((status, doc["restored"], doc["forces"]), (200, ["INPUT_05"], {}))
        status, doc, _ = request(self.port, "POST", "/api/release", {"name": "INPUT_09", "restore": True})
        self.assertEqual((status, doc["restored"]), (200, []))

    def test_a_typed_literal_of_any_type(self):
        status, doc, _ = self.force("BLINK_TIMER.PT", "T#500ms")
        self.assertEqual((status, doc["value"]), (200, "T#500ms"))
        self.assertEqual(self.forces()[str(self.idx["BLINK_TIMER.PT"])], {"value": 500_000_000, "text": "T#500ms"})

    def test_bad_input_gets_a_json_error_and_changes_nothing(self):
        self.assertEqual(self.force("INPUT_05", "TRUE")[0], 200)
        before = self.forces()
        cases = [
            ({"name": "INPUT_05", "value": "TRU"}, None, 400, "malformed literal"),
            ({"name": "INPUT_05", "value": "T#1s"}, None, 400, "does not suit a BOOL"),
            ({"name": "BLINK_TIMER.PHASE", "value": "300"}, None, 400, "out of range"),
            ({"name": "INPUT_99", "value": "TRUE"}, None, 400, "unknown variable"),
            ({"name": "INPUT_05"}, None, 400, "IEC literal"),
            ({"name": ["INPUT_05"], "value": "TRUE"}, None, 400, "IEC literal"),
            (None, b"{not json", 400, "not valid JSON"),
            (None, b"[1, 2]", 400, "JSON object"),
            (None, b"\xff\xfe", 400, "not valid JSON"),
            (None, b"{}" + b" " * 5000, 413, "limited"),
        ]
        for body, raw, status, fragment in cases:
            with self.subTest(body=body, raw=raw[:20] if raw else None):
                got, doc, headers = request(self.port, "POST", "/api/force", body,
                                            {"Content-Type": "application/json"}, raw=raw)
                self.assertEqual(got, status, doc)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertIs(doc["ok"], False)
                self.assertIn(fragment, doc["error"])
        for headers, status in [({"Content-Type": "text/plain"}, 415), ({}, 415)]:
            with self.subTest(headers=headers):
                got, doc, _ = request(self.port, "POST", "/api/force", None, headers,
                                      raw=b'{"name": "INPUT_05", "value": "FALSE"}')
                self.assertEqual(got, status, doc)
        self.assertEqual(request(self.port, "POST", "/api/release", {"name": "NOPE"})[0], 400)
        self.assertEqual(request(self.port, "POST", "/api/release", {"name": "INPUT_05", "restore": "yes"})[0], 400)
        self.assertEqual(request(self.port, "PUT", "/api/force", {"name": "INPUT_05", "value": "FALSE"})[0], 405)
        self.assertEqual(request(self.port, "GET", "/../host/web.py")[0], 404)
        self.assertEqual(self.forces(), before)

    # -- who may ask --------------------------------------------------------------
    def test_token_on_every_request(self):
        g, t = self.gport, self.TOKEN
        cases = [
            ("GET", "/", {}, None, 401),
            ("GET", "/app.js", {}, None, 401),
            ("GET", "/events", {}, None, 401),
            ("GET", "/", {"X-PLC-Token": t[:-1] + "x"}, None, 401),
            ("GET", "/?token=" + t[:-1], {}, None, 401),
            ("GET", "/?token=" + t, {}, None, 200),
            ("GET", "/app.js", {"Cookie": "other=1; plc_token=" + t}, None, 200),
            ("GET", "/api/state", {"X-PLC-Token": t}, None, 200),
            # State changes take the token from the header only.
            ("POST", "/api/force?token=" + t, {}, {"name": "INPUT_05", "value": "TRUE"}, 401),
            ("POST", "/api/force", {"Cookie": "plc_token=" + t}, {"name": "INPUT_05", "value": "TRUE"}, 401),
            ("POST", "/api/force", {"X-PLC-Token": "wrong-token-0123456789"}, {"name": "INPUT_05", "value": "TRUE"}, 401),
        ]
        for method, path, headers, body, status in cases:
            with self.subTest(method=method, path=path.replace(t, "TOKEN"), headers=list(headers)):
                got, doc, _ = request(g, method, path, body, headers)
                self.assertEqual(got, status)
                if status == 401:
                    self.assertIn("token", doc["error"])
        self.assertEqual(self.forces(), {})
        status, _, headers = request(g, "GET", "/?token=" + t)
        self.assertIn("plc_token=" + t, headers["Set-Cookie"])
        self.assertIn("SameSite=Strict", headers["Set-Cookie"])
        status, doc, _ = self.force("INPUT_05", "TRUE", port=g, headers={"X-PLC-Token": t})
        self.assertEqual(status, 200, doc)
        s = Stream(g, {"Cookie": "plc_token=" + t})
        try:
            self.assertEqual((s.status, s.next()[0]), (200, "snapshot"))
        finally:
            s.close()

    def test_another_origin_or_host_is_refused(self):
        p = self.port
        ok_origin = f"http://127.0.0.1:{p}"
        cases = [
            ({"Origin": "http://evil.example"}, 403),
            ({"Origin": "null"}, 403),
            ({"Origin": f"http://localhost:{p + 1}"}, 403),
            ({"Origin": ok_origin, "Sec-Fetch-Site": "cross-site"}, 403),
            # A name of another site that resolves to 127.0.0.1 (DNS rebinding).
            ({"Host": f"evil.example:{p}", "Origin": f"http://evil.example:{p}"}, 403),
            ({"Host": f"127.0.0.1:{p + 1}"}, 403),
            ({"Origin": ok_origin, "Sec-Fetch-Site": "same-origin"}, 200),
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
        # With a token the Origin still has to be this server's own.
        got, _, _ = self.force("INPUT_05", "TRUE", port=self.gport,
                               headers={"X-PLC-Token": self.TOKEN, "Origin": "http://evil.example"})
        self.assertEqual(got, 403)

    def test_page_headers(self):
        status, _, headers = request(self.port, "GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        self.assertEqual(headers["X-Frame-Options"], "DENY")
        self.assertEqual(headers["Referrer-Policy"], "no-referrer")
        self.assertNotIn("Set-Cookie", headers)   # no token on loopback, so none to hand out

    # -- many clients ---------------------------------------------------------------
    def test_twenty_streams_each_get_every_bool_edge(self):
        i01, o00 = self.idx["INPUT_01"], self.idx["OUTPUT_00"]
        self.assertEqual(self.force("INPUT_05", "TRUE")[0], 200)
        self.app.server.write_timeout = 1.0
        self.app.server.stream_sndbuf = 4096
        # A client that connects and then reads nothing.
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", self.port))
        stalled.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
        results = [None] * 20
        started = threading.Barrier(21)
        done = threading.Event()

        def reader(k):
            s = Stream(self.port)
            frames = []
            try:
                name, snap = s.next()
                started.wait(30)
                while not done.is_set():
                    ev = s.next()
                    if ev is None:
                        break
                    frames.append(ev[1])
                # Frames up to the last toggle's frame.
                while frames[-1]["seq"] < results_end[0]:
                    frames.append(s.next()[1])
            finally:
                s.close()
            results[k] = (snap["seq"], frames)

        results_end = [None]
        threads = [threading.Thread(target=reader, args=(k,)) for k in range(20)]
        for t in threads:
            t.start()
        started.wait(30)
        value = False
        t0 = time.monotonic()
        toggles = 0
        while time.monotonic() - t0 < 3.0:   # faster than a frame, slower than a cycle
            value = not value
            self.assertEqual(self.force("INPUT_01", "TRUE" if value else "FALSE")[0], 200)
            toggles += 1
            time.sleep(0.03)
        time.sleep(0.2)
        results_end[0] = self.app.hub._seq
        done.set()
        for t in threads:
            t.join(10)
        stalled.close()
        first = max(r[0] for r in results) + 1
        reference = None
        for k, (start, frames) in enumerate(results):
            frames = [f for f in frames if first <= f["seq"] <= results_end[0]]
            self.assertEqual([f["seq"] for f in frames], list(range(first, results_end[0] + 1)), f"client {k}")
            inputs, outputs = edges_of(frames, i01), edges_of(frames, o00)
            # Every edge of the inhibit (toggled 30 ms apart, slower than the scan) is an edge of
            # the drive in the same cycle, the other way up.
            self.assertEqual([(c, 1 - v) for c, v in inputs], outputs, f"client {k}")
            self.assertTrue(all(a[1] != b[1] for a, b in zip(outputs, outputs[1:])), f"client {k}")
            if reference is None:
                reference = outputs
            self.assertEqual(outputs, reference, f"client {k}")
        self.assertGreater(len(reference), toggles // 2)
        # The stalled client has been dropped, and the others are gone too
        # (bounded generously: a loaded machine runs the server's threads late).
        deadline = time.monotonic() + 30
        while self.app.hub.streams and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.app.hub.streams, 0)
        self.app.server.write_timeout = web.WRITE_TIMEOUT_S
        self.app.server.stream_sndbuf = web.STREAM_SNDBUF

    def test_a_connection_that_sends_nothing_is_closed(self):
        self.app.server.request_deadline = 0.5
        try:
            c = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            c.sendall(b"GET / HT")   # and nothing more
            self.assertEqual(c.recv(100), b"")   # closed by the server, not by the test's time-out
            c.close()
        finally:
            self.app.server.request_deadline = web.REQUEST_DEADLINE_S

    def test_a_vanished_client_is_let_go(self):
        c = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        c.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
        got = b""
        while b"event: snapshot" not in got:
            data = c.recv(65536)
            self.assertTrue(data, "the stream ended")
            got += data
        self.assertEqual(self.app.hub.streams, 1)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # gone without a goodbye
        c.close()
        deadline = time.monotonic() + 30
        while self.app.hub.streams and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.app.hub.streams, 0)


class HubBacklog(unittest.TestCase):
    def test_a_client_too_far_behind_is_given_a_snapshot(self):
        hub = web.Hub([], 20_000_000)
        for c in range(web.MAX_BACKLOG + 5):
            hub.publish({"cycle": c, "tick": c, "v": {}})
        seq = hub.snapshot({})[0]
        self.assertEqual(hub.frames_after(seq - 3, 0)[1], seq)
        self.assertEqual(hub.frames_after(seq - 3, 0)[0].count(b"event: frame"), 3)
        self.assertEqual(hub.frames_after(seq - web.MAX_BACKLOG - 1, 0)[0], "resync")
        self.assertEqual(hub.frames_after(seq, 0), (None, seq))
        hub.close()
        with self.assertRaises(EOFError):
            hub.frames_after(seq, 1)

    def test_frames_older_than_the_window_fold_into_the_base(self):
        hub = web.Hub([None, None], 1_000_000_000)   # a 1 s period: the window is 60 cycles
        hub.publish({"cycle": 0, "tick": 0, "v": {"0": 5, "1": True}})
        hub.publish({"cycle": 30, "tick": 30, "v": {"0": 6}})
        hub.publish({"cycle": 100, "tick": 100, "v": {"1": False}})
        doc = hub.snapshot({})[1]
        self.assertEqual(doc["base"], {"cycle": 30, "values": [6, True]})
        self.assertEqual([f["cycle"] for f in doc["frames"]], [100])
        self.assertEqual(doc["values"], [6, False])


class TaskBuckets(unittest.TestCase):
    def test_buckets_tile_the_line_eight_to_an_octave(self):
        from host.library import TASK_STATS_BUCKETS, task_bucket_bounds
        bounds = [task_bucket_bounds(i) for i in range(TASK_STATS_BUCKETS)]
        self.assertEqual(bounds[0], (0, 1024))
        self.assertEqual(bounds[1], (1024, 1152))
        self.assertEqual(bounds[9], (2048, 2304))
        self.assertEqual(bounds[-1], (1 << 27, None))
        self.assertTrue(all(a[1] == b[0] for a, b in zip(bounds, bounds[1:])))


class Access(unittest.TestCase):
    def test_which_addresses_need_a_token(self):
        for addr, needed in [("127.0.0.1", False), ("127.0.0.2", False), ("localhost", False), ("::1", False),
                             ("0.0.0.0", True), ("::", True), ("192.0.2.7", True), ("plc.example", True)]:
            with self.subTest(addr=addr):
                self.assertEqual(web.needs_token(addr), needed)


@unittest.skipUnless(LIB, "the library is not built")
class Command(unittest.TestCase):
    def start(self, *args, env=None):
        e = host_env()
        e.update(env or {})
        p = subprocess.Popen(host_command("web", "--lib", LIB, "--vars", vars_path(), "--port", "0", *args),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=e)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = p.stderr.readline()
            m = re.search(r"serving (https?://\S+)", line)
            if m:
                return p, m.group(1)
            if not line and p.poll() is not None:
                break
        p.kill()
        self.fail("plc web did not start: " + p.stderr.read())

    def test_a_stop_signal_closes_the_streams_and_stops_the_plc(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                p, url = self.start()
                try:
                    port = int(url.rsplit(":", 1)[1].strip("/"))
                    s = Stream(port)
                    self.assertEqual(s.next()[0], "snapshot")
                    p.send_signal(sig)
                    for _ in range(200):
                        ev = s.next()
                        self.assertIsNotNone(ev, "the stream ended without a bye")
                        if ev[0] == "bye":
                            break
                    self.assertIsNone(s.next())
                    s.close()
                    out, err = p.communicate(timeout=20)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual(p.returncode, 0, err)
                self.assertRegex(err, r"stopped after \d+ cycles")
                self.assertNotIn("threads still running", err)

    def test_a_given_token_is_required_and_printed_once(self):
        token = "given-token-abcdefghijklmnop"
        p, url = self.start(env={"PLC_WEB_TOKEN": token})
        try:
            self.assertTrue(url.endswith("?token=" + token))
            port = int(re.search(r":(\d+)/", url).group(1))
            self.assertEqual(request(port, "GET", "/")[0], 401)
            self.assertEqual(request(port, "GET", "/api/state", headers={"X-PLC-Token": token})[0], 200)
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0)
        self.assertNotIn(token, out + err)   # the start-up line only

    def test_simulated_time(self):
        p, url = self.start("--sim", "--force", "INPUT_06=TRUE")
        try:
            port = int(re.search(r":(\d+)/", url).group(1))
            s = Stream(port)
            name, snap = s.next()
            self.assertTrue(snap["sim"])
            self.assertEqual(snap["forces"], {"6": {"value": True, "text": "TRUE"}})   # from the command line
            o00 = next(v["i"] for v in snap["vars"] if v["name"] == "OUTPUT_00")
            status, doc, _ = request(port, "POST", "/api/force", {"name": "INPUT_05", "value": "TRUE"})
            self.assertEqual(status, 200, doc)
            for _ in range(100):
                _, f = s.next()
                if str(o00) in f["v"] and f["cycle"] > (snap["cycle"] or 0):
                    break
            self.assertIs(f["v"][str(o00)], True)
            s.close()
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=20)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, err)

    @unittest.skipUnless(shutil.which("openssl"), "no openssl to make a certificate with")
    def test_https_with_a_certificate(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
            p, url = self.start("--tls-cert", cert, "--tls-key", key)
            try:
                self.assertTrue(url.startswith("https://127.0.0.1:"))
                port = int(re.search(r":(\d+)/", url).group(1))
                ctx = ssl.create_default_context(cafile=cert)
                conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=5, context=ctx)
                conn.request("POST", "/api/force", body=b'{"name": "INPUT_05", "value": "TRUE"}',
                             headers={"Content-Type": "application/json", "Origin": f"https://127.0.0.1:{port}"})
                resp = conn.getresponse()
                self.assertEqual((resp.status, json.loads(resp.read())["ok"]), (200, True))
                conn.close()
                # The http:// origin of the same host and port is another origin.
                conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=5, context=ctx)
                conn.request("POST", "/api/release", body=b'{"all": true}',
                             headers={"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{port}"})
                self.assertEqual(conn.getresponse().status, 403)
                conn.close()
                # Plain HTTP on the TLS port gets no page.
                with self.assertRaises((http.client.HTTPException, OSError)):
                    request(port, "GET", "/api/state")
                p.send_signal(signal.SIGTERM)
                out, err = p.communicate(timeout=20)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            self.assertEqual(p.returncode, 0, err)
            self.assertNotIn("Traceback", err)

    def test_a_port_in_use_is_one_line_and_status_1(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            r = subprocess.run(host_command("web", "--lib", LIB, "--vars", vars_path(),
                                            "--port", str(taken.getsockname()[1])),
                               capture_output=True, text=True, timeout=60, env=host_env())
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr, r"plc: error: cannot serve on 127\.0\.0\.1:\d+: ")
        self.assertNotIn("Traceback", r.stderr)

    def test_bad_options(self):
        short = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "conveyor_plc_vars.json")
        for args, env, fragment in [
            (["--port", "70000"], {}, "--port"),
            (["--bind", "no such host.invalid"], {}, "--bind"),
            (["--token-file", "/nonexistent/token"], {}, "--token-file"),
            (["--token-file", short], {}, "access token"),   # a file, but no token in it
            (["--tls-cert", short], {}, "--tls-cert"),       # a file, but no certificate in it
            (["--tls-key", short], {}, "--tls-key needs --tls-cert"),
            ([], {"PLC_WEB_TOKEN": "short"}, "access token"),
        ]:
            with self.subTest(args=args, env=env):
                e = host_env()
                e.update(env)
                r = subprocess.run(host_command("web", "--lib", LIB, "--vars", vars_path(), *args),
                                   capture_output=True, text=True, timeout=30, env=e)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(fragment, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1)


if __name__ == "__main__":
    unittest.main()
