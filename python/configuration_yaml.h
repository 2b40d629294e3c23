#ifndef QUORLIS_PYTHON_CONFIGURATION_YAML_H
#define QUORLIS_PYTHON_CONFIGURATION_YAML_H

#include <string>

#include <pybind11/pybind11.h>

namespace bindings {

namespace py = pybind11;

// The configuration text of a dict, one "key: value\n" line per item in the dict's order: the key
// as text (str encoded as UTF-8, bytes or bytearray as they are; anything else raises pybind11's
// cast error), the value as Python's str() gives it, neither quoted nor escaped, so True stays
// True and [1, 2] stays [1, 2]. A key or value holding a line break or another control character
// would start a line of its own, so it raises ValueError naming the key instead.
std::string configurationYaml(const py::dict& configuration);

}  // namespace bindings

#endif
