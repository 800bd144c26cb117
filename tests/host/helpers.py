"""Shared bits of the host suites: paths, running the host, reading a VCD."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXTURE_VARS = os.path.join(HERE, "fixtures", "conveyor_plc_vars.json")

if REPO not in sys.path:
    sys.path.insert(0, REPO)


def library_path():
    """The built library: PLC_LIB as ctest passes it (used even when the
    file is missing, so that a broken build fails), else the checkout's
    build/lib/ when it exists, else None."""
    path = os.environ.get("PLC_LIB")
    if path:
        return path
    path = os.path.join(REPO, "build", "lib", "libconveyor_plc.so")
    return path if os.path.exists(path) else None


def vars_path():
    """The variable list the build writes beside the library (PLC_VARS)."""
    path = os.environ.get("PLC_VARS")
    if path:
        return path
    lib = library_path()
    return os.path.join(os.path.dirname(lib), "conveyor_plc_vars.json") if lib else None


def host_env(extra=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = REPO + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env.pop("PLC_LIB", None)
    env.pop("PLC_VARS", None)
    env.update(extra or {})
    return env


def host_command(*args):
    return [sys.executable, "-m", "host", *args]


def run_host(*args, timeout=120, cwd=None, env=None):
    """Runs the host to its end: CompletedProcess with text output; env adds
    to the environment."""
    return subprocess.run(host_command(*args), capture_output=True, text=True, timeout=timeout,
                          env=host_env(env), cwd=cwd)


def parse_vcd(text):
    """Header facts and value changes of a VCD file.

    Returns dict: timescale, vars {ident: (kind, width, name)}, times (the
    timestamps in file order), changes {ident: [(time, value), ...]}; raises
    AssertionError where the file is not well formed."""
    lines = text.splitlines()
    info = {"timescale": None, "vars": {}, "times": [], "changes": {}}
    i = 0
    keywords = set()
    while i < len(lines):
        tokens = lines[i].split()
        i += 1
        if not tokens:
            continue
        head = tokens[0]
        assert head.startswith("$"), f"header line without a keyword: {lines[i - 1]!r}"
        assert tokens[-1] == "$end", f"header line not closed: {lines[i - 1]!r}"
        keywords.add(head)
        if head == "$scope":
            assert len(tokens) == 4, f"malformed $scope: {lines[i - 1]!r}"
        if head == "$timescale":
            info["timescale"] = " ".join(tokens[1:-1])
        elif head == "$var":
            assert len(tokens) == 6, f"malformed $var: {lines[i - 1]!r}"
            kind, width, ident, name = tokens[1], int(tokens[2]), tokens[3], tokens[4]
            assert ident not in info["vars"], f"identifier {ident} used twice"
            info["vars"][ident] = (kind, width, name)
        elif head == "$enddefinitions":
            break
    assert "$enddefinitions" in keywords, "no $enddefinitions"
    scopes = sum(1 for line in lines if line.startswith("$scope"))
    upscopes = sum(1 for line in lines if line.startswith("$upscope"))
    assert scopes == upscopes, "unbalanced $scope/$upscope"
    now = None
    for line in lines[i:]:
        line = line.strip()
        if not line or line in ("$dumpvars", "$end"):
            continue
        if line.startswith("#"):
            t = int(line[1:])
            assert now is None or t > now, f"timestamp {t} does not rise after {now}"
            now = t
            info["times"].append(t)
            continue
        assert now is not None, "value change before the first timestamp"
        if line[0] in "br":
            value, ident = line[1:].split()
        else:
            value, ident = line[0], line[1:]
        assert ident in info["vars"], f"change of an undeclared identifier {ident!r}"
        info["changes"].setdefault(ident, []).append((now, value))
    return info
