// A SLAM session anchored at AprilTag markers: a rendered room with three tag36h11 markers of
// known pose on a wall, a camera walking along it, and an odometry whose trail is off by 1 m and
// 20 degrees of yaw. The SLAM step with useLandmarks detects the markers in every key frame,
// anchors the map once three verified detections are in, and from then on the map stands where
// the world is.

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/entry/internal/sync_slam_core.h"
#include "slam/map/slam_map.h"
#include "tests/support/landmark_tracks.h"
#include "tests/support/marker_scene.h"
#include "tests/support/temporary_directory.h"
#include "tracker/frames/frame_set.h"

namespace slam {
namespace {

using test_support::MarkerScene;
using test_support::PlacedMarker;

constexpr int kKeyFrames = 6;

// The room of the map-building tests, 6 x 5 x 3 m; the rig walks along x looking at the +y wall.
Eigen::Isometry3d leftPose(double step) {
  const Eigen::Vector3d eye(-0.5 + 0.2 * step, 0.3, 1.5);
  const double heading = M_PI / 2 + 0.08 * std::sin(1.3 * step);
  return test_support::lookAt(eye, eye + Eigen::Vector3d(std::cos(heading), std::sin(heading), 0),
                              Eigen::Vector3d(0, 0, 1));
}

// Upright on the wall y = 2.5 (a millimetre in front of it), facing the room.
PlacedMarker wallMarker(std::int32_t id, double x, double z) {
  PlacedMarker marker;
  marker.id = id;
  marker.tagToWorld.linear() << 1, 0, 0, 0, 0, 1, 0, -1, 0;
  marker.tagToWorld.translation() = Eigen::Vector3d(x, 2.499, z);
  return marker;
}

util::Transform toTransform(const Eigen::Isometry3d& pose) {
  return util::Transform::fromMatrix(pose.matrix());
}

// The odometry's frame: 1 m and 20 degrees of yaw away from the world.
util::Transform odometryOffset() {
  return util::Transform::make(
      {0.8, -0.6, 0.0},
      Eigen::Quaterniond(Eigen::AngleAxisd(20.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ())));
}

TEST(LandmarkSession, TheMapIsAnchoredAtTheMarkersAndStandsAtTheTruth) {
  test_support::Scene room(7);
  Eigen::Isometry3d box = Eigen::Isometry3d::Identity();
  box.translation() = Eigen::Vector3d(0, 0, 1.5);
  room.addBox(box, Eigen::Vector3d(6, 5, 3));
  const MarkerScene scene({wallMarker(2, -0.6, 1.55), wallMarker(11, 0.15, 1.2),
                           wallMarker(40, 0.8, 1.75)},
                          room);
  test_support::TemporaryDirectory folder;
  const std::string definitions = folder / "markers.json";
  scene.writeDefinitions(definitions);

  odometry::Parameters parameters;
  parameters.slam.useLandmarks = true;
  parameters.slam.aprilTagsEnabled = true;
  parameters.slam.aprilTagPath = definitions;
  parameters.slam.aprilTagStoreDetections = true;

  const std::shared_ptr<const tracker::Camera> camera = MarkerScene::rigCamera();
  const test_support::LandmarkTracks tracks(scene.scene(), *camera, leftPose, {0.0, 2.0, 4.0},
                                            150, 3);
  const auto trailPose = [](int step) {
    return odometryOffset() * toTransform(leftPose(step));
  };
  const auto request = [&](int step) {
    Slam::Input input;
    input.frameSet = scene.frameSet(leftPose(step), test_support::RigFrames::LEFT, parameters, 2);
    input.frameNumber = step;
    input.tracks = tracks.at(step);
    for (int back = 0; back < 2 && step - back >= 0; ++back) {
      Slam::TrailPose& entry = input.trailPoses.emplace_back();
      entry.cameraPose = util::Transform::toMatrix(util::Transform::inverse(trailPose(step - back)));
      entry.orientationSpread = Eigen::Matrix3d::Identity() * 1e-4;
      entry.positionCovariance = Eigen::Matrix3d::Identity() * 1e-4;
      entry.time = step - back;
      entry.frameNumber = step - back;
    }
    return input;
  };

  std::unique_ptr<SyncSlam> slam = createSyncSlam(parameters, request(0), nullptr, nullptr);
  SlamMap& map = static_cast<SyncSlamCore&>(*slam).map();
  Slam::Result result;
  int anchoredAt = -1;
  for (int step = 0; step < kKeyFrames; ++step) {
    int verified = 0;
    for (const auto& entry : map.keyFrames()) {
      for (const AprilTagDetection& detection : map.detectionsOf(entry.first)) {
        verified += detection.verified ? 1 : 0;
      }
    }
    slam->process(request(step), result);
    std::printf("step %d: %d verified detections before, %zu key frames after, %s\n", step,
                verified, static_cast<std::size_t>(map.keyFrameCount()),
                result.ready ? "anchored" : "not anchored");
    // Anchored at the first step with three verified detections in the map, and for good.
    EXPECT_EQ(result.ready, anchoredAt >= 0 || verified >= 3) << "step " << step;
    if (result.ready && anchoredAt < 0) anchoredAt = step;
  }
  ASSERT_GE(anchoredAt, 0);
  EXPECT_LE(anchoredAt, 2);

  double worstPosition = 0.0;
  double worstAngle = 0.0;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    const util::Transform truth = toTransform(leftPose(keyFrame.frameNumber));
    worstPosition = std::max(worstPosition, (keyFrame.pose.translation - truth.translation).norm());
    worstAngle = std::max(worstAngle, keyFrame.pose.rotation.normalized().angularDistance(
                                          truth.rotation.normalized()) *
                                          180.0 / M_PI);
  }
  // Every map point where its observations put it from the true key-frame poses.
  const CameraModel& model = *map.camera(0).model;
  double worstPoint = 0.0;
  std::size_t points = 0;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    const util::Transform truth = toTransform(leftPose(keyFrame.frameNumber));
    for (const Observation& observation : map.observationsOf(id)) {
      if (!(observation.distance > 0.0f)) continue;
      const ObservationEntry& entry = observation.entries.front();
      Eigen::Vector3d bearing;
      ASSERT_TRUE(model.pixelToBearing({entry.x, entry.y}, bearing));
      const Eigen::Vector3d seen =
          util::transformPoint(truth, bearing * static_cast<double>(observation.distance));
      worstPoint = std::max(worstPoint, (map.mapPoint(observation.mapPointId).position - seen).norm());
      ++points;
    }
  }
  std::printf("anchored at step %d; worst key frame %.1f mm and %.2f deg, worst of %zu map-point "
              "observations %.1f mm\n",
              anchoredAt, 1000 * worstPosition, worstAngle, points, 1000 * worstPoint);
  EXPECT_LT(worstPosition, 0.05);
  EXPECT_LT(worstAngle, 1.0);
  EXPECT_GT(points, 100u);
  EXPECT_LT(worstPoint, 0.05);

  // Every re-solve rejected from here on: the second rejection starts a new map, in which the
  // same step makes the first key frame.
  parameters.slam.loopMaxTiltChange = -1.0f;
  parameters.slam.maxFailedAnchorings = 2;
  slam->process(request(kKeyFrames), result);
  EXPECT_EQ(map.keyFrameCount(), kKeyFrames + 1u);
  slam->process(request(kKeyFrames + 1), result);
  ASSERT_EQ(map.keyFrameCount(), 1u);
  EXPECT_EQ(map.keyFrames().begin()->second.frameNumber, kKeyFrames + 1);
}

}  // namespace
}  // namespace slam
