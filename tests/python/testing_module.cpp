/*
 * Assembles the Python test module; `quorlis_native` is imported before the register functions
 * run, because default arguments such as Vector3d are converted during registration.
 */
#include "tests/python/testing_module.h"

PYBIND11_MODULE(quorlis_native_testing, module) {
  // Registers the classes this module hands out.
  pybind11::module_::import("quorlis_native");
  testing_module::registerFabricatedObjects(module);
  testing_module::registerDrivers(module);
  testing_module::registerCalibrationDriver(module);
  testing_module::registerOakDrivers(module);
  testing_module::registerMappingObjects(module);
}
