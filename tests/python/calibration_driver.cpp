/*
 * Registers two functions on the Python test module: the argparse bridge itself, and a calibration
 * run whose argument record is filled in C++ from plain Python values.
 */
#include <string>

#include "python/argparse_bridge.h"
#include "tests/python/testing_module.h"
#include "wrappers/calibration/core/args.h"
#include "wrappers/calibration/runner/run.h"

namespace testing_module {

void registerCalibrationDriver(py::module_& module) {
  module.def("addArgparseArgument", &bindings::addArgparseArgument,
             "The argparse bridge, for any native type name.");
  module.def(
      "runCalibration",
      [](const std::string& datasetPath, const std::string& camModel,
         const std::string& patternType, float tagSize, const std::string& output) {
        // Fields not assigned below keep whatever a default-constructed record holds.
        quorlis::calibration::Args args;
        args.dataset_path = datasetPath;
        args.cam_model = camModel;
        args.pattern_type = patternType;
        args.tag_size = tagSize;
        args.output = output;
        // Runs on the calling thread with the interpreter lock held, as no call guard is given.
        return quorlis::calibration::run(args);
      },
      "The calibration driver called from C++ on a record made here: (dataset_path, cam_model, "
      "pattern_type, tag_size, output) -> the result text.");
}

}  // namespace testing_module
