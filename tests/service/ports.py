"""Loopback ports for the servers a suite starts that cannot be given port 0
and report the one they bound (mosquitto, prometheus).

A port the kernel hands out for port 0 comes from the ephemeral range, from
which it also takes the source port of every outgoing connection: in the
moment between our probe and the server's own bind, a client of another
suite running beside this one (a flood of connections, a reconnect loop)
may take that very port, and the server fails with "address in use". A port
below that range is never handed out that way, so only a server that binds
it too can take it.
"""
from __future__ import annotations

import random
import socket

_FALLBACK_LOW = 32768  # Linux's default start of the range


def _ephemeral_low() -> int:
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return _FALLBACK_LOW


def free_port(host: str = "127.0.0.1") -> int:
    """A port free on host now, below the ephemeral range where there is
    room for one (at least 1024 ports above the privileged ones); else one
    the kernel picks."""
    low = _ephemeral_low()
    rng = random.SystemRandom()
    if low - 1024 >= 1024:
        for _ in range(200):
            port = rng.randrange(max(1024, low - 16384), low)
            with socket.socket() as s:
                try:
                    s.bind((host, port))
                except OSError:
                    continue
                return port
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]
