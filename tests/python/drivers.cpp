#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <pybind11/stl.h>

#include "api/internal_api.h"
#include "api/output.h"
#include "python/callback_bridge.h"
#include "python/native_drivers.h"
#include "quorlis/frame_inputs.h"
#include "quorlis/replay.h"
#include "quorlis/vio.h"
#include "tests/python/testing_module.h"
#include "tests/support/vio_fakes.h"
#include "tools/runner/euroc_runner.h"
#include "util/allocator.h"

namespace testing_module {
namespace {

using OutputCallback = quorlis::Vio::OutputCallback;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr const char* kOutputCallbackName = "Quorlis output callback";

OutputCallback outputCallback(py::handle callable) {
  return bindings::makeCallback<std::shared_ptr<const quorlis::VioOutput>>(callable,
                                                                           kOutputCallbackName);
}

// Delivers `count` outputs (or, for a negative count, outputs until stopped) from a native thread
// to a callback, each taken from a pool like the engine's and numbered: output i has tag i, time
// 0.01 i, position (i, 2 i, -i), positionCovariance[0][0] = i and one pinhole camera at the
// output frame's origin.
class OutputDriver : public bindings::NativeDriver {
 public:
  OutputDriver(py::handle callable, std::int64_t count)
      : callback_(outputCallback(callable)), count_(count) {
    thread_ = std::thread([this] { run(); });
  }

  ~OutputDriver() override { retire(); }

  void stopThreads() override {
    stop_ = true;
    waitForThread();
  }

  // Waits for the end of the deliveries; returns how many were made.
  std::int64_t join() {
    bindings::runWithoutInterpreterLock([this] { waitForThread(); });
    if (!error_.empty()) throw std::runtime_error(error_);
    return delivered_;
  }

  bool finished() const { return finished_; }
  std::int64_t delivered() const { return delivered_; }
  double secondsPerOutput() const { return secondsPerOutput_; }

 private:
  void waitForThread() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    util::Allocator<api::InternalAPI::Output> pool("API output store");
    const std::shared_ptr<const quorlis::Camera> camera = pinholeCamera();
    const auto start = Clock::now();
    std::int64_t i = 0;
    for (; !stop_ && (count_ < 0 || i < count_); ++i) {
      std::shared_ptr<api::InternalAPI::Output> output = pool.tryNext();
      if (!output) {
        error_ = "Quorlis error: every pooled output is still held";
        break;
      }
      const double n = static_cast<double>(i);
      output->tag = static_cast<std::int32_t>(i);
      output->status = quorlis::TrackingStatus::TRACKING;
      output->pose = {0.01 * n, {n, 2 * n, -n}, {0, 0, 0, 1}};
      output->positionCovariance = {{{n, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
      output->cameraToOutput.assign(1, Eigen::Matrix4d::Identity());
      output->cameras.assign(1, camera);
      // Like the engine, an empty callback is not called.
      if (callback_) callback_(std::move(output));
      delivered_ = i + 1;
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    secondsPerOutput_ = i > 0 ? elapsed.count() / static_cast<double>(i) : 0.0;
    finished_ = true;
  }

  const OutputCallback callback_;
  const std::int64_t count_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::int64_t> delivered_{0};
  std::atomic<double> secondsPerOutput_{0.0};
  std::string error_;  // written by the thread, read after joining it
  std::mutex threadMutex_;
  std::thread thread_;
};

// The engine through its public API, with a Python output callback: IMU samples of a device at
// rest, and triggers, each of which makes one output.
class VioDriver : public bindings::NativeDriver {
 public:
  VioDriver(const std::string& calibrationJson, const std::string& configurationYaml,
            py::handle callable) {
    vio_ = quorlis::Vio::builder()
               .setCalibrationJSON(calibrationJson)
               .setConfigurationYAML(configurationYaml)
               .build();
    vio_->setOutputCallback(outputCallback(callable));
  }

  ~VioDriver() override { retire(); }

  void stopThreads() override {
    std::lock_guard<std::mutex> lock(mutex_);
    vio_.reset();
  }

  // Samples at 100 Hz over [from, to).
  void feedRest(double from, double to) {
    constexpr double kRate = 100.0;
    withVio([&](quorlis::Vio& vio) {
      for (double t = from; t < to; t += 1.0 / kRate) {
        vio.addGyro(t, {0.0, 0.0, 0.0});
        vio.addAcc(t, {0.0, 0.0, 9.81});
      }
    });
  }

  void addTrigger(double time, int tag) {
    withVio([&](quorlis::Vio& vio) { vio.addTrigger(time, tag); });
  }

  void close() {
    bindings::runWithoutInterpreterLock([this] { stopThreads(); });
  }

 private:
  template <class Work>
  void withVio(Work work) {
    bindings::runWithoutInterpreterLock([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!vio_) throw std::runtime_error("Quorlis error: the driver is closed");
      work(*vio_);
    });
  }

  std::mutex mutex_;
  std::unique_ptr<quorlis::Vio> vio_;
};

// An output class that the test module registers as a subclass of VioOutput: a callback receives
// its objects as objects of that class.
class MarkedOutput : public api::InternalAPI::Output {};

// Calls a bridged output callback on the calling thread with `count` outputs, alternately of the
// engine's own output class (unregistered, so seen as VioOutput) and of MarkedOutput.
void deliverMixedOutputs(py::handle callable, int count) {
  const OutputCallback callback = outputCallback(callable);
  for (int i = 0; i < count; ++i) {
    std::shared_ptr<api::InternalAPI::Output> output;
    if (i % 2 == 0) {
      output = std::make_shared<api::InternalAPI::Output>();
    } else {
      output = std::make_shared<MarkedOutput>();
    }
    output->tag = i;
    callback(output);
  }
}

// One engine input of feedEngine, read from its Python tuple before the engine is fed.
struct EngineInput {
  enum class Kind { ACC, GYRO, FEATURES, STEREO };
  Kind kind = Kind::ACC;
  double time = 0.0;
  quorlis::Vector3d vector{};
  std::vector<api::MonoFeature> features;
  py::buffer_info left;
  py::buffer_info right;
};

EngineInput engineInput(const py::tuple& item, int width, int height) {
  EngineInput input;
  const std::string kind = item[0].cast<std::string>();
  input.time = item[1].cast<double>();
  if (kind == "acc" || kind == "gyro") {
    input.kind = kind == "acc" ? EngineInput::Kind::ACC : EngineInput::Kind::GYRO;
    input.vector = {item[2].cast<double>(), item[3].cast<double>(), item[4].cast<double>()};
  } else if (kind == "features") {
    input.kind = EngineInput::Kind::FEATURES;
    for (const py::handle feature : item[2]) {
      const py::tuple values = py::reinterpret_borrow<py::tuple>(feature);
      input.features.push_back(
          {values[0].cast<int>(), values[1].cast<float>(), values[2].cast<float>()});
    }
  } else if (kind == "stereo") {
    input.kind = EngineInput::Kind::STEREO;
    input.left = py::buffer(item[2]).request();
    input.right = py::buffer(item[3]).request();
    const auto expected = static_cast<py::ssize_t>(width) * height;
    if (input.left.size != expected || input.right.size != expected) {
      throw std::invalid_argument("stereo images must hold width x height bytes");
    }
  } else {
    throw std::invalid_argument("unknown engine input " + kind);
  }
  return input;
}

// Builds an engine from calibration JSON (for frames of width x height) and a configuration that
// polls its outputs, feeds it the inputs in order on this thread, with the interpreter lock
// released, and polls the outputs after each. With `recordingOnly` the engine only records, into
// a capturing recorder. Returns {"outputs": [(time, status, x, y, z)], "seconds": the wall time
// of each input call}.
py::dict feedEngine(const std::string& calibrationJson, int width, int height,
                    const std::string& configurationYaml, const py::list& items,
                    bool recordingOnly) {
  std::vector<EngineInput> inputs;
  for (const py::handle item : items) {
    inputs.push_back(engineInput(py::reinterpret_borrow<py::tuple>(item), width, height));
  }
  std::optional<test_support::CapturingRecorderScope> capture;
  quorlis::Vio::Builder builder = quorlis::Vio::builder()
                                      .setCalibrationJSONScaled(calibrationJson, width, height)
                                      .setConfigurationYAML(configurationYaml);
  if (recordingOnly) {
    capture.emplace();
    builder.setRecordingFolder("captured").setRecordingOnly(true);
  }
  struct Output {
    double time;
    int status;
    quorlis::Vector3d position;
  };
  std::vector<Output> outputs;
  std::vector<double> seconds;
  bindings::runWithoutInterpreterLock([&] {
    std::unique_ptr<quorlis::Vio> vio = builder.build();
    auto* engine = dynamic_cast<api::InternalAPI*>(vio.get());
    if (engine == nullptr) throw std::runtime_error("the engine has no polling or feature input");
    for (const EngineInput& input : inputs) {
      const Clock::time_point start = Clock::now();
      switch (input.kind) {
        case EngineInput::Kind::ACC:
          engine->addAcc(input.time, input.vector);
          break;
        case EngineInput::Kind::GYRO:
          engine->addGyro(input.time, input.vector);
          break;
        case EngineInput::Kind::FEATURES:
          engine->addFrameFeatures(input.time, width, height, input.features.data(),
                                   input.features.size(), 0);
          break;
        case EngineInput::Kind::STEREO:
          engine->addFrameStereo(
              input.time, width, height, static_cast<const std::uint8_t*>(input.left.ptr),
              static_cast<const std::uint8_t*>(input.right.ptr), quorlis::ColorFormat::GRAY, 0);
          break;
      }
      seconds.push_back(secondsSince(start));
      while (std::shared_ptr<const quorlis::VioOutput> output = engine->getOutput()) {
        outputs.push_back(
            {output->pose.time, static_cast<int>(output->status), output->pose.position});
      }
    }
  });
  py::list outputList;
  for (const Output& output : outputs) {
    outputList.append(py::make_tuple(output.time, output.status, output.position.x,
                                     output.position.y, output.position.z));
  }
  py::dict result;
  result["outputs"] = outputList;
  result["seconds"] = seconds;
  return result;
}

std::atomic<std::int64_t> countedOutputs{0};

// A native callback of exactly the engine's output callback type.
void countOutput(std::shared_ptr<const quorlis::VioOutput> output) {
  if (output) ++countedOutputs;
}

// Replays a recording folder as fast as the engine goes, calling `onOutput` with each output on
// the replay's delivery thread. Without the interpreter lock, also while the replay is destroyed:
// its delivery thread, which called into Python, gives back its thread state under the lock when
// it ends.
void replayWithCallback(const std::string& folder, const std::string& configurationYaml,
                        const OutputCallback& onOutput) {
  std::unique_ptr<quorlis::Replay> replay =
      quorlis::Replay::builder(folder,
                               quorlis::Vio::builder().setConfigurationYAML(configurationYaml))
          .build();
  replay->setOutputCallback(onOutput);
  replay->setPlaybackSpeed(-1.0);
  bindings::runWithoutInterpreterLock([&] {
    replay->runReplay();
    replay.reset();
  });
}

// Replays a recording folder, handing each output to two callbacks in turn, and returns the wall
// time of every call of each, in seconds.
std::pair<std::vector<double>, std::vector<double>> timeReplayCallbacks(
    const std::string& folder, const std::string& configurationYaml, py::handle first,
    py::handle second) {
  const OutputCallback firstCallback = outputCallback(first);
  const OutputCallback secondCallback = outputCallback(second);
  std::vector<double> firstTimes, secondTimes;
  replayWithCallback(folder, configurationYaml,
                     [&](std::shared_ptr<const quorlis::VioOutput> output) {
                       Clock::time_point start = Clock::now();
                       firstCallback(output);
                       firstTimes.push_back(secondsSince(start));
                       start = Clock::now();
                       secondCallback(output);
                       secondTimes.push_back(secondsSince(start));
                     });
  return {firstTimes, secondTimes};
}

// What the interpreter itself costs at each output of a replay, in seconds: taking and giving back
// the lock as the callback bridge does, and with `callable` given also a call of it without
// arguments under the lock.
std::vector<double> timeReplayInterpreter(const std::string& folder,
                                          const std::string& configurationYaml,
                                          py::handle callable) {
  const py::object function = py::reinterpret_borrow<py::object>(callable);
  std::vector<double> times;
  replayWithCallback(folder, configurationYaml, [&](std::shared_ptr<const quorlis::VioOutput>) {
    const Clock::time_point start = Clock::now();
    {
      bindings::InterpreterLock lock;
      if (!function.is_none()) {
        PyObject* result = PyObject_CallNoArgs(function.ptr());
        if (result == nullptr) PyErr_WriteUnraisable(function.ptr());
        Py_XDECREF(result);
      }
    }
    times.push_back(secondsSince(start));
  });
  return times;
}

}  // namespace

void registerDrivers(py::module_& module) {
  py::class_<OutputDriver>(module, "OutputDriver",
                           "Delivers numbered outputs from a native thread to a callback.")
      .def(py::init<py::handle, std::int64_t>(), py::arg("callback"), py::arg("count"))
      .def("join", &OutputDriver::join)
      .def_property_readonly("finished", &OutputDriver::finished)
      .def_property_readonly("delivered", &OutputDriver::delivered)
      .def_property_readonly("secondsPerOutput", &OutputDriver::secondsPerOutput);

  py::class_<VioDriver>(module, "VioDriver",
                        "A Vio with a Python output callback, fed with IMU samples at rest.")
      .def(py::init<const std::string&, const std::string&, py::handle>(),
           py::arg("calibrationJson"), py::arg("configurationYaml"), py::arg("callback"))
      .def("feedRest", &VioDriver::feedRest, py::arg("start"), py::arg("end"))
      .def("addTrigger", &VioDriver::addTrigger, py::arg("time"), py::arg("tag"))
      .def("close", &VioDriver::close);

  py::class_<MarkedOutput, quorlis::VioOutput, std::shared_ptr<MarkedOutput>>(
      module, "MarkedOutput", "An output of a class derived from the engine's.");
  module.def("deliverMixedOutputs", &deliverMixedOutputs, py::arg("callback"), py::arg("count"));
  module.def("feedEngine", &feedEngine,
             "Builds an engine that polls its outputs and feeds it inputs on this thread: "
             "(\"acc\" or \"gyro\", time, x, y, z), (\"features\", time, [(id, x, y)]) or "
             "(\"stereo\", time, left, right); with recordingOnly into a capturing recorder. "
             "Returns the outputs polled after each input and the wall time of each call.",
             py::arg("calibrationJson"), py::arg("width"), py::arg("height"),
             py::arg("configurationYaml"), py::arg("inputs"), py::arg("recordingOnly") = false);
  module.def("countOutput", &countOutput, "Counts an output; a native output callback.");
  module.def("countedOutputs", [] { return countedOutputs.load(); });
  module.def("timeReplayCallbacks", &timeReplayCallbacks,
             "Replays a folder at unlimited speed, each output going to both callbacks in turn: "
             "the wall times of the calls of the first and of the second, in seconds.",
             py::arg("folder"), py::arg("configurationYaml"), py::arg("first"), py::arg("second"));
  module.def("timeReplayInterpreter", &timeReplayInterpreter,
             "Replays a folder at unlimited speed; at each output takes and gives back the "
             "interpreter lock, calling the callable (unless None) without arguments under it: "
             "the wall time of each, in seconds.",
             py::arg("folder"), py::arg("configurationYaml"), py::arg("callable"));

  module.def(
      "runEuroc",
      [](const std::string& dataset, const std::string& calibrationJson,
         const std::string& configurationYaml, py::handle observer) {
        euroc::RunOptions options;
        options.dataset = dataset;
        options.calibrationJson = calibrationJson;
        options.configurationYaml = configurationYaml;
        options.outputObserver = outputCallback(observer);
        euroc::RunResult result;
        bindings::runWithoutInterpreterLock([&] { result = euroc::run(options); });
        std::vector<quorlis::Pose> poses;
        for (const euroc::RunOutput& output : result.outputs) poses.push_back(output.pose);
        return py::make_tuple(result.origin, poses);
      },
      "Runs a EuRoC recording through the API (as euroc_run does) with the lock released, "
      "handing every output to the observer; returns the nanosecond stamp of time 0 and the "
      "output poses the run kept itself.",
      py::arg("dataset"), py::arg("calibrationJson"), py::arg("configurationYaml"),
      py::arg("observer"));
}

}  // namespace testing_module
