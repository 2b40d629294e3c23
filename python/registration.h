#ifndef QUORLIS_PYTHON_REGISTRATION_H
#define QUORLIS_PYTHON_REGISTRATION_H

// The registration steps of the module `quorlis_native`. The module entry (module.cpp) runs them
// in a fixed order: a signature text names a class by its Python name only when that class was
// registered before the function, so the order fixes every docstring.

#include <pybind11/pybind11.h>

namespace bindings {

namespace py = pybind11;

// TrackingStatus, GnssVioOutputStatus, ColorFormat.
void registerEnumerations(py::module_& module);
// Vector3d, Vector3f, PixelCoordinates, Quaternion, Pose, WgsCoordinates.
void registerValueTypes(py::module_& module);
void registerGnssVioOutput(py::module_& module);
// FeaturePointVector, then FeaturePoint.
void registerFeaturePoints(py::module_& module);
// Camera, CameraPose.
void registerCameras(py::module_& module);
void registerVioOutput(py::module_& module);
// Bitmap, Frame.
void registerFrames(py::module_& module);
// Replay: the class, registered after Frame; its members come once the mapping classes that
// their signatures name exist.
py::object registerReplayClass(py::module_& module);
void registerReplayMembers(py::handle replay);
// The submodule `mapping`: MapperOutput, Map, KeyFrame, Mesh, FrameSet, Frame, PointCloud,
// VisualMarker.
void registerMapping(py::module_& mapping);
// depthai.Configuration (with StringVector and StringStringMap in the module), depthai.Hooks.
void registerDepthaiConfiguration(py::module_& module, py::module_& depthai);
// depthai.Session, then depthai.Pipeline, whose startSession returns one.
void registerDepthaiSession(py::module_& depthai);
void registerDepthaiPipeline(py::module_& depthai);

// The submodule `calibration`: run, Args, define_args, convert_args.
void registerCalibration(py::module_ calibration);

}  // namespace bindings

#endif
