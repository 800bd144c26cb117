"""conveyor-plcd's Modbus TCP server against hostile clients: the real
service on loopback, attacked with raw sockets (crafted frames, idle and
trickling connections, a client that never reads), while a SCADA client
(pymodbus, independent of the server's libmodbus) checks that it is still
served. Every loop and every wait is bounded.
"""
from __future__ import annotations

import os
import select
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service"))
from test_service import PLCD, Service  # noqa: E402  (the service suite's process fixture)

try:
    from pymodbus.client import ModbusTcpClient
except ImportError:  # pragma: no cover - reported as a skip
    ModbusTcpClient = None

MAX_CONNECTIONS = 32
SEND_TIMEOUT_S = 10


def frame(pdu: bytes, tid: int = 1, unit: int = 1) -> bytes:
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


def recv_exact(sock: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_reply(sock: socket.socket) -> bytes | None:
    """The PDU of the next reply, or None when the server closed instead."""
    try:
        head = recv_exact(sock, 7)
        if len(head) < 7:
            return None
        _tid, _proto, length, _unit = struct.unpack(">HHHB", head)
        return recv_exact(sock, length - 1)
    except ConnectionResetError:
        return None


def closed_by_server(sock: socket.socket, seconds: float) -> bool:
    """Whether the server ends the connection within `seconds`; reads and
    drops whatever it still sends."""
    sock.settimeout(seconds)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if not sock.recv(4096):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    return False


@unittest.skipUnless(PLCD and os.path.exists(PLCD), "PLCD names no conveyor-plcd program")
@unittest.skipIf(ModbusTcpClient is None, "python3-pymodbus is not installed")
class HostileModbusTest(unittest.TestCase):
    IDLE_TIMEOUT_S = None

    def setUp(self):
        extra = ("--modbus-idle-timeout", str(self.IDLE_TIMEOUT_S)) if self.IDLE_TIMEOUT_S else ()
        self.service = Service(*extra)
        self.addCleanup(self.service.close)
        self.addCleanup(self.check_clean_exit)
        self.sockets: list[socket.socket] = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])

    def check_clean_exit(self):
        """After every attack the service stops as usual: exit 0, and no
        sanitizer report in its log."""
        rc = self.service.stop()
        log = "\n".join(self.service.lines)
        self.assertEqual(rc, 0, log)
        self.assertNotIn("Sanitizer", log)

    def raw(self, timeout: float = 5) -> socket.socket:
        s = socket.create_connection(("127.0.0.1", self.service.port), timeout=timeout)
        self.sockets.append(s)
        return s

    def scada(self) -> ModbusTcpClient:
        c = ModbusTcpClient("127.0.0.1", port=self.service.port, timeout=5, retries=0)
        self.addCleanup(c.close)
        self.assertTrue(c.connect(), "the SCADA client could not connect")
        return c

    def assert_served(self, client: ModbusTcpClient):
        r = client.read_discrete_inputs(0, 15, slave=1)
        self.assertFalse(r.isError(), f"the SCADA client is not served: {r}")
        self.assertEqual(len(r.bits), 16)

    def coils(self, client: ModbusTcpClient) -> list[bool]:
        r = client.read_coils(0, 16, slave=1)
        self.assertFalse(r.isError(), str(r))
        return r.bits[:16]


class MalformedRequestsTest(HostileModbusTest):
    def test_byte_count_that_does_not_match_the_quantity_writes_nothing(self):
        c = self.scada()
        cases = [  # (PDU, function): quantity, byte count, the data the byte count announces
            (struct.pack(">BHHB", 0x0F, 0, 16, 3) + b"\xff\xff\xff", 0x0F),
            (struct.pack(">BHHB", 0x0F, 0, 16, 1) + b"\xff", 0x0F),
            (struct.pack(">BHHB", 0x0F, 0, 8, 0), 0x0F),
            (struct.pack(">BHHB", 0x10, 0, 2, 2) + b"\x00\x01", 0x10),
            (struct.pack(">BHHHHB", 0x17, 0, 1, 0, 1, 4) + b"\x00\x01\x00\x02", 0x17),
        ]
        s = self.raw()
        for tid, (pdu, function) in enumerate(cases, 1):
            with self.subTest(pdu=pdu.hex()):
                s.sendall(frame(pdu, tid))
                self.assertEqual(read_reply(s), bytes([function | 0x80, 3]))
        self.assertEqual(self.coils(c), [False] * 16, "no coil was forced")

    def test_frames_of_the_wrong_length_close_only_their_connection(self):
        c = self.scada()
        read_all_coils = struct.pack(">BHH", 0x01, 0, 16)
        cases = [  # (what, frames sent on one connection, replies expected before the close)
            ("read coils without address and quantity", [bytes([0x01])], 0),
            ("read coils with a byte too many", [read_all_coils + b"\x00"], 0),
            ("read after a whole read, without its fields", [read_all_coils, bytes([0x01])], 1),
            ("single coil write, value cut", [struct.pack(">BHB", 0x05, 5, 0xFF)], 0),
            ("coil write without its data byte", [struct.pack(">BHHB", 0x0F, 0, 8, 1)], 0),
            ("coil write without its byte count", [struct.pack(">BHH", 0x0F, 0, 8)], 0),
            ("coil write, data beyond its byte count", [struct.pack(">BHHBBB", 0x0F, 0, 8, 1, 0xFF, 0xFF)], 0),
            ("register write without its data", [struct.pack(">BHHB", 0x10, 0, 1, 2)], 0),
            ("mask write cut", [struct.pack(">BHH", 0x16, 0, 0)], 0),
            ("function 0x80", [bytes([0x80, 0x00])], 0),
            ("function 0x81, a reply's code", [bytes([0x81, 0x02])], 0),
            ("function 0xFF", [bytes([0xFF])], 0),
        ]
        for what, frames, replies in cases:
            with self.subTest(what):
                s = self.raw()
                s.sendall(b"".join(frame(f, tid) for tid, f in enumerate(frames, 1)))
                for _ in range(replies):
                    answer = read_reply(s)
                    self.assertIsNotNone(answer)
                    self.assertEqual(answer[:2], b"\x01\x02", "the whole request is answered")
                self.assertTrue(closed_by_server(s, 5), "the frame was answered instead of closing")
                self.assert_served(c)
        self.assertEqual(self.coils(c), [False] * 16, "no coil was forced")

    def test_trickled_frame_closes_before_it_is_whole(self):
        # One byte every 0.3 s: each is within a second of the last, but
        # the frame as a whole is not.
        c = self.scada()
        s = self.raw()
        data = frame(struct.pack(">BHH", 0x01, 0, 16))
        try:
            for b in data:
                s.sendall(bytes([b]))
                time.sleep(0.3)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(closed_by_server(s, 5))
        self.assert_served(c)


class ConnectionLimitsTest(HostileModbusTest):
    def test_listen_backlog_is_the_systems_maximum(self):
        with open("/proc/sys/net/core/somaxconn") as f:
            somaxconn = int(f.read())
        out = subprocess.run(["ss", "-ltnH", f"sport = :{self.service.port}"], capture_output=True,
                             text=True, timeout=30, check=True).stdout.split()
        self.assertEqual(int(out[2]), somaxconn, f"ss: {out}")

    def test_server_side_of_a_connection_has_tcp_keepalive(self):
        s = self.raw()
        s.sendall(frame(struct.pack(">BHH", 0x02, 0, 15)))
        self.assertIsNotNone(read_reply(s))  # accepted and served
        local_port = s.getsockname()[1]
        out = subprocess.run(["ss", "-tnoH", "state", "established", f"sport = :{self.service.port}"],
                             capture_output=True, text=True, timeout=30, check=True).stdout
        line = next((l for l in out.splitlines() if f":{local_port} " in l + " "), "")
        self.assertRegex(line, r"timer:\(keepalive,", f"ss: {out}")

    def test_idle_connections_at_the_cap_give_way_to_a_new_client(self):
        idle = [self.raw() for _ in range(MAX_CONNECTIONS + 8)]
        c = self.scada()          # within its 5 s time-out, at its first request
        self.assert_served(c)
        # The ones displaced are the ones idle longest: the first opened.
        closed = [i for i, s in enumerate(idle) if closed_by_server(s, 5 if i < 9 else 0.2)]
        self.assertEqual(closed, list(range(9)))
        self.assert_served(c)

    def test_client_that_never_reads_is_closed(self):
        c = self.scada()
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sockets.append(s)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.service.port))
        s.setblocking(False)
        # Requests until the server stops taking them: its replies no
        # longer fit anywhere. Bounded by a minute of sending.
        burst = b"".join(frame(struct.pack(">BHH", 0x04, 0, 13), tid & 0xFFFF) for tid in range(4000))
        deadline = time.monotonic() + 60
        refused_since = None
        while time.monotonic() < deadline:
            try:
                s.send(burst)
                refused_since = None
            except BlockingIOError:
                refused_since = refused_since or time.monotonic()
                if time.monotonic() - refused_since > 1:
                    break
                time.sleep(0.05)
            except (BrokenPipeError, ConnectionResetError):
                break
        self.assertIsNotNone(refused_since, "the server never stopped reading")
        # It is closed once its replies could not be written for 10 s;
        # meanwhile every other client is served.
        poller = select.poll()
        poller.register(s, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
        deadline = time.monotonic() + SEND_TIMEOUT_S + 30
        events = []
        while not events and time.monotonic() < deadline:
            self.assert_served(c)
            events = poller.poll(500)
        self.assertTrue(events, "the connection that never reads stays open")


class IdleTimeoutTest(HostileModbusTest):
    IDLE_TIMEOUT_S = 2

    def test_silent_connection_is_closed_and_a_polling_one_is_not(self):
        silent = self.raw()
        polling = self.raw()
        closed = False
        deadline = time.monotonic() + 4 * self.IDLE_TIMEOUT_S + 10
        while not closed and time.monotonic() < deadline:
            polling.sendall(frame(struct.pack(">BHH", 0x02, 0, 15)))
            self.assertIsNotNone(read_reply(polling), "a client that polls is never closed")
            closed = closed_by_server(silent, 0.5)
        self.assertTrue(closed, "a silent connection outlives the idle time-out")
        polling.sendall(frame(struct.pack(">BHH", 0x02, 0, 15)))
        self.assertIsNotNone(read_reply(polling))


if __name__ == "__main__":
    unittest.main()
