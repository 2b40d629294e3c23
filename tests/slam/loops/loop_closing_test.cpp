/*
 * Runs place recognition and loop closing in sequence on a generated loop whose true poses and
 * landmarks are known. build() makes the map, detection fills `candidate` with a key frame, a pose
 * and point matches, and the closer takes that key frame's id and the matches to correct the map.
 * build() therefore has to come first, and a test that closes must detect before it. Results are
 * judged against the truth or, for a refused closure, against the map's bytes.
 */
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/loops/landmark_visibility.h"
#include "slam/loops/loop_candidate.h"
#include "slam/loops/loop_closer.h"
#include "slam/map/debug_sink.h"
#include "slam/map/map_point_merger.h"
#include "slam/files/map_binary.h"
#include "slam/map/slam_map.h"
#include "tests/support/error_text.h"
#include "tests/support/loop_map.h"
#include "tests/support/recording_debug_sink.h"

namespace slam {
namespace {

constexpr double kDegree = M_PI / 180.0;

using test_support::errorOf;

// The map as its binary file: equal texts are equal maps, bit for bit.
std::string mapBytes(SlamMap& map) {
  std::ostringstream stream;
  // EXPECT rather than ASSERT, since a fatal assertion needs a void function; a failed write still
  // marks the test as failed.
  EXPECT_TRUE(writeBinary(map, stream, false));
  return stream.str();
}

// The full rotation angle between the two poses in radians, never negative; a tilt error counts
// here as well as a heading error.
double yawError(const util::Transform& pose, const util::Transform& truth) {
  return pose.rotation.angularDistance(truth.rotation);
}

// Place recognition and loop closing on the generated loop: the last key frame comes back to the
// start with 0.8 m and 8° of drift.
class LoopClosingTest : public ::testing::Test {
 protected:
  void build(const test_support::LoopMapOptions& options = {}) {
    loop = test_support::buildLoopMap(options);
    // The number of key frames doubles as the id of the last one.
    newest = options.keyFrames;
  }

  const KeyFrame& newestKeyFrame() { return loop.map->keyFrame(newest, true); }

  void detect() {
    // The first flag tries the pose the key frame already has, the second matches descriptors.
    // Only the second is set, since the drifted pose is too far off to associate points.
    visibility->detect(*loop.map, newestKeyFrame(), loop.map->camera(0), false, true, candidate);
  }

  odometry::Parameters parameters;
  test_support::LoopMap loop;
  std::int32_t newest = 0;
  test_support::RecordingDebugSink sink{{}};
  std::unique_ptr<LandmarkVisibility> visibility = LandmarkVisibility::create(parameters, &sink);
  std::unique_ptr<MapPointMerger> merger = MapPointMerger::create(parameters);
  std::unique_ptr<LoopCloser> closer = LoopCloser::create(*merger, parameters, &sink);
  LoopCandidate candidate;
};

TEST_F(LoopClosingTest, RevisitFindsAKeyFrameOfTheStart) {
  build();
  detect();
  ASSERT_NE(candidate.keyFrame, nullptr);
  const LoopDiagnostics& d = candidate.diagnostics;
  RecordProperty("votes", static_cast<int>(d.bestVoteCount));
  RecordProperty("finalMatches", static_cast<int>(d.finalMatchCount));
  EXPECT_LE(candidate.keyFrame->id, 3);
  EXPECT_GE(d.bestVoteCount, 10u);
  EXPECT_GE(candidate.matches.size(), 75u);
  EXPECT_EQ(d.finalMatchCount, candidate.matches.size());
  EXPECT_GT(d.candidateCount, d.descriptorMatchCount);
  EXPECT_FALSE(candidate.poseGiven);
  EXPECT_TRUE(sink.statuses.empty());
  // The found pose is the truth, not the drifted pose.
  const util::Transform& truth = loop.truePoses.at(newest);
  // These bounds are far below the drift of 0.8 m and 8°, so merely handing back the key frame's
  // own pose would fail.
  EXPECT_LT((candidate.pose.translation - truth.translation).norm(), 0.03);
  EXPECT_LT(yawError(candidate.pose, truth), 0.5 * kDegree);
  // Each pair joins the newest key frame's point to an earlier point of the same landmark.
  for (const DescriptorMatch& match : candidate.matches) {
    EXPECT_TRUE(loop.map->hasObservation(newest, match.query));
    EXPECT_EQ(loop.landmarkOf.at(match.query), loop.landmarkOf.at(match.mapPointId));
  }
}

TEST_F(LoopClosingTest, GivenPoseIsTriedFirstAndNeedsNoDescriptorMatching) {
  build();
  // The drifted pose is too far off for the 2° association; the true one is not.
  loop.map->keyFrame(newest, true).pose = loop.truePoses.at(newest);
  visibility->detect(*loop.map, newestKeyFrame(), loop.map->camera(0), true, false, candidate);
  ASSERT_NE(candidate.keyFrame, nullptr);
  EXPECT_TRUE(candidate.poseGiven);
  // Zero shows that the given pose alone led to the key frame.
  EXPECT_EQ(candidate.diagnostics.descriptorMatchCount, 0u);

  // Neither flag: candidate selection only.
  visibility->detect(*loop.map, newestKeyFrame(), loop.map->camera(0), false, false, candidate);
  EXPECT_EQ(candidate.keyFrame, nullptr);
  EXPECT_TRUE(candidate.matches.empty());
  EXPECT_GT(candidate.diagnostics.candidateCount, 0u);
}

TEST_F(LoopClosingTest, TiltDriftIsRefusedAndLeavesTheMapAsItWas) {
  test_support::LoopMapOptions options;
  // Without yaw drift, the rotation the closure has to undo is the tilt.
  options.yawDrift = 0.0;
  options.tiltDrift = 4.0 * kDegree;
  build(options);
  detect();
  ASSERT_NE(candidate.keyFrame, nullptr);
  // Taken after detect(), so the later comparison covers closeLoop alone.
  const std::string before = mapBytes(*loop.map);
  LoopDiagnostics result;
  EXPECT_FALSE(closer->closeLoop(*loop.map, newestKeyFrame(), candidate.keyFrame->id, nullptr,
                                 candidate.matches, true, 6, result));
  // Measured in degrees: undoing the 4° drift exceeds the default loopMaxTiltChange. As the solver
  // did not fail, the refusal comes from judging its solution, and it must come before poses are
  // written or points merged, or the bytes would differ.
  EXPECT_NEAR(result.maxTiltChange, 4.0, 0.3);
  EXPECT_TRUE(result.attempted);
  EXPECT_FALSE(result.solverFailed);
  EXPECT_EQ(mapBytes(*loop.map), before);

  // A limit above the tilt lets the same closure through.
  parameters.slam.loopMaxTiltChange = 5.0f;
  // The same matches can be used again because the refused call merged none of their points.
  EXPECT_TRUE(closer->closeLoop(*loop.map, newestKeyFrame(), candidate.keyFrame->id, nullptr,
                                candidate.matches, true, 6, result));
}

TEST_F(LoopClosingTest, ClosingCutsTheEndPointErrorAndMergesTheMatches) {
  build();
  detect();
  ASSERT_NE(candidate.keyFrame, nullptr);
  const util::Transform& truth = loop.truePoses.at(newest);
  // Measured before closing, because newestKeyFrame() refers into the map that the closure
  // changes.
  const double positionBefore = (newestKeyFrame().pose.translation - truth.translation).norm();
  const double yawBefore = yawError(newestKeyFrame().pose, truth);
  LoopDiagnostics result;
  ASSERT_TRUE(closer->closeLoop(*loop.map, newestKeyFrame(), candidate.keyFrame->id, nullptr,
                                candidate.matches, true, 6, result));
  const double positionAfter = (newestKeyFrame().pose.translation - truth.translation).norm();
  const double yawAfter = yawError(newestKeyFrame().pose, truth);
  RecordProperty("positionFactor", std::to_string(positionBefore / positionAfter));
  RecordProperty("yawFactor", std::to_string(yawBefore / yawAfter));
  std::printf("end point: position %.4f -> %.4f m (x%.0f), yaw %.3f -> %.4f deg (x%.0f)\n",
              positionBefore, positionAfter, positionBefore / positionAfter, yawBefore / kDegree,
              yawAfter / kDegree, yawBefore / yawAfter);
  // Both ends count and the ids have no gaps: from 4 back to 1 would be four key frames.
  EXPECT_EQ(result.pathLength, static_cast<std::uint64_t>(newest - candidate.keyFrame->id + 1));
  // With a drift of 0.8 m and 8°, a factor of 5 means ending below 0.16 m and 1.6°.
  EXPECT_GT(positionBefore / positionAfter, 5.0);
  EXPECT_GT(yawBefore / yawAfter, 5.0);
  for (const DescriptorMatch& match : candidate.matches) {
    // The earlier point is removed and the newest key frame's point stays, so after a closure the
    // mapPointId of a match no longer names a point in the map.
    EXPECT_FALSE(loop.map->hasMapPoint(match.mapPointId));
    EXPECT_TRUE(loop.map->hasMapPoint(match.query));
  }
}

}  // namespace
}  // namespace slam
