"""The panel's edits without a screen: what each key asks of the force set,
and what it says when it cannot."""

import unittest

from helpers import FIXTURE_VARS
from host.panel import PanelState
from host.session import Sample
from host.variables import VariableList


class Edits(unittest.TestCase):
    def setUp(self):
        self.vl = VariableList.load(FIXTURE_VARS)
        v = self.vl.lookup
        self.st = PanelState(self.vl, [], {v("INPUT_05"): True})
        self.st.update(Sample(7, 0, 0, {v("OUTPUT_00"): True, v("INPUT_06"): False}, 0))

    def test_each_edit_and_its_refusals(self):
        st, v = self.st, self.vl.lookup
        pt, out, in6, in5, phase = (v(n) for n in ("BLINK_TIMER.PT", "OUTPUT_00", "INPUT_06", "INPUT_05",
                                                   "BLINK_TIMER.PHASE"))
        cases = [
            # (edit, the new forces or None, the message when refused)
            (lambda: st.toggled(in5), {in5: False}, None),                # the forced value toggles
            (lambda: st.toggled(out), {in5: True, out: False}, None),     # an unforced one from its trace
            (lambda: st.toggled(pt), None, "BLINK_TIMER.PT is TIME: Enter gives it a value"),
            (lambda: st.forced(pt, " T#250ms "), {in5: True, pt: 250_000_000}, None),
            (lambda: st.forced(phase, "300"), None, "BLINK_TIMER.PHASE := 300: 300 is out of range for SINT"),
            (lambda: st.forced(in6, "1s"), None, "INPUT_06 := 1s: "),
            (lambda: st.released(in5), {}, None),
            (lambda: st.released(in6), None, "INPUT_06 is not forced"),
            (lambda: st.named("blink_timer.pt=T#2s"), {in5: True, pt: 2_000_000_000}, None),
            (lambda: st.named("LAMP=TRUE"), None, "unknown variable 'LAMP'"),
        ]
        for edit, forces, message in cases:
            with self.subTest(message=message, forces=forces):
                st.message = ""
                self.assertEqual(edit(), forces)
                self.assertEqual(st.forces, {in5: True})  # nothing applied until the session takes it
                if message:
                    self.assertTrue(st.message.startswith(message), st.message)
        self.assertEqual(st.current, pt)  # ':' selects the variable it names

    def test_what_the_summary_says(self):
        st, v = self.st, self.vl.lookup
        in5, pt = v("INPUT_05"), v("BLINK_TIMER.PT")
        self.assertEqual(st.describe({in5: True}, {in5: False, pt: 10**9}), "INPUT_05 := FALSE, BLINK_TIMER.PT := T#1s")
        self.assertEqual(st.describe({in5: True}, {}), "INPUT_05 released")
        self.assertEqual(st.describe({in5: True, pt: 1}, {}), "all forces released")


if __name__ == "__main__":
    unittest.main()
