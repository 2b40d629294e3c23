"""Writes the type stubs of the package `quorlis` and of the module `quorlis_native`.

usage: generate_stubs.py FOLDER

FOLDER holds the built module quorlis_native and the package quorlis (build/python, or the
staging folder of an install). The stubs of the package come from pybind11-stubgen, which reads
the signatures pybind11 writes into the docstrings; the module quorlis_native holds the very same
classes and submodules, so its stub package (quorlis_native-stubs) re-exports them.

A signature names a class by its native name ("quorlis::mapping::Frame") when the class is
registered after the function that names it; such names are written as the Python class they
stand for, and a native name that is no class of the package fails the run.
"""

import importlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

PACKAGE = "quorlis"
MODULE = "quorlis_native"
NATIVE_NAME = re.compile(r"\bquorlis((?:::[A-Za-z_][A-Za-z0-9_]*)+)")


def module_of_stub(stub: pathlib.Path, root: pathlib.Path) -> str:
    """The module a stub file describes: quorlis/__init__.pyi is quorlis, quorlis/mapping.pyi
    quorlis.mapping."""
    parts = list(stub.relative_to(root).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def python_names(text: str, own_module: str) -> str:
    """The stub text with every native class name replaced by its Python name."""

    def replace(match: re.Match) -> str:
        *scopes, name = match.group(1).split("::")[1:]
        module_name = ".".join([PACKAGE, *scopes])
        target = getattr(importlib.import_module(module_name), name, None)
        if not isinstance(target, type):
            raise SystemExit(f"generate_stubs: {match.group(0)} in the stub of {own_module} "
                             f"names no class of {module_name}")
        # Another module's class: its stub imports the package, which holds every submodule.
        return name if module_name == own_module else f"{module_name}.{name}"

    return NATIVE_NAME.sub(replace, text)


ANY_VALUE = ("typing.Any", "object")


def optional_defaults(line: str) -> str:
    """A parameter whose default is None accepts None: "x: T = None" becomes "x: T | None =
    None" (pybind11 writes the type of the value the binding converts to, without the None it
    also takes)."""
    pieces = line.split(" = None")
    for i in range(len(pieces) - 1):
        head = pieces[i]
        depth = 0
        for position in range(len(head) - 1, 0, -1):
            depth += {"]": 1, "[": -1, ")": 1, "(": -1}.get(head[position], 0)
            if depth == 0 and head[position - 1:position + 1] == ": ":
                annotation = head[position + 1:]
                if not re.search(r"(^|\| )None$", annotation) and annotation not in ANY_VALUE:
                    pieces[i] = f"{head} | None"
                break
    return " = None".join(pieces)


# What type checkers read differently from the signatures pybind11 gives: a class without a hash
# sets __hash__ to None, and the containers' comparisons take only their own class.
UNHASHABLE = "__hash__: typing.ClassVar[None] = None"
NARROW_COMPARISON = re.compile(r"\s+def __(?:eq|ne)__\(self, \w+: (?!object\b|typing\.Any\b)[\w.]+\) -> bool:")


def checker_fixes(text: str) -> str:
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if line.lstrip().startswith("def "):
            line = optional_defaults(line)
        if line.strip() == UNHASHABLE:
            line += "  # type: ignore[assignment]"
        # An overloaded comparison has an overload for any other value.
        elif NARROW_COMPARISON.fullmatch(line) and lines[i - 1].strip() != "@typing.overload":
            line += "  # type: ignore[override]"
        lines[i] = line
    return "\n".join(lines)


def write_package_stubs(folder: pathlib.Path) -> list[str]:
    """Stubs of the package into FOLDER/quorlis; returns the names of its submodules."""
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", PACKAGE, "-o", scratch, "--exit-code",
             # Left for python_names to resolve.
             "--ignore-invalid-expressions", "quorlis::.*", "--print-invalid-expressions-as-is"],
            check=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(
                [str(folder), *filter(None, [os.environ.get("PYTHONPATH")])])})
        root = pathlib.Path(scratch)
        submodules = []
        for stub in sorted(root.glob(f"{PACKAGE}/*.pyi")):
            module_name = module_of_stub(stub, root)
            if module_name != PACKAGE:
                submodules.append(module_name.split(".")[-1])
            target = folder / stub.relative_to(root)
            target.write_text(checker_fixes(python_names(stub.read_text(), module_name)))
    (folder / PACKAGE / "py.typed").write_text("")
    return submodules


def write_module_stubs(folder: pathlib.Path, submodules: list[str]) -> None:
    """The stub package of quorlis_native: the package's names under the module's name."""
    stubs = folder / f"{MODULE}-stubs"
    shutil.rmtree(stubs, ignore_errors=True)
    stubs.mkdir()
    header = f"# The module {MODULE} holds the very classes of the package {PACKAGE}.\n"
    reexports = "".join(f"from {PACKAGE} import {name} as {name}\n" for name in submodules)
    (stubs / "__init__.pyi").write_text(f"{header}from {PACKAGE} import *\n{reexports}")
    for name in submodules:
        (stubs / f"{name}.pyi").write_text(f"{header}from {PACKAGE}.{name} import *\n")


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit(__doc__.split("\n\n")[1])
    folder = pathlib.Path(sys.argv[1]).resolve()
    sys.path.insert(0, str(folder))
    write_module_stubs(folder, write_package_stubs(folder))


if __name__ == "__main__":
    main()
