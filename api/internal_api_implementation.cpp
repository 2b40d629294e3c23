/*
 * Builds the engine's parts in dependency order, takes them down in reverse, and serves the
 * settings, recording and polling calls between. The constructor copies the parameters, then makes
 * the output processor, the engine adapter that feeds it, and the recorder. Odometry results come
 * back through a callback into this object, so the processor and recorder have to outlive the
 * adapter. Settings and recording calls go through runInput, which takes a lock, checks for
 * shutdown and converts errors; polling calls go straight to the output processor without an input
 * lock.
 */
#include "api/internal_api_implementation.h"

#include <algorithm>
#include <cstdio>

#include <opencv2/core/utility.hpp>

#include "api/auto_exposure.h"
#include "api/calibration_view.h"
#include "api/output_processor.h"
#include "api/session_recorder.h"
#include "api/vio_core.h"
#include "api/visualization_helper.h"
#include "odometry/modules/visualization_sink.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/blocks/image_undistorter.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frontends/feature_input_frontend.h"
#include "tracker/frontends/frontend_tracker.h"
#include "tracker/frontends/legacy_tracker.h"
#include "tracker/frontends/rgbd_frontend.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace api {
namespace {

// The members of the extended output JSON before any output has written them.
constexpr const char* kDebugJsonTemplate =
    R"({"positionCovariance":null,"velocityCovariance":null,"focalLength":0.0,)"
    R"("travelledDistance":0.0,"travelledDistanceXY":0.0,)"
    R"("biasMean":{"gyroscopeAdditive":null,"accelerometerAdditive":null,)"
    R"("accelerometerTransform":null},)"
    R"("biasCovarianceDiagonal":{"gyroscopeAdditive":null,"accelerometerAdditive":null,)"
    R"("accelerometerTransform":null},)"
    R"("stationary":false,"stationaryVisual":false,"poseTrail":[]})";

// Size of the visualisation helper made before any frame has arrived.
constexpr int kDefaultVisualizationWidth = 320;
constexpr int kDefaultVisualizationHeight = 200;

// The model and descriptor choices that only a Python back end could serve.
constexpr int kFirstPythonModel = 3;
// Both ends of the range count: 3 and 7 are Python models, 2 and 8 are not.
constexpr int kLastPythonModel = 7;
constexpr int kPythonModelVariant = 2;
constexpr int kPythonDescriptorModel = 1;

bool isPythonModel(int value) { return value >= kFirstPythonModel && value <= kLastPythonModel; }

// The auxiliary type and variant matter only while the auxiliary model is enabled, so type 5 with
// the model switched off passes. The two descriptor settings are tested regardless of that switch:
// a descriptorType of 5 is enough to return true.
bool needsPythonBackend(const odometry::Parameters& parameters) {
  const auto& odometry = parameters.odometry;
  const bool auxiliaryModel =
      parameters.tracker.auxiliaryModelEnabled &&
      (isPythonModel(static_cast<int>(odometry.auxiliaryModelType)) ||
       static_cast<int>(odometry.auxiliaryModelVariant) == kPythonModelVariant);
  return auxiliaryModel || isPythonModel(static_cast<int>(parameters.slam.descriptorType)) ||
         odometry.descriptorModelType == kPythonDescriptorModel;
}

}  // namespace

// Members are initialised in the order the header declares them, not the order written here. The
// calibration reads debugParameters, and hasFrontend tests the pointer after it was moved in, so
// debugParameters must stay declared before calibration, and frontend before hasFrontend.
InternalAPIImplementation::InternalAPIImplementation(const DebugParameters& parameters,
                                                     std::unique_ptr<quorlis::Frontend> frontendIn,
                                                     const CameraCalibrations& cameras)
    : outputDebugJson(nlohmann::json::parse(kDebugJsonTemplate)),
      debugParameters(parameters),
      calibration(createCalibration(cameras, debugParameters.cameraScales,
                                    debugParameters.parameters)),
      frontend(std::move(frontendIn)),
      hasFrontend(frontend != nullptr),
      lidarSamplePool([] { return std::make_unique<util::LidarSample>(); }, "LidarSample", 0),
      gnssOutputPool([] { return std::make_unique<GnssVioOutputImpl>(); },
                     "GNSS VIO output store", 0),
      outputPool("API output store"),
      frameSetPool(std::make_unique<util::Allocator<tracker::FrameSet>>("FrameSet")),
      depthFramePool([this] { return tracker::DepthFrame::create(debugParameters.parameters); },
                     "API DepthFrame", 0),
      outputCameraSnapshot(std::make_shared<OutputCameraSnapshot>()) {
  // Refers to the member copy rather than the constructor argument, so a reference kept by one of
  // the parts stays valid for this object's lifetime.
  const odometry::Parameters& p = debugParameters.parameters;
  const auto& o = p.odometry;
  if (o.aeEnabled) {
    autoExposure = AutoExposureController::create(p, debugParameters.autoExposureCallback);
  }
  legacyTracker = tracker::LegacyTracker::create(p);
  outputProcessor = createOutputProcessor(o.outputBufferSize, o.mapperOutputBufferSize,
                                          o.discardOldOutputs, o.separateOutputThreads,
                                          o.useOutputThreads, o.pollVioOutputs);
  // An exception leaving a constructor skips the destructor body, so the handler below does the
  // orderly shutdown itself. The output processor is made before this block, which lets the
  // handler use it without a null test.
  try {
    // The thread count is global to OpenCV, so this affects the whole process. The minimum keeps a
    // lower current count: with 8 threads, a limit of 4 gives 4 and a limit of 16 leaves 8.
    cv::setNumThreads(std::min(cv::getNumThreads(), static_cast<int>(o.maxOpenCvThreads)));
    if (!o.aeEnabled && debugParameters.autoExposureCallback) {
      std::fprintf(stderr, "Quorlis WARN: Need to set `aeEnabled: true` to enable auto exposure.\n");
    }
    // Engine and recorder are chosen independently: recordingOnly with a folder gives just a
    // recorder, a folder alone gives both, and neither setting gives just the engine. Later code
    // therefore tests each pointer before use.
    if (!debugParameters.recordingOnly) {
      // The callback captures this object and the adapter holds a raw pointer to the output
      // processor, so the adapter must be destroyed before either goes away.
      vioCore = VioCore::create(
          p, [this](const odometry::Output& result) { onOdometryOutput(result); },
          outputProcessor.get());
    }
    if (!debugParameters.recordingFolder.empty()) {
      recorder = recorder::Recorder::create(debugParameters.recordingFolder, p, "data.jsonl");
    }
    frameSetConfigs.push_back(std::make_shared<tracker::FrameSetConfig>());
    frameSetConfigs.push_back(std::make_shared<tracker::FrameSetConfig>());
    copyColorFrames = p.odometry.keepColorFrames;
    outputProcessor->setMapperCallback(debugParameters.mapperCallback);
    if (needsPythonBackend(p)) util::fail("Compiled without Python backend support.");
  } catch (...) {
    // Closing comes first so that a conversion waiting for room in the output queue can return;
    // otherwise destroying the adapter could wait on it.
    outputProcessor->close();
    vioCore.reset();
    recorder.reset();
    outputProcessor.reset();
    throw;
  }
}

InternalAPIImplementation::~InternalAPIImplementation() {
  // Set before taking the locks, because a blocked frame input may hold frameMutex until the
  // outputs are closed below.
  closing = true;
  // A conversion waiting for room in a full polling queue holds the engine's processing step (and
  // with it a blocking frame input): closing the VIO outputs first lets it return, so that the
  // engine can stop. Mapper outputs are delivered until the engine is gone: stopping SLAM publishes
  // the final map and waits until the mapper callback has had it.
  if (debugParameters.parameters.odometry.pollVioOutputs) outputProcessor->closeVioOutputs();
  // Calls in progress finish; those that take a lock from now on see `closing` and return.
  const std::scoped_lock inputs(frameMutex, imuMutex, sampleMutex);
  vioCore.reset();
  // Every output the engine made reaches the output callback, also those still queued: an
  // application that reads every output gets every output.
  outputProcessor->finishVioOutputs();
  // Kept until now because the output conversion also writes to the recorder; with the adapter
  // gone, no further outputs are converted.
  recorder.reset();
  outputProcessor.reset();
}

std::uint64_t InternalAPIImplementation::discardedOutputs() const {
  return outputProcessor->discardedOutputs();
}

void InternalAPIImplementation::setOutputCallback(const OutputCallback& callback) {
  runInput(sampleMutex, "setOutputCallback", [&] {
    outputProcessor->setOutputCallback(callback);
  });
}

void InternalAPIImplementation::recordJsonString(const std::string& line) {
  runInput(sampleMutex, "recordJsonString", [&] {
    if (recorder) recorder->recordJsonString(line);
  });
}

void InternalAPIImplementation::recordJson(const nlohmann::json& value) {
  runInput(sampleMutex, "recordJson", [&] {
    if (recorder) recorder->recordJson(value);
  });
}

bool InternalAPIImplementation::hasOutput() { return outputProcessor->hasOutput(); }

std::shared_ptr<const quorlis::VioOutput> InternalAPIImplementation::getOutput() {
  return outputProcessor->getOutput();
}

// Takes no input lock, so a thread waiting here does not hold up the inputs that produce the next
// output.
std::shared_ptr<const quorlis::VioOutput> InternalAPIImplementation::waitForOutput() {
  return outputProcessor->waitForOutput();
}

// Leaves `closing` unset, so inputs are still accepted afterwards.
void InternalAPIImplementation::endOutputWaits() { outputProcessor->closeVioOutputs(); }

void InternalAPIImplementation::setDebugSink(
    const std::shared_ptr<odometry::VisualizationSink>& sink) {
  runInput(imuMutex, "setDebugSink", [&] {
    if (vioCore) vioCore->setDebugSink(sink);
  });
}

void InternalAPIImplementation::setFrameSetCallback(const FrameSetCallback& callback) {
  runInput(frameMutex, "setFrameSetCallback", [&] {
    frameSetCallback = callback;
    // Set even when the callback is empty; clearing the callback does not restore the
    // keepColorFrames choice made at construction.
    copyColorFrames = true;
  });
}

void InternalAPIImplementation::setVisualizationEnabled(bool enabled) {
  runInput(frameMutex, "setVisualizationEnabled", [&] {
    visualizationEnabled = enabled;
  });
}

// Locks directly instead of using runInput, since it must return a value; it neither checks
// `closing` nor converts errors. The object keeps ownership of the returned helper, so callers
// must not delete it.
VisualizationHelper* InternalAPIImplementation::getVisualizationHelper() {
  const std::lock_guard<std::recursive_mutex> lock(frameMutex);
  if (!visualizationHelper) {
    visualizationHelper = makeVisualizationHelper(
        kDefaultVisualizationWidth, kDefaultVisualizationHeight, &debugParameters.parameters);
  }
  return visualizationHelper.get();
}

}  // namespace api
