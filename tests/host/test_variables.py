import json
import os
import tempfile
import unittest

from helpers import FIXTURE_VARS
from host.literals import LiteralError
from host.variables import VariableError, VariableList, force_value, parse_force, split_list


def small_list(entries):
    return VariableList.from_document({"library": "t", "variables": [
        {"index": i, "path": path, "name": name, "type_code": code, "iec_type": t, "size": size, "family": fam}
        for i, (path, name, code, t, size, fam) in enumerate(entries)]})


class Lookup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vl = VariableList.load(FIXTURE_VARS)

    def test_the_conveyor_list(self):
        self.assertEqual(len(self.vl), 44)
        self.assertEqual(self.vl.lookup("OUTPUT_00").index, 29)
        self.assertEqual(self.vl.lookup("OUTPUT_14").index, 43)
        self.assertEqual(self.vl.lookup("BLINK_TIMER.PT").iec_type, "TIME")
        self.assertEqual(self.vl.lookup("BLINK_TIMER.PHASE").iec_type, "SINT")
        self.assertEqual(sum(v.size for v in self.vl), 72)

    def test_names_that_find_a_variable(self):
        for name, index in [("INPUT_05", 5), ("RES0__INSTANCE0.INPUT_05", 5), ("input_05", 5),
                            ("res0__instance3.blink_timer.pt", 20), ("BLINK_TIMER.PT", 20), ("20", 20),
                            (" OUTPUT_00 ", 29), ("0", 0), ("43", 43)]:
            with self.subTest(name=name):
                self.assertEqual(self.vl.lookup(name).index, index)

    def test_names_that_do_not(self):
        for name, fragment in [("INPUT_5", "did you mean INPUT_05?"), ("NOPE", "unknown variable 'NOPE'"),
                               ("44", "no variable has debug index 44"), ("", "empty"),
                               ("PT", "unknown variable 'PT'"),
                               ("RES0__INSTANCE4.INPUT_05", "unknown variable")]:
            with self.subTest(name=name):
                with self.assertRaises(VariableError) as cm:
                    self.vl.lookup(name)
                self.assertIn(fragment, str(cm.exception))

    def test_odd_names_raise_only_variable_error(self):
        # Digits of other scripts are not indexes (str.isdigit() takes them,
        # int() refuses some and reads others as another number).
        for name in ["²", "٣", "①", "٠٣", "9" * 5000, "A_" + "9" * 5000, "X" * 300, "\ud800", "\x00", "INPUT_05=TRUE",
                     None, 5]:
            with self.subTest(name=repr(name)[:40]):
                with self.assertRaises(VariableError):
                    self.vl.lookup(name)

    def test_a_short_name_shared_by_two_instances_needs_the_path(self):
        vl = small_list([("A.X", "X", 15, "BOOL", 1, "value"), ("B.X", "X", 15, "BOOL", 1, "value"),
                         ("B.Y", "Y", 15, "BOOL", 1, "value")])
        with self.assertRaises(VariableError) as cm:
            vl.lookup("X")
        self.assertIn("ambiguous", str(cm.exception))
        self.assertIn("A.X, B.X", str(cm.exception))
        self.assertEqual(vl.lookup("B.X").index, 1)
        self.assertEqual(vl.lookup("Y").index, 2)


class Forces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vl = VariableList.load(FIXTURE_VARS)

    def test_good_forces(self):
        var, value = parse_force(self.vl, "INPUT_05=TRUE")
        self.assertEqual((var.index, value), (5, True))
        var, value = parse_force(self.vl, "BLINK_TIMER.PT = T#500ms")
        self.assertEqual((var.index, value), (20, 500_000_000))

    def test_bad_forces(self):
        odd = small_list([("R.N", "N", 60, "BOOL", 1, "value"), ("R.W", "W", 16, "WSTRING", 4, "value"),
                          ("R.B", "B", 15, "BOOL", 1, "value")])
        for vl, text, error, fragment in [
            (self.vl, "INPUT_05", VariableError, "not NAME=VALUE"),
            (self.vl, "INPUT_5=TRUE", VariableError, "unknown variable"),
            (self.vl, "INPUT_05=maybe", LiteralError, "INPUT_05=maybe: malformed"),
            (self.vl, "INPUT_05=T#1s", LiteralError, "does not suit a BOOL"),
            (self.vl, "BLINK_TIMER.PT=TRUE", LiteralError, "does not suit a TIME"),
            (odd, "N=TRUE", VariableError, "N cannot be forced"),
            (odd, "W=1", VariableError, "W cannot be forced"),
        ]:
            with self.subTest(text=text):
                with self.assertRaises(error) as cm:
                    parse_force(vl, text)
                self.assertIn(fragment, str(cm.exception))

    def test_a_name_and_value_given_apart_keep_their_equals_signs(self):
        vl = small_list([("R.S", "S", 16, "STRING", 127, "value")])
        self.assertEqual(parse_force(vl, "S='a=b'")[1], b"a=b")
        self.assertEqual(force_value(vl, "S", "'a=b'")[1], b"a=b")
        with self.assertRaises(VariableError):
            force_value(vl, "S='a=", "b'")   # not S forced to 'a=b'

    def test_split_list_keeps_commas_inside_quotes(self):
        self.assertEqual(split_list("A=1, B='x,y', C='it$'s,z'"), ["A=1", "B='x,y'", "C='it$'s,z'"])
        self.assertEqual(split_list("OUTPUT_00,OUTPUT_02,"), ["OUTPUT_00", "OUTPUT_02"])


class ListFile(unittest.TestCase):
    def test_unusable_lists_are_reported(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [("missing.json", None, "cannot read"), ("bad.json", "{", "not valid JSON"),
                     ("entry.json", json.dumps({"variables": [{"index": 0}]}), "malformed entry"),
                     ("gap.json", json.dumps({"variables": [
                         {"index": 1, "path": "A.B", "name": "B", "type_code": 15, "iec_type": "BOOL",
                          "size": 1, "family": "value"}]}), "index 0 is missing")]
            for name, content, fragment in cases:
                path = os.path.join(d, name)
                if content is not None:
                    with open(path, "w") as f:
                        f.write(content)
                with self.subTest(name=name):
                    with self.assertRaises(VariableError) as cm:
                        VariableList.load(path)
                    self.assertIn(fragment, str(cm.exception))


if __name__ == "__main__":
    unittest.main()
