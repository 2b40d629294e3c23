#ifndef QUORLIS_TESTS_PYTHON_TESTING_MODULE_H
#define QUORLIS_TESTS_PYTHON_TESTING_MODULE_H

// The test module `quorlis_native_testing`: engine objects made with the engine's own code, and
// native threads that call Python through the callback bridge, for the tests of `quorlis_native`.
// It imports `quorlis_native` first and shares its registered classes.

#include <memory>

#include <pybind11/pybind11.h>

#include "quorlis/camera.h"

namespace testing_module {

namespace py = pybind11;

// makeOutput, makeFrame, readImage, makeBitmap.
void registerFabricatedObjects(py::module_& module);
// OutputDriver, countOutput, countedOutputs, timeReplayCallbacks, VioDriver, runEuroc.
void registerDrivers(py::module_& module);
// addArgparseArgument and runCalibration: the calibration tool's argparse bridge and run driver,
// called from C++.
void registerCalibrationDriver(py::module_& module);
// QueueSync: the DepthAI plug-in's queue synchroniser.
void registerOakDrivers(py::module_& module);
// makePointCloud, makeMesh, makeCamera, makeMappingFrame, makeVisualMarker, makeFrameSet,
// makeKeyFrame, makeMap, makeMapperOutput, configurationYaml.
void registerMappingObjects(py::module_& module);

// The camera model of fabricated outputs.
std::shared_ptr<const quorlis::Camera> pinholeCamera();

}  // namespace testing_module

#endif
