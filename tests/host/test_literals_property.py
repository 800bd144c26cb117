"""Generated literals against the host's IEC literal parser.

No Python fuzzer is to be had here, so these are property tests over
literals built from seeded random choices (the same cases on every run):
text written with a known value, in every form the parser accepts, must
parse to that value or be refused as out of range; every value must survive
format -> parse and encode -> decode; and any string of literal characters
must either parse to a value that fits its type or raise LiteralError,
never another exception.
"""

import random
import struct
import unittest

import helpers  # noqa: F401  (puts the checkout on sys.path)
from host import literals
from host.literals import LiteralError, decode, encode, format_value, parse_value

CASES = 3000
INTEGER_TYPES = {
    "SINT": (-2**7, 2**7 - 1), "USINT": (0, 2**8 - 1), "BYTE": (0, 2**8 - 1),
    "INT": (-2**15, 2**15 - 1), "UINT": (0, 2**16 - 1), "WORD": (0, 2**16 - 1),
    "DINT": (-2**31, 2**31 - 1), "UDINT": (0, 2**32 - 1), "DWORD": (0, 2**32 - 1),
    "LINT": (-2**63, 2**63 - 1), "ULINT": (0, 2**64 - 1), "LWORD": (0, 2**64 - 1),
}
UNITS = [("d", 86_400 * 10**9), ("h", 3_600 * 10**9), ("m", 60 * 10**9), ("s", 10**9),
         ("ms", 10**6), ("us", 10**3), ("ns", 1)]
TIME_LIMIT_S = 2**31


def with_underscores(rng, digits):
    """Single underscores between digits, now and then."""
    out = digits[0]
    for d in digits[1:]:
        if rng.random() < 0.15:
            out += "_"
        out += d
    return out


def in_base(value, base):
    digits = "0123456789ABCDEF"
    if value == 0:
        return "0"
    s = ""
    while value:
        value, r = divmod(value, base)
        s = digits[r] + s
    return s


def integer_text(rng, value, type_name):
    base = rng.choice([10, 10, 2, 8, 16])
    digits = with_underscores(rng, in_base(abs(value), base))
    if rng.random() < 0.5:
        digits = digits.lower()
    body = ("-" if value < 0 else rng.choice(["", "+"])) + (f"{base}#" if base != 10 else "") + digits
    if base != 10 and value < 0:
        body = "-" + f"{base}#" + digits  # the sign stands before the base
    prefix = rng.choice(["", "", type_name + "#", type_name.lower() + "#"])
    return prefix + body


def time_text(rng, ns):
    """ns written as T#... with units in order, maybe a fraction on the last."""
    sign = "-" if ns < 0 else ""
    rest = abs(ns)
    parts = []
    for unit, scale in UNITS:
        q, rest = divmod(rest, scale)
        if q:
            parts.append((unit, q))
    if not parts:
        parts = [(rng.choice(UNITS)[0], 0)]
    text = "".join(with_underscores(rng, str(q)) + (u.upper() if rng.random() < 0.2 else u) for u, q in parts)
    return rng.choice(["T#", "t#", "TIME#", "time#"]) + sign + text


def string_text(rng, value):
    out = []
    for b in value:
        c = chr(b)
        if c == "'":
            out.append("$'")
        elif c == "$":
            out.append("$$")
        elif c == "\n":
            out.append(rng.choice(["$N", "$n", "$L", "$0A"]))
        elif 32 <= b < 127 and rng.random() < 0.9:
            out.append(c)
        else:
            out.append(f"${b:02X}" if rng.random() < 0.5 else f"${b:02x}")
    return "'" + "".join(out) + "'"


class GeneratedLiterals(unittest.TestCase):
    def test_integers_parse_to_their_value_or_are_refused_out_of_range(self):
        rng = random.Random(1)
        for _ in range(CASES):
            type_name, (lo, hi) = rng.choice(list(INTEGER_TYPES.items()))
            value = rng.choice([lo, hi, 0, rng.randint(lo, hi), lo - rng.randint(1, 300), hi + rng.randint(1, 300)])
            text = integer_text(rng, value, type_name)
            with self.subTest(text=text, type=type_name):
                if lo <= value <= hi:
                    self.assertEqual(parse_value(text, type_name), value)
                else:
                    with self.assertRaises(LiteralError):
                        parse_value(text, type_name)

    def test_times_parse_to_their_value_or_are_refused_out_of_range(self):
        rng = random.Random(2)
        for _ in range(CASES):
            scale = rng.choice([1, 10**3, 10**6, 10**9, 3_600 * 10**9])
            ns = rng.randint(-TIME_LIMIT_S * 10**9 // scale - 5, TIME_LIMIT_S * 10**9 // scale + 5) * scale
            if rng.random() < 0.3:
                ns = rng.randint(-10**12, 10**12)
            text = time_text(rng, ns)
            with self.subTest(text=text):
                seconds = abs(ns) // 10**9
                if (-seconds if ns < 0 else seconds) in range(-TIME_LIMIT_S, TIME_LIMIT_S):
                    self.assertEqual(parse_value(text, "TIME"), ns)
                else:
                    with self.assertRaises(LiteralError):
                        parse_value(text, "TIME")

    def test_time_fractions_on_the_last_unit(self):
        rng = random.Random(3)
        for _ in range(CASES):
            unit, scale = rng.choice(UNITS[:-1])
            whole, frac = rng.randint(0, 999), "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 6)))
            text = f"T#{whole}.{frac}{unit}"
            with self.subTest(text=text):
                self.assertEqual(parse_value(text, "TIME"), whole * scale + int(frac) * scale // 10 ** len(frac))

    def test_strings_parse_to_their_bytes_or_are_refused_too_long(self):
        rng = random.Random(4)
        for _ in range(CASES):
            value = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 5, 60, 126, 127, 130])))
            text = string_text(rng, value)
            with self.subTest(text=text):
                if len(value) <= literals.STRING_MAX:
                    self.assertEqual(parse_value(text, "STRING"), value)
                else:
                    with self.assertRaises(LiteralError):
                        parse_value(text, "STRING")

    def test_every_value_survives_format_parse_and_encode_decode(self):
        rng = random.Random(5)
        for _ in range(CASES):
            t = rng.choice(list(INTEGER_TYPES) + ["BOOL", "TIME", "STRING", "REAL", "LREAL"])
            if t in INTEGER_TYPES:
                value = rng.randint(*INTEGER_TYPES[t])
            elif t == "BOOL":
                value = rng.random() < 0.5
            elif t == "TIME":
                value = rng.randint(-(2**31 - 1) * 10**9, (2**31 - 1) * 10**9)
            elif t == "STRING":
                value = bytes(rng.randrange(256) for _ in range(rng.randint(0, 126)))
            elif t == "REAL":
                value = struct.unpack("=f", struct.pack("=f", rng.uniform(-1e30, 1e30)))[0]
            else:
                value = rng.uniform(-1e300, 1e300)
            with self.subTest(value=value, type=t):
                self.assertEqual(parse_value(format_value(value, t), t), value)
                raw = encode(value, t)
                self.assertEqual(len(raw), literals.TYPE_SIZES[t])
                traced = raw[:raw[0] + 1] if t == "STRING" else raw
                self.assertEqual(decode(traced, 0, t, len(raw)), (value, len(traced)))


class ArbitraryText(unittest.TestCase):
    ALPHABET = "0123456789abcdefABCDEF#_+-.eE'$\"TtImMsSnNuUdDhHrRxX :\\\x00\xe9"

    def test_any_text_parses_to_a_fitting_value_or_raises_literal_error(self):
        rng = random.Random(6)
        types = list(INTEGER_TYPES) + ["BOOL", "TIME", "STRING", "REAL", "LREAL"]
        seeds = ["16#FF", "T#1h2m", "'a$Nb'", "TRUE", "SINT#-5", "1.5e3", "2#1010", "T#1.5s"]
        for _ in range(CASES * 3):
            if rng.random() < 0.5:
                s = list(rng.choice(seeds))
                for _ in range(rng.randint(1, 3)):
                    i = rng.randrange(len(s) + 1)
                    op = rng.randrange(3)
                    if op == 0:
                        s.insert(i, rng.choice(self.ALPHABET))
                    elif s and op == 1:
                        del s[min(i, len(s) - 1)]
                    elif s:
                        s[min(i, len(s) - 1)] = rng.choice(self.ALPHABET)
                text = "".join(s)
            else:
                text = "".join(rng.choice(self.ALPHABET) for _ in range(rng.randint(0, 12)))
            t = rng.choice(types)
            with self.subTest(text=text, type=t):
                try:
                    value = parse_value(text, t)
                except LiteralError:
                    continue
                self.assertEqual(len(encode(value, t)), literals.TYPE_SIZES[t])

    def test_hostile_text_of_any_length_raises_only_literal_error(self):
        """Lengths past Python's digit limits, prefixes nested a thousand
        deep, numbers past every type's range, text that is not text."""
        rng = random.Random(7)
        types = list(INTEGER_TYPES) + ["BOOL", "TIME", "STRING", "REAL", "LREAL"]
        odd = "²³٣①０éßﬀİ\ud800\udfff😀\u0301\x00"
        for _ in range(CASES):
            n = rng.choice([1, 20, 300, literals.LITERAL_MAX - 3, literals.LITERAL_MAX + 1, 3600, 5000])
            kind = rng.randrange(6)
            if kind == 0:
                text = rng.choice(["", "-", "2#", "8#", "16#", "LREAL#", "INT#"]) + "".join(
                    rng.choice("0123456789ABCDEF_") for _ in range(n))
            elif kind == 1:
                text = rng.choice(["INT#", "BOOL#", "STRING#", "REAL#"]) * rng.randint(2, 1200) + rng.choice(["1", "'x'"])
            elif kind == 2:
                text = rng.choice(["T#", "TIME#-"]) + "9" * n + rng.choice(["d", "ms", ".5s", "s9"])
            elif kind == 3:
                text = rng.choice(["", "-"]) + "9" * n + rng.choice(["", ".5", "e400", "e-400", ".0e" + "9" * n])
            elif kind == 4:
                text = "'" + "".join(rng.choice(odd + "$'ab") for _ in range(min(n, 600))) + "'"
            else:
                text = "".join(rng.choice(odd + "#'$T0123456789") for _ in range(min(n, 600)))
            t = rng.choice(types)
            with self.subTest(text=text[:60], length=len(text), type=t):
                try:
                    value = parse_value(text, t)
                except LiteralError as e:
                    self.assertLess(len(str(e)), 2 * literals.LITERAL_MAX)   # a line, not the text over again
                    continue
                self.assertLessEqual(len(text), literals.LITERAL_MAX)
                self.assertEqual(len(encode(value, t)), literals.TYPE_SIZES[t])

    def test_the_length_limit_leaves_room_for_every_string(self):
        longest = "STRING#'" + "$FF" * literals.STRING_MAX + "'"
        self.assertLessEqual(len(longest), literals.LITERAL_MAX)
        self.assertEqual(parse_value(longest, "STRING"), b"\xff" * literals.STRING_MAX)
        with self.assertRaises(LiteralError) as cm:
            parse_value("1" + " " * literals.LITERAL_MAX, "INT")
        self.assertIn(f"longer than {literals.LITERAL_MAX}", str(cm.exception))


if __name__ == "__main__":
    unittest.main()
