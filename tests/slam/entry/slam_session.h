#ifndef QUORLIS_TESTS_SLAM_ENTRY_SLAM_SESSION_H
#define QUORLIS_TESTS_SLAM_ENTRY_SLAM_SESSION_H

// The SLAM object over the real core, fed one request at a time and awaited as the odometry does
// it, with the core at hand to read its state between requests.

#include <cstdint>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "parameters/parameters.h"
#include "slam/entry/async_slam.h"
#include "slam/entry/internal/sync_slam_core.h"
#include "slam/map/slam_map.h"
#include "util/transform.h"

namespace slam {

class SlamSession {
 public:
  // `parameters`, `debugSink` and `mapperOutputs` (both may be null) must outlive the session.
  explicit SlamSession(const odometry::Parameters& parameters, DebugSink* debugSink = nullptr,
                       odometry::MapperOutputSink* mapperOutputs = nullptr)
      : slam_(createAsyncSlam(parameters, mapperOutputs,
                              [this](const odometry::Parameters& p, const Slam::Input& request,
                                     odometry::MapperOutputSink* outputs, DebugSink* sink) {
                                std::unique_ptr<SyncSlam> core =
                                    createSyncSlam(p, request, outputs, sink);
                                core_ = static_cast<SyncSlamCore*>(core.get());
                                return core;
                              })) {
    slam_->setControlValue(debugSink);
  }

  // The result of one request (a copy). A step with loop closures and adjustments can take far
  // longer than any fixed patience under the sanitizers on a loaded machine, so this waits for it
  // as long as it takes; a result that never comes is the test's time limit.
  Slam::Result step(Slam::Input request) {
    const std::shared_ptr<Slam::AsyncResult> pending =
        slam_->submit(std::make_shared<const Slam::Input>(std::move(request)));
    return *pending->future.get();
  }

  // The core, made by the first request. The step that made the last result has ended, so the
  // worker does not touch it until the next request.
  SyncSlamCore& core() { return *core_; }

  // The end of the SLAM run: the final rounds, trimming, map file and final mapper output.
  void end() {
    slam_.reset();
    core_ = nullptr;
  }

 private:
  SyncSlamCore* core_ = nullptr;
  std::unique_ptr<Slam> slam_;
};

// The loop links of a map: (from, to) key-frame ids in ascending order.
using Link = std::pair<std::int32_t, std::int32_t>;
inline std::vector<Link> loopLinks(const SlamMap& map) {
  std::vector<Link> links;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    for (const auto& [toId, link] : map.loopClosuresOf(id)) links.emplace_back(id, toId);
  }
  return links;
}

// Camera 0 to world of a result's newest frame.
inline util::Transform resultPose(const Slam::Result& result) {
  return util::Transform::inverse(util::Transform::fromMatrix(result.keyFrames.at(0).cameraPose));
}

}  // namespace slam

#endif
