// The extension module `quorlis_native`: the entry the interpreter calls on import, and the
// registration of every class, enumeration and submodule in a fixed order.
//
// While the registration runs the module is called "quorlis", so every registered type reports
// "quorlis" (or "quorlis.<submodule>") as its module; the pure-Python package `quorlis` of the
// same folder re-exports the classes under that name, which makes their objects picklable.

#include <pybind11/pybind11.h>

#include "python/registration.h"

namespace {

namespace py = pybind11;

void registerModule(py::module_& module) {
  const py::object importName = module.attr("__name__");
  module.attr("__name__") = "quorlis";

  bindings::registerEnumerations(module);
  bindings::registerValueTypes(module);
  bindings::registerGnssVioOutput(module);
  bindings::registerFeaturePoints(module);
  bindings::registerCameras(module);
  bindings::registerVioOutput(module);
  bindings::registerFrames(module);
  const py::object replay = bindings::registerReplayClass(module);
  py::module_ mapping = module.def_submodule("mapping");
  bindings::registerMapping(mapping);
  bindings::registerReplayMembers(replay);
  bindings::registerCalibration(module.def_submodule("calibration"));
  py::module_ depthai = module.def_submodule("depthai");
  bindings::registerDepthaiConfiguration(module, depthai);
  bindings::registerDepthaiSession(depthai);
  bindings::registerDepthaiPipeline(depthai);

  module.attr("__name__") = importName;
}

}  // namespace

PYBIND11_MODULE(quorlis_native, module) { registerModule(module); }
