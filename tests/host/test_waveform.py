import io
import unittest
import xml.etree.ElementTree as ET

from helpers import FIXTURE_VARS, parse_vcd
from host.variables import Variable, VariableList
from host.waveform import Recording, write_svg, write_vcd

SVG = "{http://www.w3.org/2000/svg}"


def lamp_recording(period_ns=20_000_000):
    vl = VariableList.load(FIXTURE_VARS)
    lamp, pt, phase = vl.lookup("OUTPUT_02"), vl.lookup("BLINK_TIMER.PT"), vl.lookup("BLINK_TIMER.PHASE")
    rec = Recording([lamp, pt, phase], period_ns, first_tick=1000)
    for cycle in range(0, 300):
        lit = (cycle // 52) % 2 == 1
        rec.add(cycle, [lit, 1_000_000_000, -1 if cycle > 200 else int(cycle % 52 > 0)])
    return rec


class Vcd(unittest.TestCase):
    def test_well_formed_with_tick_accurate_times(self):
        out = io.StringIO()
        write_vcd(lamp_recording(), out)
        vcd = parse_vcd(out.getvalue())
        self.assertEqual(vcd["timescale"], "1ms")
        self.assertEqual(sorted(v[2] for v in vcd["vars"].values()), ["OUTPUT_02", "PHASE", "PT"])
        kinds = {v[2]: (v[0], v[1]) for v in vcd["vars"].values()}
        self.assertEqual(kinds, {"OUTPUT_02": ("wire", 1), "PT": ("real", 64), "PHASE": ("integer", 8)})
        ident = {v[2]: k for k, v in vcd["vars"].items()}
        lamp = vcd["changes"][ident["OUTPUT_02"]]
        self.assertEqual(lamp[0], (0, "0"))
        self.assertEqual([t for t, _ in lamp], [0, 1040, 2080, 3120, 4160, 5200])
        self.assertEqual([v for _, v in lamp], ["0", "1", "0", "1", "0", "1"])
        self.assertEqual(vcd["changes"][ident["PT"]], [(0, "1.0")])
        self.assertEqual(vcd["changes"][ident["PHASE"]][-1], (201 * 20, "11111111"))
        self.assertEqual(vcd["times"][-1], 299 * 20)  # the dump runs to the last trace
        self.assertIn("$comment scan period 20000000 ns; time 0 is tick 1000 $end", out.getvalue())

    def test_timescale_follows_the_scan_period(self):
        for period, scale, factor in [(1_500_000, "1us", 1500), (1_000_500, "1ns", 1_000_500), (5_000_000, "1ms", 5)]:
            with self.subTest(period=period):
                out = io.StringIO()
                write_vcd(lamp_recording(period), out)
                vcd = parse_vcd(out.getvalue())
                self.assertEqual(vcd["timescale"], scale)
                lamp = [k for k, v in vcd["vars"].items() if v[2] == "OUTPUT_02"][0]
                self.assertEqual(vcd["changes"][lamp][1][0], 52 * factor)

    def test_nested_paths_become_scopes_and_unknown_start_values_are_x(self):
        vl = VariableList.load(FIXTURE_VARS)
        rec = Recording([vl.lookup("INPUT_05"), vl.lookup("BLINK_TIMER.PT"), vl.lookup("OUTPUT_00")], 20_000_000)
        rec.add(0, [True, None, None])
        rec.add(3, [True, 500_000_000, False])
        text = io.StringIO()
        write_vcd(rec, text)
        text = text.getvalue()
        parse_vcd(text)
        self.assertIn("$scope module RES0__INSTANCE3 $end\n$scope module BLINK_TIMER $end\n", text)
        dump = text.split("$dumpvars\n")[1].split("$end")[0]
        self.assertEqual(dump.split(), ["1!", "x#"])  # the TIME lane has no unknown value in VCD
        self.assertIn("#60\nr0.5 \"\n0#\n", text)

    def test_a_string_lane_is_named_but_not_dumped(self):
        s = Variable(0, "R.MSG", "MSG", 16, "STRING", 127, "value")
        b = Variable(1, "R.B", "B", 15, "BOOL", 1, "value")
        rec = Recording([s, b], 20_000_000)
        rec.add(0, [b"hi", True])
        out = io.StringIO()
        write_vcd(rec, out)
        vcd = parse_vcd(out.getvalue())
        self.assertEqual([v[2] for v in vcd["vars"].values()], ["B"])
        self.assertIn("$comment MSG (STRING) is not dumped $end", out.getvalue())


class Svg(unittest.TestCase):
    def test_one_lane_per_variable_and_valid_xml(self):
        rec = lamp_recording()
        msg = Variable(3, "R.MSG", "MSG<&>", 16, "STRING", 127, "value")
        rec.variables.append(msg)
        rec.last.append(None)
        rec.add(300, [None, None, None, b"<a&b>" * 30])
        out = io.StringIO()
        write_svg(rec, out)
        root = ET.fromstring(out.getvalue())
        texts = [t.text for t in root.iter(SVG + "text")]
        for name in ("lamp 1 (OUTPUT_02)", "BLINK_TIMER.PT", "BLINK_TIMER.PHASE", "MSG<&>"):
            self.assertIn(name, texts)
        self.assertEqual(len(list(root.iter(SVG + "polygon"))), 1)  # only the STRING lane is a bus
        lit = [r for r in root.iter(SVG + "rect") if r.get("fill") == "#cfe8cf"]
        self.assertEqual(len(lit), 3)  # the lamp is lit from cycles 52, 156 and 260 on

    def test_numbers_are_a_stepped_line_on_a_value_axis(self):
        out = io.StringIO()
        write_svg(lamp_recording(), out)
        root = ET.fromstring(out.getvalue())
        lines = list(root.iter(SVG + "polyline"))
        self.assertEqual(len(lines), 3)  # the lamp, the preset and the phase
        phase = [tuple(map(float, p.split(","))) for p in lines[2].get("points").split()]
        xs = [x for x, _ in phase]
        self.assertEqual(xs, sorted(xs))  # steps go forward in time only
        ys = sorted({y for _, y in phase})
        self.assertEqual(len(ys), 3, phase)  # three levels: -1 lowest (largest y), 1 highest
        # PHASE is 0 at each cycle 52k, 1 between, -1 from cycle 201 on.
        by_value = {-1: ys[2], 0: ys[1], 1: ys[0]}
        self.assertEqual(phase[-1][1], by_value[-1])
        self.assertEqual(phase[0][1], by_value[0])
        self.assertEqual(phase[2][1], by_value[1])
        axis = [t.text for t in root.iter(SVG + "text") if t.get("text-anchor") == "end"]
        self.assertEqual(axis, ["T#1s", "1", "-1"])  # a constant preset has one value on its axis


if __name__ == "__main__":
    unittest.main()
