// Map building on the real EuRoC excerpt: the landed feature tracker follows the stereo frames,
// every tenth frame becomes a key frame through the VIO-constraint module on a still pose trail
// (the vehicle stands on the ground), and the track module makes and fuses stereo map points.

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/building/map_pruner.h"
#include "slam/building/vio_constraint_module.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/euroc_excerpt_frames.h"
#include "tests/support/shared_data.h"
#include "tests/support/tracker_session.h"

namespace slam {
namespace {

constexpr int kKeyFrameStep = 10;

TEST(EurocExcerpt, StillStereoKeyFramesFuseTheirPoints) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const test_support::EurocExcerptFrames excerpt;
  ASSERT_GT(excerpt.names.size(), 60u);
  odometry::Parameters parameters;
  test_support::TrackerSession session(parameters, excerpt.cameras, excerpt.imuToCamera);
  std::int32_t nextMapPointId = 1;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::unique_ptr<VioConstraintModule> module;
  std::unique_ptr<MapPruner> pruner = MapPruner::create(parameters.slam);

  std::vector<std::int32_t> firstPointOf;
  std::vector<int> stereoPointCounts;
  for (std::size_t frame = 0; frame < excerpt.names.size(); ++frame) {
    std::shared_ptr<tracker::FrameSet> frameSet =
        session.frameSet(excerpt.images(frame), frame * 0.05);
    const std::vector<tracker::Feature> tracks = session.track(frameSet).tracks;
    if (frame % kKeyFrameStep != 0) continue;
    const Slam::Input request = excerpt.request(frame, frameSet, tracks, kKeyFrameStep);
    if (module == nullptr) {
      module = VioConstraintModule::create(&nextMapPointId, *frameSet, parameters, nullptr);
    }
    firstPointOf.push_back(nextMapPointId);
    module->addKeyFrame(*map, request, false);
    KeyFrame& keyFrame = map->commitPendingKeyFrame();

    // The key frame's stereo map points (fresh or fused into older ones: every point no track
    // made), all within range.
    int stereoPoints = 0;
    int freshPoints = 0;
    int fusedFromPrevious = 0;
    int previousPoints = 0;
    const util::Transform cameraToWorld = keyFrame.pose;
    for (const Observation& observation : map->observationsOf(keyFrame.id)) {
      const std::int32_t id = observation.mapPointId;
      if (module->trackOfMapPoint(id) >= 0) continue;
      const double distance = (map->mapPoint(id).position - cameraToWorld.translation).norm();
      EXPECT_GT(distance, 0.25);
      EXPECT_LE(distance, 20.0);
      ++stereoPoints;
      if (id >= firstPointOf.back()) ++freshPoints;
    }
    if (keyFrame.previous != nullptr) {
      for (const Observation& observation : map->observationsOf(keyFrame.previous->id)) {
        if (module->trackOfMapPoint(observation.mapPointId) >= 0) continue;
        ++previousPoints;
        if (map->hasObservation(keyFrame.id, observation.mapPointId)) ++fusedFromPrevious;
      }
    }
    stereoPointCounts.push_back(stereoPoints);
    std::printf(
        "key frame %2d (frame %2zu): %3zu tracks, %3d stereo points (%3d fresh, %3d fused "
        "into earlier ones); %3d of the previous key frame's %3d stereo points fused\n",
        keyFrame.id, frame, tracks.size(), stereoPoints, freshPoints, stereoPoints - freshPoints,
        fusedFromPrevious, previousPoints);
    EXPECT_GT(stereoPoints, 200);
    // Fusion looks among the map points of the key frames that share points with the
    // predecessor: the predecessor's own points are among them from the fifth key frame on (the
    // first has no tracks, so the second and third share nothing older).
    if (keyFrame.id >= 5) {
      EXPECT_GE(fusedFromPrevious, 0.3 * previousPoints) << "key frame " << keyFrame.id;
    }

    const KeyFrame* previous = keyFrame.previous;
    if (previous != nullptr) pruner->finishKeyFrame(*map, *previous);
    pruner->pruneOld(*map);
    module->updateOdometryCorrection(keyFrame.pose, false);
    module->resetCarriedMotion();
  }
  EXPECT_GE(stereoPointCounts.size(), 6u);
}

}  // namespace
}  // namespace slam
