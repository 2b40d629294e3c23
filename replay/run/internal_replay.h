#ifndef QUORLIS_REPLAY_RUN_INTERNAL_REPLAY_H
#define QUORLIS_REPLAY_RUN_INTERNAL_REPLAY_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorlis/replay.h"
#include "quorlis/vio.h"
#include "replay/input/input_data.h"

class CommandLineParameters;

namespace odometry {
class VisualizationSink;
}

namespace util {
class Profiler;
}

// The replay as the engine's own tools drive it: the public operations and a few more.
namespace replay {

// What a replay builder collects. The fields without a public setter serve programs that embed
// the replay (a fixed parameter record, command-line options, frame rate and widths).
struct ReplayBuilderData : quorlis::Replay::Builder::Data {
  std::string dataFolder;
  // Replaces the folder's vio_config.yaml when not empty; must exist.
  std::string customParametersPath;
  quorlis::Vio::Builder vioBuilder{nullptr};
  bool ffmpeg = true;
  bool ignoreFolderConfiguration = false;
  // Used instead of a fresh record when not null.
  std::shared_ptr<CommandLineParameters> commandLineParameters;
  // Options "-name=value", applied after the configuration texts.
  int argc = 0;
  const char* const* argv = nullptr;
  double targetFrameRate = -1.0;      // copied into the parameters when above 0
  std::vector<int> targetFrameWidth;  // copied into the parameters when not empty
  double startTime = 0.0;
  double stopTime = 0.0;
  bool hasStartTime = false;
  bool hasStopTime = false;
};

// The run-time filters that installRuntimeFilter switches.
enum class RuntimeFilter : int { GNSS_PAUSE = 0, SIMULATED_OCCLUSION = 1 };

class InternalReplay : public quorlis::Replay {
 public:
  using InputCallback = std::function<void(const odometry::InputData&)>;
  // The record and the pacing delay it caused, in seconds.
  using InputDoneCallback = std::function<void(const odometry::InputData&, double)>;

  // Called with each record before its items reach the engine, on the task that feeds it.
  virtual void setInputCallback(InputCallback callback) = 0;
  // Called with each record after it has been fed.
  virtual void setInputDoneCallback(InputDoneCallback callback) = 0;
  // Passed on to the engine: every frame also goes to its visualization helper.
  virtual void setVisualizationEnabled(bool enabled) = 0;
  // Passed on to the engine: an observer of every engine module.
  virtual void setDebugSink(const std::shared_ptr<odometry::VisualizationSink>& sink) = 0;
  // Switches a run-time filter (RuntimeFilter) on or off; the first call of a kind appends the
  // filter to the input chain and switches it on. Other kinds do nothing.
  virtual void installRuntimeFilter(int kind) = 0;
  // The replay's own parameter record; valid while the replay lives.
  virtual CommandLineParameters* getParameters() = 0;
  // The engine built for the replay; null once the replay has ended.
  virtual quorlis::Vio* getVio() = 0;
  // The input-to-output latencies ("Latency": "frame->output latency", "gyro->output latency",
  // "trigger->output latency" in milliseconds); null unless `timingStatistics` is on.
  virtual const util::Profiler* getLatencyRecord() const = 0;
};

// The replay of the builder state (what Replay::Builder::build makes).
std::unique_ptr<InternalReplay> createInternalReplay(ReplayBuilderData& data);

}  // namespace replay

#endif
