#ifndef QUORLIS_REPLAY_H
#define QUORLIS_REPLAY_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorlis/vio.h"
#include "quorlis/vio_output.h"

namespace quorlis {

// Plays a recording folder (data.jsonl with its videos or image folders, calibration.json and
// optionally vio_config.yaml) into an engine built for it, blocking, on a thread of its own, or
// one record at a time, paced to a playback speed; hands the engine's outputs to callbacks.
//
//   auto replay = Replay::builder(folder, Vio::builder()).setStartTime(3).build();
//   replay->setOutputCallback(...);
//   replay->runReplay();
class Replay {
 public:
  using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
  using ExtendedOutputCallback = std::function<void(
      std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>>&)>;

  class Builder {
   public:
    // The shared state behind every copy of a builder.
    class Data {
     public:
      virtual ~Data() {}
    };

    Builder() = default;
    explicit Builder(std::shared_ptr<Data> data);

    // Each setter writes into the state shared by every copy of this builder and returns a copy.
    // Decode videos through ffmpeg (default true).
    Builder setFfmpeg(bool useFfmpeg);
    // Skip the folder's vio_config.yaml (default false); the Vio builder's YAML still applies.
    Builder setIgnoreFolderConfiguration(bool ignore);
    // Seconds after the first frame from which data is fed; 0 or less: from the start.
    Builder setStartTime(double seconds);
    // Seconds after the first frame at which the replay ends; 0 or less: at the end of the data.
    Builder setStopTime(double seconds);

    // Builds the replay and its engine; every error of the folder, the calibration, the
    // configuration or the engine throws std::runtime_error "Quorlis error: ...". The Vio
    // builder's state is left holding the merged configuration and the calibration.
    std::unique_ptr<Replay> build();

    const std::shared_ptr<Data>& data() const { return data_; }

   private:
    std::shared_ptr<Data> data_;
  };

  // A builder for the folder, with the engine settings of `vioBuilder`.
  static Builder builder(const std::string& dataFolder, Vio::Builder vioBuilder);

  // Closes the replay; an engine still alive is destroyed.
  virtual ~Replay() {}
  // Runs the replay on a thread of its own; a second call only warns.
  virtual void startReplay() = 0;
  // Runs the replay on the calling thread until the data ends or close() is called.
  virtual void runReplay() = 0;
  // Reads one record and hands it on; false once the replay has ended.
  virtual bool replayOneLine() = 0;
  // 1 real time, 2 twice as fast, 0 or less as fast as possible (default 1). Latched by the first
  // frame record: later changes have no effect.
  virtual void setPlaybackSpeed(double speed) = 0;
  // Read and pace the records, call the input callbacks, but give nothing to the engine.
  virtual void setDryRun(bool dryRun) = 0;
  // Set callbacks before the replay starts.
  virtual void setOutputCallback(const OutputCallback& callback) = 0;
  // Each output with copies of the camera images of its time step.
  virtual void setExtendedOutputCallback(const ExtendedOutputCallback& callback) = 0;
  // Stops the replay: records already read are still fed, then the engine is destroyed. Waits
  // for the thread of startReplay(). May be called more than once.
  virtual void close() = 0;
};

}  // namespace quorlis

#endif
