import ctypes
import threading
import unittest

import helpers  # noqa: F401
from host.pyserve import Evaluator, PythonServer, _truncate


class Answers(unittest.TestCase):
    def test_requests_and_their_answers(self):
        ev = Evaluator()
        for request, answer in [
            ("1 + 2", "3"),
            ("'abc'.upper()", "ABC"),
            ("x = 6\ny = 7\nresult = x * y", "42"),
            ("x * 2", "12"),  # the namespace is kept from one request to the next
            ("z = 1", ""),  # a block that sets no result
            ("import math\nresult = math.floor(2.5)", "2"),
            ("None", "None"),
            ("1 / 0", "ZeroDivisionError: division by zero"),
            ("undefined_name", "NameError: name 'undefined_name' is not defined"),
            ("def f(:", "SyntaxError: invalid syntax (<plc request>, line 1)"),
            ("raise SystemExit(3)", "SystemExit: 3"),
            ("result = 5\nraise ValueError('late')", "ValueError: late"),
        ]:
            with self.subTest(request=request):
                self.assertEqual(ev.answer(request), answer)

    def test_a_stale_result_is_not_reused(self):
        ev = Evaluator()
        ev.answer("result = 'old'")
        self.assertEqual(ev.answer("pass"), "")

    def test_answers_fit_the_library_without_splitting_a_character(self):
        self.assertEqual(_truncate("x" * 200), b"x" * 126)
        self.assertEqual(_truncate("x" * 125 + "é"), b"x" * 125)  # two bytes would not fit
        self.assertEqual(_truncate("a\x00b"), b"ab")


class FakeBridge:
    """PythonIterator as the library gives it: a request per call, null once
    finished; records the answers handed back."""

    def __init__(self, requests):
        self.requests = list(requests)
        self.answers = []
        self.finished = threading.Event()
        self._keep = []

    def PythonIterator(self, answer, ident):
        self.answers.append(answer)
        if not self.requests:
            self.finished.wait()
            return None
        text = self.requests.pop(0)
        buf = ctypes.create_string_buffer(text.encode())
        self._keep.append(buf)
        ctypes.cast(ident, ctypes.POINTER(ctypes.c_void_p))[0] = 0x1234
        return ctypes.addressof(buf)


class Loop(unittest.TestCase):
    def test_each_answer_goes_back_with_the_next_call(self):
        bridge = FakeBridge(["1+1", "result = 'ok'", "1/0"])
        seen = []
        server = PythonServer(bridge, on_request=lambda i, t, r: seen.append((i, t, r)))
        bridge.finished.set()
        server.serve()
        self.assertEqual(bridge.answers, [None, b"2", b"ok", b"ZeroDivisionError: division by zero"])
        self.assertEqual(seen[0], (0x1234, "1+1", "2"))
        self.assertEqual(server.requests, 3)

    def test_a_request_still_running_at_stop_can_be_cancelled(self):
        bridge = FakeBridge(["while True: pass"])
        server = PythonServer(bridge)
        thread = server.start()
        while not server._evaluating:
            thread.join(0.01)
        bridge.finished.set()  # the library's teardown
        self.assertTrue(server.cancel_running_request())
        thread.join(30)
        self.assertFalse(thread.is_alive())
        self.assertEqual(bridge.answers[-1], b"cancelled: the host is stopping")


if __name__ == "__main__":
    unittest.main()
