"""conveyor-plcd under systemd's notify protocol, with the suite in
systemd's place: a unix datagram socket of its own as NOTIFY_SOCKET, and
WATCHDOG_USEC/WATCHDOG_PID set as systemd sets them.

To make the scan stand still while the rest of the process runs on, the
suite stops the scan thread alone, as a cycle that hangs would: ptrace
stops single threads (PTRACE_SEIZE, then PTRACE_INTERRUPT on its thread
id), where a signal would stop the whole process, notifier included. The
scan thread is the one whose timer slack is 1 ns (the library sets it on
that thread only).
"""
from __future__ import annotations

import ctypes
import os
import socket
import subprocess
import tempfile
import time
import unittest

PLCD = os.environ.get("PLCD", "")
WATCHDOG_USEC = 400_000            # systemd's WatchdogSec, here 0.4 s: a ping every 0.2 s
PING_WAIT_S = 5.0                  # bound on any one datagram's arrival
PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
WALL = 0x40000000                  # __WALL: wait for a thread of another process


class NotifySocket:
    def __init__(self, folder: str):
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def receive(self, timeout: float) -> set[str] | None:
        """The assignments of the next datagram, or None after timeout."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(4096)
        except socket.timeout:
            return None
        return set(data.decode().split("\n")) - {""}

    def drain(self) -> list[set[str]]:
        got = []
        while (msg := self.receive(0.0001)) is not None:
            got.append(msg)
        return got

    def close(self):
        self.sock.close()


def scan_thread(pid: int) -> int | None:
    for tid in sorted(int(t) for t in os.listdir(f"/proc/{pid}/task")):
        try:
            with open(f"/proc/{tid}/timerslack_ns") as f:
                if int(f.read()) == 1:
                    return tid
        except OSError:
            pass
    return None


@unittest.skipUnless(PLCD and os.path.exists(PLCD), "PLCD names no conveyor-plcd program")
class NotifyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="plcd-notify-")
        self.addCleanup(self.dir.cleanup)
        self.notify = NotifySocket(self.dir.name)
        self.addCleanup(self.notify.close)
        env = dict(os.environ, NOTIFY_SOCKET=self.notify.path, WATCHDOG_USEC=str(WATCHDOG_USEC))
        # WATCHDOG_PID names the service itself: the shell's pid, which the
        # exec hands on to it.
        self.proc = subprocess.Popen(
            ["/bin/sh", "-c", 'WATCHDOG_PID=$$ exec "$0" "$@"', PLCD,
             "--state-dir", os.path.join(self.dir.name, "state"), "--no-modbus"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._log())
        self.addCleanup(self._stop)

    def _log(self):
        log = open(os.path.join(self.dir.name, "stderr.log"), "ab")
        self.addCleanup(log.close)
        return log

    def _stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def test_ready_then_watchdog_only_while_the_scan_advances(self):
        first = self.notify.receive(30)
        self.assertIsNotNone(first, "no notification from the service")
        self.assertIn("READY=1", first, "the first notification is READY=1")
        # The library sets the scan thread's timer slack when that thread
        # starts, before its first cycle; READY=1 came after a traced one.
        tid = scan_thread(self.proc.pid)
        self.assertIsNotNone(tid, "no thread of the service has the scan's 1 ns timer slack")

        for _ in range(3):
            msg = self.notify.receive(PING_WAIT_S)
            self.assertIsNotNone(msg, "no watchdog ping while the scan runs")
            self.assertIn("WATCHDOG=1", msg)

        libc = ctypes.CDLL(None, use_errno=True)
        if libc.ptrace(PTRACE_SEIZE, tid, None, None) != 0:
            self.skipTest(f"ptrace is not allowed here ({os.strerror(ctypes.get_errno())})")
        try:
            self.assertEqual(libc.ptrace(PTRACE_INTERRUPT, tid, None, None), 0)
            os.waitpid(tid, WALL)   # the scan thread is stopped now
            # Grace: the last trace published before the stop may still be
            # counted at the next check, and a ping decided may be in flight.
            time.sleep(WATCHDOG_USEC / 1e6 + 0.2)
            self.notify.drain()
            quiet_until = time.monotonic() + 6 * WATCHDOG_USEC / 1e6
            while (left := quiet_until - time.monotonic()) > 0:
                msg = self.notify.receive(left)
                if msg is not None:
                    self.assertNotIn("WATCHDOG=1", msg, "a watchdog ping while the scan stood still")
            self.assertIsNone(self.proc.poll(), "the service itself went on running")
        finally:
            libc.ptrace(PTRACE_DETACH, tid, None, None)

        msg = self.notify.receive(PING_WAIT_S)
        while msg is not None and "WATCHDOG=1" not in msg:   # the status line of the stall's end
            msg = self.notify.receive(PING_WAIT_S)
        self.assertIsNotNone(msg, "no watchdog ping once the scan ran again")

        self.proc.terminate()
        self.assertEqual(self.proc.wait(30), 0)
        said = [m for m in self.notify.drain() if "STOPPING=1" in m]
        self.assertTrue(said, "no STOPPING=1 at the stop")

    def test_watchdog_for_another_process_is_not_served(self):
        # WATCHDOG_PID of another process: this one keeps no watchdog.
        self._stop()
        env = dict(os.environ, NOTIFY_SOCKET=self.notify.path, WATCHDOG_USEC=str(WATCHDOG_USEC),
                   WATCHDOG_PID=str(os.getpid()))
        self.proc = subprocess.Popen([PLCD, "--state-dir", os.path.join(self.dir.name, "state"), "--no-modbus"],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._log())
        first = self.notify.receive(30)
        self.assertIsNotNone(first)
        self.assertIn("READY=1", first)
        deadline = time.monotonic() + 4 * WATCHDOG_USEC / 1e6
        while (left := deadline - time.monotonic()) > 0:
            msg = self.notify.receive(left)
            if msg is not None:
                self.assertNotIn("WATCHDOG=1", msg)


if __name__ == "__main__":
    unittest.main()
