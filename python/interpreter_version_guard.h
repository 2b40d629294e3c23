#ifndef QUORLIS_PYTHON_INTERPRETER_VERSION_GUARD_H
#define QUORLIS_PYTHON_INTERPRETER_VERSION_GUARD_H

// Forced into every translation unit of the module (see CMakeLists.txt).
//
// The module's import entry refuses interpreters of another version than the one it was built
// for, with a message naming both. That only works if the file loads at all: the loader refuses a
// library that needs a function the interpreter does not export, before the entry runs. These
// private functions of the 3.12 interpreter, which newer ones no longer export, are therefore
// referenced weakly; nothing calls them before the version has been accepted.
#pragma weak _PyThreadState_UncheckedGet
#pragma weak _Py_IsFinalizing

#endif
