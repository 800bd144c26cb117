"""Hostile clients of every page server we ship, on raw sockets.

Each attack runs against each server of hostile_web.SERVERS, started as a
user starts it: inputs that once escaped the error path, requests trickled
in a byte at a time, more connections than a server should hold, a burst of
connects while the server cannot accept, and a flood after which threads
and memory must come back while the host keeps taking its traces.
"""

import functools
import json
import os
import resource
import select
import signal
import socket
import sys
import threading
import time
import unittest

import hostile_web as hw

# The flood below needs two descriptors a connection (ours and the server's).
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
_want = 65536 if _hard == resource.RLIM_INFINITY else _hard
if _soft != resource.RLIM_INFINITY and _soft < _want:
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (_want, _hard))
    except (ValueError, OSError):
        pass   # the flood is made smaller below
FD_LIMIT = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
if FD_LIMIT == resource.RLIM_INFINITY:
    FD_LIMIT = 65536
FLOOD = max(200, min(1500, (FD_LIMIT - 400) // 2))

# A trickled request that a server still holds after this long has no deadline.
TRICKLE_LIMIT_S = 45
# The flood's connects, which a listen backlog that holds them all lets through at once.
CONNECT_LIMIT_S = 30


def force_body(name, value) -> bytes:
    return json.dumps({"name": name, "value": value}).encode()


class Attacks:
    """The attacks; one TestCase below for each server."""

    SERVER = None

    @classmethod
    def setUpClass(cls):
        try:
            cls.server = hw.SERVERS[cls.SERVER]()
        except hw.Unavailable as e:
            raise unittest.SkipTest(str(e)) from None
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        err = cls.server.stderr()
        assert "Traceback" not in err, f"{cls.SERVER} wrote a traceback:\n{err[-4000:]}"
        assert code == 0, f"{cls.SERVER} exited with {code}:\n{err[-2000:]}"

    def setUp(self):
        self.assertTrue(self.server.alive(), self.server.stderr()[-2000:])

    def settle(self, threads: int, fds: int | None = None, limit_s: float = 30):
        """Waits (bounded) until the server is back to at most threads
        threads and, when fds is given, at most fds open descriptors;
        returns its figures then, with the descriptors under "fds". The
        server still accepts and closes what the kernel queued during a
        flood after its handler threads are gone, so both are waited for."""
        deadline = time.monotonic() + limit_s
        while True:
            st = hw.proc_status(self.server.pid)
            st["fds"] = hw.open_fds(self.server.pid)
            back = st["Threads"] <= threads and (fds is None or st["fds"] <= fds)
            if back or time.monotonic() > deadline:
                return st
            time.sleep(0.1)

    # ------------------------------------------------------------------ inputs
    def test_bad_inputs_each_get_a_4xx_json_error_and_change_nothing(self):
        p = self.port
        post = lambda path, body: hw.request_bytes("POST", path, p, body)   # noqa: E731
        long_header = "x" * 70_000
        cases = [
            # names: digits that int() refuses or reads as another number, and sizes
            ("superscript digit name", post("/api/force", force_body("²", "TRUE"))),
            ("Arabic-Indic digit name", post("/api/force", force_body("٣", "TRUE"))),
            ("superscript digit release", post("/api/release", json.dumps({"name": "²"}).encode())),
            ("4,000 digit name", post("/api/force", force_body("9" * 4000, "TRUE"))),
            ("name with an equals sign", post("/api/force", force_body("INPUT_05=TRUE", ""))),
            # literals past Python's digit limits, as text no number can hold, nested type prefixes
            ("3,600 hex digits", post("/api/force", force_body("INPUT_05", "16#" + "F" * 3600))),
            ("4,000 binary digits", post("/api/force", force_body("BLINK_TIMER.PHASE", "2#" + "1" * 4000))),
            ("1,000 type prefixes", post("/api/force", force_body("INPUT_05", "INT#" * 1000 + "1"))),
            ("lone surrogate", post("/api/force", force_body("INPUT_05", "'\ud800'"))),
            ("time of 4,000 digits", post("/api/force", force_body("BLINK_TIMER.PT", "T#" + "9" * 4000 + "ms"))),
            # bodies
            ("JSON nested 2,000 deep", post("/api/force", b"[" * 2000 + b"]" * 2000)),
            ("object nested 1,300 deep", post("/api/release", b'{"a":' * 1300 + b"1" + b"}" * 1300)),
            ("number of 5,000 digits", post("/api/force", b'{"name": ' + b"7" * 4000 + b"}")),
            # the header's numbers
            ("Content-Length of a superscript digit", b"POST /api/force HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
             b"Content-Type: application/json\r\nContent-Length: \xb2\r\nConnection: close\r\n\r\n{}" % p),
            ("Content-Length of 30 digits", b"POST /api/force HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
             b"Content-Type: application/json\r\nContent-Length: " % p + b"9" * 30 +
             b"\r\nConnection: close\r\n\r\n{}"),
            ("Host port of a superscript digit", b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:\xb2\r\n"
             b"Connection: close\r\n\r\n"),
            ("Host port of 5,000 digits", b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + b"8" * 5000 +
             b"\r\nConnection: close\r\n\r\n"),
            # request lines and headers the HTTP layer refuses itself
            ("malformed absolute path", b"GET http://[127.0.0.1/api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
             b"Connection: close\r\n\r\n" % p),
            ("unknown method", b"FROB /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % p),
            ("request line of 70,000 bytes", b"GET /" + b"a" * 70_000 + b" HTTP/1.1\r\n\r\n"),
            ("header line of 70,000 bytes", hw.request_bytes("GET", "/api/state", p, headers={"X-Long": long_header})),
            ("header of 100 KB", hw.request_bytes("GET", "/api/state", p,
                                                  headers={f"X-H{i}": "v" * 2500 for i in range(40)})),
            ("header of 100 KB before a body", hw.request_bytes("POST", "/api/force", p, force_body("INPUT_05", "TRUE"),
                                                                headers={f"X-H{i}": "v" * 2500 for i in range(40)})),
            ("header of 1,000 lines", hw.request_bytes("GET", "/api/state", p,
                                                       headers={f"X-H{i}": "v" for i in range(1000)})),
        ]
        before = hw.state(p)["forces"]
        for what, data in cases:
            with self.subTest(what):
                r = hw.exchange(p, data)
                self.assertTrue(r.is_json_error(), r)
        # A body cut short: the client says so by closing its side.
        r = hw.exchange(p, hw.request_bytes("POST", "/api/force", p, b'{"name": "INPUT_05", "value": "TRUE"}')[:-5],
                        half_close=True)
        with self.subTest("body shorter than its Content-Length"):
            self.assertTrue(r.is_json_error(), r)
        self.assertEqual(hw.state(p)["forces"], before)

    # ---------------------------------------------------------------- slowloris
    def test_a_request_trickled_in_is_cut_at_its_deadline(self):
        """Header or body one byte a second: the server must drop (or
        refuse) each before TRICKLE_LIMIT_S, though no single read waits."""
        p = self.port
        base = hw.proc_status(self.server.pid)["Threads"]
        heads = [b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % p] * 6
        bodies = [hw.request_bytes("POST", "/api/force", p, b" " * 200)[:-200]] * 6
        socks = []
        for start in heads + bodies:
            s = hw.connect(p)
            s.sendall(start)
            socks.append(s)
        open_ = {s: b"" for s in socks}
        ended = {}
        t0 = time.monotonic()
        try:
            while open_ and time.monotonic() - t0 < TRICKLE_LIMIT_S:
                for s in hw.wait_readable(list(open_), 1.0):
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if data:
                        open_[s] += data
                    else:
                        ended[s] = (time.monotonic() - t0, hw.Reply(open_.pop(s), "eof"))
                for s in list(open_):
                    if open_[s]:
                        continue   # answered: only the rest of the answer and the close to come
                    try:
                        s.send(b"a")
                    except OSError:
                        ended[s] = (time.monotonic() - t0, hw.Reply(open_.pop(s), "reset"))
        finally:
            for s in socks:
                s.close()
        self.assertEqual(len(open_), 0, f"{len(open_)} of {len(socks)} trickled requests still held "
                                        f"after {TRICKLE_LIMIT_S} s")
        for s, (after, reply) in ended.items():
            if reply.raw:   # an answer is a 4xx JSON error (408); closing without one is also fine
                self.assertTrue(reply.is_json_error() if reply.ended == "eof" else 400 <= (reply.status or 0) < 500,
                                reply)
        self.settle(base)

    # ----------------------------------------------------------- connection cap
    def test_connections_over_the_cap_are_refused_at_once(self):
        p = self.port
        base = hw.proc_status(self.server.pid)["Threads"]
        idle = []
        try:
            for _ in range(400):
                idle.append(hw.connect(p))
            # Those over the cap are answered 503 without sending a byte; the
            # others wait for their request (well within its deadline here).
            refused = []
            waiting = list(idle)
            deadline = time.monotonic() + 5
            while waiting and time.monotonic() < deadline:
                ready = hw.wait_readable(waiting, 0.5)
                if not ready and refused:
                    break
                for s in ready:
                    waiting.remove(s)
                    refused.append(hw.read_reply(s, 5))
            self.assertGreater(len(refused), 0, "400 idle connections and none refused: no cap")
            for r in refused:
                self.assertEqual(r.status, 503, r)
                self.assertTrue(r.json() is not None and r.json().get("ok") is False, r)
            # While the cap is full a new client is refused at once too.
            r = hw.exchange(p, hw.request_bytes("GET", "/api/state", p), timeout=10)
            self.assertEqual(r.status, 503, r)
        finally:
            for s in idle:
                s.close()
        self.settle(base)
        self.assertIsNotNone(hw.state(p))

    # ------------------------------------------------------------------ backlog
    def test_a_burst_of_connects_waits_in_the_backlog(self):
        """The server stopped (SIGSTOP), N clients connect at once: the
        kernel completes each handshake only if the listen backlog holds N."""
        with open("/proc/sys/net/core/somaxconn", encoding="ascii") as f:
            n = min(300, int(f.read()) - 10)
        if n < 50:
            self.skipTest(f"net.core.somaxconn is {n + 10}")
        socks = []
        os.kill(self.server.pid, signal.SIGSTOP)
        try:
            for _ in range(n):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", self.port))
                socks.append(s)
            poller = select.poll()
            for s in socks:
                poller.register(s, select.POLLOUT)
            connected = set()
            deadline = time.monotonic() + 5
            while len(connected) < n and time.monotonic() < deadline:
                for fd, _ in poller.poll(200):
                    connected.add(fd)
                    poller.unregister(fd)
            ok = sum(1 for s in socks if s.fileno() in connected
                     and s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0)
        finally:
            os.kill(self.server.pid, signal.SIGCONT)
            for s in socks:
                s.close()
        self.assertEqual(ok, n, f"{n - ok} of {n} connects found the backlog full")
        self.assertIsNotNone(hw.state(self.port))

    # -------------------------------------------------------------------- flood
    def test_threads_and_memory_come_back_after_a_flood_and_traces_go_on(self):
        p = self.port
        frames = []
        stop = threading.Event()

        def watch():
            # A page that stays open through the flood: its frames must keep coming.
            with hw.connect(p, timeout=5) as c:
                c.sendall(hw.request_bytes("GET", "/events", p))
                buf = b""
                while not stop.is_set():
                    try:
                        data = c.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    buf += data
                    while b"\n\n" in buf:
                        event, buf = buf.split(b"\n\n", 1)
                        if b"event: frame" in event:
                            frames.append(time.monotonic())

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        time.sleep(1.0)
        before = hw.proc_status(self.server.pid)
        fds_before = hw.open_fds(self.server.pid)
        s0 = hw.state(p)
        t0 = time.monotonic()
        peak = 0
        flood = []
        try:
            # Each connection sends the start of a header, then a byte every
            # second: a read time-out alone would keep them all for ever.
            while len(flood) < FLOOD and time.monotonic() - t0 < CONNECT_LIMIT_S:
                try:
                    s = hw.connect(p, timeout=10)
                    s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
                    s.setblocking(False)
                except OSError:
                    continue
                flood.append(s)
                if len(flood) % 100 == 0:
                    peak = max(peak, hw.proc_status(self.server.pid)["Threads"])
            connected = len(flood)
            waiting = set(flood)
            deadline = time.monotonic() + TRICKLE_LIMIT_S
            while waiting and time.monotonic() < deadline:
                for s in hw.wait_readable(list(waiting), 1.0):
                    try:
                        if s.recv(65536):
                            continue
                    except BlockingIOError:
                        continue
                    except OSError:
                        pass
                    waiting.discard(s)
                for s in list(waiting):
                    try:
                        s.send(b"a")
                    except BlockingIOError:
                        pass
                    except OSError:
                        waiting.discard(s)
                peak = max(peak, hw.proc_status(self.server.pid)["Threads"])
            held = len(waiting)
        finally:
            for s in flood:
                s.close()
        self.assertEqual(connected, FLOOD, f"only {connected} of {FLOOD} connects in {CONNECT_LIMIT_S} s")
        t1 = time.monotonic()
        self.assertEqual(held, 0, f"{held} of {connected} flooding connections still held")
        self.assertLess(peak - before["Threads"], 300, "a thread for every connection")
        after = self.settle(before["Threads"], fds_before + 9)
        s1 = hw.state(p)
        stop.set()
        print(f"\n{self.SERVER}: {connected} connections in {t1 - t0:.1f} s; threads {before['Threads']}, "
              f"at most {peak}, then {after['Threads']}; resident {before['VmRSS']} kB, then {after['VmRSS']} kB",
              file=sys.stderr)
        self.assertLessEqual(after["Threads"], before["Threads"], after)
        self.assertLess(after["VmRSS"] - before["VmRSS"], 40_000, (before, after))
        self.assertLess(after["fds"] - fds_before, 10, after)
        # The page stayed served, and the host took its traces all along.
        during = [t for t in frames if t0 <= t <= t1]
        self.assertGreater(len(during), (t1 - t0) * 0.5, f"{len(during)} frames in {t1 - t0:.1f} s")
        st0, st1 = s0.get("stats") or {}, s1.get("stats") or {}
        if "traces" in st0 and "traces" in st1 and st1["cycles"] > st0["cycles"]:
            traces, cycles = st1["traces"] - st0["traces"], st1["cycles"] - st0["cycles"]
            self.assertGreater(traces, cycles * 0.5, f"{traces} traces of {cycles} cycles")


# Attacks a server is known to fail, each with what it does: marked as
# expected failures so that the other servers' results stay clean, and
# reported as unexpected successes (a failed run) once the server is mended,
# when the entry must go.
KNOWN_GAPS: dict = {}   # (server, test) -> what the server does instead


def _suite_for(name):
    members = {"SERVER": name, "__doc__": f"The attacks against {name}."}
    for (server, test), _why in KNOWN_GAPS.items():
        if server == name:
            method = getattr(Attacks, test)
            # A copy: the mark is set on the function, which the other servers share.
            members[test] = unittest.expectedFailure(functools.wraps(method)(lambda self, m=method: m(self)))
    return type(f"Against_{name.replace(' ', '_').replace('-', '')}", (Attacks, unittest.TestCase), members)


for _name in hw.SERVERS:
    _cls = _suite_for(_name)
    globals()[_cls.__name__] = _cls
del _name, _cls


if __name__ == "__main__":
    unittest.main()
