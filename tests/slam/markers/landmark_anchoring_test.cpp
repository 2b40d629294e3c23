// The landmark anchoring on a small map whose odometry is off by 1 m and 20 degrees of yaw: key
// frames in a chain of relative-pose constraints, map points they observe, one marker of known
// pose and its detections, all exact, with the loop closer of the SLAM step.

#include "slam/markers/landmark_anchoring.h"

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/loops/loop_candidate.h"
#include "slam/loops/loop_closer.h"
#include "slam/map/map_point_merger.h"
#include "slam/map/slam_map.h"
#include "tests/support/error_text.h"

namespace slam {
namespace {

constexpr std::int32_t kTagId = 3;
constexpr double kTagSize = 0.2;
constexpr int kCommitted = 4;
constexpr std::int32_t kPendingId = kCommitted + 1;

util::Transform yawTurn(const Eigen::Vector3d& translation, double degrees) {
  return util::Transform::make(
      translation,
      Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitZ())));
}

// The odometry's frame: 1 m and 20 degrees of yaw away from the world.
const util::Transform kOdometryOffset = yawTurn({1.0, -0.4, 0.2}, 20.0);

double angleBetween(const util::Transform& a, const util::Transform& b) {
  return a.rotation.normalized().angularDistance(b.rotation.normalized()) * 180.0 / M_PI;
}

class LandmarkAnchoringTest : public ::testing::Test {
 protected:
  LandmarkAnchoringTest() {
    parameters.slam.useLandmarks = true;
    merger = MapPointMerger::create(parameters);
    loopCloser = LoopCloser::create(*merger, parameters, nullptr);
    anchoring = LandmarkAnchoring::create(parameters.slam, *loopCloser);

    // Camera 1 sits 0.11 m to the right of camera 0 (the body frame).
    for (const std::int32_t id : {0, 1}) {
      CameraRecord& camera = map->addCamera(id);
      camera.model = createCameraModel(kIdentityModelKind, nullptr, 0);
      camera.transform = util::Transform::make({id == 1 ? -0.11 : 0.0, 0, 0},
                                               Eigen::Quaterniond::Identity());
    }
    // The marker upright on the wall y = 3, facing the key frames.
    Eigen::Matrix3d facing;
    facing << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    tagToWorld = util::Transform::make({0.3, 3.0, 1.4}, Eigen::Quaterniond(facing));
    AprilTagMarker& marker = map->addMarker(kTagId);
    marker.tagToWorld = tagToWorld;
    for (const Eigen::Vector3d& corner : tagCorners()) {
      marker.corners.push_back(util::transformPoint(tagToWorld, corner));
    }
    for (int i = 0; i < 12; ++i) {
      landmarks.emplace_back(-1.0 + 0.2 * i, 3.0, 0.8 + 0.1 * (i % 5));
    }

    for (std::int32_t id = 1; id <= kCommitted; ++id) {
      addKeyFrame(id, false);
      map->commitPendingKeyFrame();
    }
    addKeyFrame(kPendingId, false);
  }

  static std::vector<Eigen::Vector3d> tagCorners() {
    const double h = 0.5 * kTagSize;
    return {{-h, h, 0}, {h, h, 0}, {h, -h, 0}, {-h, -h, 0}};
  }

  // Body (camera 0) to world: along x, looking along world +y, z up.
  static util::Transform truePose(std::int32_t id) {
    Eigen::Matrix3d lookingAhead;
    lookingAhead << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    return util::Transform::make({0.25 * id - 0.6, 0.0, 1.5},
                                 Eigen::Quaterniond(lookingAhead) *
                                     Eigen::Quaterniond(Eigen::AngleAxisd(0.03 * id, Eigen::Vector3d::UnitY())));
  }

  // Pending key frame `id` where the odometry puts it, constrained from the newest committed one,
  // observing the map points and the marker (verified as asked) from camera 0.
  void addKeyFrame(std::int32_t id, bool verified) {
    KeyFrame& keyFrame = *map->beginKeyFrame(id);
    keyFrame.time = id;
    keyFrame.pose = kOdometryOffset * truePose(id);
    keyFrame.odometryPose = keyFrame.pose;
    if (map->keyFrameCount() > 0) {
      const KeyFrame& previous = map->keyFramesReversed().begin()->second;
      map->setPreviousKeyFrame(id, previous.id);
      std::array<float, 18> weights{};
      for (int i = 0; i < 3; ++i) {
        weights[4 * i] = 1e-4f;
        weights[9 + 4 * i] = 1e-4f;
      }
      map->addConstraint(previous.id, id)
          .setRelativePose(util::Transform::inverse(keyFrame.pose) * previous.pose, weights);
    }
    for (std::size_t i = 0; i < landmarks.size(); ++i) {
      const std::int32_t pointId = static_cast<std::int32_t>(i) + 1;
      // A point is placed by its first observer, where the odometry puts it.
      if (!map->hasMapPoint(pointId)) {
        map->addMapPoint(pointId).position = util::transformPoint(kOdometryOffset, landmarks[i]);
      }
      const Eigen::Vector3d p = util::transformPoint(util::Transform::inverse(truePose(id)), landmarks[i]);
      Observation& observation = map->addObservation(id, pointId);
      observation.entries.push_back({0, static_cast<float>(p.x() / p.z()),
                                     static_cast<float>(p.y() / p.z())});
      observation.distance = static_cast<float>(p.norm());
    }
    addDetection(id, 0, verified);
  }

  // The marker as camera `cameraIndex` of key frame `id` sees it.
  void addDetection(std::int32_t id, std::int32_t cameraIndex, bool verified) {
    const util::Transform cameraToWorld =
        truePose(id) * util::Transform::inverse(map->camera(cameraIndex).transform);
    AprilTagDetection& detection = map->addDetection(id, kTagId, cameraIndex);
    detection.tagPose = util::Transform::inverse(tagToWorld) * cameraToWorld;
    detection.corners.clear();
    for (const Eigen::Vector3d& corner : tagCorners()) {
      const Eigen::Vector3d p =
          util::transformPoint(util::Transform::inverse(detection.tagPose), corner);
      detection.corners.emplace_back(p.x() / p.z(), p.y() / p.z());
    }
    detection.verified = verified;
    detection.hasPose = true;
    detection.markerSize = static_cast<float>(kTagSize);
  }

  void setVerified(std::int32_t id, bool verified) {
    map->detection(id, kTagId, 0).verified = verified;
  }

  std::map<std::int32_t, util::Transform> poses() const {
    std::map<std::int32_t, util::Transform> result;
    for (const auto& entry : map->keyFrames()) result[entry.first] = entry.second.pose;
    result[kPendingId] = map->pendingKeyFrame()->pose;
    return result;
  }

  void expectAtTheTruth(double tolerance) {
    for (const auto& [id, pose] : poses()) {
      EXPECT_LT((pose.translation - truePose(id).translation).norm(), tolerance) << id;
      EXPECT_LT(angleBetween(pose, truePose(id)), 1e-3) << id;
    }
    for (std::size_t i = 0; i < landmarks.size(); ++i) {
      const std::int32_t pointId = static_cast<std::int32_t>(i) + 1;
      EXPECT_LT((map->mapPoint(pointId).position - landmarks[i]).norm(), tolerance) << pointId;
    }
  }

  odometry::Parameters parameters;
  std::unique_ptr<MapPointMerger> merger;
  std::unique_ptr<LoopCloser> loopCloser;
  std::unique_ptr<LandmarkAnchoring> anchoring;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  util::Transform tagToWorld;
  std::vector<Eigen::Vector3d> landmarks;
  LoopCandidate candidate;
};

TEST_F(LandmarkAnchoringTest, APendingKeyFrameWithoutVerifiedDetectionsIsNoFailure) {
  for (std::int32_t id = 1; id <= kCommitted; ++id) setVerified(id, true);
  const auto before = poses();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(anchoring->relocalize(*map, candidate));
  EXPECT_EQ(anchoring->failureCount(), 0u);
  EXPECT_FALSE(anchoring->shouldResetMap(*map));
  EXPECT_FALSE(anchoring->isAnchored());
  EXPECT_EQ(poses(), before);
}

// Two verified detections in the map are too few: nothing moves and no failure is counted. With
// three, the whole map (key frames and map points) moves onto the marker and the loop closer
// accepts it there.
TEST_F(LandmarkAnchoringTest, ThreeVerifiedDetectionsAnchorTheWholeMap) {
  setVerified(kPendingId, true);
  setVerified(1, true);
  setVerified(3, true);
  const auto before = poses();
  candidate.keyFrame = &map->keyFrame(1, false);
  EXPECT_FALSE(anchoring->relocalize(*map, candidate));
  EXPECT_EQ(candidate.keyFrame, nullptr);
  EXPECT_EQ(poses(), before);
  EXPECT_EQ(anchoring->failureCount(), 0u);

  setVerified(4, true);
  ASSERT_TRUE(anchoring->relocalize(*map, candidate));
  EXPECT_TRUE(anchoring->isAnchored());
  EXPECT_EQ(anchoring->failureCount(), 0u);
  expectAtTheTruth(1e-6);
}

// Once anchored, a call only re-solves: a pending key frame off its marker's pose is not
// placed there again.
TEST_F(LandmarkAnchoringTest, OnceAnchoredOnlyTheLoopCloserRuns) {
  for (const std::int32_t id : {1, 2, 3, kPendingId}) setVerified(id, true);
  ASSERT_TRUE(anchoring->relocalize(*map, candidate));
  map->commitPendingKeyFrame();
  addKeyFrame(kPendingId + 1, true);
  KeyFrame& next = *map->pendingKeyFrame();
  // Where the anchored map would put it: at the truth, shifted by 10 cm.
  next.pose = util::Transform::make(truePose(next.id).translation + Eigen::Vector3d(0.1, 0, 0),
                                    truePose(next.id).rotation);
  const util::Transform placed = next.pose;
  parameters.slam.loopSkipWriteBack = true;
  ASSERT_TRUE(anchoring->relocalize(*map, candidate));
  EXPECT_EQ(map->pendingKeyFrame()->pose, placed);
}

// The first detection is camera 1's: the body goes where that camera's pose puts it.
TEST_F(LandmarkAnchoringTest, AnchoringThroughTheSecondCameraPlacesTheBody) {
  for (const std::int32_t id : {1, 2, 3}) setVerified(id, true);
  map->removeDetections(kPendingId, kTagId);
  addDetection(kPendingId, 1, true);
  ASSERT_TRUE(anchoring->relocalize(*map, candidate));
  expectAtTheTruth(1e-6);
}

// The pending key frame's first detection is of a marker without a pose (not verified, stored
// at the identity): the verified one after it places the map.
TEST_F(LandmarkAnchoringTest, AnUnverifiedDetectionDoesNotPlaceTheMap) {
  for (const std::int32_t id : {1, 2, 3}) setVerified(id, true);
  map->removeDetections(kPendingId, kTagId);
  map->addMarker(1);
  AprilTagDetection& undefined = map->addDetection(kPendingId, 1, 0);
  undefined.corners = {{0.1f, 0.1f}, {0.2f, 0.1f}, {0.2f, 0.2f}, {0.1f, 0.2f}};
  addDetection(kPendingId, 0, true);
  ASSERT_EQ((*map->detectionsOf(kPendingId).begin()).tagId, 1);
  ASSERT_TRUE(anchoring->relocalize(*map, candidate));
  expectAtTheTruth(1e-6);
}

// Rejected re-solves (a key frame's odometry tilted 10 degrees away) count up to the limit; the
// reset is asked for once per limit, never with the limit 0 or without committed key frames.
TEST_F(LandmarkAnchoringTest, RejectedReSolvesLeadToAResetAtTheLimit) {
  for (const std::int32_t id : {1, 2, 3, kPendingId}) setVerified(id, true);
  KeyFrame& tilted = map->keyFrame(2, false);
  tilted.odometryPose.rotation =
      tilted.odometryPose.rotation *
      Eigen::Quaterniond(Eigen::AngleAxisd(10 * M_PI / 180, Eigen::Vector3d::UnitX()));

  std::vector<bool> resets;
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(anchoring->relocalize(*map, candidate));
    resets.push_back(anchoring->shouldResetMap(*map));
  }
  EXPECT_FALSE(anchoring->isAnchored());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(resets[i], i == 9 || i == 19) << "call " << i + 1;
  EXPECT_EQ(anchoring->failureCount(), 0u);

  // Without committed key frames nothing is reset, and the count stays.
  for (int i = 0; i < 10; ++i) anchoring->relocalize(*map, candidate);
  const std::unique_ptr<SlamMap> empty = SlamMap::create();
  EXPECT_FALSE(anchoring->shouldResetMap(*empty));
  EXPECT_EQ(anchoring->failureCount(), 10u);

  parameters.slam.maxFailedAnchorings = 0;
  for (int i = 0; i < 30; ++i) {
    anchoring->relocalize(*map, candidate);
    EXPECT_FALSE(anchoring->shouldResetMap(*map));
  }
}

TEST_F(LandmarkAnchoringTest, ADetectionOfAnUnknownMarkerIsALookupError) {
  for (const std::int32_t id : {1, 2, 3}) setVerified(id, true);
  AprilTagDetection& stray = map->addDetection(kPendingId, 8, 0);
  stray.verified = true;
  map->removeDetections(kPendingId, kTagId);
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { anchoring->relocalize(*map, candidate); }),
            "map::at");
  map->discardPendingKeyFrame();
  EXPECT_EQ(test_support::errorOf([&] { anchoring->relocalize(*map, candidate); }),
            "Quorlis error: x:1501");
}

}  // namespace
}  // namespace slam
