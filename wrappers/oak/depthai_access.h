#ifndef QUORLIS_WRAPPERS_OAK_DEPTHAI_ACCESS_H
#define QUORLIS_WRAPPERS_OAK_DEPTHAI_ACCESS_H

// How the plug-in reaches the Python package "depthai": the module is imported by name at each
// use (nothing depends on it when the plug-in is built) and attributes are followed by name. Every
// function here needs the interpreter lock; Python errors propagate as pybind11::error_already_set.

#include <initializer_list>

#include <pybind11/pybind11.h>

#include "wrappers/oak/resolutions.h"

namespace quorlis {
namespace daiPlugin {

// Every XLink stream of the device graph is named "quorlis_" followed by its suffix.
inline constexpr const char* kStreamNamePrefix = "quorlis_";

// depthai.<names...>, for example {"CameraBoardSocket", "CAM_A"}.
pybind11::object depthaiAttribute(std::initializer_list<const char*> names);

// depthai.<propertiesClass>.SensorResolution.<member> of a resolution.
pybind11::object sensorResolutionMember(const CameraResolution& resolution);

}  // namespace daiPlugin
}  // namespace quorlis

#endif
