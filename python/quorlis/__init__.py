"""The Quorlis engine from Python.

The classes of the extension module `quorlis_native` report "quorlis" (or "quorlis.mapping", ...)
as their module. This package is that module: it holds the very same classes and submodules, so
that `pickle` and other tools that import a class by its module name find them.
"""

import quorlis_native as _native

globals().update(
    {name: value for name, value in vars(_native).items() if not name.startswith("__")})

del _native
