/*
 * Builds a replay of a recorded folder from the settings a caller gathered, and tears it down
 * again. The public builder's setters write into one shared state record, and build() passes that
 * record to createInternalReplay, whose object does its work in construct. There the configuration
 * layers are merged first, then the recording's reader is opened, the cameras are laid out, the
 * engine is built and the input chain is assembled; later stages read what earlier ones stored.
 * The replay hands its own parameter record to the engine's builder, and an atomic flag reserves
 * the process-wide timing records for one replay.
 */
#include "replay/run/internal_replay.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/builder_data.h"
#include "api/input_validation.h"
#include "camera/frame_undistorter.h"
#include "parameters/command_line_parameters.h"
#include "replay/input/input_jsonl.h"
#include "replay/input/recording_files.h"
#include "replay/run/internal/internal_replay_impl.h"
#include "replay/run/replay_layout.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/threads.h"

namespace replay {
namespace {

constexpr int kBuilderStateCheck = 5210;

// Settings of a recording folder's own vio_config.yaml that are not taken from it: they name
// files to read or write, or reach the ffmpeg command line. The caller's YAML may set them.
const char* const kFolderBlockedParameters[] = {
    "mapSavePath",        "mapLoadPath",           "vpsMapPath",          "meshObjPath",
    "keyFrameJsonPath",   "calibrationOutputPath", "aprilTagPath",        "videoFfmpegFilter",
    "recorderColorCodec", "recorderLosslessCodec", "recorderPixelFormat", "recorderContainer",
};

// The folder's configuration text without the blocked settings; warns once naming them.
std::string withoutBlockedParameters(const std::string& text) {
  // Works line by line: the key is the text before the first colon, stripped of blanks and quotes,
  // so an indented "mapSavePath": a.bin yields mapSavePath and the line is dropped. A line without
  // a colon has an empty key, matches no name and is kept.
  std::istringstream lines(text);
  std::string line;
  std::string kept;
  std::string ignored;
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(':');
    std::string key = colon == std::string::npos ? std::string() : line.substr(0, colon);
    // If the key holds nothing but blanks and quotes, the search returns npos and this erases all
    // of it; in the next line npos + 1 wraps to 0, which is still a valid position in the empty
    // string.
    key.erase(0, key.find_first_not_of(" \t\"'"));
    key.erase(key.find_last_not_of(" \t\"'") + 1);
    const bool blocked = std::any_of(std::begin(kFolderBlockedParameters),
                                     std::end(kFolderBlockedParameters),
                                     [&key](const char* name) { return key == name; });
    if (blocked) {
      ignored += (ignored.empty() ? "" : ", ") + key;
      continue;
    }
    // getline removed the line break, so it is put back to keep the remaining YAML lines apart.
    kept += line + "\n";
  }
  if (!ignored.empty()) {
    std::fprintf(stderr,
                 "Quorlis WARN: Ignoring settings of the recording's vio_config.yaml that name "
                 "files or reach ffmpeg: %s.\n",
                 ignored.c_str());
  }
  return kept;
}

// Refuses start and stop times between which no frame lies: such a replay would feed nothing.
// Both times count from the recording's first frame.
void checkTimeSpan(const CommandLineParameters& parameters, const std::string& dataPath) {
  const double start = parameters.parameters.odometry.skipUntilSeconds;
  const double stop = parameters.options.general.runUntilSeconds;
  // Without a positive start time nothing is skipped, so the recording's span need not be read.
  if (start <= 0) return;
  // A stop time of 0 or less is not compared. Equal times are refused too: start 10 with stop 10
  // leaves no room for a frame.
  if (stop > 0 && start >= stop) {
    util::fail(
        "The start time %g s is not before the stop time %g s: the replay would feed nothing.",
        start, stop);
  }
  // A repeated input runs past the recording's end.
  if (parameters.parameters.odometry.inputRepeatCount != 1) return;
  const odometry::FramesSpan span = odometry::recordingFramesSpan(dataPath);
  if (!span.hasFrames) {
    util::fail(
        "The start time %g s counts from the first frame, and %s has none: the replay would "
        "feed nothing.",
        start, dataPath.c_str());
  }
  // When the span is not known the start time is let through. The comparison is strict: with a
  // last frame at 12.5 s, a start of 12.5 passes and 12.6 is refused.
  if (span.known && span.seconds < start) {
    util::fail(
        "The start time %g s is past the recording's last frame, %.3f s after its first: the "
        "replay would feed nothing.",
        start, span.seconds);
  }
}

// Only one replay at a time may own the process-wide timing records.
std::atomic<bool> timingRecordsInUse{false};

}  // namespace

// A destructor does not run for an object whose constructor throws, so a claim on the timing
// records made in construct has to be given back here. Otherwise every later replay with timing
// statistics would be refused for the rest of the process.
InternalReplayImpl::InternalReplayImpl(ReplayBuilderData& data) {
  try {
    construct(data);
  } catch (...) {
    if (ownsTimingRecords_) timingRecordsInUse.store(false);
    throw;
  }
}

// The order matters: parameter layers overwrite one another, and the reader, cameras, engine and
// chain are all set up from the finished record. Failures leave by exception, and the constructor
// then gives back the timing claim.
void InternalReplayImpl::construct(ReplayBuilderData& data) {
  if (!util::isDirectory(data.dataFolder)) {
    util::fail("Recording folder not found at %s.", data.dataFolder.c_str());
  }
  auto& vioData = dynamic_cast<api::BuilderData&>(*data.vioBuilder.data());
  commandLineParameters_ = data.commandLineParameters;
  // A record supplied by the caller is used directly, not cloned, so the settings below are
  // written into the caller's object.
  if (!commandLineParameters_) {
    commandLineParameters_ = std::make_shared<CommandLineParameters>(0, nullptr, true);
  }
  CommandLineParameters& parameters = *commandLineParameters_;
  odometry::Parameters& p = parameters.parameters;
  CommandLineOptions::General& options = parameters.options.general;
  playbackSpeed_.store(1.0);

  // Start and stop have their own flags because 0 is a legitimate time and cannot stand for "not
  // set". These values go in before the configuration texts and the command line, so a later layer
  // that writes the same field wins.
  if (data.hasStopTime) options.runUntilSeconds = data.stopTime;
  if (data.hasStartTime) p.odometry.skipUntilSeconds = data.startTime;
  if (data.targetFrameRate > 0) p.tracker.targetFrameRate = data.targetFrameRate;
  if (!data.targetFrameWidth.empty()) p.tracker.targetFrameWidth = data.targetFrameWidth;

  std::string configurationPath;
  if (!data.ignoreFolderConfiguration) {
    configurationPath =
        util::findFileUpwards(util::joinPath(data.dataFolder, "vio_config.yaml"), 1);
  }
  // A custom file takes the place of the folder's file instead of adding to it, and it is read
  // even when the folder configuration is ignored.
  if (!data.customParametersPath.empty()) {
    if (!util::fileExists(data.customParametersPath)) {
      util::fail("Custom parameters not found at %s.", data.customParametersPath.c_str());
    }
    configurationPath = data.customParametersPath;
  }
  std::string configuration;
  if (!configurationPath.empty()) {
    configuration = withoutBlockedParameters(util::readFile(configurationPath));
  }
  // The builder's own YAML is appended after the filtering, which is why it can still set the
  // blocked names.
  if (!vioData.configurationYaml.empty()) configuration += "\n" + vioData.configurationYaml;
  vioData.configurationYaml = configuration;
  {
    std::istringstream stream(configuration);
    parameters.applyYaml(stream);
  }

  // Forced after the YAML but before the JSON and the command line: a YAML value for these fields
  // is overwritten here, while the two later layers can still change it.
  p.odometry.vioThread = false;
  p.odometry.discardOldOutputs = false;
  p.odometry.pollVioOutputs = false;
  // Outputs are delivered on the feeding thread: an output delivery thread could still hold the
  // last outputs when the replay ends and destroys the engine, which releases queued outputs.
  p.odometry.useOutputThreads = false;
  // A SLAM result taken whenever the worker happens to finish would make every replay differ.
  p.slam.nonBlockingSlamResults = false;
  if (!vioData.configurationJson.empty()) {
    std::istringstream stream(vioData.configurationJson);
    parameters.applyJson(stream);
  }
  parameters.parseCommandLine(data.argc, data.argv, true);
  // Tested after the last layer, so any of them can ask for live replay. It turns around three of
  // the settings forced above and leaves polling and output threads as they are.
  if (p.slam.liveReplay) {
    p.odometry.vioThread = true;
    p.odometry.discardOldOutputs = true;
    p.slam.nonBlockingSlamResults = true;
  }
  const CommandLineOptions::General& general = parameters.options.general;
  // The cast goes through int, so the option's numbers have to match the enumerators of the debug
  // mode; the same holds for the epipolar mode below.
  p.tracker.trackerDebugMode =
      static_cast<odometry::TrackerDebugMode>(static_cast<int>(general.displayOpticalFlow));
  p.tracker.epipolarDebugMode = static_cast<odometry::EpipolarDebugMode>(
      static_cast<int>(general.displayStereoEpipolarCurves));
  p.tracker.outputDetectionMasks = general.displayFeatureDetectionMask;
  // Level 2 gives 2 and anything higher gives 3, so level 5 also ends at 3; levels 0 and 1 leave
  // headValue as configured.
  if (general.logLevel > 1) p.headValue = general.logLevel == 2 ? 2 : 3;

  vioData.parameters = commandLineParameters_;

  // The clamp comes before the cast because a negative size would turn into an enormous unsigned
  // one: -1 would become the largest std::size_t.
  taskQueue_ = std::make_unique<util::BoundedProcessingQueue>(
      static_cast<std::size_t>(std::max(0, p.odometry.replayQueueSize)), "replayQueue");

  if (p.odometry.timingStatistics) {
    // exchange sets the flag and returns its old value in one step, so of two replays starting
    // together just one sees false and goes on.
    if (timingRecordsInUse.exchange(true)) {
      util::fail(
          "Another replay with timingStatistics is running: the process-wide timing records "
          "serve one replay at a time.");
    }
    // Set only once the claim has succeeded; a refused replay must not clear the flag that belongs
    // to the running one.
    ownsTimingRecords_ = true;
    const bool keepSamples = p.odometry.perFrameTimingSamples;
    util::createGlobalProfilers(keepSamples);
    replayProfiler_ = std::make_unique<util::Profiler>("Replay", keepSamples);
    latencyTracker_ = std::make_unique<LatencyTracker>(keepSamples);
  }

  const std::string& calibrationOption = general.calibrationPath;
  std::string calibrationPath;
  if (!calibrationOption.empty()) {
    if (!util::fileExists(calibrationOption)) {
      util::fail("Custom calibration not found at %s.", calibrationOption.c_str());
    }
    calibrationPath = calibrationOption;
  } else {
    calibrationPath = util::findFileUpwards(util::joinPath(data.dataFolder, "calibration.json"), 1);
  }
  // Calibration JSON held by the engine's builder wins over any file, yet a custom path that does
  // not exist has already been refused above.
  std::string calibrationText = vioData.calibrationJson;
  if (calibrationText.empty() && !calibrationPath.empty()) {
    calibrationText = util::readFile(calibrationPath);
  }
  if (calibrationText.empty()) {
    util::fail("No calibration found. Place `calibration.json` in the data folder.");
  }
  // The last argument turns parse exceptions off, so bad text comes back as a discarded value and
  // can be reported with a clear message.
  const nlohmann::json calibration = nlohmann::json::parse(calibrationText, nullptr, false);
  if (calibration.is_discarded()) util::fail("The calibration is not valid JSON.");

  odometry::InputJSONL::Settings readerSettings;
  readerSettings.externalPoseName = p.odometry.externalPoseName;
  readerSettings.lidarTimeOffset = p.slam.lidarTimeOffset;
  readerSettings.useVpsPose = p.slam.useVpsPose;
  readerSettings.useVpsPoseAsExternalPose = p.slam.useVpsPoseAsExternalPose;
  readerSettings.defaultVpsCameraIndex = p.odometry.defaultVpsCameraIndex;
  readerSettings.readGlobalPose = general.recordingInitSeconds >= 0;
  source_ = odometry::InputJSONL::create(data.dataFolder, readerSettings);
  chainEnd_ = source_;
  // Needs the merged parameters and the reader's data path, and runs before cameras and engine so
  // that a useless time span is refused early.
  checkTimeSpan(parameters, source_->dataFilePath());

  CameraLayout layout =
      layOutCameras(data.dataFolder, data.ffmpeg, parameters, *source_, cameraIndices_, calibration);
  rgbVideoInput_ = std::move(layout.rgbVideoInput);

  vioData.calibrationJson = calibrationText;
  // Cleared first, because these vectors belong to the builder's data and would otherwise grow
  // with values from an earlier build. Scale and width are pushed together, so equal positions
  // describe the same camera.
  vioData.cameraScales.clear();
  vioData.cameraImageWidths.clear();
  for (const auto& [camera, scale] : layout.videoSetup.scales) {
    vioData.cameraScales.push_back(scale.scaleFactor);
    vioData.cameraImageWidths.push_back(scale.scaledWidth);
  }
  if (rgbVideoInput_) readAuxiliaryCamera(calibration, rgbCamera_, rgbToPrimaryTransform_);

  // Parameters, calibration text and camera scales must be in the builder's data by now, since the
  // engine is built from it.
  std::unique_ptr<quorlis::Vio> vio = data.vioBuilder.build();
  // If the cast fails, vio_ is null and vio still owns the engine. If it succeeds, both pointers
  // own the engine until release() below, so nothing that can fail belongs between the check and
  // that call.
  vio_.reset(dynamic_cast<api::InternalAPI*>(vio.get()));
  util::checkConsistency(vio_ != nullptr, kBuilderStateCheck);
  static_cast<void>(vio.release());

  // The video setup is moved away here, which is why its scales were copied into the builder's
  // data earlier.
  chainEnd_ = assembleInputChain(chainEnd_, data.dataFolder, parameters, cameraIndices_,
                                 std::move(layout.videoSetup));

  if (!p.odometry.cpuAffinityReplay.empty()) {
    const std::string cpus = p.odometry.cpuAffinityReplay;
    // Posted as a task so that the affinity is set on the thread running the queue, not on the one
    // constructing the replay. The string is captured by value and does not depend on the
    // parameter record.
    taskQueue_->post([cpus] { util::setThreadCpuAffinity(cpus); }, true);
  }
}

InternalReplayImpl::~InternalReplayImpl() {
  close();
  // Members go in reverse order of declaration; the chain and the engine before the queue.
  chainEnd_.reset();
  vio_.reset();
  // Given back only after the engine is gone, so the next replay cannot claim the timing records
  // while this engine still exists.
  if (ownsTimingRecords_) timingRecordsInUse.store(false);
}

// Does nothing once vio_ is null, that is after the replay has ended; setDebugSink follows the
// same rule.
void InternalReplayImpl::setVisualizationEnabled(bool enabled) {
  if (vio_) vio_->setVisualizationEnabled(enabled);
}

void InternalReplayImpl::setDebugSink(const std::shared_ptr<odometry::VisualizationSink>& sink) {
  if (vio_) vio_->setDebugSink(sink);
}

std::unique_ptr<InternalReplay> createInternalReplay(ReplayBuilderData& data) {
  if (data.dataFolder.empty()) util::fail("no dataFolder");
  return std::make_unique<InternalReplayImpl>(data);
}

}  // namespace replay

namespace quorlis {
namespace {

// dynamic_cast turns a null pointer into null, so a builder without data and one with foreign data
// end in the same error. The reference is valid as long as the shared data lives.
replay::ReplayBuilderData& stateOf(const std::shared_ptr<Replay::Builder::Data>& data) {
  auto* state = dynamic_cast<replay::ReplayBuilderData*>(data.get());
  if (state == nullptr) {
    util::fail(
        "This Replay::Builder holds no builder data: make builders with "
        "Replay::builder().");
  }
  return *state;
}

}  // namespace

Replay::Builder::Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

// The folder is only stored here; an empty or absent one is reported by build().
Replay::Builder Replay::builder(const std::string& dataFolder, Vio::Builder vioBuilder) {
  auto data = std::make_shared<replay::ReplayBuilderData>();
  data->dataFolder = dataFolder;
  data->vioBuilder = std::move(vioBuilder);
  return Builder(std::move(data));
}

// Returns a copy of the builder, but copies share one data_, so a setting made through either is
// seen by both.
Replay::Builder Replay::Builder::setFfmpeg(bool useFfmpeg) {
  stateOf(data_).ffmpeg = useFfmpeg;
  return *this;
}

Replay::Builder Replay::Builder::setIgnoreFolderConfiguration(bool ignore) {
  stateOf(data_).ignoreFolderConfiguration = ignore;
  return *this;
}

Replay::Builder Replay::Builder::setStartTime(double seconds) {
  replay::ReplayBuilderData& state = stateOf(data_);
  state.startTime = seconds;
  state.hasStartTime = true;
  return *this;
}

Replay::Builder Replay::Builder::setStopTime(double seconds) {
  replay::ReplayBuilderData& state = stateOf(data_);
  state.stopTime = seconds;
  state.hasStopTime = true;
  return *this;
}

// Running out of memory is passed on unchanged, everything else is converted. The conversion has
// to happen inside the handler, where the current exception can be rethrown, and it must not
// return, since no value follows it.
std::unique_ptr<Replay> Replay::Builder::build() {
  replay::ReplayBuilderData& state = stateOf(data_);
  try {
    return replay::createInternalReplay(state);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    // The configuration readers refuse bad parameter values with their bare messages.
    api::rethrowAsApiError(nullptr);
  }
}

}  // namespace quorlis
