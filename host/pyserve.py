"""Serving the application's Python requests with the host's interpreter.

A request is Python text. An expression is evaluated and its value is the
answer; otherwise the text runs as a statement block, and the answer is its
variable `result` (empty when the block sets none). Requests share one
namespace, so a block may keep state for later requests. Any exception
becomes the answer text ("ZeroDivisionError: division by zero"); nothing a
request does ends the host.
"""

from __future__ import annotations

import builtins
import ctypes
import threading

ANSWER_MAX = 126  # the library keeps at most this many bytes of an answer


class EvaluationCancelled(BaseException):
    """Raised inside a request that is still running when the host stops."""


def _truncate(text: str, limit: int = ANSWER_MAX) -> bytes:
    """At most limit bytes of UTF-8, never cutting a character in two."""
    data = text.replace("\x00", "").encode("utf-8", "replace")
    if len(data) <= limit:
        return data
    return data[:limit].decode("utf-8", "ignore").encode("utf-8")


class Evaluator:
    def __init__(self):
        self.namespace = {"__name__": "__plc__", "__builtins__": builtins}

    def answer(self, text: str) -> str:
        try:
            try:
                code = compile(text, "<plc request>", "eval")
            except SyntaxError:
                code = None
            if code is not None:
                return str(eval(code, self.namespace))
            self.namespace.pop("result", None)
            exec(compile(text, "<plc request>", "exec"), self.namespace)
            result = self.namespace.get("result")
            return "" if result is None else str(result)
        except EvaluationCancelled:
            return "cancelled: the host is stopping"
        except BaseException as e:  # SystemExit and the like included: never end the host
            return f"{type(e).__name__}: {e}" if str(e) else type(e).__name__


class PythonServer:
    """The host's Python thread: PythonIterator in a loop until it returns null.

    lib needs only PythonIterator(answer bytes or None, byref(void*)) -> address.
    """

    def __init__(self, lib, evaluator: Evaluator | None = None, on_request=None):
        self.lib = lib
        self.evaluator = evaluator or Evaluator()
        self.on_request = on_request
        self.requests = 0
        self._busy = threading.Lock()  # held while a request is evaluated
        self._evaluating = False
        self.thread: threading.Thread | None = None

    def serve(self) -> None:
        try:
            self._loop()
        except EvaluationCancelled:
            pass  # cancelled between two requests while stopping: nothing left to answer

    def _loop(self) -> None:
        answer = None
        ident = ctypes.c_void_p(None)
        while True:
            ptr = self.lib.PythonIterator(answer, ctypes.byref(ident))
            if not ptr:
                return
            text = ctypes.string_at(ptr).decode("utf-8", "replace")
            with self._busy:
                self._evaluating = True
            try:
                reply = self.evaluator.answer(text)
            except EvaluationCancelled:
                reply = "cancelled: the host is stopping"
            finally:
                with self._busy:
                    self._evaluating = False
            self.requests += 1
            if self.on_request is not None:
                try:
                    self.on_request(ident.value, text, reply)
                except Exception:  # a report that cannot be shown must not end the serving
                    pass
            answer = _truncate(reply)

    def start(self) -> threading.Thread:
        # A daemon, so that a request stuck in a call that cannot be
        # interrupted (see cancel_running_request) does not keep the process.
        self.thread = threading.Thread(target=self.serve, name="plc-python", daemon=True)
        self.thread.start()
        return self.thread

    def cancel_running_request(self) -> bool:
        """Interrupts a request that is still being evaluated (after the
        library has told the thread to stop, so that it can be joined).
        Only pure-Python work can be interrupted this way."""
        t = self.thread
        with self._busy:
            if t is None or not t.is_alive() or not self._evaluating:
                return False
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(t.ident),
                                                       ctypes.py_object(EvaluationCancelled))
        return True
