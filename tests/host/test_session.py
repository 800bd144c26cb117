import struct
import unittest

from helpers import FIXTURE_VARS
from host.session import Layouts, Sample, SessionError, Stats, check_capacity, decode_trace, registrations_for
from host.variables import Variable, VariableList


class Registrations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vl = VariableList.load(FIXTURE_VARS)

    def test_traced_first_then_forced_only(self):
        v = self.vl.lookup
        regs = registrations_for([v("OUTPUT_00"), v("INPUT_05"), v("OUTPUT_00")],
                                 {v("INPUT_05"): True, v("INPUT_01"): False})
        self.assertEqual([(r.name, f) for r, f in regs],
                         [("OUTPUT_00", None), ("INPUT_05", True), ("INPUT_01", False)])

    def test_what_the_fixed_lists_cannot_hold(self):
        b = Variable(0, "R.B", "B", 15, "BOOL", 1, "value")
        s = Variable(1, "R.S", "S", 36, "STRING", 127, "reference")
        check_capacity([(b, None)] * 1024)
        check_capacity([(b, True)] * 256)
        check_capacity([(s, b"")] * 8)  # 1016 bytes of the 1024
        for regs, fragment in [([(b, None)] * 1025, "at most 1024"), ([(b, True)] * 257, "at most 256"),
                               ([(s, b"")] * 9, "1143 bytes")]:
            with self.subTest(fragment=fragment):
                with self.assertRaises(SessionError) as cm:
                    check_capacity(regs)
                self.assertIn(fragment, str(cm.exception))


class Decoding(unittest.TestCase):
    def test_values_back_to_back_in_registration_order(self):
        vl = VariableList.load(FIXTURE_VARS)
        lamp, pt, phase, out = (vl.lookup(n) for n in ("OUTPUT_02", "BLINK_TIMER.PT", "BLINK_TIMER.PHASE", "OUTPUT_00"))
        data = b"\x01" + struct.pack("=ii", 0, 500_000_000) + b"\xff" + b"\x00"
        self.assertEqual(decode_trace(data, [lamp, pt, phase, out]),
                         {lamp: True, pt: 500_000_000, phase: -1, out: False})
        # Cut short by the library: what is missing reads as None.
        self.assertEqual(decode_trace(data[:5], [lamp, pt, phase]), {lamp: True, pt: None, phase: None})

    def test_strings_and_untyped_rows(self):
        s = Variable(0, "R.S", "S", 16, "STRING", 127, "value")
        n = Variable(1, "R.N", "N", 60, "BOOL", 1, "value")
        b = Variable(2, "R.B", "B", 15, "BOOL", 1, "value")
        self.assertEqual(decode_trace(b"\x02hi\x01", [s, n, b]), {s: b"hi", n: None, b: True})


class LayoutHistory(unittest.TestCase):
    def test_a_trace_is_read_with_the_layout_it_was_collected_with(self):
        a, b = ["A"], ["B"]
        lay = Layouts(1 << 32)
        self.assertIsNone(lay.for_tick(5))  # nothing registered yet
        lay.add(10, a)
        lay.add(20, b)
        self.assertEqual(lay.for_tick(21), b)
        self.assertEqual(lay.for_tick(15), a)
        self.assertIsNone(lay.for_tick(20))  # the cycle that was running while the lists changed
        self.assertIsNone(lay.for_tick(10))
        self.assertIsNone(lay.for_tick(9))

    def test_ticks_that_wrap(self):
        lay = Layouts(1 << 32)
        lay.add(0xFFFFFFF0, ["A"])
        self.assertEqual(lay.for_tick(3), ["A"])
        small = Layouts(3)  # a tick modulus as greatest_tick_count__ sets it
        small.add(2, ["A"])
        self.assertEqual(small.for_tick(0), ["A"])


class Period(unittest.TestCase):
    def test_mean_over_cycles_and_spread_of_consecutive_traces(self):
        st = Stats()
        for cycle, ms in [(0, 0), (1, 20), (2, 41), (3, 60), (5, 100)]:  # cycle 4 was not handed over
            st.add(Sample(100 + cycle, cycle, ms * 10**6, {}, 0))
        self.assertEqual(st.traces, 5)
        self.assertAlmostEqual(st.mean_period_ns(), 20e6)
        self.assertEqual(st.intervals_ns, [20e6, 21e6, 19e6])
        self.assertAlmostEqual(st.spread_ns(), 816496.58, places=1)
        self.assertIsNone(Stats().mean_period_ns())


if __name__ == "__main__":
    unittest.main()
