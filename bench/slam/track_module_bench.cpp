// track_module_bench
//
// The SLAM track module per stereo key frame on the EuRoC excerpt of ../shared/data, split into
// keypoint extraction, stereo triangulation and the rest (track matching, fusion), against the
// landed ORB extraction alone on the same images, in one run on one thread. Every second frame
// becomes a key frame through the VIO-constraint module on a still pose trail, with the landed
// feature tracker's tracks (not timed). Prints medians and 90th percentiles in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/building/map_point_triangulator.h"
#include "slam/building/vio_constraint_module.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/euroc_excerpt_frames.h"
#include "tests/support/tracker_session.h"
#include "tracker/descriptors/descriptor_extractor.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "util/bitmap.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeyFrameStep = 2;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * (values.size() - 1) + 0.5)];
}

void report(const char* name, const std::vector<double>& values) {
  std::printf("%-34s median %7.3f ms, p90 %7.3f ms (%zu key frames)\n", name, quantile(values, 0.5),
              quantile(values, 0.9), values.size());
}

}  // namespace

int main() {
  cv::setNumThreads(0);
  const test_support::EurocExcerptFrames excerpt;
  if (excerpt.names.empty()) {
    std::fprintf(stderr, "track_module_bench: the EuRoC excerpt is not available\n");
    return 1;
  }
  odometry::Parameters parameters;
  test_support::TrackerSession session(parameters, excerpt.cameras, excerpt.imuToCamera);
  std::int32_t nextMapPointId = 1;
  std::unique_ptr<slam::SlamMap> map = slam::SlamMap::create();
  std::unique_ptr<slam::VioConstraintModule> module;

  // The parts, measured on the same images with their own instances.
  const std::unique_ptr<tracker::DescriptorExtractor> extractorFactory =
      tracker::DescriptorExtractor::create(parameters);
  std::unique_ptr<tracker::DescriptorComputer> orb;
  std::unique_ptr<slam::SlamMap> scratch = slam::SlamMap::create();
  std::int32_t scratchIds = 1;
  tracker::KeypointDescriptors keypoints, freeKeypoints;
  std::vector<std::int32_t> keypointMapPoints;

  std::vector<double> whole, orbAlone, stereo, rest;
  for (std::size_t frame = 0; frame < excerpt.names.size(); ++frame) {
    const std::vector<cv::Mat> images = excerpt.images(frame);
    const std::shared_ptr<tracker::FrameSet> frameSet = session.frameSet(images, frame * 0.05);
    slam::Slam::Input request = excerpt.request(frame, frameSet, session.track(frameSet).tracks,
                                                frame >= kKeyFrameStep ? kKeyFrameStep : 0);
    if (frame % kKeyFrameStep != 0) continue;
    if (module == nullptr) {
      module = slam::VioConstraintModule::create(&nextMapPointId, *frameSet, parameters, nullptr);
      orb = extractorFactory->createInstance(images[0].cols, images[0].rows,
                                             static_cast<int>(parameters.slam.slamKeypointCount),
                                             parameters, 0.0f);
    }

    auto start = Clock::now();
    module->addKeyFrame(*map, request, false);
    whole.push_back(millisecondsSince(start));
    map->commitPendingKeyFrame();
    module->resetCarriedMotion();

    start = Clock::now();
    orb->detectAndDescribe(images[0], keypoints, nullptr);
    orbAlone.push_back(millisecondsSince(start));

    // Stereo triangulation of those keypoints on a fresh copy of the frame set's images.
    const std::shared_ptr<tracker::FrameSet> fresh = session.frameSet(images, frame * 0.05);
    scratch->clear();
    for (const std::int32_t id : {0, 1}) map->camera(id).copyTo(scratch->addCamera(id));
    const slam::KeyFrame& keyFrame = *scratch->beginKeyFrame(1);
    const std::unique_ptr<slam::MapPointTriangulator> triangulator =
        slam::MapPointTriangulator::create(*fresh, &scratchIds, parameters);
    start = Clock::now();
    triangulator->triangulateStereo(*scratch, *fresh, scratch->camera(0), scratch->camera(1),
                                    keypoints,
                                    static_cast<float>(excerpt.cameras[0]->getFocalLength()),
                                    freeKeypoints, keypointMapPoints, keyFrame);
    stereo.push_back(millisecondsSince(start));
    rest.push_back(std::max(0.0, whole.back() - orbAlone.back() - stereo.back()));
  }
  report("key frame (VIO module, track module)", whole);
  report("  extraction (landed ORB alone)", orbAlone);
  report("  stereo triangulation", stereo);
  report("  the rest (tracks, fusion)", rest);
  std::printf("key frame / ORB alone (medians): %.2f\n",
              quantile(whole, 0.5) / quantile(orbAlone, 0.5));
  return 0;
}
