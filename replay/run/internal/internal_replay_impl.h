#ifndef QUORLIS_REPLAY_RUN_INTERNAL_INTERNAL_REPLAY_IMPL_H
#define QUORLIS_REPLAY_RUN_INTERNAL_INTERNAL_REPLAY_IMPL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "api/internal_api.h"
#include "quorlis/frame_inputs.h"
#include "replay/filters/pause_filters.h"
#include "replay/input/input_filter.h"
#include "replay/run/internal_replay.h"
#include "replay/run/playback_pacer.h"
#include "replay/video/video_input.h"
#include "tracker/frames/frame_set.h"
#include "util/allocator.h"
#include "util/bitmap.h"
#include "util/profiler.h"
#include "util/worker_pool.h"

class CommandLineParameters;

namespace tracker {
class FrameUndistorter;
}

namespace replay {

// Time stamps of fed inputs, matched with the outputs that answer them to give input-to-output
// latencies. Each queue has its own mutex: the feeding task appends, the output thread removes.
struct LatencyTracker {
  using TimePoint = std::chrono::steady_clock::time_point;
  // Trigger tags count from here, above every frame tag.
  static constexpr std::int32_t kFirstTriggerTag = 1073741823;  // 2^30 - 1

  explicit LatencyTracker(bool keepSamples) : profiler("Latency", keepSamples) {}

  std::mutex frameMutex;
  std::mutex triggerMutex;
  std::mutex gyroMutex;
  std::deque<std::pair<std::int32_t, TimePoint>> frameStamps;
  std::deque<std::pair<std::int32_t, TimePoint>> triggerStamps;
  std::deque<std::pair<double, TimePoint>> gyroStamps;
  std::int32_t frameCounter = 1;
  std::int32_t triggerCounter = kFirstTriggerTag;
  util::Profiler profiler;
};

// The replay: reads records through the input chain on the caller's or its own thread, feeds them
// to the engine on the task queue's worker, and hands the engine's outputs to the callbacks with
// copies of their images.
class InternalReplayImpl : public InternalReplay {
 public:
  explicit InternalReplayImpl(ReplayBuilderData& data);
  ~InternalReplayImpl() override;

  void startReplay() override;
  void runReplay() override;
  bool replayOneLine() override;
  void setPlaybackSpeed(double speed) override;
  void setDryRun(bool dryRun) override { feedVio_ = !dryRun; }
  void setOutputCallback(const OutputCallback& callback) override;
  void setExtendedOutputCallback(const ExtendedOutputCallback& callback) override;
  void close() override;

  void setInputCallback(InputCallback callback) override { inputCallback_ = std::move(callback); }
  void setInputDoneCallback(InputDoneCallback callback) override {
    inputDoneCallback_ = std::move(callback);
  }
  void setVisualizationEnabled(bool enabled) override;
  void setDebugSink(const std::shared_ptr<odometry::VisualizationSink>& sink) override;
  void installRuntimeFilter(int kind) override;
  CommandLineParameters* getParameters() override { return commandLineParameters_.get(); }
  quorlis::Vio* getVio() override { return vio_.get(); }
  const util::Profiler* getLatencyRecord() const override {
    return latencyTracker_ ? &latencyTracker_->profiler : nullptr;
  }

 private:
  void construct(ReplayBuilderData& data);
  // The task bodies: feed a record to the engine, or only pace it and call the input callbacks.
  void feedRecord(const odometry::InputData& record);
  void passRecord(const odometry::InputData& record);
  double paceRecord(const odometry::InputData& record);
  void feedSensors(const odometry::InputData& record);
  void feedFrames(const odometry::InputData& record);
  std::int32_t nextFrameTag(const odometry::InputData& record);
  // The two entries of a stereo feature line as one stereo feature frame.
  void feedStereoFeatures(const odometry::InputData& record, std::int32_t tag);
  void feedTrackerFrameSet(const odometry::InputData& record, std::int32_t tag);
  void feedPreparedFrameSet(const odometry::InputData& record, std::int32_t tag);
  // Runs on the replay thread after an error: the replay ends as at the end of the data.
  void endAfterError(const std::exception& error);
  void finish();

  // Output delivery.
  void setOutputCallbacks();
  void keepFrameSet(std::shared_ptr<const tracker::FrameSet> frameSet);
  void deliverOutput(std::shared_ptr<const quorlis::VioOutput> output);
  void addLatencySample(const quorlis::VioOutput& output, std::int32_t tag);
  void addRgbFrame(const quorlis::VioOutput& output, std::int32_t tag,
                   std::vector<std::shared_ptr<const quorlis::Frame>>& frames);
  void addFrameSetFrames(const quorlis::VioOutput& output, const tracker::FrameSet& frameSet,
                         std::vector<std::shared_ptr<const quorlis::Frame>>& frames);
  std::shared_ptr<util::Bitmap> copyBitmap(const util::Bitmap& bitmap);

  std::shared_ptr<CommandLineParameters> commandLineParameters_;
  bool feedVio_ = true;
  std::unique_ptr<std::thread> replayThread_;
  std::unique_ptr<util::BoundedProcessingQueue> taskQueue_;
  std::atomic<double> playbackSpeed_{1.0};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> finished_{false};
  InputCallback inputCallback_;
  InputDoneCallback inputDoneCallback_;
  OutputCallback outputCallback_;
  ExtendedOutputCallback extendedOutputCallback_;
  std::unique_ptr<odometry::VideoInput> rgbVideoInput_;
  std::shared_ptr<const quorlis::Camera> rgbCamera_;
  Eigen::Matrix4d rgbToPrimaryTransform_ = Eigen::Matrix4d::Identity();
  std::unique_ptr<tracker::FrameUndistorter> rgbUndistorter_;
  std::shared_ptr<const quorlis::Camera> undistortedRgbCamera_;
  std::mutex recentFrameSetsMutex_;
  std::map<int, std::unique_ptr<util::Allocator<util::Bitmap>>> copyBitmapPools_;
  std::deque<std::shared_ptr<const tracker::FrameSet>> recentFrameSets_;
  std::unique_ptr<LatencyTracker> latencyTracker_;
  // Whether this replay holds the process-wide timing records.
  bool ownsTimingRecords_ = false;
  std::unique_ptr<api::InternalAPI> vio_;
  std::shared_ptr<odometry::InputI> source_;
  std::int32_t nextRgbFrame_ = 1;
  // Frames fed so far: the frame tags when an RGB video is matched to the outputs.
  std::int32_t framesFed_ = 0;
  // Serialises reading a record with replacing the chain's end.
  std::mutex chainMutex_;
  std::shared_ptr<odometry::InputFilter> chainEnd_;
  std::shared_ptr<odometry::InputFilterGnssPause> gnssPauseFilter_;
  std::shared_ptr<odometry::InputFilterSimulatedOcclusion> occlusionFilter_;
  std::vector<int> cameraIndices_;
  std::unique_ptr<util::Profiler> replayProfiler_;
  PlaybackPacer pacer_;
  tracker::FrameSet replayFrameSet_;
  std::vector<api::InputFrame> preparedFrames_;
  std::vector<std::vector<api::InputFreakKeypoint>> preparedKeypoints_;
  std::vector<api::InputExtraData> preparedExtraData_;
  std::vector<std::vector<api::MonoFeature>> featureScratch_;
  std::vector<api::StereoFeature> stereoFeatureScratch_;
  std::atomic<bool> depthFramesSeen_{false};
  std::atomic<bool> alignedDepthSeen_{false};
  // The usable camera frames of the frame set being delivered; used by the output thread only.
  std::vector<tracker::CameraFrame*> usableFrames_;
};

}  // namespace replay

#endif
