"""What the hostile suites of the page servers share: the servers we ship,
started as a user starts them, and a raw HTTP client that reads exactly
what a server answers (or that it answered nothing).

SERVERS lists one launcher per page server; each suite runs every attack
against each of them. A launcher that cannot run here (the program is not
built, or lacks the option) is skipped with the reason.

Everything runs on 127.0.0.1, each loop bounded in count and time.
"""

from __future__ import annotations

import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
START_TIMEOUT_S = 30


class Unavailable(Exception):
    """The server cannot be run here; the text says why."""


class Launched:
    """One running server process: its port, its pid and its standard error
    (read all the while by a thread, so a server that writes much never
    blocks on the pipe)."""

    def __init__(self, proc: subprocess.Popen, port: int, err_lines: list, err_thread: threading.Thread,
                 cleanup=None):
        self.proc = proc
        self.port = port
        self.pid = proc.pid
        self._err = err_lines
        self._err_thread = err_thread
        self._cleanup = cleanup

    def stderr(self) -> str:
        return "".join(self._err)

    def alive(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> int:
        """SIGTERM, then the exit status (killed after 20 s)."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._err_thread.join(timeout=5)
        if self._cleanup is not None:
            self._cleanup()
        return self.proc.returncode


def _launch(argv, env, pattern, cleanup=None) -> Launched:
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=env, text=True, errors="replace")
    lines: list = []
    found = threading.Event()
    port = []

    def read():
        for line in proc.stderr:
            if len(lines) < 10_000:
                lines.append(line)
            if not found.is_set():
                m = re.search(pattern, line)
                if m:
                    port.append(int(m.group(1)))
                    found.set()
        found.set()

    t = threading.Thread(target=read, daemon=True)
    t.start()
    found.wait(START_TIMEOUT_S)
    if not port:
        proc.kill()
        proc.wait(timeout=10)
        t.join(timeout=5)
        if cleanup is not None:
            cleanup()
        raise RuntimeError(f"{argv[0]} did not say where it serves:\n" + "".join(lines)[-3000:])
    return Launched(proc, port[0], lines, t, cleanup)


def _host_env() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = REPO + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def _plc_web(sim: bool):
    def start() -> Launched:
        lib, vars_ = os.environ.get("PLC_LIB"), os.environ.get("PLC_VARS")
        if not lib or not os.path.exists(lib):
            raise Unavailable("the library is not built (PLC_LIB)")
        argv = [sys.executable, "-m", "host", "web", "--lib", lib, "--port", "0"]
        if vars_:
            argv += ["--vars", vars_]
        if sim:
            argv.append("--sim")
        return _launch(argv, _host_env(), r"serving http://127\.0\.0\.1:(\d+)/")
    return start


def _service():
    def start() -> Launched:
        exe = os.environ.get("PLC_SERVICE")
        if not exe or not os.path.exists(exe):
            raise Unavailable("conveyor-plcd is not built (PLC_SERVICE)")
        state = tempfile.mkdtemp(prefix="hostile-web-")
        argv = [exe, "--state-dir", state, "--no-modbus", "--http", "127.0.0.1:0"]
        probe = subprocess.run([exe, "--help"], capture_output=True, text=True, timeout=20)
        if "--http" not in probe.stdout + probe.stderr:
            shutil.rmtree(state, ignore_errors=True)
            raise Unavailable("this conveyor-plcd has no HTTP server (--http)")
        return _launch(argv, dict(os.environ), r"(?i)http.*127\.0\.0\.1:(\d+)",
                       cleanup=lambda: shutil.rmtree(state, ignore_errors=True))
    return start


# name -> launcher: every page server we ship.
SERVERS = {
    "plc web": _plc_web(sim=False),
    "plc web --sim": _plc_web(sim=True),
    "conveyor-plcd --http": _service(),
}


# ------------------------------------------------------------ process figures

def proc_status(pid: int) -> dict:
    """Threads and resident memory (kB) of a process, from /proc."""
    out = {}
    with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS"):
                out[key] = int(value.split()[0])
    return out


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


# ------------------------------------------------------------- the raw client

class Reply:
    """What came back on one connection: the status (None when nothing
    came), the headers (lower-case names), the body, and how it ended."""

    def __init__(self, raw: bytes, ended: str):
        self.raw = raw
        self.ended = ended            # "eof", "reset", "timeout", or "length" (body complete)
        self.status = None
        self.headers: dict = {}
        self.body = b""
        head, sep, body = raw.partition(b"\r\n\r\n")
        if sep:
            lines = head.split(b"\r\n")
            m = re.match(rb"HTTP/\d\.\d (\d{3})", lines[0])
            if m:
                self.status = int(m.group(1))
                for line in lines[1:]:
                    k, _, v = line.partition(b":")
                    self.headers[k.strip().lower().decode("latin-1")] = v.strip().decode("latin-1")
                self.body = body

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return None

    def is_json_error(self) -> bool:
        """A 4xx with a JSON body {"ok": false, "error": text}."""
        doc = self.json()
        return (self.status is not None and 400 <= self.status < 500
                and self.headers.get("content-type", "").startswith("application/json")
                and isinstance(doc, dict) and doc.get("ok") is False and isinstance(doc.get("error"), str))

    def __repr__(self) -> str:
        return f"<Reply {self.status} ended={self.ended} {self.raw[:160]!r}>"


def read_reply(sock: socket.socket, timeout: float) -> Reply:
    """Reads until the body that Content-Length announces is whole, the
    server closes, or timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    raw = b""
    while True:
        head, sep, body = raw.partition(b"\r\n\r\n")
        if sep:
            m = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
            if m and len(body) >= int(m.group(1)):
                return Reply(raw, "length")
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return Reply(raw, "timeout")
        sock.settimeout(remaining)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return Reply(raw, "timeout")
        except ConnectionResetError:
            return Reply(raw, "reset")
        if not data:
            return Reply(raw, "eof")
        raw += data


def connect(port: int, timeout: float = 10) -> socket.socket:
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def exchange(port: int, data: bytes, timeout: float = 15, half_close: bool = False) -> Reply:
    """Sends data on a new connection and reads the reply."""
    with connect(port) as s:
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass   # answered (and closed) before the whole request was sent
        return read_reply(s, timeout)


def request_bytes(method: str, path: str, port: int, body: bytes | None = None, headers=None,
                  content_type: str | None = "application/json") -> bytes:
    """A well-formed HTTP/1.1 request that asks for the connection's close."""
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    if body is not None:
        if content_type:
            lines.append(f"Content-Type: {content_type}")
        lines.append(f"Content-Length: {len(body)}")
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    return "\r\n".join(lines).encode("latin-1") + b"\r\n\r\n" + (body or b"")


def post_json(port: int, path: str, body: bytes, timeout: float = 15) -> Reply:
    return exchange(port, request_bytes("POST", path, port, body), timeout)


def state(port: int) -> dict:
    """GET /api/state, which must answer 200 with its JSON document."""
    r = exchange(port, request_bytes("GET", "/api/state", port))
    if r.status != 200 or r.json() is None:
        raise AssertionError(f"/api/state did not answer: {r!r}")
    return r.json()


def wait_readable(socks, timeout: float) -> list:
    """The sockets among socks that have something to read, or were closed
    or reset, within timeout (poll: any number of descriptors)."""
    if not socks:
        return []
    poller = select.poll()
    by_fd = {}
    for sk in socks:
        by_fd[sk.fileno()] = sk
        poller.register(sk, select.POLLIN | select.POLLERR | select.POLLHUP)
    return [by_fd[fd] for fd, _ in poller.poll(max(0, int(timeout * 1000)))]
