"""What the service's HTTP front-end adds to the page's contract: HTTPS,
the health check, the log, the audit of its writes, its start-up rules and
the bounds every client meets. The real conveyor-plcd on loopback, spoken to
with the standard library's HTTP and socket clients; every wait is bounded.
"""
from __future__ import annotations

import http.client
import json
import os
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from test_http_contract import PLCD, TOKEN, Process, Stream, request

EDGE_CYCLES = 52   # the lamp's half period, 1.04 s at 20 ms
LATE_CYCLES = 10   # cycles in which a busy machine's link may take no trace


def service(*extra, env=None):
    folder = tempfile.TemporaryDirectory(prefix="plcd-http-")
    e = dict(os.environ)
    e.pop("PLC_WEB_TOKEN", None)
    e.update(env or {})
    args = [PLCD, "--state-dir", os.path.join(folder.name, "state"), "--no-modbus", "--http", "127.0.0.1:0", *extra]
    return Process(args, r"HTTP listening on https?://127\.0\.0\.1:(\d+)/", env=e, cwd=folder.name), folder


def edges_of(frames, index):
    return [(c, v) for f in frames for c, i, v in f.get("e", ()) if i == index]


@unittest.skipUnless(PLCD and os.path.exists(PLCD), "PLCD names no conveyor-plcd program")
class Running(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, cls.folder = service()
        cls.port = cls.proc.port
        cls.idx = {v["name"]: v["i"] for v in request(cls.port, "GET", "/api/state")[1]["vars"]}

    @classmethod
    def tearDownClass(cls):
        try:
            cls.proc.stop()
        finally:
            cls.folder.cleanup()

    def setUp(self):
        for name in ("INPUT_01", "INPUT_05"):
            self.assertEqual(request(self.port, "POST", "/api/force", {"name": name, "value": "FALSE"})[0], 200)
        self.assertEqual(request(self.port, "POST", "/api/release", {"all": True})[0], 200)

    def test_health_and_log(self):
        status, doc, _ = request(self.port, "GET", "/healthz")
        self.assertEqual((status, doc["ok"]), (200, True))
        status, doc, _ = request(self.port, "GET", "/api/log")
        self.assertEqual((status, set(doc)), (200, {"log", "counts"}))
        self.assertEqual(len(doc["counts"]), 4)
        self.assertTrue(all(isinstance(c, int) for c in doc["counts"]))
        entry = next(e for e in doc["log"] if "HTTP listening" in e["text"])
        self.assertEqual(set(entry), {"level", "n", "tick", "time", "text"})
        self.assertEqual(entry["level"], 2)

    def test_writes_are_audited_with_the_peer(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("POST", "/api/force", json.dumps({"name": "INPUT_05", "value": "TRUE"}),
                         {"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200)
            peer = f"127.0.0.1:{conn.sock.getsockname()[1]}"
        finally:
            conn.close()
        want = f"http {peer} forced INPUT_05 := TRUE"
        for _ in range(100):
            log = request(self.port, "GET", "/api/log")[1]["log"]
            if any(want in e["text"] and e["level"] == 2 for e in log):
                break
            time.sleep(0.05)
        else:
            self.fail(f"no audit record '{want}' in the log")
        for _ in range(100):
            if any(want in line for line in self.proc.lines):
                break
            time.sleep(0.05)
        else:
            self.fail("the audit record does not reach standard error")

    def _post_from_own_port(self, path, body, headers):
        """POST on a connection of its own; the audit's peer text for it."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("POST", path, json.dumps(body), {"Content-Type": "application/json", **headers})
            resp = conn.getresponse()
            resp.read()
            self.assertEqual(resp.status, 200)
            return f"127.0.0.1:{conn.sock.getsockname()[1]}"
        finally:
            conn.close()

    def _wait_for_audit(self, want):
        for _ in range(100):
            log = request(self.port, "GET", "/api/log")[1]["log"]
            if any(want in e["text"] and e["level"] == 2 for e in log):
                return
            time.sleep(0.05)
        self.fail(f"no audit record '{want}' in the log: {[e['text'] for e in log if 'audit' in e['text']][-4:]}")

    def test_a_relaying_front_end_names_itself_and_its_user_in_the_audit(self):
        # (headers sent, what the audit names before the peer, what after it)
        cases = [
            ({"X-PLC-Frontend": "opcua", "X-PLC-User": "operator1"}, "opcua", " user operator1"),
            ({"X-PLC-Frontend": "opcua"}, "opcua", ""),
            ({"X-PLC-Frontend": "modbus", "X-PLC-User": "eve"}, "http", " user eve"),
            ({"X-PLC-Frontend": "opcua x", "X-PLC-User": "eve"}, "http", " user eve"),
            ({"X-PLC-User": "ann\tlee"}, "http", " user ann lee"),
            ({"X-PLC-Frontend": "opcua", "X-PLC-User": "u" * 100}, "opcua", " user " + "u" * 64),
            ({"X-PLC-Frontend": "opcua", "X-PLC-User": "a" * 63 + "\u00e9"}, "opcua", " user " + "a" * 63),
        ]
        for headers, frontend, user in cases:
            with self.subTest(headers=headers):
                wire = {k: v.encode().decode("latin-1") for k, v in headers.items()}
                peer = self._post_from_own_port("/api/force", {"name": "INPUT_05", "value": "TRUE"}, wire)
                self._wait_for_audit(f"audit: {frontend} {peer}{user} forced INPUT_05 := TRUE")
                peer = self._post_from_own_port("/api/release", {"all": True}, wire)
                self._wait_for_audit(f"audit: {frontend} {peer}{user} released every force (INPUT_05)")

    def test_twenty_streams_each_get_every_edge_of_the_lamp(self):
        lamp, o00 = self.idx["OUTPUT_02"], str(self.idx["OUTPUT_00"])
        streams = [Stream(self.port) for _ in range(20)]
        try:
            for s in streams:
                self.assertEqual(s.next()[0], "snapshot")
            # Drive 1 requested and inhibited: the lamp flashes, an edge every 52 cycles.
            for name in ("INPUT_01", "INPUT_05"):
                self.assertEqual(request(self.port, "POST", "/api/force", {"name": name, "value": "TRUE"})[0], 200)
            got = []
            for s in streams:
                frames = []
                while len(edges_of(frames, lamp)) < 4 and len(frames) < 400:
                    name, f = s.next()
                    if name == "frame":
                        frames.append(f)
                self.assertFalse(any(f["v"].get(o00) for f in frames), "drive 1 ran while inhibited")
                got.append(edges_of(frames, lamp)[:4])
        finally:
            for s in streams:
                s.close()
        self.assertEqual([len(g) for g in got], [4] * 20)
        first = got[0]
        self.assertEqual([v for _, v in first[1:]], [1 - first[0][1], first[0][1], 1 - first[0][1]])
        # The link sees an edge in the first trace it takes after it: a trace
        # it could not take in time (a busy machine) records the edge some
        # cycles late, never early. Against the rhythm's earliest edge every
        # edge is on time or at most LATE_CYCLES behind; a wrong rhythm
        # drifts a whole difference of periods per edge.
        behind = [c - i * EDGE_CYCLES for i, (c, _) in enumerate(first[1:])]
        self.assertLessEqual(max(behind) - min(behind), LATE_CYCLES, first)
        self.assertTrue(all(g == first for g in got), "every stream sees the same edges with the same cycles")


@unittest.skipUnless(PLCD and os.path.exists(PLCD), "PLCD names no conveyor-plcd program")
class Bounds(unittest.TestCase):
    """A client cannot shut the front-end for the others."""

    @classmethod
    def setUpClass(cls):
        cls.proc, cls.folder = service()
        cls.port = cls.proc.port

    @classmethod
    def tearDownClass(cls):
        try:
            cls.proc.stop()
        finally:
            cls.folder.cleanup()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        self.addCleanup(s.close)
        return s

    def answer(self, s):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n", 1)[0]

    def test_a_header_past_its_limit_is_refused(self):
        s = self.connect()
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + b"a" * 20000 + b"\r\n\r\n")
        self.assertEqual(self.answer(s), b"HTTP/1.1 431 Request Header Fields Too Large")

    def test_a_trickled_request_meets_one_deadline(self):
        s = self.connect()
        start = time.monotonic()
        s.sendall(b"GET / HTTP/1.1\r\n")
        closed = False
        # One byte a second: no single read waits long, the whole request does.
        for _ in range(30):
            try:
                s.sendall(b"X")
                s.settimeout(1.0)
                if s.recv(1) == b"":
                    closed = True
                    break
            except socket.timeout:
                continue
            except OSError:
                closed = True
                break
        self.assertTrue(closed, "a trickled header kept its connection for 30 s")
        self.assertLess(time.monotonic() - start, 25)
        self.assertEqual(request(self.port, "GET", "/healthz")[0], 200)

    def test_past_the_connection_cap_the_answer_is_503_at_once(self):
        idle = [self.connect() for _ in range(128)]
        for s in idle:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(self.answer(s), b"HTTP/1.1 200 OK")
        extra = self.connect()
        extra.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertEqual(self.answer(extra), b"HTTP/1.1 503 Service Unavailable")
        for s in idle:
            s.close()
        for _ in range(100):   # the closed ones are let go
            if request(self.port, "GET", "/healthz")[0] == 200:
                break
            time.sleep(0.05)
        else:
            self.fail("the front-end does not serve again once connections close")


@unittest.skipUnless(PLCD and os.path.exists(PLCD), "PLCD names no conveyor-plcd program")
class StartUp(unittest.TestCase):
    def test_https_with_a_certificate_made_here(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, capture_output=True)
            proc, folder = service("--tls-cert", cert, "--tls-key", key, env={"PLC_WEB_TOKEN": TOKEN})
            try:
                self.assertTrue(any(f"https://127.0.0.1:{proc.port}/" in line for line in proc.lines))
                self.assertFalse(any(TOKEN in line for line in proc.lines), "the token is never shown")
                ctx = ssl.create_default_context(cafile=cert)
                conn = http.client.HTTPSConnection("127.0.0.1", proc.port, context=ctx, timeout=10)
                conn.request("GET", "/?token=" + TOKEN)
                resp = conn.getresponse()
                resp.read()
                self.assertEqual(resp.status, 200)
                self.assertIn("; Secure", resp.headers["Set-Cookie"])
                self.assertIn(conn.sock.version(), ("TLSv1.2", "TLSv1.3"))
                conn.close()
                old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                old.load_verify_locations(cert)
                old.maximum_version = ssl.TLSVersion.TLSv1_1
                old.minimum_version = ssl.TLSVersion.TLSv1
                with self.assertRaises((ssl.SSLError, OSError)):
                    with socket.create_connection(("127.0.0.1", proc.port), timeout=10) as raw:
                        with old.wrap_socket(raw, server_hostname="127.0.0.1"):
                            pass
            finally:
                proc.stop()
                folder.cleanup()

    def test_bad_start_ups_say_why_in_one_line(self):
        with tempfile.TemporaryDirectory() as d:
            short = os.path.join(d, "short")
            with open(short, "w") as f:
                f.write("abc\n")
            cases = [
                (["--http", "0.0.0.0:0"], {}, "--token-file"),
                (["--http", "127.0.0.1:0", "--token-file", short], {}, "at least 16"),
                (["--http", "127.0.0.1:0", "--token-file", os.path.join(d, "none")], {}, "cannot be read"),
                (["--http", "127.0.0.1:0", "--tls-key", short], {}, "--tls-key needs --tls-cert"),
                (["--http", "127.0.0.1:99999"], {}, "--http needs ADDR:PORT"),
                (["--http", "127.0.0.1:0"], {"PLC_WEB_TOKEN": "short"}, "at least 16"),
            ]
            for args, env, fragment in cases:
                with self.subTest(args=args, env=env):
                    e = dict(os.environ)
                    e.pop("PLC_WEB_TOKEN", None)
                    e.update(env)
                    r = subprocess.run([PLCD, "--state-dir", os.path.join(d, "state"), "--no-modbus", *args],
                                       capture_output=True, text=True, timeout=30, env=e, cwd=d)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(fragment, r.stderr.splitlines()[-1])
