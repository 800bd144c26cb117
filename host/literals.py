"""IEC 61131-3 literals and the byte forms of the library's values.

A literal given on the command line (TRUE, 16#FF, T#500ms, 'text', ...) is
parsed into a Python value for one IEC type, encoded into the bytes that the
debugger takes as a forced value, and values read back from a trace are
decoded from the same bytes and formatted as literals again.

Byte forms, native byte order: BOOL one byte 0/1; integers of their size;
REAL and LREAL IEEE floats; TIME two signed 32-bit fields, seconds then
nanoseconds, of the same sign; STRING a signed length byte (0..126) and 126
text bytes when forced, the length byte and that many text bytes when traced.
"""

from __future__ import annotations

import datetime
import functools
import math
import re
import struct
from dataclasses import dataclass

STRING_MAX = 126
STRING_SIZE = 127
# The longest literal text taken: room for a STRING of STRING_MAX bytes all
# written as $XX escapes behind a type prefix, and far below the lengths at
# which turning digits into a number or a number into text gets costly.
LITERAL_MAX = 512

NS_PER = {
    "d": 86_400 * 10**9,
    "h": 3_600 * 10**9,
    "m": 60 * 10**9,
    "s": 10**9,
    "ms": 10**6,
    "us": 10**3,
    "ns": 1,
}
_UNIT_ORDER = ["d", "h", "m", "s", "ms", "us", "ns"]

# IEC type -> (value size, struct format code).
_INTEGERS = {
    "SINT": (1, "b"), "USINT": (1, "B"), "BYTE": (1, "B"),
    "INT": (2, "h"), "UINT": (2, "H"), "WORD": (2, "H"),
    "DINT": (4, "i"), "UDINT": (4, "I"), "DWORD": (4, "I"),
    "LINT": (8, "q"), "ULINT": (8, "Q"), "LWORD": (8, "Q"),
}
_REALS = {"REAL": (4, "f"), "LREAL": (8, "d")}
_TIMES = ("TIME",)

TYPE_SIZES = {"BOOL": 1, "TIME": 8, "STRING": STRING_SIZE}
TYPE_SIZES.update({k: v[0] for k, v in _INTEGERS.items()})
TYPE_SIZES.update({k: v[0] for k, v in _REALS.items()})


class LiteralError(ValueError):
    """A literal that is malformed or does not suit the variable's type."""


@dataclass(frozen=True)
class Literal:
    """A parsed literal before it is given a type.

    kind is one of "bool", "int", "real", "time", "string"; value is a bool,
    an int, a float, an int of nanoseconds, or bytes; prefix is the IEC type
    named in front of it (SINT#5), upper case, or None.
    """

    kind: str
    value: object
    prefix: str | None = None


def supported(iec_type: str) -> bool:
    """True when values of this type can be parsed, encoded and decoded."""
    return iec_type in TYPE_SIZES


# ---------------------------------------------------------------- parsing

_INT_RE = re.compile(r"^([+-]?)(?:(2|8|16)#)?([0-9A-Fa-f_]+)$")
_REAL_RE = re.compile(r"^[+-]?[0-9][0-9_]*(\.[0-9][0-9_]*)?([eE][+-]?[0-9]+)?$")
_TIME_PART_RE = re.compile(r"([0-9][0-9_]*(?:\.[0-9][0-9_]*)?)(ms|us|ns|d|h|m|s)", re.IGNORECASE)
_TIME_PREFIXES = ("T#", "TIME#", "LT#", "LTIME#")


def parse_literal(text: str) -> Literal:
    """Parses one IEC literal, untyped; raises LiteralError, and nothing
    else, for any text that is not one (malformed, or longer than
    LITERAL_MAX characters)."""
    if not isinstance(text, str):
        raise LiteralError("a literal is text")
    if len(text) > LITERAL_MAX:
        raise LiteralError(f"a literal of {len(text)} characters is longer than {LITERAL_MAX}")
    return _parse_literal(text, text.strip(), typed=True)


def _parse_literal(text: str, s: str, typed: bool) -> Literal:
    """s is text stripped; typed says whether a type prefix (INT#) may stand
    in front: only one may, so the recursion is one level deep."""
    if not s:
        raise LiteralError("empty value")
    if s[0] in "'\"":
        return Literal("string", _parse_string(s))
    upper = s.upper()
    for prefix in _TIME_PREFIXES:
        if upper.startswith(prefix):
            return Literal("time", _parse_time(s[len(prefix):], s))
    if upper in ("TRUE", "FALSE"):
        return Literal("bool", upper == "TRUE")
    if "#" in s:
        head, rest = s.split("#", 1)
        head_u = head.upper()
        if head_u == "BOOL" or head_u in _INTEGERS or head_u in _REALS or head_u in ("STRING",):
            if not typed:
                raise LiteralError(f"malformed literal {text!r}")
            inner = _parse_literal(text, rest.strip(), typed=False)
            if head_u != "BOOL":
                return Literal(inner.kind, inner.value, head_u)
            if inner.kind == "bool" or (inner.kind == "int" and inner.value in (0, 1)):
                return Literal("bool", bool(inner.value), "BOOL")
            raise LiteralError(f"malformed BOOL literal {text!r}")
    m = _INT_RE.match(s)
    if m and (m.group(2) or not re.search(r"[A-Fa-f]", m.group(3))):
        sign, base, digits = m.groups()
        value = _parse_digits(digits, int(base) if base else 10, text)
        return Literal("int", -value if sign == "-" else value)
    if _REAL_RE.match(s):
        return Literal("real", float(s.replace("_", "")))
    raise LiteralError(f"malformed literal {text!r}")


def _parse_digits(digits: str, base: int, text: str) -> int:
    if digits.startswith("_") or digits.endswith("_") or "__" in digits:
        raise LiteralError(f"malformed number {text!r}")
    try:
        return int(digits.replace("_", ""), base)
    except ValueError:
        raise LiteralError(f"malformed number {text!r}") from None


def _parse_time(body: str, text: str) -> int:
    """Duration in nanoseconds from the part after T#: 1s, 1.5s, 1h2m3s4ms."""
    b = body.replace("_", "")
    negative = b.startswith("-")
    if b[:1] in "+-":
        b = b[1:]
    if not b:
        raise LiteralError(f"malformed TIME literal {text!r}")
    pos = 0
    total = 0
    last_unit = -1
    parts = 0
    while pos < len(b):
        m = _TIME_PART_RE.match(b, pos)
        if not m:
            raise LiteralError(f"malformed TIME literal {text!r}")
        number, unit = m.group(1), m.group(2).lower()
        rank = _UNIT_ORDER.index(unit)
        if rank <= last_unit:
            raise LiteralError(f"malformed TIME literal {text!r} (units out of order)")
        last_unit = rank
        pos = m.end()
        if "." in number:
            if pos != len(b):
                raise LiteralError(f"malformed TIME literal {text!r} (only the last unit may have a fraction)")
            whole, frac = number.split(".")
            scale = NS_PER[unit]
            total += int(whole) * scale + (int(frac) * scale) // 10 ** len(frac)
        else:
            total += int(number) * NS_PER[unit]
        parts += 1
    if parts == 0:
        raise LiteralError(f"malformed TIME literal {text!r}")
    return -total if negative else total


_STRING_ESCAPES = {"$": b"$", "'": b"'", '"': b'"', "N": b"\n", "L": b"\n", "R": b"\r", "T": b"\t", "P": b"\f"}


def _parse_string(s: str) -> bytes:
    quote = s[0]
    if len(s) < 2 or s[-1] != quote:
        raise LiteralError(f"malformed STRING literal {s!r} (missing closing quote)")
    body = s[1:-1]
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c == "$":
            if i + 1 >= len(body):
                raise LiteralError(f"malformed STRING literal {s!r} (lone $)")
            e = body[i + 1]
            if e.upper() in _STRING_ESCAPES:
                out += _STRING_ESCAPES[e.upper()]
                i += 2
                continue
            hexpair = body[i + 1:i + 3]
            if re.fullmatch(r"[0-9A-Fa-f]{2}", hexpair):
                out.append(int(hexpair, 16))
                i += 3
                continue
            raise LiteralError(f"malformed STRING literal {s!r} (unknown escape ${e})")
        if c == quote:
            raise LiteralError(f"malformed STRING literal {s!r} (write a quote inside as ${quote})")
        try:
            out += c.encode("utf-8")
        except UnicodeEncodeError:   # a lone surrogate, as JSON's \ud800 gives
            raise LiteralError(f"malformed STRING literal {s!r} (not valid text)") from None
        i += 1
    return bytes(out)


# ------------------------------------------------------------- conversion

def _kind_name(lit: Literal) -> str:
    return {"bool": "BOOL", "int": "integer", "real": "REAL", "time": "TIME", "string": "STRING"}[lit.kind]


def convert(lit: Literal, iec_type: str):
    """The value of a parsed literal for a variable of iec_type.

    Raises LiteralError when the literal is of another type or out of range.
    """
    t = iec_type.upper()
    if lit.prefix is not None and lit.prefix != t:
        raise LiteralError(f"a {lit.prefix} value does not suit a {t} variable")
    if t == "BOOL":
        if lit.kind == "bool":
            return bool(lit.value)
        if lit.kind == "int" and lit.value in (0, 1):
            return bool(lit.value)
        if lit.kind == "int":
            raise LiteralError(f"{_shown(lit.value)} is not a BOOL value (TRUE, FALSE, 1 or 0)")
    elif t in _INTEGERS:
        size, code = _INTEGERS[t]
        if lit.kind == "int":
            lo, hi = _int_range(size, code.islower())
            if not lo <= lit.value <= hi:
                raise LiteralError(f"{_shown(lit.value)} is out of range for {t} ({lo}..{hi})")
            return lit.value
        if lit.kind == "bool":
            return int(lit.value)
    elif t in _REALS:
        if lit.kind in ("real", "int"):
            # A literal always names a finite number: one that becomes
            # infinite (1e400, or an integer past the double's range) is out
            # of range, not infinity.
            try:
                v = float(lit.value)
            except OverflowError:
                v = math.inf
            if not math.isfinite(v) or (t == "REAL" and abs(v) > 3.4028234663852886e38):
                raise LiteralError(f"{_shown(lit.value) if math.isfinite(v) else 'the number'} "
                                   f"is out of range for {t}")
            return v
    elif t in _TIMES:
        if lit.kind == "time":
            sec, _ = split_time(lit.value)
            if not -2**31 <= sec < 2**31:
                raise LiteralError("TIME value out of range (about +/-68 years)")
            return lit.value
    elif t == "STRING":
        if lit.kind == "string":
            if len(lit.value) > STRING_MAX:
                raise LiteralError(f"STRING value of {len(lit.value)} bytes is longer than {STRING_MAX}")
            return lit.value
    else:
        raise LiteralError(f"values of type {iec_type} cannot be written")
    example = {"BOOL": "TRUE or FALSE", "TIME": "T#500ms", "STRING": "'text'"}.get(t, "a number")
    raise LiteralError(f"a {_kind_name(lit)} value does not suit a {t} variable (expected {example})")


def _shown(number) -> str:
    """A number for a message: in full while short, else its size."""
    if isinstance(number, int) and number.bit_length() > 128:
        return f"a number of {number.bit_length()} bits"
    return str(number)


def parse_value(text: str, iec_type: str):
    """parse_literal then convert: the value of text for iec_type."""
    return convert(parse_literal(text), iec_type)


def _int_range(size: int, signed: bool) -> tuple[int, int]:
    bits = size * 8
    return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)


def split_time(ns: int) -> tuple[int, int]:
    """Seconds and nanoseconds of the same sign, as the runtime keeps TIME."""
    sec = abs(ns) // 10**9
    nsec = abs(ns) % 10**9
    return (-sec, -nsec) if ns < 0 else (sec, nsec)


# ------------------------------------------------------------ byte forms

def encode(value, iec_type: str) -> bytes:
    """The forced-value block of value: exactly the type's value size."""
    t = iec_type.upper()
    if t == "BOOL":
        return b"\x01" if value else b"\x00"
    if t in _INTEGERS:
        return struct.pack("=" + _INTEGERS[t][1], value)
    if t in _REALS:
        return struct.pack("=" + _REALS[t][1], value)
    if t in _TIMES:
        return struct.pack("=ii", *split_time(value))
    if t == "STRING":
        return bytes([len(value)]) + value.ljust(STRING_MAX, b"\x00")
    raise LiteralError(f"values of type {iec_type} cannot be written")


def decode(data: bytes, offset: int, iec_type: str, size: int):
    """Reads one traced value at offset: (value, bytes used), or None when
    the data ends first (a trace cut short by the library)."""
    t = iec_type.upper()
    if t == "STRING":
        if offset + 1 > len(data):
            return None
        n = data[offset]
        if n > 127:  # a signed length byte below zero carries no text
            n = 0
        if offset + 1 + n > len(data):
            return None
        return data[offset + 1:offset + 1 + n], n + 1
    if offset + size > len(data):
        return None
    raw = data[offset:offset + size]
    if t == "BOOL":
        return raw != b"\x00", size
    if t in _INTEGERS and _INTEGERS[t][0] == size:
        return struct.unpack("=" + _INTEGERS[t][1], raw)[0], size
    if t in _REALS and _REALS[t][0] == size:
        return struct.unpack("=" + _REALS[t][1], raw)[0], size
    if t in _TIMES and size == 8:
        sec, nsec = struct.unpack("=ii", raw)
        return sec * 10**9 + nsec, size
    return bytes(raw), size


@functools.lru_cache(maxsize=4096)
def format_time(ns: int) -> str:
    """T#1s40ms, T#-500ms, T#0s. Kept for the values seen last: a trace
    repeats the same few times (a timer's elapsed time) over and over."""
    if ns == 0:
        return "T#0s"
    sign = "-" if ns < 0 else ""
    rest = abs(ns)
    parts = []
    for unit in _UNIT_ORDER:
        q, rest = divmod(rest, NS_PER[unit])
        if q:
            parts.append(f"{q}{unit}")
    return "T#" + sign + "".join(parts)


def format_clock(ns: int) -> str:
    """A TIME that holds a moment on the clock (ns since 1970, UTC) as a
    date and time: 2026-12-25 21:23:45.120 UTC."""
    sec, rest = divmod(ns, 10**9)
    try:
        when = datetime.datetime.fromtimestamp(sec, datetime.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return format_time(ns)
    return f"{when:%Y-%m-%d %H:%M:%S}.{rest // 10**6:03d} UTC"


def format_string(value: bytes) -> str:
    out = []
    for b in value:
        c = chr(b)
        if c == "'":
            out.append("$'")
        elif c == "$":
            out.append("$$")
        elif 32 <= b < 127:
            out.append(c)
        elif c == "\n":
            out.append("$N")
        elif c == "\t":
            out.append("$T")
        else:
            out.append(f"${b:02X}")
    return "'" + "".join(out) + "'"


def format_value(value, iec_type: str) -> str:
    """A value as an IEC literal, for display."""
    if value is None:
        return "?"
    t = iec_type.upper()
    if t == "BOOL":
        return "TRUE" if value else "FALSE"
    if t in _TIMES:
        return format_time(value)
    if t == "STRING":
        return format_string(value)
    if t in _REALS:
        return repr(float(value))
    if isinstance(value, bytes):
        return "16#" + value.hex().upper() if value else "16#"
    return str(value)
