"""conveyor-plcd as a SCADA client sees it: the real service process on
loopback, spoken to by a small Modbus TCP client of this suite's own
(independent of the server's libmodbus).

Timing is read in cycles from the service's own cycle count (input
registers 0-1), never from the wall clock; every wait is bounded.
"""
from __future__ import annotations

import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

PLCD = os.environ.get("PLCD", "")

READ_COILS, READ_DISCRETE, READ_HOLDING, READ_INPUT_REGS = 0x01, 0x02, 0x03, 0x04
WRITE_COIL, WRITE_COILS = 0x05, 0x0F
LAMP_HALF_PERIOD_CYCLES = 52  # 1.04 s at 20 ms


class ModbusError(Exception):
    def __init__(self, function: int, code: int):
        super().__init__(f"function {function:#04x}: exception {code}")
        self.function, self.code = function, code


class Client:
    """Modbus TCP: a 7-byte MBAP header (transaction, protocol 0, length,
    unit) before each PDU."""

    def __init__(self, port: int):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tid = 0

    def close(self):
        self.sock.close()

    def _recv(self, n: int) -> bytes:
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("server closed the connection")
            data += chunk
        return data

    def request(self, pdu: bytes, unit: int = 1) -> bytes:
        self.tid = (self.tid + 1) & 0xFFFF
        self.sock.sendall(struct.pack(">HHHB", self.tid, 0, len(pdu) + 1, unit) + pdu)
        tid, proto, length, _unit = struct.unpack(">HHHB", self._recv(7))
        if (tid, proto) != (self.tid, 0):
            raise AssertionError(f"answer to transaction {tid} (protocol {proto}), asked {self.tid}")
        answer = self._recv(length - 1)
        if answer[0] & 0x80:
            raise ModbusError(answer[0] & 0x7F, answer[1])
        if answer[0] != pdu[0]:
            raise AssertionError(f"answer for function {answer[0]}, asked {pdu[0]}")
        return answer

    def read_bits(self, function: int, address: int, count: int) -> list[int]:
        answer = self.request(struct.pack(">BHH", function, address, count))
        nbytes = answer[1]
        if nbytes != (count + 7) // 8 or len(answer) != 2 + nbytes:
            raise AssertionError(f"{nbytes} data bytes for {count} bits")
        return [(answer[2 + i // 8] >> (i % 8)) & 1 for i in range(count)]

    def read_registers(self, function: int, address: int, count: int) -> list[int]:
        answer = self.request(struct.pack(">BHH", function, address, count))
        if answer[1] != 2 * count:
            raise AssertionError(f"{answer[1]} data bytes for {count} registers")
        return list(struct.unpack(f">{count}H", answer[2:2 + 2 * count]))

    def write_coil(self, address: int, value: bool):
        pdu = struct.pack(">BHH", WRITE_COIL, address, 0xFF00 if value else 0)
        if self.request(pdu) != pdu:
            raise AssertionError("a single-coil write is answered with its echo")

    def cycles(self) -> int:
        high, low = self.read_registers(READ_INPUT_REGS, 0, 2)
        return high << 16 | low

    def missed_ticks(self) -> int:
        high, low = self.read_registers(READ_INPUT_REGS, 6, 2)
        return high << 16 | low

    def traced_outputs(self) -> tuple[int, list[int]]:
        """The tick of the last traced cycle and its 15 outputs, in one read."""
        bits, high, low = self.read_registers(READ_INPUT_REGS, 8, 3)
        return high << 16 | low, [(bits >> i) & 1 for i in range(15)]


class Service:
    """One conveyor-plcd process with a state folder of its own. With
    terminal, a terminal of its own is its controlling terminal and standard
    input, as in an operator's shell, where anything that prompts would wait
    for an answer that never comes."""

    def __init__(self, *extra: str, plc_id: str | None = None, terminal: bool = False):
        self.dir = tempfile.TemporaryDirectory(prefix="plcd-")
        self.state = os.path.join(self.dir.name, "state")
        args = [PLCD, "--state-dir", self.state, "--modbus", "127.0.0.1:0", *extra]
        if plc_id:
            args += ["--plc-id", plc_id]
        self.terminal = None
        stdin = subprocess.DEVNULL
        if terminal:
            self.terminal, stdin = os.openpty()
            args = ["setsid", "--ctty", *args]
        try:
            self.proc = subprocess.Popen(args, cwd=self.dir.name, stdin=stdin,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        finally:
            if terminal:
                os.close(stdin)
        self.lines: list[str] = []
        self.port = None
        ready = threading.Event()

        def read_stderr():
            for line in self.proc.stderr:
                self.lines.append(line.rstrip("\n"))
                m = re.search(r"Modbus TCP listening on 127\.0\.0\.1:(\d+)", line)
                if m:
                    self.port = int(m.group(1))
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=read_stderr, daemon=True)
        self.reader.start()
        self.stdout_reader = threading.Thread(target=self.proc.stdout.read, daemon=True)
        self.stdout_reader.start()
        if not ready.wait(30) or self.port is None:
            self.stop()
            raise AssertionError("the service did not start:\n" + "\n".join(self.lines))

    def client(self) -> Client:
        return Client(self.port)

    def stop(self, sig=signal.SIGTERM) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.reader.join(5)
        return rc

    def close(self):
        self.stop()
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None
        self.dir.cleanup()


def wait_for(predicate, seconds: float = 5.0, step: float = 0.002):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


@unittest.skipUnless(PLCD and os.path.exists(PLCD), "PLCD names no conveyor-plcd program")
class ServiceTest(unittest.TestCase):
    # A real-time scan where the suite may ask for one (root), so that a
    # loaded test machine does not make the scan miss its ticks.
    SCHEDULING = ("--rt-priority", "10") if os.geteuid() == 0 else ()

    def setUp(self):
        self.service = Service(*self.SCHEDULING)
        self.addCleanup(self.service.close)
        self.c = self.service.client()
        self.addCleanup(self.c.close)
        # The first trace is in before a test looks at values.
        self.assertTrue(wait_for(lambda: self.c.cycles() > 0), "no cycle traced")

    def test_coil_write_runs_drive_within_two_cycles(self):
        self.assertEqual(self.c.read_bits(READ_DISCRETE, 0, 15), [0] * 15)
        before, _ = self.c.traced_outputs()
        self.c.write_coil(5, True)
        self.assertEqual(self.c.read_bits(READ_COILS, 5, 1), [1], "a written coil reads back at once")
        # The force applies from the next cycle that starts after the write:
        # the one after the last traced cycle, or the one after that if it
        # had already begun. From then on every traced cycle runs drive 1.
        samples = []
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not (samples and samples[-1][1] and samples[-1][0] >= before + 2):
            samples.append(self.c.traced_outputs())
            samples[-1] = (samples[-1][0], samples[-1][1][0])
            time.sleep(0.002)
        self.assertTrue(samples and samples[-1][1], f"OUTPUT_00 never came on: {samples[-5:]}")
        late = [(tick, on) for tick, on in samples if tick >= before + 2 and not on]
        self.assertEqual(late, [], f"drive still off two cycles after the write (written at {before})")
        self.c.write_coil(5, False)
        self.assertTrue(wait_for(lambda: self.c.read_bits(READ_DISCRETE, 0, 1)[0] == 0))
        # Both writes are audited in the log, with the client's address.
        peer = "127.0.0.1:%d" % self.c.sock.getsockname()[1]
        for value in ("TRUE", "FALSE"):
            line = f"audit: modbus {peer} forced INPUT_05 := {value}"
            self.assertTrue(wait_for(lambda: any(line in x and " INFO " in x for x in self.service.lines)),
                            f"no {line!r} in the log")

    def test_inhibited_request_flashes_lamp_at_1040_ms(self):
        self.c.request(struct.pack(">BHHBB", WRITE_COILS, 0, 6, 1, 0b100010))  # INPUT_01, INPUT_05
        self.assertEqual(self.c.read_bits(READ_COILS, 0, 6), [0, 1, 0, 0, 0, 1])
        # Each sample is one cycle's tick with its outputs, so an edge of
        # lamp 1 (OUTPUT_02) lies after the last sample before it and at
        # or before the first one after it, however slowly this polls.
        samples = []
        deadline = time.monotonic() + 10
        edges = 0
        while edges < 4 and time.monotonic() < deadline:
            tick, outputs = self.c.traced_outputs()
            if samples and tick == samples[-1][0]:
                time.sleep(0.005)
                continue
            if samples and outputs[2] != samples[-1][1]:
                edges += 1
            samples.append((tick, outputs[2], outputs[0]))
            time.sleep(0.005)
        bounds = [(a[0] + 1, b[0]) for a, b in zip(samples, samples[1:]) if a[1] != b[1]]
        self.assertGreaterEqual(len(bounds), 3, f"lamp edges (tick bounds): {bounds}")
        self.assertTrue(all(drive == 0 for _, _, drive in samples), "the inhibited drive stays off")
        # The blinker times 1 s on the wall clock and restarts one cycle
        # later, so a half period is 52 cycles give or take the clock's
        # millisecond steps against the scan's: one cycle either way.
        for (lo1, hi1), (lo2, hi2) in zip(bounds, bounds[1:]):
            self.assertLessEqual(lo2 - hi1, LAMP_HALF_PERIOD_CYCLES + 1, f"edges: {bounds}")
            self.assertGreaterEqual(hi2 - lo1, LAMP_HALF_PERIOD_CYCLES - 1, f"edges: {bounds}")

    def test_exceptions(self):
        cases = [  # (PDU, function, exception code)
            (struct.pack(">BHH", READ_COILS, 16, 1), READ_COILS, 2),
            (struct.pack(">BHH", READ_COILS, 0, 17), READ_COILS, 2),
            (struct.pack(">BHH", READ_DISCRETE, 15, 1), READ_DISCRETE, 2),
            (struct.pack(">BHH", READ_DISCRETE, 0, 16), READ_DISCRETE, 2),
            (struct.pack(">BHH", READ_HOLDING, 0, 1), READ_HOLDING, 2),
            (struct.pack(">BHH", READ_INPUT_REGS, 12, 2), READ_INPUT_REGS, 2),
            (struct.pack(">BHH", WRITE_COIL, 16, 0xFF00), WRITE_COIL, 2),
            (struct.pack(">BHHBB", WRITE_COILS, 10, 7, 1, 0x7F), WRITE_COILS, 2),
            (struct.pack(">BHH", 0x06, 0, 1), 0x06, 2),   # write register: no registers to write
            (struct.pack(">BHH", WRITE_COIL, 3, 0x1234), WRITE_COIL, 3),
            (bytes([0x07]), 0x07, 1),
            (bytes([0x11]), 0x11, 1),                     # no server identification either
            (bytes([0x2B, 0x0E, 0x01, 0x00]), 0x2B, 1),
            (bytes([0x41, 0x00]), 0x41, 1),
        ]
        for pdu, function, code in cases:
            with self.subTest(pdu=pdu.hex()):
                with self.assertRaises(ModbusError) as err:
                    self.c.request(pdu)
                self.assertEqual((err.exception.function, err.exception.code), (function, code))
        # None of them changed an input.
        self.assertEqual(self.c.read_bits(READ_COILS, 0, 16), [0] * 16)

    def test_ten_clients_thousand_requests_each(self):
        free_coils = [2, 3, 4, 7, 8, 9, 10, 11, 12, 13]  # no logic reads them
        failures: list[str] = []

        def client_work(k: int):
            coil = free_coils[k]
            try:
                c = self.service.client()
                try:
                    for n in range(250):
                        value = bool((n + k) % 2)
                        c.write_coil(coil, value)
                        if c.read_bits(READ_COILS, coil, 1) != [int(value)]:
                            failures.append(f"client {k}: coil {coil} does not read back {value}")
                        c.read_bits(READ_DISCRETE, 0, 15)
                        c.read_registers(READ_INPUT_REGS, 0, 13)
                finally:
                    c.close()
            except Exception as e:  # noqa: BLE001 - every failure is reported
                failures.append(f"client {k}: {e!r}")

        threads = [threading.Thread(target=client_work, args=(k,)) for k in range(10)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        elapsed = time.monotonic() - start
        self.assertEqual(failures, [])
        self.assertFalse(any(t.is_alive() for t in threads))
        if self.SCHEDULING:
            self.assertEqual(self.c.missed_ticks(), 0, "the load never delays the scan")
        print(f"\n10 clients x 1000 requests: {10000 / elapsed:.0f} requests/s")

    def test_half_frames_and_garbage_close_only_their_connection(self):
        port = self.service.port
        vanishing = socket.create_connection(("127.0.0.1", port))
        vanishing.sendall(b"\x00\x01\x00")          # half a header, then gone
        vanishing.close()
        stalled = socket.create_connection(("127.0.0.1", port))
        stalled.sendall(b"\x00\x01\x00\x00\x00\x06\x01\x01")   # header and one PDU byte of six
        garbage = socket.create_connection(("127.0.0.1", port), timeout=5)
        garbage.sendall(b"\x00\x01\x00\x00\xff\xff\x01" + b"\x00" * 16)  # length beyond any frame
        # Others are served at once while those two hang or fail.
        for _ in range(20):
            self.assertEqual(len(self.c.read_bits(READ_DISCRETE, 0, 15)), 15)
        try:
            answer = garbage.recv(16)
        except ConnectionResetError:
            answer = b""
        self.assertEqual(answer, b"", "a frame that cannot be read closes its connection")
        garbage.close()
        stalled.close()
        self.assertEqual(self.c.read_bits(READ_COILS, 0, 16), [0] * 16)

    def test_sigterm_during_traffic_stops_cleanly(self):
        stop = threading.Event()
        errors = []

        def traffic():
            c = None
            try:
                c = self.service.client()
                while not stop.is_set():
                    c.read_bits(READ_DISCRETE, 0, 15)
            except (ConnectionError, OSError):
                pass  # the service went away: expected
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))
            finally:
                if c is not None:
                    c.close()

        workers = [threading.Thread(target=traffic) for _ in range(3)]
        for w in workers:
            w.start()
        time.sleep(0.2)
        rc = self.service.stop(signal.SIGTERM)
        stop.set()
        for w in workers:
            w.join(10)
        self.assertEqual(rc, 0, "\n".join(self.service.lines))
        self.assertEqual(errors, [])
        log = "\n".join(self.service.lines)
        self.assertRegex(log, r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO tick \d+: service: stopping on SIGTERM")
        self.assertTrue(self.service.lines[-1].endswith("service: stopped"), log)
        # The library worked inside the state folder: nothing of it beside.
        self.assertEqual(sorted(os.listdir(self.service.dir.name)), ["state"])


@unittest.skipUnless(PLCD and os.path.exists(PLCD), "PLCD names no conveyor-plcd program")
class CommandLineTest(unittest.TestCase):
    def test_bad_arguments_exit_2_before_starting(self):
        cases = [
            ["--bogus"],
            ["--modbus", "127.0.0.1"],
            ["--modbus", "127.0.0.1:70000"],
            ["--plc-id", "abc"],
            ["--plc-id", "zz"],
            ["--rt-priority", "0"],
            ["--rt-priority", "x"],
            ["--cpu", "-1"],
            ["--state-dir"],
            ["--no-modbus=1"],
            ["--modbus-idle-timeout", "0"],
            ["--modbus-idle-timeout", "1.5"],
            ["--mqtt", "tcp://127.0.0.1:1883"],
            ["--mqtt", "mqtt://"],
            ["--mqtt", "mqtt://127.0.0.1:0"],
            ["--mqtt", "mqtt://user@127.0.0.1"],
            ["--mqtt-group", "plant"],
            ["--mqtt", "mqtt://127.0.0.1", "--mqtt-node", "a/b"],
            ["--mqtt", "mqtt://127.0.0.1", "--mqtt-group", "a+"],
            ["--mqtt", "mqtt://127.0.0.1", "--mqtt-user", "u", "--mqtt-password", "secret"],
            ["--mqtt", "mqtt://127.0.0.1", "--mqtt-password-file", "pw"],
            ["--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", "ca.pem"],
            ["--mqtt", "mqtts://127.0.0.1", "--mqtt-cert", "client.pem"],
            ["--mqtt", "mqtts://127.0.0.1", "--mqtt-key", "client.key"],
            ["--mqtt", "mqtt://127.0.0.1", "--mqtt-cert", "client.pem", "--mqtt-key", "client.key"],
            ["--mqtt-cert", "client.pem", "--mqtt-key", "client.key"],
            ["--mqtt", "mqtts://127.0.0.1", "--mqtt-key="],
        ]
        for args in cases:
            with self.subTest(args=args):
                p = subprocess.run([PLCD, *args], capture_output=True, text=True, timeout=30,
                                   stdin=subprocess.DEVNULL)
                self.assertEqual(p.returncode, 2, p.stderr)
                # One line that says what is wrong, not the usage first.
                self.assertRegex(p.stderr, r"^conveyor-plcd: [^\n]+\(see conveyor-plcd --help\)\n$")
                self.assertNotIn("Retain size", p.stdout, "nothing starts on bad arguments")
                self.assertNotIn("secret", p.stderr)

    def test_cpu_binds_the_scan_and_keeps_every_other_thread_off_it(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("one CPU allowed: nothing to keep off")
        cpu = allowed[-1]
        svc = Service("--cpu", str(cpu))
        self.addCleanup(svc.close)
        c = svc.client()
        self.addCleanup(c.close)
        # The scan thread binds itself before its first cycle.
        self.assertTrue(wait_for(lambda: c.cycles() > 0), "no cycle traced")

        def cpus(text):
            out = set()
            for part in text.split(","):
                lo, _, hi = part.partition("-")
                out.update(range(int(lo), int(hi or lo) + 1))
            return out

        threads = {}
        for tid in os.listdir(f"/proc/{svc.proc.pid}/task"):
            with open(f"/proc/{svc.proc.pid}/task/{tid}/status") as f:
                line = next(x for x in f if x.startswith("Cpus_allowed_list:"))
            threads[int(tid)] = cpus(line.split(":", 1)[1].strip())
        bound = [tid for tid, s in threads.items() if s == {cpu}]
        self.assertEqual(len(bound), 1, f"one thread (the scan) on CPU {cpu} alone: {threads}")
        others = {tid: s for tid, s in threads.items() if tid != bound[0]}
        self.assertIn(svc.proc.pid, others)
        self.assertEqual({tid: s for tid, s in others.items() if cpu in s or not s}, {},
                         f"threads that may run on the scan's CPU {cpu}")
        self.assertFalse([x for x in svc.lines if "kept off" in x], "\n".join(svc.lines))

    def test_library_log_reaches_stderr_with_level_names(self):
        with tempfile.TemporaryDirectory() as d:
            p = subprocess.Popen([PLCD, "--state-dir", d, "--no-modbus"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            # SIGINT once the service says it started: before it has blocked
            # the signal for its own wait, SIGINT would end it at once.
            guard = threading.Timer(30, p.kill)
            guard.start()
            first = []
            for line in p.stderr:
                first.append(line)
                if "service: started" in line:
                    break
            guard.cancel()
            p.send_signal(signal.SIGINT)
            _out, rest = p.communicate(timeout=30)
            err = "".join(first) + rest
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("service: stopping on SIGINT", err)
        for line in err.strip().splitlines():
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT[\d:.]+Z (CRITICAL|WARNING|INFO|DEBUG) tick \d+: ")


if __name__ == "__main__":
    unittest.main()
