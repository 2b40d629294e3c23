#include "slam/loops/landmark_visibility.h"

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/loops/loop_candidate.h"
#include "slam/map/slam_map.h"
#include "tests/support/recording_debug_sink.h"

namespace slam {
namespace {

constexpr std::int32_t kExamined = 100;
constexpr std::int32_t kCandidateBase = 1000;
constexpr std::int32_t kCurrentBase = 2000;
constexpr std::int32_t kSharedBase = 3000;
constexpr double kExaminedTime = 10.0;
constexpr double kDegree = M_PI / 180.0;

// Key frames at the origin looking along +z through a 640 x 480 pinhole; earlier key frames
// observe candidate points, the examined key frame (at 10 s) observes current points at the same
// places with the same descriptors.
class LandmarkVisibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const double intrinsics[4] = {400.0, 400.0, 320.0, 240.0};
    map->addCamera(0).model = createCameraModel(kPinholeModelKind, intrinsics, 4);
  }

  void addKeyFrame(std::int32_t id, double time) {
    KeyFrame* keyFrame = map->beginKeyFrame(id);
    keyFrame->time = time;
    map->commitPendingKeyFrame();
  }

  // The place of pair i: spread over the image at 3 to 6 m.
  static Eigen::Vector3d place(int i) {
    std::mt19937 engine(static_cast<unsigned>(i) + 5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double z = 4.5 + 1.5 * unit(engine);
    const double x = 0.7 * unit(engine);
    const double y = 0.5 * unit(engine);
    return Eigen::Vector3d(x * z, y * z, z);
  }

  std::array<std::uint8_t, 32> descriptor(int i) const {
    std::mt19937 engine(static_cast<unsigned>(i) * 7 + 1);
    std::array<std::uint8_t, 32> bytes{};
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(engine() & 0xff);
    return bytes;
  }

  void observe(std::int32_t keyFrameId, std::int32_t mapPointId, const Eigen::Vector3d& position,
               int descriptorIndex, const Eigen::Vector3f& viewDirection) {
    if (!map->hasMapPoint(mapPointId)) {
      map->addMapPoint(mapPointId).position = position;
      map->resetDescriptors(mapPointId);
      FeatureRecord feature;
      feature.viewDirection = viewDirection;
      const auto bytes = descriptor(descriptorIndex);
      map->addDescriptor(mapPointId, feature, bytes.data(), bytes.size());
    }
    const Eigen::Vector2d pixel = 400.0 * position.hnormalized() + Eigen::Vector2d(320, 240);
    map->addObservation(keyFrameId, mapPointId)
        .entries.push_back({0, static_cast<float>(pixel.x()), static_cast<float>(pixel.y())});
  }

  // Pair i: candidate 1000 + i seen by `observers`, current point 2000 + i seen by the examined
  // key frame (which must exist).
  void addPair(int i, const std::vector<std::int32_t>& observers,
               const Eigen::Vector3f* storedDirection = nullptr) {
    const Eigen::Vector3d position = place(i);
    const Eigen::Vector3f direction =
        storedDirection != nullptr ? *storedDirection : position.normalized().cast<float>();
    for (std::int32_t observer : observers) {
      observe(observer, kCandidateBase + i, position, i, direction);
    }
    observe(kExamined, kCurrentBase + i, position, i, position.normalized().cast<float>());
  }

  // `count` points seen by both the examined key frame and `keyFrameId`.
  void share(std::int32_t keyFrameId, int count) {
    for (int j = 0; j < count; ++j) {
      const Eigen::Vector3d position = place(500 + j);
      observe(keyFrameId, kSharedBase + j, position, 500 + j, position.normalized().cast<float>());
      observe(kExamined, kSharedBase + j, position, 500 + j, position.normalized().cast<float>());
    }
  }

  void detect(bool tryGivenPose, bool relocalise) {
    sink.statuses.clear();
    visibility->detect(*map, map->keyFrame(kExamined, true), map->camera(0), tryGivenPose,
                       relocalise, candidate);
  }

  // Detection at the key frame's own pose that stops before the final estimate with `pairs`.
  void expectTooFewPairsAtGivenPose(std::uint64_t pairs) {
    detect(true, false);
    EXPECT_EQ(candidate.keyFrame, nullptr);
    EXPECT_EQ(candidate.diagnostics.associatedMatchCount, pairs);
    EXPECT_EQ(sink.statuses, (std::vector<std::int32_t>{TOO_FEW_MATCHES_BEFORE_FINAL_ESTIMATE}));
  }

  odometry::Parameters parameters;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  test_support::RecordingDebugSink sink{{}};
  std::unique_ptr<LandmarkVisibility> visibility = LandmarkVisibility::create(parameters, &sink);
  LoopCandidate candidate;
};

TEST_F(LandmarkVisibilityTest, KeyFramesYoungerThanTheGapGiveNoCandidates) {
  addKeyFrame(1, kExaminedTime - 4.9);
  addKeyFrame(kExamined, kExaminedTime);
  map->keyFrame(kExamined, true).pose.translation = Eigen::Vector3d(0.0, 0.0, 0.01);
  for (int i = 0; i < 20; ++i) addPair(i, {1});
  detect(false, true);
  EXPECT_EQ(candidate.keyFrame, nullptr);
  EXPECT_TRUE(candidate.matches.empty());
  EXPECT_EQ(candidate.pose, map->keyFrame(kExamined, true).pose);
  EXPECT_EQ(candidate.diagnostics.candidateCount, 0u);
  EXPECT_EQ(candidate.diagnostics.currentPointCount, 20u);
  EXPECT_EQ(sink.statuses, (std::vector<std::int32_t>{NO_CANDIDATE_POINTS}));
}

TEST_F(LandmarkVisibilityTest, WalkStopsAtTheFirstKeyFrameWithinTheGap) {
  addKeyFrame(1, kExaminedTime - 5.0);
  addKeyFrame(2, kExaminedTime - 4.9);
  addKeyFrame(3, kExaminedTime - 6.0);  // out of order: never reached
  addKeyFrame(kExamined, kExaminedTime);
  for (int i = 0; i < 30; ++i) addPair(i, {i < 10 ? 1 : (i < 20 ? 2 : 3)});
  detect(false, false);
  EXPECT_EQ(candidate.diagnostics.candidateCount, 10u);
  EXPECT_TRUE(candidate.matches.empty());
}

TEST_F(LandmarkVisibilityTest, KeyFramesSharingFiftyPointsAreNeighboursNotPlaces) {
  addKeyFrame(1, 0.0);
  addKeyFrame(kExamined, kExaminedTime);
  for (int i = 0; i < 10; ++i) addPair(i, {1});
  share(1, 49);
  detect(false, false);
  EXPECT_EQ(candidate.diagnostics.candidateCount, 10u);
  share(1, 50);
  detect(false, false);
  EXPECT_EQ(candidate.diagnostics.candidateCount, 0u);
}

TEST_F(LandmarkVisibilityTest, StoredViewDirectionsDecideVisibility) {
  addKeyFrame(1, 0.0);
  addKeyFrame(kExamined, kExaminedTime);
  const auto turned = [](int i, double degrees) {
    const Eigen::Vector3d d = place(i).normalized();
    const Eigen::Vector3d axis = d.cross(Eigen::Vector3d::UnitX()).normalized();
    return Eigen::Vector3f((Eigen::AngleAxisd(degrees * kDegree, axis) * d).cast<float>());
  };
  const Eigen::Vector3f near = turned(0, 59.5);
  const Eigen::Vector3f far = turned(1, 60.5);
  const Eigen::Vector3f zero = Eigen::Vector3f::Zero();
  addPair(0, {1}, &near);
  addPair(1, {1}, &far);
  addPair(2, {1}, &zero);
  addPair(3, {1});
  // Behind the camera.
  observe(1, kCandidateBase + 4, Eigen::Vector3d(0, 0, -3), 4, Eigen::Vector3f(0, 0, -1));
  detect(false, false);
  EXPECT_EQ(candidate.diagnostics.candidateCount, 2u);
}

TEST_F(LandmarkVisibilityTest, SeventyFivePairsPassAndSeventyFourDoNot) {
  addKeyFrame(1, 0.0);
  addKeyFrame(kExamined, kExaminedTime);
  for (int i = 0; i < 74; ++i) addPair(i, {1});
  expectTooFewPairsAtGivenPose(74);

  addPair(74, {1});
  detect(true, false);
  ASSERT_NE(candidate.keyFrame, nullptr);
  EXPECT_EQ(candidate.keyFrame->id, 1);
  EXPECT_TRUE(candidate.poseGiven);
  EXPECT_EQ(candidate.matches.size(), 75u);
  EXPECT_EQ(candidate.diagnostics.finalMatchCount, 75u);
  EXPECT_EQ(candidate.diagnostics.bestVoteCount, 75u);
  EXPECT_TRUE(sink.statuses.empty());
  for (const DescriptorMatch& match : candidate.matches) {
    EXPECT_EQ(match.mapPointId - kCandidateBase, match.query - kCurrentBase);
  }

  // One point 8 px off: still associated within 2°, but an outlier of the final estimate, which
  // keeps 74: status 4.
  map->observation(kExamined, kCurrentBase + 3).entries[0].x += 8.0f;
  detect(true, false);
  EXPECT_EQ(candidate.keyFrame, nullptr);
  EXPECT_EQ(sink.statuses, (std::vector<std::int32_t>{FINAL_ESTIMATE_FAILED}));
}

// Two observations of the examined key frame name map point 2000 (the second is filed under
// another id but points at 2000). The association then queries 2000 in two separate runs and the
// selector reports (2000, 1000) once per run: the pair must count once, else 74 pairs would pass
// the minimum of 75 before the final estimate.
TEST_F(LandmarkVisibilityTest, APairReportedTwiceByTheSelectorCountsOnce) {
  constexpr std::int32_t kAlias = 2500;
  addKeyFrame(1, 0.0);
  addKeyFrame(kExamined, kExaminedTime);
  for (int i = 0; i < 74; ++i) addPair(i, {1});
  map->addMapPoint(kAlias).position = place(0);
  const std::vector<ObservationEntry> entries = map->observation(kExamined, kCurrentBase).entries;
  Observation& alias = map->addObservation(kExamined, kAlias);
  alias.entries = entries;
  alias.mapPointId = kCurrentBase;

  expectTooFewPairsAtGivenPose(74);

  addPair(74, {1});
  detect(true, false);
  ASSERT_NE(candidate.keyFrame, nullptr);
  EXPECT_EQ(candidate.diagnostics.associatedMatchCount, 75u);
  EXPECT_EQ(candidate.diagnostics.bestVoteCount, 75u);
  ASSERT_EQ(candidate.matches.size(), 75u);
  std::vector<int> timesMatched(75, 0);
  for (const DescriptorMatch& match : candidate.matches) {
    ASSERT_EQ(match.query - kCurrentBase, match.mapPointId - kCandidateBase);
    ++timesMatched.at(static_cast<std::size_t>(match.query - kCurrentBase));
  }
  EXPECT_EQ(timesMatched, std::vector<int>(75, 1));
}

TEST_F(LandmarkVisibilityTest, VotesNeedTheMinimumAndTiesGoToTheSmallerId) {
  addKeyFrame(1, 0.0);
  addKeyFrame(2, 1.0);
  addKeyFrame(3, 2.0);
  addKeyFrame(4, 9.0);  // within the gap of the examined key frame: never votes
  addKeyFrame(kExamined, kExaminedTime);
  parameters.slam.loopMinMatchesBeforeFinal = 20;
  parameters.slam.loopMinFinalMatches = 20;
  // Nine each for key frames 2 and 3, two for key frame 1; key frame 4 sees all of them.
  for (int i = 0; i < 20; ++i) addPair(i, {i < 2 ? 1 : (i < 11 ? 2 : 3)});
  for (int i = 0; i < 20; ++i) map->addObservation(4, kCandidateBase + i).entries.push_back({0, 1, 1});
  detect(true, false);
  EXPECT_EQ(candidate.keyFrame, nullptr);
  EXPECT_EQ(candidate.diagnostics.bestVoteCount, 9u);
  EXPECT_EQ(sink.statuses, (std::vector<std::int32_t>{TOO_FEW_VOTES}));

  // One more for each: ten each, key frame 2 wins.
  map->addObservation(2, kCandidateBase + 0).entries.push_back({0, 1, 1});
  map->addObservation(3, kCandidateBase + 1).entries.push_back({0, 1, 1});
  detect(true, false);
  ASSERT_NE(candidate.keyFrame, nullptr);
  EXPECT_EQ(candidate.keyFrame->id, 2);
  EXPECT_EQ(candidate.diagnostics.bestVoteCount, 10u);
}

TEST_F(LandmarkVisibilityTest, DescriptorMatchingRelocalisesAMovedKeyFrame) {
  addKeyFrame(1, 0.0);
  addKeyFrame(kExamined, kExaminedTime);
  for (int i = 0; i < 120; ++i) addPair(i, {1});
  KeyFrame& examined = map->keyFrame(kExamined, true);
  examined.pose = util::Transform::make(
      Eigen::Vector3d(0.3, 0.1, -0.2),
      Eigen::Quaterniond(Eigen::AngleAxisd(10.0 * kDegree, Eigen::Vector3d::UnitY())));
  // The given pose is off: the association finds nothing, descriptor matching takes over.
  detect(true, true);
  ASSERT_NE(candidate.keyFrame, nullptr);
  EXPECT_FALSE(candidate.poseGiven);
  EXPECT_EQ(candidate.diagnostics.descriptorMatchCount, 120u);
  EXPECT_LT(candidate.pose.translation.norm(), 1e-3);
  EXPECT_LT(candidate.pose.rotation.angularDistance(Eigen::Quaterniond::Identity()), 1e-3);
  EXPECT_EQ(sink.statuses, (std::vector<std::int32_t>{TOO_FEW_MATCHES_BEFORE_FINAL_ESTIMATE}));

  // Too few descriptor pairs survive the first estimate.
  map = SlamMap::create();
  SetUp();
  addKeyFrame(1, 0.0);
  addKeyFrame(kExamined, kExaminedTime);
  for (int i = 0; i < 14; ++i) addPair(i, {1});
  detect(false, true);
  EXPECT_EQ(candidate.keyFrame, nullptr);
  EXPECT_EQ(sink.statuses, (std::vector<std::int32_t>{TOO_FEW_FIRST_ESTIMATE_MATCHES}));
}

// Every described point of the map but the examined key frame's own.
TEST_F(LandmarkVisibilityTest, WholeMapDetectionTakesEveryDescribedPoint) {
  addKeyFrame(1, kExaminedTime - 1.0);  // within the gap: detect would find nothing
  addKeyFrame(kExamined, kExaminedTime);
  parameters.slam.slamLoopClosureMinTimeGap = 0;
  for (int i = 0; i < 80; ++i) addPair(i, {1});
  visibility->detectInMap(*map, map->keyFrame(kExamined, true), map->camera(0), candidate);
  ASSERT_NE(candidate.keyFrame, nullptr);
  EXPECT_EQ(candidate.keyFrame->id, 1);
  EXPECT_EQ(candidate.diagnostics.candidateCount, 80u);
  EXPECT_FALSE(visibility->isTrackedMapPoint(kCandidateBase));
}

// Stereo tracks give a point twice. Taken as candidates, the examined key frame's own points paired
// with their twins by descriptor ahead of the map's: the key frame stayed where its own (odometry)
// world had it, and no earlier key frame got a vote.
TEST_F(LandmarkVisibilityTest, WholeMapDetectionPairsNoPointWithTheKeyFramesOwn) {
  constexpr std::int32_t kTwinBase = 4000;
  addKeyFrame(1, 0.0);
  addKeyFrame(kExamined, kExaminedTime);
  const Eigen::Vector3d odometryShift(0.4, -0.2, 0.3);
  for (int i = 0; i < 80; ++i) {
    addPair(i, {1});
    FeatureRecord feature;
    feature.viewDirection = place(i).normalized().cast<float>();
    // The map's point differs from the current one in a bit of its descriptor.
    const auto bytes = descriptor(i);
    auto changed = bytes;
    changed[0] ^= 1;
    map->resetDescriptors(kCandidateBase + i);
    map->addDescriptor(kCandidateBase + i, feature, changed.data(), changed.size());
    // The current point and its twin stand in the odometry's world.
    map->mapPoint(kCurrentBase + i).position += odometryShift;
    const std::int32_t twin = kTwinBase + i;
    map->addMapPoint(twin).position = place(i) + odometryShift;
    map->resetDescriptors(twin);
    map->addDescriptor(twin, feature, bytes.data(), bytes.size());
    map->addObservation(kExamined, twin).entries =
        map->observation(kExamined, kCurrentBase + i).entries;
  }
  map->keyFrame(kExamined, true).pose.translation = odometryShift;
  visibility->detectInMap(*map, map->keyFrame(kExamined, true), map->camera(0), candidate);
  ASSERT_NE(candidate.keyFrame, nullptr);
  EXPECT_EQ(candidate.keyFrame->id, 1);
  EXPECT_LT(candidate.pose.translation.norm(), 1e-3);
  for (const DescriptorMatch& match : candidate.matches) {
    EXPECT_GE(match.mapPointId, kCandidateBase);
    EXPECT_LT(match.mapPointId, kCurrentBase);
  }
}

// A relocalised key frame's pose, and the viewing directions its points were stored with, stand in
// the odometry's world, turned against the map's (here by 90 degrees). The association at the
// estimated pose sees the queries from that pose: judged by their stored directions, every
// candidate was seen from too different a direction, and the pairs stayed the 40 that the
// descriptor matching found (60 points are closer in descriptor to points elsewhere).
TEST_F(LandmarkVisibilityTest, TheAssociationSeesTheQueriesFromTheEstimatedPose) {
  constexpr std::int32_t kDecoyBase = 5000;
  constexpr int kPairs = 100;
  constexpr int kDescriptorMatched = 40;
  addKeyFrame(1, 0.0);
  addKeyFrame(kExamined, kExaminedTime);
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()));
  for (int i = 0; i < kPairs; ++i) {
    addPair(i, {1});
    const Eigen::Vector3d position = place(i);
    const auto bytes = descriptor(i);
    FeatureRecord seen;
    seen.viewDirection = (turn * position.normalized()).cast<float>();
    map->mapPoint(kCurrentBase + i).position = turn * position;
    map->resetDescriptors(kCurrentBase + i);
    map->addDescriptor(kCurrentBase + i, seen, bytes.data(), bytes.size());
    // The map's point is 8 bits off in descriptor; for 60 points another one elsewhere has the
    // current point's descriptor itself.
    FeatureRecord stored;
    stored.viewDirection = position.normalized().cast<float>();
    auto changed = bytes;
    changed[3] ^= 0xff;
    map->resetDescriptors(kCandidateBase + i);
    map->addDescriptor(kCandidateBase + i, stored, changed.data(), changed.size());
    if (i < kDescriptorMatched) continue;
    map->addMapPoint(kDecoyBase + i).position = Eigen::Vector3d(-position.x(), position.z(), 8.0);
    map->resetDescriptors(kDecoyBase + i);
    map->addDescriptor(kDecoyBase + i, stored, bytes.data(), bytes.size());
  }
  map->keyFrame(kExamined, true).pose = util::Transform::make(Eigen::Vector3d::Zero(), turn);
  visibility->detectInMap(*map, map->keyFrame(kExamined, true), map->camera(0), candidate);
  EXPECT_EQ(candidate.diagnostics.firstEstimateMatchCount,
            static_cast<std::uint64_t>(kDescriptorMatched));
  ASSERT_NE(candidate.keyFrame, nullptr);
  EXPECT_EQ(candidate.keyFrame->id, 1);
  EXPECT_EQ(candidate.matches.size(), static_cast<std::size_t>(kPairs));
  EXPECT_LT(candidate.pose.translation.norm(), 1e-3);
  EXPECT_LT(candidate.pose.rotation.angularDistance(Eigen::Quaterniond::Identity()), 1e-3);
}

// A key frame of a map file carries the time of another session: the time gap that keeps the
// run's own recent past from counting as a place seen again does not apply to it. Key frame 1 is
// as old as the examined one; only as a key frame of a loaded map does it give candidates and
// votes, to the search around the examined key frame and to the whole-map detection alike.
TEST_F(LandmarkVisibilityTest, TheTimeGapLeavesTheKeyFramesOfAMapFileOut) {
  addKeyFrame(1, kExaminedTime);
  addKeyFrame(kExamined, kExaminedTime);
  for (int i = 0; i < 80; ++i) addPair(i, {1});
  for (const bool loaded : {false, true}) {
    SCOPED_TRACE(loaded);
    map->setFirstSessionKeyFrameId(loaded ? kExamined : 0);
    detect(false, true);
    EXPECT_EQ(candidate.keyFrame != nullptr, loaded);
    EXPECT_EQ(candidate.diagnostics.candidateCount, loaded ? 80u : 0u);
    sink.statuses.clear();
    visibility->detectInMap(*map, map->keyFrame(kExamined, true), map->camera(0), candidate);
    EXPECT_EQ(candidate.keyFrame != nullptr, loaded);
    EXPECT_EQ(sink.statuses,
              loaded ? std::vector<std::int32_t>{} : std::vector<std::int32_t>{TOO_FEW_VOTES});
  }
}

}  // namespace
}  // namespace slam
