"""The Quorlis engine from Python.

The classes of the extension module `quorlis_native` report "quorlis" (or "quorlis.mapping", ...)
as their module. This package is that module: it holds the very same classes and submodules, so
that `pickle` and other tools that import a class by its module name find them.
"""


def _other_interpreters_refusal():
    """The ImportError for a module search path that holds quorlis_native only for other Python
    versions, or None when it holds no build at all.

    The file name of an extension module carries the interpreter version it was built for
    (quorlis_native.cpython-312-x86_64-linux-gnu.so), and an interpreter of another version does
    not even see the file: without this, the import would fail with a bare "No module named".
    """
    import os
    import re
    import sys

    tagged = re.compile(r"^quorlis_native\.cpython-(\d)(\d+)-.*\.so$")
    builds = {}
    for entry in sys.path:
        folder = os.path.abspath(entry or os.curdir)
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for name in names:
            match = tagged.match(name)
            if match:
                builds.setdefault(f"{match[1]}.{match[2]}", os.path.join(folder, name))
    if not builds:
        return None
    versions = " or ".join(sorted(builds))
    return ImportError(
        "Quorlis error: Python version mismatch: module was compiled for Python "
        f"{versions}, but the interpreter version is incompatible: {sys.version}. The module "
        f"quorlis_native found is {', '.join(builds[version] for version in sorted(builds))}: "
        f"run it with Python {versions}, or build it for this interpreter (pip install .).",
        name="quorlis_native")


try:
    import quorlis_native as _native
except ModuleNotFoundError as _missing:
    if _missing.name != "quorlis_native":
        raise
    _refusal = _other_interpreters_refusal()
    if _refusal is None:
        raise
    raise _refusal from None

globals().update(
    {name: value for name, value in vars(_native).items() if not name.startswith("__")})

del _native, _other_interpreters_refusal
