/*
 * Three scope objects each swap one factory of the engine for one that builds a fake, and put the
 * previous factory back when they end. Each scope makes a log or script, shares it with its fakes
 * through a shared_ptr and exposes it to the test, which can therefore read it after a fake is
 * destroyed. The fakes write to that shared object under its mutex, from whichever thread calls
 * them. A scope has to exist before the object it replaces is built, and nested scopes of one kind
 * have to end in reverse order, or an outdated factory is put back.
 */
#ifndef QUORLIS_TESTS_SUPPORT_VIO_FAKES_H
#define QUORLIS_TESTS_SUPPORT_VIO_FAKES_H

// Stand-ins for what a Vio drives: a recorder that captures every call, and an odometry back end
// that answers with scripted statuses, installed through the engine adapter's factory.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>  // odometry.h uses it without including it
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "api/session_recorder.h"
#include "api/vio_core.h"
#include "odometry/core/odometry.h"
#include "tracker/frames/frame_set.h"

namespace test_support {

// What a capturing recorder saw: one entry per call, in call order, with the values as given.
struct RecorderLog {
  // `values` is an array when an operation logs several values, such as [time, [x, y, z]] for a
  // gyro sample, and the bare value when it logs one, such as the text of a calibration.
  struct Call {
    std::string operation;
    nlohmann::json values;
  };
  // Guards `calls` and `folders`, but not `hook`. It is not recursive, so code that holds it must
  // not call add, snapshot or operations.
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<std::string> folders;  // one per recorder created
  // Optional: called with each operation before it is logged, on the calling thread (set it before
  // the recorder is used).
  std::function<void(const std::string& operation)> hook;

  void add(std::string operation, nlohmann::json values) {
    // The hook runs before the lock is taken, so it may block or call snapshot without a deadlock.
    // The current call is not in the log yet: with one calling thread, the hook of the third call
    // sees two entries.
    if (hook) hook(operation);
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({std::move(operation), std::move(values)});
  }
  // Returns a copy, so a test can walk through the calls while other threads go on logging;
  // entries added later do not show up in it.
  std::vector<Call> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::vector<std::string> operations() {
    std::vector<std::string> names;
    // snapshot takes and releases the lock itself, so locking here as well would deadlock. Its
    // copy lives until the loop ends.
    for (const Call& call : snapshot()) names.push_back(call.operation);
    return names;
  }
};

// The braces make a JSON array: (1, 2, 3) becomes [1.0, 2.0, 3.0], without the member names.
inline nlohmann::json vectorValues(const quorlis::Vector3d& v) { return {v.x, v.y, v.z}; }

// Turns each call of the interface into one log entry named after the method. Image and feature
// buffers are not read: a pointer is logged as whether it was non-null, or leaves no trace where
// its parameter has no name. Formats that are logged appear as integers.
class CapturingRecorder : public recorder::Recorder {
 public:
  explicit CapturingRecorder(std::shared_ptr<RecorderLog> log) : log_(std::move(log)) {}

  // The text becomes a JSON string and is not parsed: {"a":1} is logged as those seven characters,
  // not as an object with a member. The other text calls do the same, while recordJson logs the
  // value it is given.
  void writeCalibration(const std::string& text) override { log_->add("writeCalibration", text); }
  void writeConfiguration(const std::string& text) override {
    log_->add("writeConfiguration", text);
  }
  void writeVioConfig(const std::string& text) override { log_->add("writeVioConfig", text); }
  void writeCalibrationJson(const std::string& text) override {
    log_->add("writeCalibrationJson", text);
  }
  // asJson is evaluated during the call, so the entry holds what the object said at that moment.
  // The pointer must not be null.
  void recordObjectJson(const std::shared_ptr<const recorder::JsonObject>& object) override {
    log_->add("recordObjectJson", object->asJson());
  }
  // A string and a number in braces stay the array [name, time]; nlohmann::json makes an object of
  // them only when every element is itself a pair that starts with a string. The position and
  // orientation are not logged.
  void recordPose(const std::string& name, const quorlis::Pose& pose) override {
    log_->add("recordPose", {name, pose.time});
  }
  void recordGpsPose(const std::string& name, double time, const quorlis::WgsCoordinates&,
                     const quorlis::Quaternion&) override {
    log_->add("recordGpsPose", {name, time});
  }
  // Of the features only the number is kept: 120 features in a 640 by 480 image at time 1.5 give
  // [640, 480, 120, 1.5].
  void recordMonoFeatures(int width, int height, const api::MonoFeature*, std::size_t count,
                          double time) override {
    log_->add("recordMonoFeatures", {width, height, count, time});
  }
  void recordDualDepthStereoFrames(int width, int height, const api::MonoFeature*,
                                   std::size_t count0, const api::MonoFeature*,
                                   std::size_t count1, const std::uint8_t*, const std::uint8_t*,
                                   double time, double, double fps, quorlis::ColorFormat,
                                   const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                                   const std::uint8_t*, quorlis::ColorFormat) override {
    // The unnamed double between `time` and `fps` is left out, as are the images and both formats,
    // so a test cannot tell from the log what was passed for them.
    log_->add("recordDualDepthStereoFrames", {width, height, count0, count1, time, fps});
  }
  void recordJsonString(const std::string& line) override { log_->add("recordJsonString", line); }
  void recordJson(const nlohmann::json& value) override { log_->add("recordJson", value); }
  void recordAcc(double time, const quorlis::Vector3d& value) override {
    log_->add("recordAcc", {time, vectorValues(value)});
  }
  void recordGyro(double time, const quorlis::Vector3d& value) override {
    log_->add("recordGyro", {time, vectorValues(value)});
  }
  void recordMagnetometer(double time, const quorlis::Vector3d& value) override {
    log_->add("recordMagnetometer", {time, vectorValues(value)});
  }
  void recordWorldMagneticField(double time, const quorlis::Vector3d& value) override {
    log_->add("recordWorldMagneticField", {time, vectorValues(value)});
  }
  void recordBarometer(double time, double pressure, bool hasTemperature,
                       double temperature) override {
    // The temperature is logged even when `hasTemperature` is false, so the entry has four values
    // either way and the flag at index 2 tells whether the last one counts.
    log_->add("recordBarometer", {time, pressure, hasTemperature, temperature});
  }
  void recordAltitude(double time, float altitude) override {
    // JSON stores the float as a double, so 0.1f is logged as about 0.100000001 and equals a JSON
    // value made from 0.1f, but not one made from 0.1. The same holds for headings.
    log_->add("recordAltitude", {time, altitude});
  }
  void recordHeading(double time, float heading) override {
    log_->add("recordHeading", {time, heading});
  }
  void recordSpeed(double time, double speed, double variance) override {
    log_->add("recordSpeed", {time, speed, variance});
  }
  void recordExternalVelocity(double time, const quorlis::Vector3d& velocity,
                              const quorlis::Matrix3d&) override {
    log_->add("recordExternalVelocity", {time, vectorValues(velocity)});
  }
  void recordExternalPose(const quorlis::Pose& pose, const quorlis::Matrix3d&,
                          double orientationVariance) override {
    log_->add("recordExternalPose", {pose.time, orientationVariance});
  }
  void recordGlobalPose(const quorlis::GlobalPoseInput& input) override {
    log_->add("recordGlobalPose", {input.time, static_cast<int>(input.kind)});
  }
  void recordFrameCameraRaysTo3D(const std::vector<quorlis::CameraRayTo3D>& rays, int cameraIndex,
                                 double time) override {
    // An empty list of rays still makes an entry, which then starts with 0; the rays themselves
    // are not logged.
    log_->add("recordFrameCameraRaysTo3D", {rays.size(), cameraIndex, time});
  }
  void recordFrameCameraRaysToWgs(const std::vector<quorlis::CameraRayToWgs>& rays,
                                  int cameraIndex, double time) override {
    log_->add("recordFrameCameraRaysToWgs", {rays.size(), cameraIndex, time});
  }
  void recordMonoFrame(int width, int height, const std::uint8_t* data,
                       const api::CameraParameters& parameters, quorlis::ColorFormat format,
                       double time, double fps) override {
    // Index 2 tells whether an image was passed: a 640 by 480 frame without data starts with [640,
    // 480, false]. Of the camera parameters only the two focal lengths are logged.
    log_->add("recordMonoFrame",
              {width, height, data != nullptr, parameters.focalLengthX, parameters.focalLengthY,
               static_cast<int>(format), time, fps});
  }
  void recordStereoFrame(int width, int height, const std::uint8_t* firstData,
                         const std::uint8_t* secondData, const api::CameraParameters& first,
                         const api::CameraParameters& second, quorlis::ColorFormat format,
                         double time, double fps) override {
    // One focal length per camera is enough to notice swapped cameras, provided the test gives the
    // two different values.
    log_->add("recordStereoFrame",
              {width, height, firstData != nullptr, secondData != nullptr, first.focalLengthX,
               second.focalLengthX, static_cast<int>(format), time, fps});
  }
  void recordRgbdFrame(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                       const std::uint8_t* color, double time, double depthScale, double fps,
                       const std::uint8_t* depth, quorlis::ColorFormat colorFormat,
                       quorlis::ColorFormat depthFormat, bool aligned) override {
    // The presence of the colour image is at index 4 and that of the depth image at index 8,
    // following the order of the parameters.
    log_->add("recordRgbdFrame",
              {colorWidth, colorHeight, depthWidth, depthHeight, color != nullptr, time,
               depthScale, fps, depth != nullptr, static_cast<int>(colorFormat),
               static_cast<int>(depthFormat), aligned});
  }
  void recordFeatureFrame(int width, int height, const api::MonoFeature*, std::size_t count,
                          const std::uint8_t* image, double time, double fps,
                          const api::CameraParameters* parameters,
                          quorlis::ColorFormat imageFormat) override {
    // `parameters` may be null here, unlike the references of the mono and stereo calls, so its
    // presence is logged instead of a focal length.
    log_->add("recordFeatureFrame", {width, height, count, image != nullptr, time, fps,
                                     parameters != nullptr, static_cast<int>(imageFormat)});
  }
  void recordStereoFeatureFrame(int width, int height, const api::StereoFeature*,
                                std::size_t count, double time) override {
    log_->add("recordStereoFeatureFrame", {width, height, count, time});
  }
  void recordFeatureDepthFrame(int width, int height, const api::MonoFeature*, std::size_t count,
                               const std::uint8_t* depth, double time, double depthScale,
                               double fps, quorlis::ColorFormat depthFormat,
                               const std::uint8_t* firstImage, const std::uint8_t* secondImage,
                               quorlis::ColorFormat imageFormat) override {
    log_->add("recordFeatureDepthFrame",
              {width, height, count, depth != nullptr, time, depthScale, fps,
               static_cast<int>(depthFormat), firstImage != nullptr, secondImage != nullptr,
               static_cast<int>(imageFormat)});
  }
  void recordFeatureDepthFrameSized(int width, int height, const api::MonoFeature*,
                                    std::size_t count, int depthWidth, double time,
                                    double depthScale, double fps, int depthHeight,
                                    const std::uint8_t* depth, quorlis::ColorFormat depthFormat,
                                    const std::uint8_t* image,
                                    quorlis::ColorFormat imageFormat) override {
    // The order is that of the parameters, in which the depth size is split: the width is at index
    // 3 and the height at index 7.
    log_->add("recordFeatureDepthFrameSized",
              {width, height, count, depthWidth, time, depthScale, fps, depthHeight,
               depth != nullptr, static_cast<int>(depthFormat), image != nullptr,
               static_cast<int>(imageFormat)});
  }
  void recordEncodedFrames(const api::InputFrameSet* frameSet, double fps) override {
    // Reads through the pointer, so `frameSet` must not be null. Only its count and time are
    // copied, and the pointer is not kept.
    log_->add("recordEncodedFrames", {frameSet->frameCount, frameSet->time, fps});
  }
  void recordOutput(const std::shared_ptr<const quorlis::VioOutput>& output) override {
    log_->add("recordOutput", output->asJson());
  }

 private:
  std::shared_ptr<RecorderLog> log_;
};

// Installs a capturing recorder factory for its lifetime; the refusal comes back afterwards.
class CapturingRecorderScope {
 public:
  CapturingRecorderScope() : log(std::make_shared<RecorderLog>()) {
    // The factory captures this copy by value rather than `this`, so the factory and the recorders
    // it made keep the log alive even if they outlive the scope.
    std::shared_ptr<RecorderLog> shared = log;
    previous_ = recorder::Recorder::setFactory(
        [shared](const std::string& folder, const odometry::Parameters&, const std::string&) {
          {
            // The inner braces release the lock before the recorder is built.
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->folders.push_back(folder);
          }
          return std::make_unique<CapturingRecorder>(shared);
        });
  }
  // Only later recorders are affected; those already built go on writing to the log.
  ~CapturingRecorderScope() { recorder::Recorder::setFactory(previous_); }

  std::shared_ptr<RecorderLog> log;

 private:
  recorder::Recorder::Factory previous_;
};

// The script of a scripted odometry and what it saw; shared by the back end and its rebuilds.
struct OdometryScript {
  // Steps have to be listed in rising time order, since only steps[next] is looked at: a step with
  // an earlier time than the one before it still waits its turn.
  struct Step {
    double time;  // an output is made at the first sample at or after it
    int status;
    Eigen::Vector3d position;
  };
  std::mutex mutex;
  std::vector<Step> steps;
  // Index of the first step not given out yet. It is kept here and not in the back end, so that a
  // rebuilt back end goes on where the old one stopped.
  std::size_t next = 0;
  std::vector<bool> rebuilds;  // keepPose of each rebuild
  std::vector<odometry::BarometerSample> barometers;
  std::vector<odometry::GlobalPoseSample> globalPoses;
  // Status of the last step given out, 0 before the first one; computeOutputAt reports it.
  int currentStatus = 0;
};

class ScriptedOdometry : public odometry::Odometry {
 public:
  explicit ScriptedOdometry(std::shared_ptr<OdometryScript> script) : script_(std::move(script)) {}

  void setVisualizationSink(const std::shared_ptr<odometry::VisualizationSink>&) override {}
  std::string statusText() override { return "scripted"; }
  int process(const odometry::SyncedSample& sample,
              const std::vector<odometry::GlobalPoseSample>& poses, const void*,
              const odometry::EnuOrigin&, const std::shared_ptr<void>&,
              odometry::Output& output) override {
    // Held until the return, because `step` below refers into the shared vector.
    std::lock_guard<std::mutex> lock(script_->mutex);
    // Inputs are recorded before the early returns, so they are logged even when no step is due or
    // the script is used up.
    if (sample.hasBarometer) script_->barometers.push_back(sample.barometer);
    script_->globalPoses.insert(script_->globalPoses.end(), poses.begin(), poses.end());
    if (script_->next >= script_->steps.size()) return 0;
    const OdometryScript::Step& step = script_->steps[script_->next];
    // At most one step is given out per sample, with the step's time and not the sample's. With
    // steps at 0.10 and 0.20, samples at 0.05, 0.25 and 0.26 return 0, then 1 with time 0.10, then
    // 1 with time 0.20. When 0 is returned, `output` is left untouched.
    if (sample.imu.time < step.time) return 0;
    ++script_->next;
    script_->currentStatus = step.status;
    output.time = step.time;
    output.status = step.status;
    output.setPosition(step.position);
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    return 1;
  }
  bool isWaitingForInit() const override { return false; }
  void addInitPose(const odometry::InitialPose&) override {}
  // Answers for any time without using up a step. The x coordinate repeats the time, so t = 2.5
  // gives position (2.5, 0, 0) and a test can recognise outputs made here.
  void computeOutputAt(odometry::Output& output, bool, double t) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    output.time = t;
    output.status = script_->currentStatus;
    output.setPosition(Eigen::Vector3d(t, 0, 0));
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
  }
  void resetPose(const Eigen::Vector3d&, const Eigen::Vector4d&, bool) override {}

 private:
  std::shared_ptr<OdometryScript> script_;
};

// Installs the scripted back end for every engine built during its lifetime.
class ScriptedOdometryScope {
 public:
  ScriptedOdometryScope() : script(std::make_shared<OdometryScript>()) {
    std::shared_ptr<OdometryScript> shared = script;
    api::OdometryFactory factory;
    // Leaves no entry in `rebuilds`, so that list covers calls of `recreate` only.
    factory.create = [shared](const odometry::Parameters&, api::OutputProcessor*,
                              odometry::AuxiliaryFilters*) {
      return std::make_unique<ScriptedOdometry>(shared);
    };
    // The old back end is taken over and destroyed without being asked for anything; the position
    // in the script and the last status carry over through the shared script, whatever `keepPose`
    // says.
    factory.recreate = [shared](std::unique_ptr<odometry::Odometry>, odometry::AuxiliaryFilters*,
                                bool keepPose) {
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->rebuilds.push_back(keepPose);
      }
      return std::make_unique<ScriptedOdometry>(shared);
    };
    previous_ = api::setOdometryFactory(factory);
  }
  ~ScriptedOdometryScope() { api::setOdometryFactory(previous_); }

  std::shared_ptr<OdometryScript> script;

 private:
  api::OdometryFactory previous_;
};

// What a capturing engine adapter was handed: the frame sets in order, each followed by a call of
// processOutputs.
struct VioCoreLog {
  // Guards both lists. There is no copying accessor, so a test that reads them while engine
  // threads may still write has to take this lock itself.
  std::mutex mutex;
  std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
  std::vector<std::string> calls;

  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
};

// Only setDebugSink, addGyro, addAcc, addFrames and processOutputs leave an entry, without their
// values except for the frame sets. The other inputs are ignored, so their absence from the log
// does not show that they were not called.
class CapturingVioCore : public api::VioCore {
 public:
  explicit CapturingVioCore(std::shared_ptr<VioCoreLog> log) : log_(std::move(log)) {}

  void setDebugSink(const std::shared_ptr<odometry::VisualizationSink>&) override {
    log_->add("setDebugSink");
  }
  std::string statusText() override { return "capturing"; }
  void resetOdometry(bool) override {}
  void addGyro(double, const Eigen::Vector3d&) override { log_->add("addGyro"); }
  void addAcc(double, const Eigen::Vector3d&) override { log_->add("addAcc"); }
  void addBarometer(double, double, bool, double) override {}
  void addMagnetometer(const Eigen::Vector3d&, double) override {}
  void addWorldMagneticField(const Eigen::Vector3d&, double) override {}
  void addVelocity(double, const Eigen::Vector3d&, const Eigen::Matrix3d&) override {}
  void addSpeed(double, double, double) override {}
  void addLidar(std::shared_ptr<util::LidarSample>) override {}
  void addAltitude(double, float) override {}
  void addHeading(double, float) override {}
  void addVps(const std::vector<quorlis::CameraRayTo3D>&, const std::vector<quorlis::CameraRayToWgs>&,
              int, double) override {}
  void addGlobalPose(const slam::PoseSampleMaybeWgs&) override {}
  void processOutputs() override { log_->add("processOutputs"); }
  void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) override {
    // Both lists are extended under one lock, so the n-th "addFrames" entry belongs to the n-th
    // frame set. Calling add here would lock the same mutex twice and deadlock.
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->frameSets.push_back(std::move(frameSet));
    log_->calls.push_back("addFrames");
  }
  void addTrigger(int, double) override {}

 private:
  std::shared_ptr<VioCoreLog> log_;
};

// Makes every engine built during its lifetime hand its inputs to a capturing adapter.
class CapturingVioCoreScope {
 public:
  CapturingVioCoreScope() : log(std::make_shared<VioCoreLog>()) {
    std::shared_ptr<VioCoreLog> shared = log;
    previous_ = api::VioCore::setFactory(
        [shared](const odometry::Parameters&, api::VioCore::OutputCallback, api::OutputProcessor*) {
          return std::make_unique<CapturingVioCore>(shared);
        });
  }
  ~CapturingVioCoreScope() { api::VioCore::setFactory(previous_); }

  std::shared_ptr<VioCoreLog> log;

 private:
  api::VioCore::Factory previous_;
};

}  // namespace test_support

#endif
