#ifndef QUORLIS_PYTHON_ARGPARSE_BRIDGE_H
#define QUORLIS_PYTHON_ARGPARSE_BRIDGE_H

// Declares a native record's field as an option of a Python `argparse` parser, so that a Python
// program offers the field on its own command line.

#include <string>

#include <pybind11/pybind11.h>

namespace bindings {

namespace py = pybind11;

// Calls `parser.add_argument` (any object with that method: a parser or an argument group) for
// the field `name` of the C++ type `nativeType`:
// - the option is `name` itself when `positional`, else "--" followed by `name`, so the parsed
//   namespace holds the value under the field's own name;
// - "std::string" and "std::vector<std::string>" become `str` (the list also gets
//   " (comma-separated list)" after `help`), "double" `float`, "size_t" and "unsigned" `int`;
//   "float", "int" and "str" stay as they are; these pass `help`, `defaultValue` and the type;
// - "bool" passes `help`, `defaultValue` and the action "store_true";
// - any other type name raises RuntimeError "Unsupported Python type <nativeType>".
// Errors of the parser propagate unchanged.
void addArgparseArgument(py::handle parser, const std::string& nativeType, const std::string& name,
                         const std::string& help, const py::object& defaultValue, bool positional);

}  // namespace bindings

#endif
