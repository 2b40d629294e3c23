// The DepthAI plug-in's internals for the tests, over Python objects that stand in for a device,
// its calibration, queues and messages: the device calibration as JSON (the record as a dict) and
// the queue synchroniser.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/callback_bridge.h"
#include "quorlis/vio.h"
#include "tests/python/testing_module.h"
#include "tests/support/vio_fakes.h"
#include "wrappers/oak/configuration.h"
#include "wrappers/oak/configuration_yaml.h"
#include "wrappers/oak/device_calibration.h"
#include "wrappers/oak/internal/queue_sync.h"
#include "wrappers/oak/pipeline.h"
#include "wrappers/oak/session.h"

namespace testing_module {

namespace {

using quorlis::daiPlugin::DeviceCalibration;
using quorlis::daiPlugin::Matrix4;
using quorlis::daiPlugin::internal::QueueSync;

Matrix4 matrixFromList(const py::sequence& rows) {
  Matrix4 m{};
  for (int r = 0; r < 4; ++r) {
    const py::sequence row = rows[r];
    for (int c = 0; c < 4; ++c) m[r][c] = row[c].cast<double>();
  }
  return m;
}

template <typename Matrix>
py::list matrixToList(const Matrix& matrix) {
  py::list rows;
  for (const auto& row : matrix) {
    py::list values;
    for (const double value : row) values.append(value);
    rows.append(values);
  }
  return rows;
}

py::dict calibrationDict(const DeviceCalibration& c) {
  py::dict result;
  result["calibrationJson"] = c.calibrationJson;
  result["rgbToPrimary"] = matrixToList(c.rgbToPrimary);
  result["colorIntrinsics"] = matrixToList(c.colorIntrinsics);
  py::list distortion;
  for (const float value : c.colorDistortion) distortion.append(value);
  result["colorDistortion"] = distortion;
  result["primarySize"] = py::make_tuple(c.primaryWidth, c.primaryHeight);
  result["colorSensorSize"] = py::make_tuple(c.colorSensorWidth, c.colorSensorHeight);
  result["colorSensorResolution"] = c.colorSensorResolution;
  result["colorSize"] = py::make_tuple(c.colorWidth, c.colorHeight);
  result["depthScale"] = c.depthScale;
  return result;
}

// A frame set as a dict: number, time, hasTime, frames {name: message} and features
// {name: (message, trackedFeatures)}.
py::dict frameSetDict(const QueueSync::FrameSet& set) {
  py::dict frames;
  for (const auto& [name, frame] : set.frames) frames[py::str(name)] = frame.message;
  py::dict features;
  for (const auto& [name, feature] : set.features) {
    features[py::str(name)] = py::make_tuple(feature.message, feature.trackedFeatures);
  }
  py::dict result;
  result["number"] = set.number;
  result["time"] = set.time;
  result["hasTime"] = set.hasTime;
  result["frames"] = frames;
  result["features"] = features;
  return result;
}

// Runs a session of this module's own plug-in on `device` until `finished()` is true, with its
// engine recording into a capturing recorder (the configuration must ask for recordingOnly and a
// recording folder), the pipeline's hooks given by name, and without the device streams named in
// `withoutStreams` (a graph that lacks what its frame path needs). Returns every recorder call as
// (operation, steady-clock nanoseconds at its start), in call order.
std::vector<std::pair<std::string, std::int64_t>> runDeviceSession(
    const py::object& depthaiPipeline, const quorlis::daiPlugin::Configuration& configuration,
    const py::sequence& imuToCameraLeft, const py::object& device, const py::object& finished,
    const py::dict& hooks, const std::vector<std::string>& withoutStreams) {
  test_support::CapturingRecorderScope capture;
  // Written by the engine's callers one at a time (the reader, or this thread while the session
  // is built), read once the session is destroyed.
  std::vector<std::pair<std::string, std::int64_t>> calls;
  capture.log->hook = [&calls](const std::string& operation) {
    calls.emplace_back(operation, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
  };
  quorlis::daiPlugin::Pipeline pipeline(depthaiPipeline, configuration);
  pipeline.imuToCameraLeft = matrixFromList(imuToCameraLeft);
  quorlis::daiPlugin::Hooks& set = pipeline.hooks;
  for (const auto& [name, hook] : std::vector<std::pair<const char*, py::object*>>{
           {"imu", &set.imu},
           {"monoPrimary", &set.monoPrimary},
           {"monoSecondary", &set.monoSecondary},
           {"depth", &set.depth},
           {"color", &set.color},
           {"trackedFeatures", &set.trackedFeatures}}) {
    if (hooks.contains(name)) *hook = hooks[name];
  }
  for (const std::string& stream : withoutStreams) {
    if (stream == "primary") {
      pipeline.xoutPrimary = quorlis::daiPlugin::DeviceNode();
    } else if (stream == "secondary") {
      pipeline.xoutSecondary = quorlis::daiPlugin::DeviceNode();
    } else if (stream == "depth") {
      pipeline.xoutDepth = quorlis::daiPlugin::DeviceNode();
    } else if (stream == "control") {
      pipeline.xinControl = quorlis::daiPlugin::DeviceNode();
    } else {
      throw std::invalid_argument("no stream " + stream + " to leave out");
    }
  }
  std::unique_ptr<quorlis::daiPlugin::Session> session =
      quorlis::daiPlugin::startSession(pipeline, device);
  while (!finished().cast<bool>()) {
    bindings::runWithoutInterpreterLock(
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  }
  session->close();
  session.reset();
  return calls;
}

}  // namespace

void registerOakDrivers(py::module_& module) {
  module.def("configurationYaml", &quorlis::daiPlugin::buildConfigurationYaml);
  // Builds and destroys an engine from a plug-in's calibration JSON and configuration YAML.
  module.def(
      "buildVio",
      [](const std::string& calibrationJson, int width, int height, const std::string& yaml) {
        quorlis::Vio::builder()
            .setCalibrationJSONScaled(calibrationJson, width, height)
            .setConfigurationYAML(yaml)
            .build();
        return true;
      },
      py::call_guard<py::gil_scoped_release>());
  module.def("calibrationToJson", [](const quorlis::daiPlugin::Configuration& configuration,
                                     const py::sequence& imuToCameraLeft, py::object device) {
    return calibrationDict(quorlis::daiPlugin::calibrationToJson(
        configuration, matrixFromList(imuToCameraLeft), device));
  });
  module.def("runDeviceSession", &runDeviceSession,
             "Runs a session of the test module's plug-in until finished() is true, its engine "
             "recording into a capturing recorder, with hooks given by name and without the "
             "streams named; returns each recorder call as (operation, steady-clock nanoseconds "
             "at its start).",
             py::arg("depthaiPipeline"), py::arg("configuration"), py::arg("imuToCameraLeft"),
             py::arg("device"), py::arg("finished"), py::arg("hooks") = py::dict(),
             py::arg("withoutStreams") = std::vector<std::string>());
  py::class_<QueueSync>(module, "QueueSync")
      .def(py::init([](py::object device, double tolerance) {
        return QueueSync::create(std::move(device), tolerance);
      }))
      .def("addQueue", &QueueSync::addQueue)
      .def("addFeatureQueue", &QueueSync::addFeatureQueue)
      .def("poll", &QueueSync::poll)
      .def("isReady", &QueueSync::isReady)
      .def("takeFrameSet", [](QueueSync& sync) { return frameSetDict(sync.takeFrameSet()); });
}

}  // namespace testing_module
