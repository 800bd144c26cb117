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


class Held(unittest.TestCase):
    """What a release leaves, as the panel marks and says it: forces made
    on traced values, then released, then traced again."""

    def test_marks_notes_and_restores(self):
        vl = VariableList.load(FIXTURE_VARS)
        v = vl.lookup
        in5, in1, out0, pt, now = (v(n) for n in ("INPUT_05", "INPUT_01", "OUTPUT_00", "BLINK_TIMER.PT",
                                                  "BLINK_TIMER.T_NOW"))
        st = PanelState(vl, [], {})
        clock = 1_798_234_567_123_456_789   # 2026-12-25 21:36:07.123 UTC
        st.update(Sample(1, 0, 0, {in5: False, in1: False, out0: False, pt: 10**9, now: clock}, 0))

        def edit(new):   # as the panel applies an edit
            st.forcing(new)
            st.forces = new

        edit({in5: True})
        edit({in5: True, in1: True, pt: 5 * 10**8})
        st.update(Sample(2, 1, 0, {in5: True, in1: True, out0: False, pt: 5 * 10**8}, 0))
        self.assertEqual([st.mark(x) for x in (in5, in1, out0)], ["*", "*", " "])
        # Releasing keeps the values: restore puts back those from before the first force.
        back, final, text = st.release_plan([in5, in1, pt], restore=True)
        self.assertEqual((back, final), ({in5: False, in1: False, pt: 10**9}, {}))
        self.assertEqual(text, "all forces released, restored INPUT_05=FALSE, INPUT_01=FALSE, BLINK_TIMER.PT=T#1s")
        back, final, text = st.release_plan([in1], restore=False)
        self.assertEqual((back, final, text), (None, {in5: True, pt: 5 * 10**8}, "INPUT_01 released"))
        st.forces = {}
        # The next trace: both inputs keep TRUE (held); the program wrote the preset back.
        st.update(Sample(3, 2, 0, {in5: True, in1: True, out0: False, pt: 10**9}, 0))
        self.assertEqual([st.mark(x) for x in (in5, in1, pt, out0)], ["h", "h", " ", " "])
        self.assertEqual(st.held_note(), "; 2 values held: INPUT_05=TRUE, INPUT_01=TRUE (R restores)")
        self.assertEqual(st.status(in5), "INPUT_05 held at TRUE: released, nothing writes it; was FALSE (r restores)")
        # What the others do; a moment on the clock as a date and time, its time of day in the list.
        self.assertEqual(st.status(out0), "OUTPUT_00: drive 1: on while run request 1 is on and inhibit 1 off")
        self.assertTrue(st.status(now).startswith("BLINK_TIMER.T_NOW: 2026-12-25 21:36:07.123 UTC; "), st.status(now))
        self.assertIn(" 21:36:07.123", st.list_cell(now))
        # A held input forced again keeps its value from before its first force.
        edit({in5: False})
        self.assertEqual(st.release_plan([in5], restore=True)[0], {in5: False})
        st.forces = {}
        st.update(Sample(4, 3, 0, {in5: False, in1: False}, 0))   # back as before: no longer held
        self.assertEqual(st.held(), {})
        self.assertEqual(st.release_plan([in5], restore=True)[0], None)


if __name__ == "__main__":
    unittest.main()
