/*
 * Prepares a recording folder and runs a session's recording into it: whole text files for
 * calibration and configuration, posted lines for the event file, and a video writer for images.
 * createSessionRecorder checks that the folder and event file are usable before it builds the
 * recorder. Methods that add lines post lambdas to events_, which write to its stream later.
 * Shutdown follows a fixed order: video outputs first, then the queued lines, then the usage
 * monitor and the event file.
 */
#include "recorder/internal/session_recorder.h"

#include <cstddef>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "parameters/parameters.h"
#include "quorlis/vio_output.h"
#include "recorder/session_recorder.h"
#include "util/errors.h"
#include "util/files.h"

namespace recorder {
namespace {

// The output's JSON text as a JSON object of the recorder's interface.
class OutputJson : public JsonObject {
 public:
  // Shares ownership of the output, so it stays alive for as long as this wrapper does.
  explicit OutputJson(std::shared_ptr<const quorlis::VioOutput> output)
      : output_(std::move(output)) {}
  std::string asJson() const override { return output_->asJson(); }

 private:
  std::shared_ptr<const quorlis::VioOutput> output_;
};

}  // namespace

std::unique_ptr<Recorder> createSessionRecorder(const std::string& folder,
                                                const odometry::Parameters& parameters,
                                                const std::string& fileName) {
  // A recording that keeps nothing must not pass for one: the folder must exist and take files.
  util::makeDirectories(folder);
  // This test decides, not the outcome of makeDirectories: an existing folder and a new one both
  // pass, while a plain file of that name fails.
  if (!util::isDirectory(folder)) {
    util::fail("Cannot record into `%s`: it is not a folder and none can be made there.",
               folder.c_str());
  }
  // Appending leaves an earlier session's event file for the recorder to replace.
  if (!std::ofstream(folder + "/" + fileName, std::ios::out | std::ios::app)) {
    util::fail("Cannot record into `%s`: %s cannot be written there.", folder.c_str(),
               fileName.c_str());
  }
  // The stream opened for the test above was a temporary and is already closed when the recorder
  // opens the same file.
  return std::make_unique<SessionRecorder>(folder, parameters, fileName);
}

// Services can supply a video writer or monitor; an empty one is replaced by the default. The line
// writers are handed events_, templates_, counters_ and the dereferenced video writer, so these
// must be initialized before them.
SessionRecorder::SessionRecorder(const std::string& folder, const odometry::Parameters& parameters,
                                 const std::string& fileName, Services services)
    : videoSettings_(recorder::videoSettings(parameters)),
      files_(folder),
      usageInterval_(parameters.odometry.systemMetricsRecordIntervalSeconds),
      videoWriter_(services.videoWriter ? std::move(services.videoWriter)
                                        : createVideoWriter(folder, videoSettings_,
                                                            parameters.odometry.recordRawFiles,
                                                            parameters.odometry.recordDepthOnly)),
      events_(folder, fileName),
      sensorLines_(events_, templates_),
      frameLines_(events_, templates_, counters_, *videoWriter_, callerMutex_),
      frameSetLines_(events_, templates_, counters_, *videoWriter_, callerMutex_, frameLines_,
                     files_, videoSettings_) {
  // With an interval of zero or less monitor_ stays empty, even if services supplied one, and
  // recordGyro then takes no usage samples.
  if (usageInterval_ > 0) {
    monitor_ = services.monitor ? std::move(services.monitor) : SystemUsageMonitor::create();
  }
}

SessionRecorder::~SessionRecorder() {
  {
    std::lock_guard<std::mutex> lock(callerMutex_);
    // Encoded outputs are closed while the video writer still exists. The lock ends with this
    // block, so the wait for the queue below does not hold callerMutex_.
    frameSetLines_.closeEncodedOutputs();
    videoWriter_.reset();
  }
  // Every queued line is written before the worker goes.
  events_.finish();
  // Queued "systemMetrics" lambdas call monitor_, so it may go only after finish().
  monitor_.reset();
  events_.close();
}

void SessionRecorder::writeCalibration(const std::string& text) {
  files_.writeText("calibration.json", text);
}

// Writes to the same file name as writeCalibration.
void SessionRecorder::writeCalibrationJson(const std::string& text) {
  files_.writeText("calibration.json", text);
}

void SessionRecorder::writeConfiguration(const std::string& text) {
  files_.writeText("configuration.json", text);
}

void SessionRecorder::writeVioConfig(const std::string& text) {
  files_.writeText("vio_config.yaml", text);
}

void SessionRecorder::recordJsonString(const std::string& line) {
  events_.post("free JSON", [this, line] {
    // Parsing throws on text that is not JSON, before anything reaches the stream.
    const nlohmann::json value = nlohmann::json::parse(line);
    // The first newline selects the case. `{"a":1}` has none and gets one; with a newline at its
    // end (position 7 of 8 characters) it is written as it stands; text with a newline further in
    // is written anew from the parsed value, so that it does not spread over several lines.
    const std::size_t newline = line.find('\n');
    if (newline == std::string::npos) {
      events_.stream() << line << '\n';
      events_.stream().flush();
    } else if (newline + 1 < line.size()) {
      writeLine(events_.stream(), value);
    } else {
      // Already one line with its newline.
      events_.stream() << line;
    }
  });
}

void SessionRecorder::recordJson(const nlohmann::json& value) {
  events_.post("free JSON", [this, value] { writeLine(events_.stream(), value); });
}

void SessionRecorder::recordObjectJson(const std::shared_ptr<const JsonObject>& object) {
  // The text is made on the calling thread, so later changes to the object do not reach the
  // recording. It is written without parsing, so it must already be a single line.
  std::string text = object->asJson();
  events_.post("object JSON", [this, text = std::move(text)] {
    events_.stream() << text << '\n';
    events_.stream().flush();
  });
}

void SessionRecorder::recordOutput(const std::shared_ptr<const quorlis::VioOutput>& output) {
  recordObjectJson(std::make_shared<OutputJson>(output));
}

void SessionRecorder::recordGyro(double time, const quorlis::Vector3d& value) {
  std::lock_guard<std::mutex> lock(callerMutex_);
  sensorLines_.recordGyro(time, value);
  if (!monitor_) return;
  // Paced in gyroscope time from the sample that triggered the previous usage sample.
  if (usageSampling_ && !(time > lastUsageTime_ + usageInterval_)) return;
  // The first sample passes because usageSampling_ is not yet set. With an interval of 1 and a
  // trigger at 10.0, samples up to and including 11.0 are passed over and 11.01 triggers the next.
  usageSampling_ = true;
  lastUsageTime_ = time;
  events_.post("systemMetrics", [this, time] { monitor_->sample(events_.stream(), time); });
}

}  // namespace recorder
