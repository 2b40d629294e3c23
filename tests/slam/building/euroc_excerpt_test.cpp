// Map building on the real EuRoC excerpt: the landed feature tracker follows the stereo frames,
// every tenth frame becomes a key frame through the VIO-constraint module on a still pose trail
// (the vehicle stands on the ground), and the track module makes and fuses stereo map points.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/building/map_point_creation.h"
#include "slam/building/map_pruner.h"
#include "slam/building/vio_constraint_module.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/euroc_data.h"
#include "tests/support/shared_data.h"
#include "tests/support/tracker_session.h"

namespace slam {
namespace {

constexpr int kKeyFrameStep = 10;

// The odometry bridge's depth of a track seen by both cameras: its range in camera 0.
float stereoDepth(const tracker::Feature& track, const tracker::Camera& left,
                  const tracker::Camera& right, const util::Transform& rightToLeft) {
  if (!tracker::isValid(track.status[1]) || track.cameraIndex[1] != 1) return -1.0f;
  Eigen::Vector3d leftRay, rightRay, point;
  if (!left.pixelToRay({track.pixel[0].x, track.pixel[0].y}, leftRay) ||
      !right.pixelToRay({track.pixel[1].x, track.pixel[1].y}, rightRay) ||
      !triangulateRays(leftRay, rightRay, rightToLeft, 0.25, 20.0, point)) {
    return -1.0f;
  }
  return static_cast<float>(point.norm());
}

TEST(EurocExcerpt, StillStereoKeyFramesFuseTheirPoints) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const api::CameraCalibrations calibration = test_support::readEurocCalibration();
  ASSERT_EQ(calibration.size(), 2u);
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  tracker::Matrix4dList imuToCamera;
  for (const api::CameraCalibration& camera : calibration) {
    cameras.push_back(tracker::createCamera(camera, camera.imageWidth, camera.imageHeight));
    imuToCamera.push_back(camera.imuToCamera);
  }
  const util::Transform rightToLeft =
      util::Transform::fromMatrix(imuToCamera[0] * imuToCamera[1].inverse());

  odometry::Parameters parameters;
  test_support::TrackerSession session(parameters, cameras, imuToCamera);
  std::int32_t nextMapPointId = 1;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::unique_ptr<VioConstraintModule> module;
  std::unique_ptr<MapPruner> pruner = MapPruner::create(parameters.slam);

  std::ifstream list(test_support::sharedDataPath(std::string(test_support::kEurocFolder) +
                                                  "/mav0/cam0/data.csv"));
  std::string line;
  std::vector<std::string> names;
  while (std::getline(list, line)) {
    if (!line.empty() && line[0] != '#') names.push_back(line.substr(line.find(',') + 1));
  }
  ASSERT_GT(names.size(), 60u);

  // The stillness: every trail pose is the rig at rest, camera 0 seen from the world.
  const Eigen::Matrix4d restingCamera = imuToCamera[0];
  std::vector<std::int32_t> firstPointOf;
  std::vector<int> stereoPointCounts;
  for (std::size_t frame = 0; frame < names.size(); ++frame) {
    while (!names[frame].empty() && std::isspace(static_cast<unsigned char>(names[frame].back()))) {
      names[frame].pop_back();
    }
    const std::vector<cv::Mat> images = {
        test_support::readGreyPng(test_support::eurocFramePath(0, names[frame])),
        test_support::readGreyPng(test_support::eurocFramePath(1, names[frame]))};
    std::shared_ptr<tracker::FrameSet> frameSet = session.frameSet(images, frame * 0.05);
    const std::vector<tracker::Feature> tracks = session.track(frameSet).tracks;
    if (frame % kKeyFrameStep != 0) continue;

    Slam::Input request;
    request.frameSet = frameSet;
    request.frameNumber = static_cast<std::int32_t>(frame);
    request.tracks = tracks;
    for (tracker::Feature& track : request.tracks) {
      track.depth = stereoDepth(track, *cameras[0], *cameras[1], rightToLeft);
    }
    for (const int back : {0, kKeyFrameStep}) {
      if (static_cast<int>(frame) - back < 0) break;
      Slam::TrailPose pose;
      pose.cameraPose = restingCamera;
      pose.frameNumber = static_cast<std::int32_t>(frame) - back;
      request.trailPoses.push_back(pose);
    }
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
