// sync_slam_bench [local-ba]
//
// The SLAM step (SyncSlam::process) per key-frame request on the full-size rendered loop
// (tests/support/rendered_loop.h: a 752 x 480 stereo rig once round the textured room in 40 s and
// on past its start, requests at 4 Hz from a drifting odometry), split into its parts by the
// step's own timers on the process-wide SLAM profiler: key-frame building (the VIO-constraint and
// track modules), the loop-closure attempt (place recognition and closing), the tracking check,
// the adjustment, the key-frame decision (pruning, culling, alignment) and the result. Against
// it, the same requests through a VIO-constraint module of its own (the track module alone, on a
// map without the rest of the step), in one run on one thread; rendering is not timed. With
// `local-ba` the step runs its local bundle adjustment (off by default). Prints medians and 90th
// percentiles in milliseconds.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.h"
#include "slam/building/vio_constraint_module.h"
#include "slam/entry/sync_slam.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/rendered_loop.h"
#include "util/profiler.h"

namespace {

using Clock = std::chrono::steady_clock;

// Median and 90th percentile of a part's times per request.
void report(const char* name, const std::vector<double>& milliseconds) {
  std::printf("%-44s median %8.3f ms, p90 %8.3f ms (%zu requests)\n", name,
              test_support::quantile(milliseconds, 0.5), test_support::quantile(milliseconds, 0.9),
              milliseconds.size());
}

// Runs `work` and appends its time in milliseconds to `times`.
template <typename Work>
void timed(std::vector<double>& times, Work&& work) {
  const Clock::time_point start = Clock::now();
  work();
  times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(0);
  odometry::Parameters parameters;
  parameters.slam.slamWorkerThread = false;
  parameters.slam.localBaEnabled = argc > 1 && std::strcmp(argv[1], "local-ba") == 0;
  const test_support::RenderedLoop loop;
  const auto drifting = [&loop](double time) { return loop.driftedPose(time); };
  const int count = loop.requestsPerLap() + 8;
  util::createGlobalProfilers(true);

  std::unique_ptr<slam::SyncSlam> core;
  slam::Slam::Result result;
  std::int32_t nextMapPointId = 1;
  std::unique_ptr<slam::SlamMap> alone = slam::SlamMap::create();
  std::unique_ptr<slam::VioConstraintModule> trackModule;
  std::vector<double> steps, building;
  int readySteps = 0;
  for (int k = 0; k < count; ++k) {
    const slam::Slam::Input request = loop.request(k, drifting);
    if (core == nullptr) {
      core = slam::createSyncSlam(parameters, request, nullptr, nullptr);
      trackModule = slam::VioConstraintModule::create(&nextMapPointId, *request.frameSet,
                                                      parameters, nullptr);
    }
    timed(steps, [&] { core->process(request, result); });
    readySteps += result.ready ? 1 : 0;
    timed(building, [&] {
      trackModule->addKeyFrame(*alone, request, false);
      alone->commitPendingKeyFrame();
      trackModule->resetCarriedMotion();
    });
  }
  std::printf("rendered loop: %d requests, %d ready; local bundle adjustment %s\n", count,
              readySteps, parameters.slam.localBaEnabled ? "on" : "off");
  report("SyncSlam::process", steps);
  report("track module alone (VIO-constraint module)", building);
  std::printf("process / track module alone (medians): %.2f\n\n",
              test_support::quantile(steps, 0.5) / test_support::quantile(building, 0.5));
  // The parts, summed per request: addKeyFrame is the key-frame building, attemptLoopClosure the
  // place recognition with the closing, localMapTracking the tracking check, bundleAdjust the
  // adjustment, keyFrameDecision the pruning and fillResult the result.
  std::printf("%s\n\n%s\n", util::slamProfiler->printQuantiles({0.5, 0.9}).c_str(),
              util::slamProfiler->printPerFrameAverages().c_str());
  core.reset();
  return 0;
}
