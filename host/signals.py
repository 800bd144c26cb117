"""Ctrl-C and SIGTERM as a stop request.

The handlers only set an event that the control thread's loops look at, so a
signal never raises inside a start or a stop. Around those steps the signals
are also held back at the OS level (signals_held): threads created meanwhile,
the library's scan thread among them, inherit the held mask and never take
the signals themselves.
"""

from __future__ import annotations

import contextlib
import signal
import threading

stop_requested = threading.Event()
_STOP_SIGNALS = [signal.SIGINT] + ([signal.SIGTERM] if hasattr(signal, "SIGTERM") else [])


def _handler(signum, frame):  # noqa: ARG001 - the signal module's signature
    stop_requested.set()


def install() -> None:
    """Makes Ctrl-C and SIGTERM request a stop (main thread only)."""
    stop_requested.clear()
    for s in _STOP_SIGNALS:
        signal.signal(s, _handler)


@contextlib.contextmanager
def signals_held():
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, _STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)
