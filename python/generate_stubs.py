"""Writes the type stubs of the package `quorlis` and of the module `quorlis_native`.

usage: generate_stubs.py FOLDER

FOLDER holds the built module quorlis_native and the package quorlis (build/python, or the
staging folder of an install). The stubs of the package come from pybind11-stubgen, which reads
the signatures pybind11 writes into the docstrings; the module quorlis_native holds the very same
classes and submodules, so its stub package (quorlis_native-stubs) re-exports them.

A signature names a class by its native name ("quorlis::mapping::Frame") when the class is
registered after the function that names it; such names are written as the Python class they
stand for, and a native name that is no class of the package fails the run.

Where the signatures pybind11 writes say less than the module does, the stubs say it:
  - a class without a constructor (its objects come from the module) gets an abstract __init__,
    so that a type checker refuses to call it, as the module does;
  - the keyword forms that set fields of a record by name (KEYWORD_FORMS) take each field by
    keyword, with the type its attribute takes, instead of an untyped **kwargs; any other
    untyped **kwargs fails the run;
  - an attribute whose class converts other values implicitly (IMPLICIT_CONVERSIONS) takes them.
"""

import importlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import types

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


def class_block(lines: list[str], name: str) -> tuple[int, int] | None:
    """The first and the end line index of the body of the top-level class `name`."""
    header = re.compile(rf"^class {name}\b.*:$")
    for start, line in enumerate(lines):
        if header.match(line):
            end = start + 1
            while end < len(lines) and (lines[end].startswith(" ") or not lines[end]):
                end += 1
            return start + 1, end
    return None


NO_CONSTRUCTOR = [
    "    # No constructor: the module makes the objects of this class.",
    "    @abc.abstractmethod",
    "    def __init__(self) -> None:",
    "        ...",
]


def without_constructor(module: object) -> list[str]:
    """The classes of a module that Python cannot construct: their __init__ raises TypeError."""
    names = []
    for name, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module.__name__:
            # A constructor the bindings define is a bound function; without one, __init__ is
            # the type's slot.
            if isinstance(vars(value).get("__init__"), types.WrapperDescriptorType):
                names.append(name)
    return names


def ensure_import(text: str, module_name: str) -> str:
    line = f"import {module_name}\n"
    if line in text:
        return text
    future = "from __future__ import annotations\n"
    return text.replace(future, future + line, 1) if future in text else line + text


def abstract_constructors(text: str, module: object) -> str:
    names = without_constructor(module)
    if not names:
        return text
    lines = text.split("\n")
    for name in names:
        # A class the stub leaves out (the views of a bound map) is never named by a program.
        start, _ = class_block(lines, name) or (None, None)
        if start is None:
            continue
        # After the class docstring, when there is one.
        first = lines[start].strip()
        if first == '"""':
            start = lines.index('    """', start + 1) + 1
        elif first.startswith('"""') and first.endswith('"""'):
            start += 1
        lines[start:start] = NO_CONSTRUCTOR
    return ensure_import("\n".join(lines), "abc")


# module -> class -> the methods whose **kwargs set the fields of the record class named last:
# each keyword is assigned as the attribute of that name.
KEYWORD_FORMS = {
    "quorlis.depthai": {"Configuration": (["__init__", "update"], "Configuration"),
                        "Pipeline": (["__init__"], "Configuration")},
}

# Classes that the bindings make from other values where an argument takes them (pybind11's
# implicitly_convertible), with what they are made from.
IMPLICIT_CONVERSIONS = {
    "quorlis.StringVector": "collections.abc.Iterable[str]",
    "quorlis.StringStringMap": "dict[str, typing.Any]",
}


def takes_conversions(annotation: str, module_name: str) -> str:
    """The annotation of a parameter, with what its class is made from implicitly."""
    for full_name, source in IMPLICIT_CONVERSIONS.items():
        owner, _, name = full_name.rpartition(".")
        # The stub of the class's own module names it without its module.
        if annotation == full_name or (owner == module_name and annotation == name):
            return f"{annotation} | {source}"
    return annotation


SETTER = re.compile(r"^    @(\w+)\.setter\n    def \1\(self, \w+: (.+)\) -> None:$", re.MULTILINE)
ATTRIBUTE = re.compile(r"^    (\w+): (.+)$", re.MULTILINE)


def implicit_setters(text: str, module_name: str) -> str:
    """Setters of attributes whose class converts other values take those values."""
    def widen(match: re.Match) -> str:
        widened = takes_conversions(match.group(2), module_name)
        return match.group(0).replace(f": {match.group(2)})", f": {widened})")

    return SETTER.sub(widen, text)


def field_keywords(text: str, module: object, record: str) -> str:
    """`*, name: type = ..., ...` for every field of the record class, in the order the class
    registers them, each with the type its attribute takes."""
    lines = text.split("\n")
    start, end = class_block(lines, record)
    body = "\n".join(lines[start:end])
    types = {name: annotation for name, annotation in ATTRIBUTE.findall(body)}
    types.update(SETTER.findall(body))
    fields = [name for name, value in vars(getattr(module, record)).items()
              if isinstance(value, property)]
    missing = [name for name in fields if name not in types]
    if missing:
        raise SystemExit(f"generate_stubs: no type in the stub for {record}.{', '.join(missing)}")
    return "*, " + ", ".join(
        f"{name}: {takes_conversions(types[name], module.__name__)} = ..." for name in fields)


def keyword_forms(text: str, module: object) -> str:
    """Each keyword form of KEYWORD_FORMS takes the record's fields by keyword. An overload that
    takes only what the keyword form takes before its keywords is the same call without keywords:
    the keyword form serves for it."""
    for class_name, (methods, record) in KEYWORD_FORMS.get(module.__name__, {}).items():
        keywords = field_keywords(text, module, record)
        lines = text.split("\n")
        start, end = class_block(lines, class_name)
        body = "\n".join(lines[start:end])
        for method in methods:
            form = re.compile(rf"^    def {method}\((self(?:, [^*\n]*)?), \*\*kwargs\) -> None:$",
                              re.MULTILINE)
            match = form.search(body)
            if match is None:
                raise SystemExit(f"generate_stubs: {module.__name__}.{class_name}.{method} has "
                                 "no keyword form")
            body = form.sub(rf"    def {method}(\1, {keywords}) -> None:", body)
            plain = re.escape(f"    @typing.overload\n    def {method}({match.group(1)}) -> None:"
                              "\n        ...\n")
            body = re.sub(plain, "", body)
            if len(re.findall(rf"^    def {method}\(", body, re.MULTILINE)) == 1:
                body = body.replace(f"    @typing.overload\n    def {method}(", f"    def {method}(")
        lines[start:end] = body.split("\n")
        text = "\n".join(lines)
    untyped = re.search(r"^\s*def (\w+)\(.*\*\*kwargs\)", text, re.MULTILINE)
    if untyped:
        raise SystemExit(f"generate_stubs: {module.__name__}: {untyped.group(1)} takes untyped "
                         "keyword arguments; give its keywords in KEYWORD_FORMS")
    return text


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
            module = importlib.import_module(module_name)
            text = python_names(stub.read_text(), module_name)
            text = keyword_forms(implicit_setters(abstract_constructors(text, module), module_name),
                                 module)
            target.write_text(checker_fixes(text))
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
