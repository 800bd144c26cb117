import struct
import unittest

import helpers  # noqa: F401  (puts the checkout on sys.path)
from host import literals
from host.literals import LiteralError, decode, encode, format_value, parse_value

MS = 10**6
S = 10**9


class ParseTable(unittest.TestCase):
    GOOD = [
        # text, IEC type, value
        ("TRUE", "BOOL", True), ("false", "BOOL", False), ("1", "BOOL", True), ("0", "BOOL", False),
        ("BOOL#TRUE", "BOOL", True), ("bool#0", "BOOL", False),
        ("T#1s", "TIME", S), ("T#500ms", "TIME", 500 * MS), ("t#1.5s", "TIME", 1500 * MS),
        ("TIME#1m30s", "TIME", 90 * S), ("T#1h2m3s4ms", "TIME", 3723 * S + 4 * MS),
        ("T#-250ms", "TIME", -250 * MS), ("T#1_000ms", "TIME", S), ("T#2d", "TIME", 2 * 86400 * S),
        ("T#10us", "TIME", 10_000), ("T#7ns", "TIME", 7), ("T#0s", "TIME", 0), ("T#1S", "TIME", S),
        ("42", "DINT", 42), ("-5", "SINT", -5), ("16#FF", "UINT", 255), ("2#1010", "USINT", 10),
        ("8#17", "INT", 15), ("1_000", "DINT", 1000), ("SINT#-128", "SINT", -128), ("127", "SINT", 127),
        ("4294967295", "UDINT", 2**32 - 1), ("TRUE", "INT", 1),
        ("1.5", "LREAL", 1.5), ("2", "REAL", 2.0), ("1e3", "LREAL", 1000.0), ("-2.5E-1", "LREAL", -0.25),
        ("'text'", "STRING", b"text"), ("''", "STRING", b""), ("'it$'s'", "STRING", b"it's"),
        ("'a$$b'", "STRING", b"a$b"), ("'line$N'", "STRING", b"line\n"), ("'$41$42'", "STRING", b"AB"),
        ("'" + "x" * 126 + "'", "STRING", b"x" * 126), ("'a,b'", "STRING", b"a,b"),
    ]

    def test_good_literals(self):
        for text, iec_type, expected in self.GOOD:
            with self.subTest(text=text, type=iec_type):
                self.assertEqual(parse_value(text, iec_type), expected)

    BAD = [
        # text, IEC type, part of the message
        ("", "BOOL", "empty"), ("yes", "BOOL", "malformed"), ("2", "BOOL", "not a BOOL value"),
        ("T#1s", "BOOL", "TIME value does not suit a BOOL"), ("'x'", "BOOL", "STRING value"),
        ("T#", "TIME", "malformed TIME"), ("T#1x", "TIME", "malformed TIME"),
        ("T#1s1m", "TIME", "out of order"), ("T#1.5s3ms", "TIME", "last unit"),
        ("500", "TIME", "does not suit a TIME"), ("TRUE", "TIME", "does not suit a TIME"),
        ("T#100000000d", "TIME", "out of range"),
        ("128", "SINT", "out of range"), ("-1", "UINT", "out of range"), ("16#1G", "DINT", "malformed"),
        ("1__0", "DINT", "malformed"), ("1.5", "DINT", "does not suit"), ("INT#5", "SINT", "INT value"),
        ("'open", "STRING", "closing quote"), ("'a'b'", "STRING", "quote inside"),
        ("'$q'", "STRING", "unknown escape"), ("'" + "x" * 127 + "'", "STRING", "longer than 126"),
        ("text", "STRING", "malformed"), ("5", "STRING", "does not suit a STRING"),
        ("1", "WSTRING", "cannot be written"),
    ]

    def test_bad_literals(self):
        for text, iec_type, fragment in self.BAD:
            with self.subTest(text=text, type=iec_type):
                with self.assertRaises(LiteralError) as cm:
                    parse_value(text, iec_type)
                self.assertIn(fragment, str(cm.exception))


class ByteForms(unittest.TestCase):
    def test_round_trip_through_the_trace_form(self):
        cases = [("BOOL", True), ("BOOL", False), ("SINT", -7), ("UINT", 65535), ("DINT", -2**31),
                 ("LINT", 2**40), ("LREAL", 0.1), ("TIME", 1500 * MS), ("TIME", -1500 * MS), ("TIME", 0)]
        for iec_type, value in cases:
            with self.subTest(type=iec_type, value=value):
                data = encode(value, iec_type)
                self.assertEqual(len(data), literals.TYPE_SIZES[iec_type])
                self.assertEqual(decode(b"\xAA" + data, 1, iec_type, len(data)), (value, len(data)))

    def test_time_is_seconds_then_nanoseconds_of_one_sign(self):
        self.assertEqual(struct.unpack("=ii", encode(1500 * MS, "TIME")), (1, 500_000_000))
        self.assertEqual(struct.unpack("=ii", encode(-1500 * MS, "TIME")), (-1, -500_000_000))
        # Any pair the runtime may hold reads back as its sum.
        self.assertEqual(decode(struct.pack("=ii", 2, -500_000_000), 0, "TIME", 8)[0], 1500 * MS)

    def test_string_is_forced_whole_and_traced_by_its_length(self):
        forced = encode(b"hello", "STRING")
        self.assertEqual(len(forced), 127)
        self.assertEqual(forced[:6], b"\x05hello")
        self.assertEqual(set(forced[6:]), {0})
        self.assertEqual(decode(b"\x05helloNEXT", 0, "STRING", 127), (b"hello", 6))

    def test_a_trace_cut_short_reads_as_missing(self):
        self.assertIsNone(decode(b"\x01\x00\x00", 0, "TIME", 8))
        self.assertIsNone(decode(b"\x05hel", 0, "STRING", 127))
        self.assertIsNone(decode(b"", 0, "BOOL", 1))

    def test_any_nonzero_bool_byte_reads_true(self):
        self.assertEqual(decode(b"\x02", 0, "BOOL", 1), (True, 1))


class Formatting(unittest.TestCase):
    def test_values_print_as_literals_that_parse_back(self):
        cases = [("BOOL", True), ("TIME", 1040 * MS), ("TIME", -250 * MS), ("TIME", 0), ("TIME", 90 * S + 7),
                 ("STRING", b"it's $5\n"), ("SINT", -3), ("LREAL", 2.5)]
        for iec_type, value in cases:
            with self.subTest(type=iec_type, value=value):
                text = format_value(value, iec_type)
                self.assertEqual(parse_value(text, iec_type), value, text)

    def test_examples(self):
        self.assertEqual(format_value(1040 * MS, "TIME"), "T#1s40ms")
        self.assertEqual(format_value(None, "BOOL"), "?")
        self.assertEqual(format_value(b"\x01\xff", "XTYPE"), "16#01FF")


if __name__ == "__main__":
    unittest.main()
