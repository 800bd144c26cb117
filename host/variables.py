"""The library's list of debuggable variables and lookup by name.

The build writes the list next to the library as conveyor_plc_vars.json:
one entry per debug index with its full path (RES0__INSTANCE3.BLINK_TIMER.PT),
its short name (BLINK_TIMER.PT), type code, IEC type, value size and family.
A variable is named on the command line by its full path, its short name
when no other variable has the same one, or its debug index; IEC names are
not case sensitive.
"""

from __future__ import annotations

import difflib
import json
import re
from dataclasses import dataclass

from . import literals

NO_TYPE_CODE = 60
FORCEABLE_FAMILIES = ("value", "reference", "write-back")
NAME_MAX = 256   # a longer name is refused at once (unless the list has longer paths)


class VariableError(ValueError):
    """An unknown or ambiguous name, or a list that cannot be used."""


@dataclass(frozen=True)
class Variable:
    index: int
    path: str
    name: str
    type_code: int
    iec_type: str
    size: int
    family: str

    @property
    def traced(self) -> bool:
        """Whether the variable contributes a value to a trace."""
        return self.type_code != NO_TYPE_CODE

    @property
    def forceable(self) -> bool:
        return (self.type_code != NO_TYPE_CODE and self.family in FORCEABLE_FAMILIES
                and literals.supported(self.iec_type))

    def __str__(self) -> str:
        return self.name

    def __hash__(self) -> int:
        # Variables key the values of every trace: hashing the index alone
        # (equal variables have equal indexes) keeps that cheap.
        return hash(self.index)


class VariableList:
    def __init__(self, variables: list[Variable], library: str = "conveyor_plc"):
        self.library = library
        self.variables = sorted(variables, key=lambda v: v.index)
        for pos, v in enumerate(self.variables):
            if v.index != pos:
                raise VariableError(f"variable list: debug index {pos} is missing or repeated")
        self._by_path = {v.path.upper(): v for v in self.variables}
        self._by_name: dict[str, list[Variable]] = {}
        for v in self.variables:
            self._by_name.setdefault(v.name.upper(), []).append(v)
        self._name_max = max([NAME_MAX] + [len(v.path) for v in self.variables])

    @classmethod
    def load(cls, path: str) -> "VariableList":
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except OSError as e:
            raise VariableError(f"cannot read the variable list {path}: {e.strerror}") from None
        except ValueError as e:
            raise VariableError(f"the variable list {path} is not valid JSON: {e}") from None
        return cls.from_document(doc, path)

    @classmethod
    def from_document(cls, doc, origin: str = "variable list") -> "VariableList":
        try:
            entries = doc["variables"]
            variables = [
                Variable(int(e["index"]), str(e["path"]), str(e["name"]), int(e["type_code"]),
                         str(e["iec_type"]).upper(), int(e["size"]), str(e["family"]))
                for e in entries
            ]
        except (KeyError, TypeError, ValueError) as e:
            raise VariableError(f"{origin}: malformed entry ({e})") from None
        return cls(variables, str(doc.get("library", "conveyor_plc")))

    def __len__(self) -> int:
        return len(self.variables)

    def __iter__(self):
        return iter(self.variables)

    def __getitem__(self, index: int) -> Variable:
        return self.variables[index]

    def lookup(self, name: str) -> Variable:
        """The variable named by a full path, a unique short name or an index
        (ASCII digits); raises VariableError, and nothing else, for any other
        text."""
        if not isinstance(name, str):
            raise VariableError("a variable name is text")
        key = name.strip()
        if not key:
            raise VariableError("empty variable name")
        if len(key) > self._name_max:
            raise VariableError(f"unknown variable: a name of {len(key)} characters is longer than any "
                                f"({self._name_max} at most)")
        if key.isascii() and key.isdigit():
            index = int(key)
            if index < len(self.variables):
                return self.variables[index]
            raise VariableError(f"no variable has debug index {index} (0 to {len(self.variables) - 1})")
        upper = key.upper()
        if upper in self._by_path:
            return self._by_path[upper]
        matches = self._by_name.get(upper, [])
        if len(matches) == 1:
            return matches[0]
        if len(matches) > 1:
            paths = ", ".join(v.path for v in matches)
            raise VariableError(f"ambiguous variable name '{key}': use one of {paths}")
        hint = ""
        keys = list(self._by_name) + list(self._by_path)
        close = [k for k in keys if _numbers_as_values(k) == _numbers_as_values(upper)]
        close = close or difflib.get_close_matches(upper, keys, n=1, cutoff=0.75)
        if close:
            hint = f" (did you mean {self._display(close[0])}?)"
        raise VariableError(f"unknown variable '{key}'{hint}")

    def _display(self, upper_key: str) -> str:
        if upper_key in self._by_path:
            return self._by_path[upper_key].path
        return self._by_name[upper_key][0].name


# What the conveyor's input and output points are for, as the console names
# them: "lamp 1 (OUTPUT_02)".
ROLES = {
    "INPUT_05": "run request 1", "INPUT_06": "run request 2",
    "INPUT_01": "inhibit 1", "INPUT_00": "inhibit 2",
    "OUTPUT_00": "drive 1", "OUTPUT_01": "drive 2",
    "OUTPUT_02": "lamp 1", "OUTPUT_03": "lamp 2",
}


def label(var: Variable) -> str:
    """The variable's short name, after its role where it has one."""
    role = ROLES.get(var.name)
    return f"{role} ({var.name})" if role else var.name


# What each of the conveyor's variables does, by short name, for the
# variable list (plc vars, the page) and the panel's status line.
DESCRIPTIONS = {
    "INPUT_05": "run request 1: drive 1 runs while it is on and inhibit 1 off",
    "INPUT_06": "run request 2: drive 2 runs while it is on and inhibit 2 off",
    "INPUT_01": "inhibit 1: stops drive 1; its lamp flashes while it is requested",
    "INPUT_00": "inhibit 2: stops drive 2; its lamp flashes while it is requested",
    "OUTPUT_00": "drive 1: on while run request 1 is on and inhibit 1 off",
    "OUTPUT_01": "drive 2: on while run request 2 is on and inhibit 2 off",
    "OUTPUT_02": "lamp 1: steady while drive 1 runs, flashing while it is requested but inhibited",
    "OUTPUT_03": "lamp 2: steady while drive 2 runs, flashing while it is requested but inhibited",
    "PULSE": "blinker pulse: TRUE for one cycle each time the blink timer runs out",
    "BLINK": "blinker: toggles on each pulse; a flashing lamp follows it",
    "BLINK_RESET": "blinker reset: ends BLINK's on phase at the next pulse",
    "BLINK_TIMER.EN": "blink timer: enable input",
    "BLINK_TIMER.ENO": "blink timer: enable output",
    "BLINK_TIMER.IN": "blink timer: start input (NOT PULSE, so the timer restarts after each pulse)",
    "BLINK_TIMER.PT": "blink timer: preset, the flashing's half period (the program writes T#1s each cycle)",
    "BLINK_TIMER.Q": "blink timer: output, TRUE once the preset has elapsed",
    "BLINK_TIMER.ET": "blink timer: time elapsed since it started",
    "BLINK_TIMER.PHASE": "blink timer: state (0 idle, 1 timing, 2 run out)",
    "BLINK_TIMER.LAST_IN": "blink timer: its start input in the cycle before (edge detection)",
    "BLINK_TIMER.T_NOW": "blink timer: the clock at this cycle (date and time)",
    "BLINK_TIMER.T_START": "blink timer: the clock when it started timing (date and time)",
}

# TIME variables that hold a moment on the clock (since 1970, UTC) rather
# than a duration: shown as a date and time.
CLOCK_TIMES = {"BLINK_TIMER.T_NOW", "BLINK_TIMER.T_START"}


def description(var: Variable) -> str:
    """A short description of the variable's role."""
    text = DESCRIPTIONS.get(var.name)
    if text:
        return text
    m = re.fullmatch(r"(INPUT|OUTPUT)_(\d+)", var.name)
    if m:
        return f"{m.group(1).lower()} point {int(m.group(2))}, not used by the program"
    return ""


def is_clock_time(var: Variable) -> bool:
    return var.iec_type == "TIME" and var.name in CLOCK_TIMES


def _numbers_as_values(key: str) -> str:
    """INPUT_5 and INPUT_05 alike."""
    return re.sub(r"[0-9]+", lambda m: str(int(m.group(0))), key)


def split_list(text: str) -> list[str]:
    """Splits 'A=1,B='x,y'' at the commas outside quotes."""
    items, cur, quote = [], [], None
    i = 0
    while i < len(text):
        c = text[i]
        if quote:
            cur.append(c)
            if c == "$" and i + 1 < len(text):
                cur.append(text[i + 1])
                i += 1
            elif c == quote:
                quote = None
        elif c in "'\"":
            quote = c
            cur.append(c)
        elif c == ",":
            items.append("".join(cur))
            cur = []
        else:
            cur.append(c)
        i += 1
    items.append("".join(cur))
    return [s.strip() for s in items if s.strip()]


def parse_force(varlist: VariableList, text: str) -> tuple[Variable, object]:
    """NAME=VALUE: the variable and its parsed value, or VariableError /
    literals.LiteralError with one line that says what is wrong."""
    if "=" not in text:
        raise VariableError(f"force '{text}' is not NAME=VALUE")
    name, value_text = text.split("=", 1)
    return force_value(varlist, name, value_text)


def force_value(varlist: VariableList, name: str, value_text: str) -> tuple[Variable, object]:
    """The variable called name and the value of value_text for it, given
    apart (so that an '=' in either stays where it was given); the errors
    of parse_force."""
    var = varlist.lookup(name)
    if not var.forceable:
        raise VariableError(f"{var.name} cannot be forced (type {var.iec_type}, family {var.family})")
    try:
        value = literals.parse_value(value_text, var.iec_type)
    except literals.LiteralError as e:
        shown = value_text.strip() if isinstance(value_text, str) else ""
        if len(shown) > 60:
            shown = shown[:40] + "..."
        raise literals.LiteralError(f"{var.name}={shown}: {e}") from None
    return var, value
