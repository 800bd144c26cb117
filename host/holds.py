"""What a force leaves behind when it is released.

Nothing writes the conveyor's input points but the host, so a released
input keeps the last value it was forced to. Holds remembers, for each
variable forced from the page or the panel, the value it had before its
first force (the last value traced before it), and tells which released
variables still hold another value: those are "held". A release may also
restore: the variable is forced back to that value for one cycle and then
released, so that it ends as it was before anyone forced it.

A record lasts while the variable is forced or held; it is dropped once
the variable, released, is back at its value from before (the program
wrote it, or it was restored). A variable forced before its first trace
(from the command line) has no known value from before: it is never held,
and a release cannot restore it.

The pump or screen thread and the request threads share one Holds; every
method takes its lock for a few dictionary operations only.
"""

from __future__ import annotations

import threading


class Holds:
    def __init__(self):
        self._lock = threading.Lock()
        self._before: dict = {}   # Variable -> its value before the first force

    def forcing(self, var, current) -> None:
        """var is forced first, its last traced value before the force being
        current (None: not known). Where another thread calls held(), this
        comes once the force is in the set its forced() reads. A variable
        already on record keeps its value from before its first force."""
        if current is None:
            return
        with self._lock:
            self._before.setdefault(var, current)

    def before(self, var):
        """The value var had before its first force, or None."""
        with self._lock:
            return self._before.get(var)

    def restorable(self, variables) -> dict:
        """Of variables, those whose value from before is known: {var: value}."""
        with self._lock:
            return {v: self._before[v] for v in variables if v in self._before}

    def held(self, forced, values) -> dict:
        """The released variables that hold another value than before their
        first force: {var: (value now, value before)}. forced() gives the
        variables forced now, read under the lock: a caller records a first
        force (forcing) once the force is in that set, so the set read here
        is never older than a record, whose variable could otherwise look
        released and back at its value from before. values(var) gives the
        last traced value (None when not known): right after a release, that
        of a cycle after it. Records of variables back at their value from
        before are dropped."""
        out = {}
        with self._lock:
            forces = forced()
            for var, before in list(self._before.items()):
                if var in forces:
                    continue
                value = values(var)
                if value is None:
                    continue
                if value == before:
                    del self._before[var]
                else:
                    out[var] = (value, before)
        return out

