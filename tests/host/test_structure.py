"""Imports among the host's modules run one way: the command line, then the
commands (modules with a register function), then the shared helpers
(common), then the session and the rest; no command imports another."""

import ast
import os
import unittest

from helpers import REPO

HOST = os.path.join(REPO, "host")


def host_imports(tree):
    """The host modules a module imports, anywhere in its body."""
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                found.add(node.module.split(".")[0])
            else:
                found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("host"):
            found.add((node.module.split(".") + [""])[1] or node.names[0].name)
        elif isinstance(node, ast.Import):
            found.update(a.name.split(".")[1] for a in node.names if a.name.startswith("host."))
    return found


class ImportDirection(unittest.TestCase):
    def test_commands_helpers_session_library(self):
        modules = {}
        for name in os.listdir(HOST):
            if name.endswith(".py"):
                with open(os.path.join(HOST, name), encoding="utf-8") as f:
                    modules[name[:-3]] = ast.parse(f.read())
        commands = {m for m, tree in modules.items()
                    if any(isinstance(n, ast.FunctionDef) and n.name == "register" for n in tree.body)}
        self.assertTrue({"run", "panel", "demo"} <= commands, commands)
        upper = {"cli", "__main__", "__init__"}
        for module, tree in modules.items():
            if module in upper:
                continue
            imported = host_imports(tree)
            with self.subTest(module=module):
                self.assertFalse(imported & upper, "imports the command line")
                if module in commands:
                    self.assertFalse(imported & commands, "imports another command")
                elif module == "common":
                    self.assertFalse(imported & commands, "the shared helpers import a command")
                else:
                    self.assertFalse(imported & (commands | {"common"}), "a lower layer imports upwards")


if __name__ == "__main__":
    unittest.main()
