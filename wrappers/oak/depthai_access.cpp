/*
 * Follows attribute names one by one from the imported depthai module, so a name that does not
 * exist raises the Python error at that very step.
 */
#include "wrappers/oak/depthai_access.h"

namespace quorlis {
namespace daiPlugin {

namespace py = pybind11;

py::object depthaiAttribute(std::initializer_list<const char*> names) {
  py::object object = py::module_::import("depthai");
  for (const char* name : names) object = object.attr(name);
  return object;
}

py::object sensorResolutionMember(const CameraResolution& resolution) {
  return depthaiAttribute({resolution.propertiesClass, "SensorResolution", resolution.member});
}

}  // namespace daiPlugin
}  // namespace quorlis
