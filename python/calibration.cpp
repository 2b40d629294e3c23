// The submodule `calibration`: the calibration tool's `run`, its argument record `Args` with the
// ten fields a user sets, and the bridge to `argparse` that declares those fields as command-line
// options (`define_args`) and reads them back from the parsed namespace (`convert_args`).
//
// `run` keeps the interpreter lock for the whole calibration: the tool never calls Python. It
// works on the caller's record itself, so what the tool completes in it (`visual_only`,
// `tag_size`, the pattern text) stays visible on the same Python object.

#include <cstdio>
#include <iostream>
#include <string>
#include <type_traits>
#include <variant>

#include "python/argparse_bridge.h"
#include "python/registration.h"
#include "wrappers/calibration/core/args.h"
#include "wrappers/calibration/runner/run.h"

namespace bindings {
namespace {

using quorlis::calibration::Args;
using quorlis::calibration::ArgsOption;
using quorlis::calibration::argsOptions;

// The tool prints to the process's own standard output. Flushing it when a run ends, also by an
// exception, keeps that output ahead of what Python prints afterwards, and complete for a reader
// of the file descriptor.
class FlushStandardOutputAtExit {
 public:
  FlushStandardOutputAtExit() = default;
  FlushStandardOutputAtExit(const FlushStandardOutputAtExit&) = delete;
  FlushStandardOutputAtExit& operator=(const FlushStandardOutputAtExit&) = delete;
  ~FlushStandardOutputAtExit() {
    std::cout.flush();
    std::fflush(stdout);
  }
};

std::string runCalibration(Args& args) {
  const FlushStandardOutputAtExit flush;
  return quorlis::calibration::run(args);
}

// An option's default, the field of a default record, as a Python object of the field's kind
// (str, float or bool).
py::object defaultValue(const ArgsOption& option) {
  static const Args defaults;
  return std::visit([](auto field) { return py::cast(defaults.*field); }, option.field);
}

void defineArgs(const py::object& parser) {
  for (const ArgsOption& option : argsOptions()) {
    addArgparseArgument(parser, option.type_name, option.name, option.help, defaultValue(option),
                        option.kind == quorlis::calibration::ArgsOptionKind::kPositional);
  }
}

// Reads the options' attributes in order, each with pybind11's converting cast to its field's
// type; the fields that are no options keep their defaults.
Args convertArgs(const py::object& namespaceObject) {
  Args args;
  for (const ArgsOption& option : argsOptions()) {
    const py::object value = namespaceObject.attr(option.name);
    std::visit(
        [&](auto field) {
          using Field = std::remove_reference_t<decltype(args.*field)>;
          args.*field = value.cast<Field>();
        },
        option.field);
  }
  return args;
}

}  // namespace

void registerCalibration(py::module_ calibration) {
  // Registered before Args: the signature names the argument by its native type.
  calibration.def("run", &runCalibration, "Run calibration");

  py::class_<Args> args(calibration, "Args", "Calibration arguments");
  for (const ArgsOption& option : argsOptions()) {
    std::visit([&](auto field) { args.def_readwrite(option.name, field, option.help); },
               option.field);
  }

  calibration.def("define_args", &defineArgs);
  calibration.def("convert_args", &convertArgs);
}

}  // namespace bindings
