#include "python/argparse_bridge.h"

#include <stdexcept>

namespace bindings {
namespace {

constexpr const char* kStringList = "std::vector<std::string>";

// The name of the Python type (a member of `builtins`) that parses a value of `nativeType`;
// names it does not know pass through unchanged.
std::string pythonTypeName(const std::string& nativeType) {
  if (nativeType == "std::string" || nativeType == kStringList) return "str";
  if (nativeType == "double") return "float";
  if (nativeType == "size_t" || nativeType == "unsigned") return "int";
  return nativeType;
}

}  // namespace

void addArgparseArgument(py::handle parser, const std::string& nativeType, const std::string& name,
                         const std::string& help, const py::object& defaultValue,
                         bool positional) {
  using namespace pybind11::literals;
  const py::module_ builtins = py::module_::import("builtins");
  const std::string argument = positional ? name : "--" + name;
  const std::string pythonType = pythonTypeName(nativeType);
  const std::string text = nativeType == kStringList ? help + " (comma-separated list)" : help;
  if (pythonType == "int" || pythonType == "float" || pythonType == "str") {
    parser.attr("add_argument")(argument, "help"_a = text, "default"_a = defaultValue,
                                "type"_a = builtins.attr(pythonType.c_str()));
  } else if (pythonType == "bool") {
    parser.attr("add_argument")(argument, "help"_a = text, "default"_a = defaultValue,
                                "action"_a = "store_true");
  } else {
    throw std::runtime_error("Unsupported Python type " + nativeType);
  }
}

}  // namespace bindings
