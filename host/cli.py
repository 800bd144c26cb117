"""The host program's command line: plc run | sim | panel | log | vars | demo | web | stats, and
force | release | trace against a running PLC (plc --connect URL ...).

Each command lives in a module of its own with a register(sub, opts) that
adds its parser and sets func; this module only assembles them and turns
bad input into one line and exit status 2."""

from __future__ import annotations

import os
import sys

from . import __version__, attach, demo, listing, panel, run, stats, web
from .common import Options, Parser, UsageError, say

# attach comes after the commands whose parsers it extends with --connect.
COMMAND_MODULES = [run, panel, listing, demo, web, stats, attach]


def build_parser() -> Parser:
    p = Parser(prog="plc", description="Run, force, trace and watch the conveyor PLC library.")
    p.add_argument("--version", action="version", version=f"plc {__version__}")
    p.add_argument("--connect", dest="connect_global", metavar="URL",
                   help="work on the PLC that runs behind this HTTP API (conveyor-plcd --http, plc web) instead "
                        "of a library of this program's own: vars, stats, log, force, release, trace "
                        "(default: PLC_CONNECT)")
    p.add_argument("--token-file", dest="token_file_global", metavar="FILE",
                   help="the access token for --connect, from FILE (default: PLC_WEB_TOKEN)")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    sub.required = True
    opts = Options()
    for module in COMMAND_MODULES:
        module.register(sub, opts)
    return p


def _open_closed_streams() -> None:
    """A standard output or error that the caller closed becomes the null
    device, so that writing to it is no failure, and no file the host opens
    later takes its descriptor."""
    for fd, name in ((1, "stdout"), (2, "stderr")):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_WRONLY)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
        if getattr(sys, name) is None:
            setattr(sys, name, open(fd, "w", encoding="utf-8", closefd=False))


def main(argv=None) -> int:
    _open_closed_streams()
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        url = attach.target(args, args.connect_global)
        if url is not None:
            return attach.run_remote(args, url, args.token_file_global)
        return args.func(args)
    except UsageError as e:
        say(f"plc: error: {e}", sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 0  # Ctrl-C before anything started
    except BrokenPipeError:
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 0
