// Relocalization on the real EuRoC excerpt: a map from the first 40 stereo pairs, built by the
// map-building modules on the excerpt's still pose trail, and the key frame of pair 80 made as
// while not tracking (no constraint, all its points new), moved away with its points.

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/building/map_pruner.h"
#include "slam/building/vio_constraint_module.h"
#include "slam/loops/landmark_visibility.h"
#include "slam/loops/loop_candidate.h"
#include "slam/loops/relocalization_module.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/euroc_excerpt_frames.h"
#include "tests/support/shared_data.h"
#include "tests/support/tracker_session.h"

namespace slam {
namespace {

constexpr std::size_t kKeyFrameStep = 10;
constexpr std::size_t kMapFrames = 40;
constexpr std::size_t kLostFrame = 80;
constexpr double kDegree = M_PI / 180.0;

TEST(EurocRelocalization, KeyFrameMadeWhileLostReturnsToItsPose) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const test_support::EurocExcerptFrames excerpt;
  ASSERT_GT(excerpt.names.size(), kLostFrame);
  odometry::Parameters parameters;
  // The excerpt lasts 4.7 s: every key frame may vote.
  parameters.slam.slamLoopClosureMinTimeGap = 0;
  test_support::TrackerSession session(parameters, excerpt.cameras, excerpt.imuToCamera);
  std::int32_t nextMapPointId = 1;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::unique_ptr<VioConstraintModule> module;
  std::unique_ptr<MapPruner> pruner = MapPruner::create(parameters.slam);

  for (std::size_t frame = 0; frame <= kLostFrame; ++frame) {
    std::shared_ptr<tracker::FrameSet> frameSet =
        session.frameSet(excerpt.images(frame), frame * 0.05);
    const std::vector<tracker::Feature> tracks = session.track(frameSet).tracks;
    if (frame % kKeyFrameStep != 0 || (frame >= kMapFrames && frame != kLostFrame)) continue;
    const Slam::Input request = excerpt.request(frame, frameSet, tracks, kKeyFrameStep);
    if (module == nullptr) {
      module = VioConstraintModule::create(&nextMapPointId, *frameSet, parameters, nullptr);
    }
    if (frame == kLostFrame) {
      // A module that has lost track keeps no track of the earlier map points.
      module = VioConstraintModule::create(&nextMapPointId, *frameSet, parameters, nullptr);
      module->addKeyFrame(*map, request, true);
      break;
    }
    module->addKeyFrame(*map, request, false);
    KeyFrame& keyFrame = map->commitPendingKeyFrame();
    if (keyFrame.previous != nullptr) pruner->finishKeyFrame(*map, *keyFrame.previous);
    pruner->pruneOld(*map);
    module->updateOdometryCorrection(keyFrame.pose, false);
    module->resetCarriedMotion();
  }

  KeyFrame& lost = *map->pendingKeyFrame();
  ASSERT_EQ(lost.previous, nullptr);
  const util::Transform unmoved = lost.pose;
  // Moved by 0.3 m and 10°, its points with it, as a lost odometry would have placed them.
  const util::Transform move = util::Transform::make(
      Eigen::Vector3d(0.18, -0.24, 0.0),
      Eigen::Quaterniond(Eigen::AngleAxisd(10.0 * kDegree, Eigen::Vector3d(0.3, 1.0, 0.2).normalized())));
  const util::Transform moved = util::Transform::compose(unmoved, move);
  const util::Transform pointMove =
      util::Transform::compose(moved, util::Transform::inverse(unmoved));
  std::size_t ownPoints = 0;
  for (std::int32_t id : map->mapPointIdList(lost.id)) {
    if (map->observerCount(id) != 1) continue;
    map->mapPoint(id).position = util::transformPoint(pointMove, map->mapPoint(id).position);
    ++ownPoints;
  }
  lost.pose = moved;
  lost.odometryPose = moved;
  EXPECT_EQ(ownPoints, map->mapPointIdList(lost.id).size());
  ASSERT_GT(ownPoints, 100u);

  std::unique_ptr<LandmarkVisibility> visibility = LandmarkVisibility::create(parameters, nullptr);
  std::unique_ptr<RelocalizationModule> relocalization =
      RelocalizationModule::create(*visibility, parameters.slam);
  LoopCandidate candidate;
  ASSERT_TRUE(relocalization->relocalize(*map, map->camera(0), candidate));
  const KeyFrame& found = *map->pendingKeyFrame();
  const double position = (found.pose.translation - unmoved.translation).norm();
  const double rotation = found.pose.rotation.angularDistance(unmoved.rotation);
  std::printf("EuRoC key frame of pair %zu: %zu pairs with key frame %d, within %.4f m and %.3f deg\n",
              kLostFrame, candidate.matches.size(), candidate.keyFrame->id, position,
              rotation / kDegree);
  EXPECT_LT(position, 0.03);
  EXPECT_LT(rotation, 1.0 * kDegree);
}

}  // namespace
}  // namespace slam
