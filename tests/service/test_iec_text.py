"""The service's IEC literal texts against the host program's own
(host/literals.py): every text of a table parsed for every type, and
values of every type formatted, must give the same bytes, the same text
and the same error message. The service's side answers through the
iec_text_probe program."""
from __future__ import annotations

import os
import struct
import subprocess
import sys
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
if REPO not in sys.path:
    sys.path.insert(0, REPO)

from host import literals, variables  # noqa: E402

PROBE = os.environ.get("IEC_TEXT_PROBE", "")
VARS = os.environ.get("PLC_VARS_FILE", "")

# The conveyor's types first; the other integer types go the same way.
TYPES = ["BOOL", "SINT", "UINT", "TIME", "STRING",
         "USINT", "BYTE", "INT", "WORD", "DINT", "UDINT", "DWORD", "LINT", "ULINT", "LWORD"]

TEXTS = [
    # BOOL and its prefixes
    "TRUE", "false", " True ", "\tFALSE\n", "\u00a0TRUE\u2003", "1", "0", "2", "-1",
    "BOOL#1", "BOOL#0", "BOOL#2", "BOOL#TRUE", "bool#false", "BOOL#SINT#1", "BOOL#", "BOOL#T#1s",
    # integers, bases, underscores, ranges
    "127", "128", "-128", "-129", "255", "256", "65535", "65536", "-0", "+5", "+-5",
    "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "99999999999999999999999999999999999999999999",
    "-99999999999999999999999999999999999999999999",
    "16#FF", "16#ff", "16#1_0", "-16#80", "16#-80", "8#17", "8#9", "2#1010", "2#102", "2#", "16#",
    "16#FFFFFFFFFFFFFFFF", "16#10000000000000000", "1_000", "_1", "1_", "1__0", "ABC", "0x10",
    "SINT#5", "SINT#-5", "sint#16#7F", "SINT#16#80", "SINT#SINT#1", "UINT#5", "UINT#-1", "INT#5",
    "LINT#1", "ULINT#18446744073709551615", "BYTE#255", "WORD#16#FFFF",
    # reals, which no type of these takes
    "1e5", "1.5", "1.", ".5", "-2.5e-3", "1_0.5", "REAL#1.5", "LREAL#2", "REAL#TRUE",
    # TIME
    "T#500ms", "t#1s", "TIME#1h2m3s4ms5us6ns", "T#1.5s", "T#1.5m", "T#1.5d", "T#0.333333333333333333333s",
    "T#0.999999999999999999999999999999999999999999999ns", "T#1.0000000001ms", "T#1d_2h", "T#-500ms",
    "T#+1s", "T#-0s", "T#", "T#-", "T#+", "T#1s1s", "T#1s1m", "T#1.5s2ms", "T#1x", "T#1", "T#s", "T#1.s",
    "T#2147483647s", "T#2147483647.999999999s", "T#2147483648s", "T#-2147483648s", "T#-2147483648.5s",
    "T#-2147483649s", "T#24855d3h14m7s", "T#99999999999999999999999d", "LT#1s", "LTIME#2ms", "T#1MS", "T#1Ms",
    "T#1m30s", "T#1_000ms", "T#_1s", "T#1H", "TIME#-1d", "T# 1s", "SINT#T#1s", "TIME#SINT#1",
    # STRING
    "'abc'", "\"abc\"", "''", "'it$'s'", "'a$$b'", "'$N$L$R$T$P$n$l$r$t$p'", "'$41$4a$4A'", "'$4'", "'$'",
    "'$G'", "'$ü'", "'a'b'", "\"a'b\"", "'a\"b'", "\"a$\"b\"", "'unterminated", "'", "\"", "'ü€'",
    "'" + "a" * 126 + "'", "'" + "a" * 127 + "'", "'" + "€" * 42 + "'", "'" + "€" * 43 + "'",
    "STRING#'x'", "STRING#\"y\"", "string#''", "STRING#5", "'tab\there'", "'new\nline'", "'\\'",
    # not literals
    "", "   ", "#", "5#3", "DT#2020-01-01", "xyz", "+", "-", "1 2", "TRUE FALSE", "'a' 'b'", "FOO#1",
    "\x01", "\x7f", "\u0085TRUE",
    # one type prefix at most; lengths
    "BOOL#BOOL#1", "SINT#BOOL#1", "SINT# 5", "BOOL# TRUE", "INT#T#1s", "1" * 513, "'" + "a" * 510 + "'",
    "'" + "€" * 510 + "'", " " * 600 + "1", "16#" + "F" * 32, "16#1" + "0" * 32, "-16#1" + "0" * 32,
]


def python_parse(text: str, iec_type: str):
    try:
        value = literals.parse_value(text, iec_type)
    except literals.LiteralError as e:
        return ("error", str(e))
    return ("ok", literals.encode(value, iec_type).hex(), literals.format_value(value, iec_type))


def python_format(data: bytes, iec_type: str):
    got = literals.decode(data, 0, iec_type, literals.TYPE_SIZES[iec_type])
    return None if got is None else literals.format_value(got[0], iec_type)


def format_cases():
    cases = [("BOOL", bytes([b])) for b in (0, 1, 2, 255)]
    cases += [("SINT", bytes([b])) for b in range(256)]
    cases += [(t, struct.pack("=" + code, v)) for t, code, values in (
        ("UINT", "H", (0, 1, 255, 256, 65535)),
        ("INT", "h", (-32768, -1, 0, 32767)),
        ("DINT", "i", (-2**31, -1, 2**31 - 1)),
        ("UDINT", "I", (0, 2**32 - 1)),
        ("LINT", "q", (-2**63, -1, 2**63 - 1)),
        ("ULINT", "Q", (0, 2**64 - 1)),
        ("LWORD", "Q", (2**63,)),
    ) for v in values]
    times = [(0, 0), (1, 40_000_000), (0, 500), (-1, -500_000_000), (0, -1), (3 * 86400 + 3661, 123_456_789),
             (2**31 - 1, 999_999_999), (-2**31, 0), (-2**31, -999_999_999), (60, 0), (3600, 1), (86400, 1000)]
    cases += [("TIME", struct.pack("=ii", s, n)) for s, n in times]
    texts = [b"", b"abc", b"it's", b"a$b", b"\n\t\r\x00\x1f\x7f\x80\xff", "ü€".encode(), b"x" * 126]
    cases += [("STRING", bytes([len(t)]) + t.ljust(126, b"\x00")) for t in texts]
    cases += [("STRING", bytes([n]) + b"y" * 126) for n in (0x80, 0xFF)]   # a length below zero: no text
    cases += [("STRING", bytes([5]) + b"ab")]                              # cut short
    cases += [("TIME", b"\x00" * 7), ("UINT", b"\x01")]                    # cut short
    return cases


@unittest.skipUnless(PROBE, "IEC_TEXT_PROBE names the probe program (ctest sets it)")
class ServiceLiteralsMatchTheHost(unittest.TestCase):
    def probe(self, lines: list[str]) -> list[str]:
        out = subprocess.run([PROBE], input="".join(line + "\n" for line in lines), capture_output=True,
                             text=True, timeout=120, check=True).stdout
        answers = out.splitlines()
        self.assertEqual(len(answers), len(lines), "the probe answered a different number of requests")
        return answers

    @staticmethod
    def unhex(h: str) -> bytes:
        return b"" if h == "-" else bytes.fromhex(h)

    def test_every_text_parses_as_the_host_parses_it(self):
        cases = [(t, text) for t in TYPES for text in TEXTS]
        answers = self.probe([f"parse {t} {text.encode().hex() or '-'}" for t, text in cases])
        mismatches = []
        for (t, text), answer in zip(cases, answers):
            parts = answer.split(" ")
            if parts[0] == "ok":
                got = ("ok", self.unhex(parts[1]).hex(), self.unhex(parts[2]).decode())
            else:
                got = ("error", self.unhex(parts[1]).decode())
            want = python_parse(text, t)
            if got != want:
                mismatches.append(f"{t} {text!r}: service {got}, host {want}")
        self.assertEqual(mismatches, [], f"{len(mismatches)} of {len(cases)} differ")

    def test_every_value_formats_as_the_host_formats_it(self):
        cases = format_cases()
        answers = self.probe([f"format {t} {data.hex() or '-'}" for t, data in cases])
        mismatches = []
        for (t, data), answer in zip(cases, answers):
            got = None if answer == "-" else self.unhex(answer).decode()
            want = python_format(data, t)
            if got != want:
                mismatches.append(f"{t} {data.hex()}: service {got!r}, host {want!r}")
        self.assertEqual(mismatches, [])

    def test_formatted_values_parse_back_to_the_same_bytes(self):
        cases = [(t, data) for t, data in format_cases() if python_format(data, t) is not None]
        texts = [python_format(data, t) for t, data in cases]
        answers = self.probe([f"parse {t} {text.encode().hex()}" for (t, _), text in zip(cases, texts)])
        for (t, data), text, answer in zip(cases, texts, answers):
            parts = answer.split(" ")
            if parts[0] != "ok":
                self.fail(f"{t} {text!r}: {self.unhex(parts[1]).decode()}")
            want = literals.encode(literals.parse_value(text, t), t)
            self.assertEqual(self.unhex(parts[1]), want, f"{t} {text!r}")

    @unittest.skipUnless(VARS, "PLC_VARS_FILE names the variable list (ctest sets it)")
    def test_forces_name_variables_and_refuse_as_the_host_does(self):
        varlist = variables.VariableList.load(VARS)
        names = ["INPUT_05", " input_05 ", "5", "43", "44", "", "INPUT_5", "INPUT_99", "blink_timer.pt",
                 "RES0__INSTANCE3.BLINK_TIMER.PT", "BLINK_TIMER.PHASE", "X" * 300, "１", "OUTPUT_02",
                 "INPT_05", "OUTPUT02", "output_2", "BLINK_TIMER.P", "blink_timer", "RES0__INSTANCE3.BLINK_TIMR.PT",
                 "LAMP", "INPUT_0", "INPUT_005", "0044", "99999999999999999999999", "INPUT_" * 40, "INPUT_05" * 31,
                 "RES0__INSTANCE9.OUTPUT_02", "PULS", "ET", "BLINK_TIMER.T_NOW", "T_NOW"]
        values = ["TRUE", "2", "T#1s", "-128", "128", "'x'", " 1 ", "", "=", "a=b", "T#" + "1" * 70 + "s",
                  "'" + "€" * 70, "SINT#1"]
        cases = [(n, v) for n in names for v in values]
        answers = self.probe([f"force {n.encode().hex() or '-'} {v.encode().hex() or '-'}" for n, v in cases])
        mismatches = []
        for (name, value_text), answer in zip(cases, answers):
            parts = answer.split(" ")
            if parts[0] == "ok":
                got = ("ok", int(parts[1]), self.unhex(parts[2]).hex())
            else:
                got = ("error", self.unhex(parts[1]).decode())
            try:
                var, value = variables.force_value(varlist, name, value_text)
                want = ("ok", var.index, literals.encode(value, var.iec_type).hex())
            except (variables.VariableError, literals.LiteralError) as e:
                want = ("error", str(e))
            if got != want:
                mismatches.append(f"{name!r}={value_text!r}: service {got}, host {want}")
        self.assertEqual(mismatches, [])


if __name__ == "__main__":
    unittest.main()
