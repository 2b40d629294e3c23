/*
 * Checks how a loop closure walks from the current key frame back through its predecessors to the
 * loop key frame, solves that path and decides what reaches the map. The tests build a straight
 * chain with chain(), usually disturb a pose or a parameter, and then read the map and the shared
 * `result`. A key frame's id is also its x in metres, so the undisturbed answer is y = 0 without
 * rotation. Parameters changed after the closer was created still take effect on its next call.
 */
#include "slam/loops/loop_closer.h"

#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/loops/loop_candidate.h"
#include "slam/map/debug_sink.h"
#include "slam/map/key_frame_constraint.h"
#include "slam/map/map_point_merger.h"
#include "slam/map/slam_map.h"
#include "tests/support/error_text.h"

namespace slam {
namespace {

using test_support::errorOf;

// Key frames a metre apart along x, linked by exact relative-pose constraints; a key frame may be
// left without its constraint.
class LoopCloserTest : public ::testing::Test {
 protected:
  // Takes positive ids in path order; -1 in `previous` marks the first, which gets neither
  // predecessor nor constraint. The key frame named by `unconstrained` is still linked to its
  // predecessor, so the link exists without a constraint behind it.
  void chain(const std::vector<std::int32_t>& ids, std::int32_t unconstrained = -1) {
    std::array<float, 18> weights{};
    // Indices 0, 4, 8 and 9, 13, 17 are the diagonals of two 3x3 blocks stored one after the
    // other; the other entries stay zero.
    for (int i = 0; i < 3; ++i) {
      weights[4 * i] = 1e-4f;
      weights[9 + 4 * i] = 1e-4f;
    }
    std::int32_t previous = -1;
    for (std::int32_t id : ids) {
      KeyFrame* keyFrame = map->beginKeyFrame(id);
      keyFrame->time = id;
      keyFrame->pose.translation = Eigen::Vector3d(id, 0, 0);
      keyFrame->odometryPose = keyFrame->pose;
      if (previous > 0) {
        map->setPreviousKeyFrame(id, previous);
        if (id != unconstrained) {
          // The previous key frame as seen from the new one: for ids 3 and 10 that is -7 along x.
          // This agrees with the poses set above, so a solve has nothing to correct until a test
          // moves a pose.
          map->addConstraint(previous, id).setRelativePose(
              util::Transform::make(Eigen::Vector3d(previous - id, 0, 0),
                                    Eigen::Quaterniond::Identity()),
              weights);
        }
      }
      map->commitPendingKeyFrame();
      previous = id;
    }
  }

  // Looks the current key frame up by id and leaves the outcome in the shared `result`. Without
  // `icpPose` the current key frame is free in the solve; with it, that pose is taken as given. A
  // `maxIdGap` of 0 means no limit.
  bool close(std::int32_t current, std::int32_t loopId, bool apply, std::int32_t maxIdGap,
             const util::Transform* icpPose = nullptr,
             const std::vector<DescriptorMatch>& matches = {}) {
    return closer->closeLoop(*map, map->keyFrame(current, true), loopId, icpPose, matches, apply,
                             maxIdGap, result);
  }

  odometry::Parameters parameters;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  DebugSink sink;
  std::unique_ptr<MapPointMerger> merger = MapPointMerger::create(parameters);
  // Uses the merger, the parameters and the sink, which must stay declared above it: members are
  // initialised in declaration order and destroyed in reverse.
  std::unique_ptr<LoopCloser> closer = LoopCloser::create(*merger, parameters, &sink);
  LoopDiagnostics result;
};

TEST_F(LoopCloserTest, KeyFrameWithoutPredecessorIsADetachedClosure) {
  chain({1});
  // Key frame 0 does not exist and key frame 1 has no predecessor, so the walk ends at once. The
  // prefix of the error text tells whether an ICP pose was given.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { close(1, 0, true, 6); }),
            "Quorlis error: Sparse: detached loop closure");
  const util::Transform pose = util::Transform::identity();
  EXPECT_EQ(errorOf<std::runtime_error>([&] { close(1, 0, true, 6, &pose); }),
            "Quorlis error: ICP:    detached loop closure");
  // The chain ends before the loop key frame is reached.
  map = SlamMap::create();
  chain({1, 2, 3});
  closer = LoopCloser::create(*merger, parameters, &sink);
  // With the gap limit off, the walk goes 3, 2, 1 and fails for want of a predecessor, not because
  // of a gap.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { close(3, 0, true, 0); }),
            "Quorlis error: Sparse: detached loop closure");
}

TEST_F(LoopCloserTest, ShortPathsAreRefusedBeforeSolving) {
  chain({1, 2, 3}, 3);
  // Key frame 3 has a predecessor but no constraint to it, so the path stops at key frame 3 itself
  // and counts one.
  EXPECT_FALSE(close(3, 1, true, 6));
  EXPECT_EQ(result.pathLength, 1u);
  EXPECT_TRUE(result.attempted);

  map = SlamMap::create();
  chain({1, 2});
  map->keyFrame(2, true).pose.translation.y() = 0.1;
  // The path is complete here, but two key frames are below the default loopMinPathKeyFrames for a
  // closure that is to be applied.
  EXPECT_FALSE(close(2, 1, true, 6));
  EXPECT_EQ(result.pathLength, 2u);
  EXPECT_EQ(map->keyFrame(2, true).pose.translation.y(), 0.1);
  // Without applying, two key frames are enough; nothing is written back.
  EXPECT_TRUE(close(2, 1, false, 6));
  EXPECT_EQ(map->keyFrame(2, true).pose.translation.y(), 0.1);
  parameters.slam.loopMinPathKeyFrames = 2;
  // With the minimum at two the same path is solved: key frame 1 stays put and the constraint
  // pulls key frame 2 from y = 0.1 back to 0.
  EXPECT_TRUE(close(2, 1, true, 6));
  EXPECT_NEAR(map->keyFrame(2, true).pose.translation.y(), 0.0, 1e-3);
}

TEST_F(LoopCloserTest, IdGapAboveTheLimitEndsThePath) {
  chain({1, 2, 3, 10, 11});
  // Running into a gap is no error, unlike running out of predecessors: the closure succeeds
  // although key frame 1 is not reached. The key frame beyond the gap still counts.
  EXPECT_TRUE(close(11, 1, true, 6));
  EXPECT_EQ(result.pathLength, 3u);  // 11, 10 and 3, seven below 10
  // A gap equal to the limit passes, so the path is 11, 10, 3, 2, 1.
  EXPECT_TRUE(close(11, 1, true, 7));
  EXPECT_EQ(result.pathLength, 5u);
  EXPECT_TRUE(close(11, 1, true, 0));
  EXPECT_EQ(result.pathLength, 5u);
}

TEST_F(LoopCloserTest, IcpPoseIsAppliedEvenWhenTheWriteBackIsSkipped) {
  chain({1, 2, 3, 4});
  map->keyFrame(3, true).pose.translation.y() = 0.05;
  parameters.slam.loopSkipWriteBack = true;
  const util::Transform icpPose =
      util::Transform::make(Eigen::Vector3d(4.0, 0.02, 0.0), Eigen::Quaterniond::Identity());
  // loopSkipWriteBack holds back the solved poses, not the given one: key frame 4 takes the ICP
  // pose exactly while key frame 3 keeps its 0.05.
  ASSERT_TRUE(close(4, 1, true, 6, &icpPose));
  EXPECT_EQ(map->keyFrame(4, true).pose.translation, icpPose.translation);
  EXPECT_EQ(map->keyFrame(3, true).pose.translation.y(), 0.05);

  // Not applied: the ICP pose stays out of the map.
  map->keyFrame(4, true).pose.translation.y() = 0.0;
  ASSERT_TRUE(close(4, 1, false, 6, &icpPose));
  EXPECT_EQ(map->keyFrame(4, true).pose.translation.y(), 0.0);
}

TEST_F(LoopCloserTest, AcceptedClosureWritesBackAndMergesOnlyGivenMatches) {
  chain({1, 2, 3, 4});
  map->keyFrame(3, true).pose.translation.y() = 0.05;
  // Neither an ICP pose nor matches are given, so the constraints alone straighten the chain.
  ASSERT_TRUE(close(4, 1, true, 6));
  EXPECT_NEAR(map->keyFrame(3, true).pose.translation.y(), 0.0, 1e-3);
  EXPECT_LT(result.maxTiltChange, 0.01);

  // A pair: point 20 of key frame 4 duplicates point 10 of key frame 1.
  map->addMapPoint(10).position = Eigen::Vector3d(1, 0, 5);
  map->addObservation(1, 10).entries.push_back({0, 0.0f, 0.0f});
  map->addMapPoint(20).position = Eigen::Vector3d(1, 0, 5);
  map->addObservation(4, 20).entries.push_back({0, 0.0f, 0.0f});
  const util::Transform icpPose = map->keyFrame(4, true).pose;
  // The match names the current key frame's point first and the older point second. Point 20
  // survives and takes over key frame 1's observation of point 10. This happens with `apply`
  // false, so that flag holds back poses but not the merge.
  ASSERT_TRUE(close(4, 1, false, 6, &icpPose, {{20, 10, -1, 0.0f}}));
  EXPECT_FALSE(map->hasMapPoint(10));
  EXPECT_TRUE(map->hasObservation(1, 20));
  // With every path key frame but the fixed ones free, no tilt.
  EXPECT_LT(result.maxTiltChange, 0.01);
}

TEST_F(LoopCloserTest, MovedKeyFramesTakeTheirOdometryPosesAlongInHeadingAndPosition) {
  // The odometry's yaw drifted by 2° per key frame; it placed key frame 3 with a tilt of 0.5° of
  // its own. The ICP pose puts key frame 5 back where the constraints say.
  chain({1, 2, 3, 4, 5});
  const auto yaw = [](double angle) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
  };
  const Eigen::Quaterniond tilt(Eigen::AngleAxisd(0.5 * M_PI / 180.0, Eigen::Vector3d::UnitX()));
  for (std::int32_t id = 2; id <= 5; ++id) {
    KeyFrame& keyFrame = map->keyFrame(id, true);
    // Position and heading turn by the same angle about the origin: key frame 5 gets 8° and y = 5
    // sin 8°, about 0.70 m. Key frame 1 would get 0° and is left alone as the reference.
    const Eigen::Quaterniond drift = yaw(2.0 * M_PI / 180.0 * (id - 1));
    keyFrame.pose = util::Transform::make(drift * Eigen::Vector3d(id, 0, 0), drift);
    keyFrame.odometryPose = keyFrame.pose;
  }
  // Multiplying on the right tilts about the key frame's own x axis. The pose itself stays level,
  // so the two rotations now differ by the tilt.
  map->keyFrame(3, true).odometryPose.rotation = map->keyFrame(3, true).pose.rotation * tilt;
  // Copied by value, because a reference into the map would follow the very change it is meant to
  // reveal.
  const util::Transform loopOdometry = map->keyFrame(1, true).odometryPose;
  // World down expressed in the key frame's axes. A turn about the world's z axis leaves it
  // unchanged, so it compares tilt and ignores heading.
  const auto downOf = [](const util::Transform& pose) {
    return Eigen::Vector3d(pose.rotation.conjugate() * Eigen::Vector3d(0, 0, -1));
  };
  const Eigen::Vector3d tiltedDown = downOf(map->keyFrame(3, true).odometryPose);
  const util::Transform icpPose = util::Transform::make(Eigen::Vector3d(5, 0, 0),
                                                        Eigen::Quaterniond::Identity());
  // Solved but not applied: nothing moves, the odometry poses neither.
  const util::Transform unapplied = map->keyFrame(4, true).odometryPose;
  ASSERT_TRUE(close(5, 1, false, 6, &icpPose));
  EXPECT_TRUE(map->keyFrame(4, true).odometryPose == unapplied);

  ASSERT_TRUE(close(5, 1, true, 6, &icpPose));

  for (std::int32_t id = 2; id <= 5; ++id) {
    SCOPED_TRACE(testing::Message() << "key frame " << id);
    const KeyFrame& keyFrame = map->keyFrame(id, true);
    EXPECT_NEAR(keyFrame.pose.translation.y(), 0.0, 1e-3);
    // Pose and odometry pose began at the same position, so they must still coincide after moving
    // together.
    EXPECT_LT((keyFrame.odometryPose.translation - keyFrame.pose.translation).norm(), 1e-9);
    // Against a drift of 2° to 8° the solution's own turn out of the horizontal is nothing.
    if (id != 3) {
      // Key frame 3 is left out because its own 0.5° of tilt, about 0.0087 rad, is far above this
      // bound.
      EXPECT_LT(keyFrame.odometryPose.rotation.angularDistance(keyFrame.pose.rotation), 1e-4);
    }
  }
  // The odometry's tilt stays what it was; the loop key frame did not move, nor did its odometry.
  EXPECT_LT((downOf(map->keyFrame(3, true).odometryPose) - tiltedDown).norm(), 1e-12);
  EXPECT_TRUE(map->keyFrame(1, true).odometryPose == loopOdometry);
}

TEST_F(LoopCloserTest, MatchOfAPointTheKeyFrameDoesNotObserveThrows) {
  chain({1, 2, 3, 4});
  map->addMapPoint(10);
  map->addObservation(1, 10).entries.push_back({0, 0.0f, 0.0f});
  const util::Transform icpPose = map->keyFrame(4, true).pose;
  // Key frame 4 observes no points, so query 99 cannot be found there. Point 10 must survive the
  // failed merge.
  EXPECT_NE(errorOf<std::out_of_range>([&] { close(4, 1, true, 6, &icpPose, {{99, 10}}); }),
            "(no error)");
  EXPECT_TRUE(map->hasMapPoint(10));
}

TEST_F(LoopCloserTest, NoFreeKeyFrameReportsNoTilt) {
  chain({1, 2});
  map->keyFrame(2, true).pose.rotation =
      Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()));
  const util::Transform icpPose = map->keyFrame(2, true).pose;
  // A stale value, to show that the field is reset. The loop key frame and the one with the ICP
  // pose are the whole path and both are held, so no tilt is measured despite the 0.2 rad roll.
  result.maxTiltChange = 99.0;
  EXPECT_TRUE(close(2, 1, false, 6, &icpPose));
  EXPECT_EQ(result.maxTiltChange, 0.0);
}

TEST_F(LoopCloserTest, WholeMapClosureChecksAndWritesBack) {
  chain({1, 2, 3});
  map->keyFrame(2, true).pose.translation.y() = 0.05;
  parameters.slam.loopSkipWriteBack = true;
  // Success is reported even though the solved poses are not written back.
  EXPECT_TRUE(closer->closeLoopAll(*map, map->keyFrame(3, true), result));
  EXPECT_EQ(map->keyFrame(2, true).pose.translation.y(), 0.05);
  parameters.slam.loopSkipWriteBack = false;
  EXPECT_TRUE(closer->closeLoopAll(*map, map->keyFrame(3, true), result));
  // Comparing with the midpoint of the neighbours asks for a straight chain, so the check holds
  // even if the solve shifts or turns the chain as a whole.
  EXPECT_LT(std::abs(map->keyFrame(2, true).pose.translation.y() -
                     0.5 * (map->keyFrame(1, true).pose.translation.y() +
                            map->keyFrame(3, true).pose.translation.y())),
            1e-3);
}

}  // namespace
}  // namespace slam
