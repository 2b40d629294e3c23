/*
 * Wraps the bridge, the SLAM it submits to and the core that runs the step, so that all three
 * report to one shared SlamObserver. A request is noted on submission, its step when the core
 * returns, and its result after the bridge's frame step. The observer pairs these events by order
 * alone, through a queue of submission times and a count of finished steps, so requests must
 * finish in the order they were submitted. One mutex guards this state, since steps may run on
 * another thread than the frames.
 */
#include "tools/runner/slam_observer.h"

#include <cmath>
#include <utility>

#include "slam/entry/async_slam.h"
#include "slam/entry/sync_slam.h"
#include "tools/runner/euroc_runner.h"
#include "tools/runner/forwarding_slam_bridge.h"
#include "tools/runner/thread_cpu_time.h"
#include "tracker/frames/frame_set.h"

namespace euroc {
namespace {

constexpr double kMillisecondsPerSecond = 1e3;

class ObservedCore : public slam::SyncSlam {
 public:
  ObservedCore(std::unique_ptr<slam::SyncSlam> core, std::shared_ptr<SlamObserver> observer)
      : core_(std::move(core)), observer_(std::move(observer)) {}

  int process(const slam::Slam::Input& request, slam::Slam::Result& result) override {
    const double cpuStart = tools::threadCpuSeconds();
    const auto start = SlamObserver::Clock::now();
    const int status = core_->process(request, result);
    // The CPU clock belongs to the calling thread, so both readings must be taken on the thread
    // that runs the step. The step is noted before the status goes back, so it counts as finished
    // before the caller can act on that status.
    observer_->stepped(tools::threadCpuSeconds() - cpuStart,
                       std::chrono::duration<double>(SlamObserver::Clock::now() - start).count());
    return status;
  }

 private:
  std::unique_ptr<slam::SyncSlam> core_;
  std::shared_ptr<SlamObserver> observer_;
};

class ObservedSlam : public slam::Slam {
 public:
  ObservedSlam(std::unique_ptr<slam::Slam> slam, std::shared_ptr<SlamObserver> observer)
      : slam_(std::move(slam)), observer_(std::move(observer)) {}

  std::shared_ptr<AsyncResult> submit(std::shared_ptr<const Input> request) override {
    // Noted first: without the SLAM thread the step runs inside submit.
    observer_->submitted();
    return slam_->submit(std::move(request));
  }

  void setControlValue(slam::DebugSink* debugSink) override { slam_->setControlValue(debugSink); }

 private:
  std::unique_ptr<slam::Slam> slam_;
  std::shared_ptr<SlamObserver> observer_;
};

class ObservedBridge : public tools::ForwardingSlamBridge {
 public:
  ObservedBridge(std::unique_ptr<odometry::SlamBridge> bridge,
                 std::shared_ptr<SlamObserver> observer)
      : ForwardingSlamBridge(std::move(bridge)), observer_(std::move(observer)) {}

  bool processFrame(const Eigen::Vector3d& gyroscope, odometry::Ekf& filter,
                    odometry::FrameTrail& frameTrail, odometry::EkfPoseTrail& poseTrail,
                    odometry::GlobalPoseFusion* globalPoseFusion,
                    odometry::VisualUpdate& visualUpdate, int trackingStatus,
                    const std::shared_ptr<tracker::FrameSet>& frameSet,
                    const std::vector<std::shared_ptr<util::LidarSample>>& lidarSamples,
                    const std::vector<tracker::CameraFrame*>& cameras,
                    const odometry::TrackingResult& tracking, bool frameUsable, bool& requestMade,
                    bool& lost) override {
    // The forwarded call comes first, so that slamReady() is read as this frame step left it.
    const bool applied = ForwardingSlamBridge::processFrame(
        gyroscope, filter, frameTrail, poseTrail, globalPoseFusion, visualUpdate, trackingStatus,
        frameSet, lidarSamples, cameras, tracking, frameUsable, requestMade, lost);
    observer_->served(applied, slamReady(), frameSet->time);
    return applied;
  }

 private:
  std::shared_ptr<SlamObserver> observer_;
};

}  // namespace

// NaN stands for no ready result yet; served() tests for it so that only the first one sets the
// time.
SlamReport::SlamReport() : firstReadyTime(NAN) {}

// The lock is released on return, before the request is passed on, so a step that runs inside
// submit can take it again in stepped().
void SlamObserver::submitted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++report_.submitted;
  waiting_.push_back(Clock::now());
}

void SlamObserver::stepped(double cpuSeconds, double wallSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  report_.stepCpuMilliseconds.push_back(cpuSeconds * kMillisecondsPerSecond);
  report_.stepMilliseconds.push_back(wallSeconds * kMillisecondsPerSecond);
  ++finished_;
}

// Example: requests are submitted at 0, 50 and 100 ms, the first two have finished, and a result
// is applied at 120 ms. The latency is measured from the front of the queue, 120 ms, and then two
// entries are popped; the third stays for a later frame. Popping first would measure from the
// wrong request.
void SlamObserver::served(bool applied, bool ready, double frameTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (applied) {
    ++report_.applied;
    report_.ready = ready;
    if (ready && std::isnan(report_.firstReadyTime)) report_.firstReadyTime = frameTime;
    if (!waiting_.empty()) {
      report_.latencyMilliseconds.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - waiting_.front()).count());
    }
  }
  // The results the bridge has taken leave the queue, applied or not.
  for (; finished_ > 0 && !waiting_.empty(); --finished_) waiting_.pop_front();
}

// Copies under the lock, so the caller can read the copy while steps still add to the original.
SlamReport SlamObserver::report() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return report_;
}

// Nests the factories: makeCore goes into the asynchronous SLAM and makeSlam into the bridge. The
// lambdas hold shared pointers, so the observer lives as long as they do. Bridges made by one
// factory add to the same report.
odometry::SlamBridgeFactory observedSlamBridges(std::shared_ptr<SlamObserver> observer) {
  const odometry::SlamFactory makeSlam = [observer](const odometry::Parameters& parameters,
                                                    odometry::MapperOutputSink* mapperOutputs) {
    const slam::SyncSlamFactory makeCore =
        [observer](const odometry::Parameters& coreParameters, const slam::Slam::Input& request,
                   odometry::MapperOutputSink* sink, slam::DebugSink* debugSink) {
          return std::unique_ptr<slam::SyncSlam>(std::make_unique<ObservedCore>(
              slam::createSyncSlam(coreParameters, request, sink, debugSink), observer));
        };
    return std::unique_ptr<slam::Slam>(std::make_unique<ObservedSlam>(
        slam::createAsyncSlam(parameters, mapperOutputs, makeCore), observer));
  };
  return [observer, makeSlam](odometry::OdometrySession& session,
                              odometry::CoordinateTransformer& transformer,
                              odometry::LidarInput& lidarInput) {
    return std::unique_ptr<odometry::SlamBridge>(std::make_unique<ObservedBridge>(
        odometry::createSlamBridge(session, transformer, lidarInput, makeSlam), observer));
  };
}

}  // namespace euroc
