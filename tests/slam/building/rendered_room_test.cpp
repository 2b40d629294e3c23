// The map-building modules on a rendered textured room: a stereo rig like the EuRoC one (two
// pinhole cameras 752 x 480, 0.11 m baseline) moves at 0.5 m/s with key frames at 10 Hz. A small
// harness plays the SLAM step's order: the VIO-constraint module makes the key frame from the
// true pose trail and the odometry's tracks (here: landmarks the camera sees), then commit, finish
// the predecessor, prune, fold the pose into the correction and drop the carried motion. The map
// points are checked against the rendered geometry.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/building/map_point_triangulator.h"
#include "slam/building/map_pruner.h"
#include "slam/building/track_module.h"
#include "slam/building/vio_constraint_module.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/landmark_tracks.h"
#include "tests/support/rendered_loop.h"
#include "tests/support/scene_renderer.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

namespace slam {
namespace {

constexpr int kWidth = test_support::kRoomRigWidth;
constexpr int kHeight = test_support::kRoomRigHeight;
constexpr double kFocal = test_support::kRoomRigFocal;
constexpr double kCentreX = test_support::kRoomRigCentreX;
constexpr double kCentreY = test_support::kRoomRigCentreY;
constexpr double kBaseline = test_support::kRoomRigBaseline;
constexpr double kSpeed = 0.5;             // m/s
constexpr double kKeyFrameInterval = 0.1;  // s

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * (values.size() - 1) + 0.5)];
}

util::Transform toTransform(const Eigen::Isometry3d& pose) {
  return util::Transform::fromMatrix(pose.matrix());
}

// The textured room (6 x 5 x 3 m with a box in it); the rig walks along x looking at the +y wall,
// 2.8 m away, and sways its heading by up to 10 degrees.
class RenderedRoom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scene = new test_support::Scene(test_support::texturedRoom()); }
  static void TearDownTestSuite() {
    delete scene;
    scene = nullptr;
  }

  static Eigen::Isometry3d leftPose(double time) {
    const Eigen::Vector3d eye(-0.8 + kSpeed * time, -0.3, 1.5);
    const double heading = M_PI / 2 + 0.17 * std::sin(1.3 * time);
    const Eigen::Vector3d target = eye + Eigen::Vector3d(std::cos(heading), std::sin(heading), 0);
    return test_support::lookAt(eye, target, Eigen::Vector3d(0, 0, 1));
  }

  // The frame set of one time step: the left image, and the right one for stereo, with the rig's
  // layout (the IMU frame is the left camera's).
  std::shared_ptr<tracker::FrameSet> frameSetAt(double time, bool stereo) {
    const test_support::StereoPoses poses = test_support::stereoPoses(leftPose(time), kBaseline);
    auto frameSet = std::make_shared<tracker::FrameSet>();
    const std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
    frameSet->reset(0, layout, time);
    frameSet->resize(stereo ? 2 : 1);
    test_support::RenderOptions options;
    options.samplesPerAxis = 2;
    for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
      const test_support::View view{*camera, i == 0 ? poses.leftToWorld : poses.rightToWorld};
      tracker::CameraFrame& frame = *frameSet->frames[i];
      frame.setReady(true);
      frame.camera = camera;
      frame.bitmap = util::Bitmap::createFromMat(test_support::renderImage(*scene, view, options));
    }
    std::vector<std::size_t> cameraOf;
    tracker::FrameSetConfig::Matrices imuToCamera;
    for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
      cameraOf.push_back(i);
      imuToCamera.push_back(
          i == 0 ? Eigen::Matrix4d::Identity()
                 : Eigen::Matrix4d((poses.rightToWorld.inverse() * poses.leftToWorld).matrix()));
    }
    layout->rebuild(*frameSet, cameraOf, imuToCamera, {}, parameters);
    return frameSet;
  }

  // The surface point that camera 0 sees at a pixel at `time`.
  std::optional<test_support::PixelGeometry> truthAt(double time, const Eigen::Vector2f& pixel) {
    return test_support::tracePixel(*scene, {*camera, leftPose(time)}, pixel.cast<double>());
  }

  // The request of key frame k: the frame set, the tracks and the true trail back to key frame
  // k - 1.
  Slam::Input requestAt(int k, bool stereo, const test_support::LandmarkTracks& landmarks) {
    const double time = k * kKeyFrameInterval;
    Slam::Input request;
    request.frameSet = frameSetAt(time, stereo);
    request.frameNumber = k;
    request.tracks = landmarks.at(time);
    for (int back = 0; back < 2 && k - back >= 0; ++back) {
      Slam::TrailPose entry;
      entry.cameraPose = util::Transform::toMatrix(
          util::Transform::inverse(toTransform(leftPose(time - back * kKeyFrameInterval))));
      entry.frameNumber = k - back;
      request.trailPoses.push_back(entry);
    }
    return request;
  }

  // Landmarks where 150 random pixels of camera 0 meet the room at 0, 1 and 2 s.
  test_support::LandmarkTracks tracks() const {
    return test_support::LandmarkTracks(*scene, *camera, leftPose, {0.0, 1.0, 2.0}, 150, 3);
  }

  // The key frame that made a map point.
  std::int32_t makerOf(std::int32_t mapPointId) const {
    return static_cast<std::int32_t>(
        std::upper_bound(firstPointOf.begin(), firstPointOf.end(), mapPointId) -
        firstPointOf.begin());
  }

  static test_support::Scene* scene;
  std::shared_ptr<const tracker::Camera> camera =
      tracker::createCamera(test_support::describeCamera(tracker::CameraModelKind::PINHOLE, kFocal,
                                                         kFocal, kCentreX, kCentreY),
                            kWidth, kHeight);
  odometry::Parameters parameters;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::int32_t nextMapPointId = 1;
  std::vector<std::int32_t> firstPointOf;  // per key frame, its first map-point id
};

test_support::Scene* RenderedRoom::scene = nullptr;

TEST_F(RenderedRoom, StereoKeyFramesBuildAMapOfTheTrueSurfaces) {
  const test_support::LandmarkTracks landmarks = tracks();
  std::unique_ptr<VioConstraintModule> module;
  std::unique_ptr<MapPruner> pruner = MapPruner::create(parameters.slam);
  std::vector<double> stereoErrors;
  std::int64_t fusedObservations = 0;
  std::int64_t trackObservations = 0;
  std::int64_t madePoints = 0;
  const int keyFrames = 24;
  for (int k = 0; k < keyFrames; ++k) {
    const double time = k * kKeyFrameInterval;
    const Slam::Input request = requestAt(k, true, landmarks);
    if (module == nullptr) {
      module = VioConstraintModule::create(&nextMapPointId, *request.frameSet, parameters, nullptr);
    }
    firstPointOf.push_back(nextMapPointId);
    module->addKeyFrame(*map, request, false);
    KeyFrame& keyFrame = map->commitPendingKeyFrame();
    const std::int32_t id = keyFrame.id;

    // The key frame's observations against the rendered surfaces.
    const CameraModel& model = *map->camera(0).model;
    int observations = 0, earlier = 0, far = 0, fused = 0;
    for (const Observation& observation : map->observationsOf(id)) {
      ++observations;
      const ObservationEntry& entry = observation.entries.front();
      Eigen::Vector2f pixel;
      ASSERT_TRUE(model.modelToPixel(Eigen::Vector2f(entry.x, entry.y), pixel));
      const auto truth = truthAt(time, pixel);
      ASSERT_TRUE(truth.has_value());
      const bool fromTrack = module->trackOfMapPoint(observation.mapPointId) >= 0;
      const std::int32_t maker = makerOf(observation.mapPointId);
      if (maker < id) {
        ++earlier;
        if (!fromTrack) ++fused;
      }
      if (maker == id && !fromTrack && observation.distanceFixed) {
        stereoErrors.push_back(std::abs(observation.distance - truth->range) / truth->range);
      }
      if ((map->mapPoint(observation.mapPointId).position - truth->worldPoint).norm() > 0.05) {
        ++far;
      }
    }
    const int made = nextMapPointId - firstPointOf.back();
    madePoints += made;
    fusedObservations += fused;
    trackObservations += earlier - fused;
    std::printf(
        "key frame %2d: %3d observations, %3d of earlier points (%3d fused stereo "
        "points), %2d over 5 cm, %3d points made\n",
        id, observations, earlier, fused, far, made);
    EXPECT_GT(observations, 100);
    if (id > 1) {
      EXPECT_GE(earlier, 0.4 * observations) << "key frame " << id;
    }
    EXPECT_LT(far, 0.05 * observations) << "key frame " << id;

    const KeyFrame* previous = keyFrame.previous;
    if (previous != nullptr) pruner->finishKeyFrame(*map, *previous);
    pruner->pruneOld(*map);
    module->updateOdometryCorrection(keyFrame.pose, false);
    module->resetCarriedMotion();
  }
  const double median = quantile(stereoErrors, 0.5);
  const double p95 = quantile(stereoErrors, 0.95);
  std::printf(
      "stereo distance error: median %.2f %%, 95th percentile %.2f %% of %zu new stereo "
      "points; %lld points made; observations of earlier points: %lld fused, %lld "
      "through tracks\n",
      100 * median, 100 * p95, stereoErrors.size(), static_cast<long long>(madePoints),
      static_cast<long long>(fusedObservations), static_cast<long long>(trackObservations));
  EXPECT_LE(median, 0.02);
  EXPECT_LE(p95, 0.08);
  EXPECT_GT(fusedObservations, 0);
}

TEST_F(RenderedRoom, FusionIntoTheNewPointTakesOverTheOldOne) {
  // Three key frames through the VIO-constraint module tie the map together; the fourth comes
  // without tracks and goes through a track module that merges into the new points.
  const test_support::LandmarkTracks landmarks = tracks();
  std::unique_ptr<VioConstraintModule> vio;
  for (int k = 0; k < 3; ++k) {
    const Slam::Input request = requestAt(k, true, landmarks);
    if (vio == nullptr) {
      vio = VioConstraintModule::create(&nextMapPointId, *request.frameSet, parameters, nullptr);
    }
    vio->addKeyFrame(*map, request, false);
    map->commitPendingKeyFrame();
    vio->resetCarriedMotion();
  }
  parameters.slam.importTracks = false;
  const Slam::Input request = requestAt(3, true, landmarks);
  vio->addKeyFrame(*map, request, false);
  KeyFrame& keyFrame = *map->pendingKeyFrame();
  ASSERT_TRUE(map->mapPointIdList(keyFrame.id).empty());
  const std::unique_ptr<TrackModule> module =
      TrackModule::create(&nextMapPointId, *request.frameSet, parameters, nullptr);

  // The older points with their positions and observers before the merge.
  std::map<std::int32_t, std::pair<Eigen::Vector3d, std::vector<std::int32_t>>> older;
  for (const auto& [id, point] : map->mapPoints()) {
    older[id] = {point.position, map->sortedObservers(id)};
  }
  const std::int32_t firstNew = nextMapPointId;
  TrackMapPoints trackToMapPoint;
  TrackMapPoints mapPointToTrack;
  const util::Transform relativePose =
      util::Transform::compose(util::Transform::inverse(keyFrame.pose), keyFrame.previous->pose);
  const std::int64_t count = module->process(
      static_cast<float>(kFocal), *map, keyFrame, keyFrame.previous, *request.frameSet, nullptr,
      map->camera(0), 1, trackToMapPoint, mapPointToTrack, relativePose, true, true);

  // Each older point that went lives on as a new point of the fourth key frame: same position,
  // the old observers and the new key frame.
  int merged = 0;
  for (const auto& [id, before] : older) {
    if (map->hasMapPoint(id)) continue;
    ++merged;
    std::int32_t heir = -1;
    for (const std::int32_t candidate : map->mapPointIdList(keyFrame.id)) {
      if (candidate >= firstNew && map->mapPoint(candidate).position == before.first) {
        heir = candidate;
      }
    }
    ASSERT_NE(heir, -1) << "old map point " << id;
    for (const std::int32_t observer : before.second) {
      EXPECT_TRUE(map->hasObservation(observer, heir));
    }
  }
  std::printf("fusion into new points: %d older map points taken over (module count %lld)\n",
              merged, static_cast<long long>(count));
  EXPECT_GT(merged, 20);
}

TEST_F(RenderedRoom, FlowStereoPointsKeepTheRightCameraMeasurementOnRequest) {
  const std::shared_ptr<tracker::FrameSet> frameSet = frameSetAt(0.0, true);
  const double intrinsics[4] = {kFocal, kFocal, kCentreX, kCentreY};
  map->addCamera(0).model = createCameraModel(kPinholeModelKind, intrinsics, 4);
  CameraRecord& right = map->addCamera(1);
  right.model = createCameraModel(kPinholeModelKind, intrinsics, 4);
  right.transform =
      util::Transform::make(Eigen::Vector3d(-kBaseline, 0, 0), Eigen::Quaterniond::Identity());
  const KeyFrame& keyFrame = *map->beginKeyFrame(1);
  tracker::KeypointDescriptors keypoints, freeKeypoints;
  const std::array<std::uint8_t, 32> row{};
  for (int i = 0; i < 40; ++i) {
    tracker::KeypointDescriptors::Keypoint keypoint;
    keypoint.x = 100.0f + 13.0f * i;
    keypoint.y = 150.0f + 4.0f * i;
    keypoints.addKeypoint(keypoint);
    keypoints.addDescriptor(row.data(), row.size());
  }
  std::vector<std::int32_t> keypointMapPoints;
  for (const bool keepRight : {false, true}) {
    SCOPED_TRACE(keepRight);
    parameters.slam.stereoFlowOverDepth = keepRight;
    const std::unique_ptr<MapPointTriangulator> triangulator =
        MapPointTriangulator::create(*frameSet, &nextMapPointId, parameters);
    const std::int32_t first = nextMapPointId;
    const std::int64_t made = triangulator->triangulateStereo(
        *map, *frameSet, map->camera(0), map->camera(1), keypoints, static_cast<float>(kFocal),
        freeKeypoints, keypointMapPoints, keyFrame);
    EXPECT_GT(made, 30);
    for (std::int32_t id = first; id < nextMapPointId; ++id) {
      const Observation& observation = map->observation(1, id);
      EXPECT_EQ(observation.distanceFixed, !keepRight);
      ASSERT_EQ(observation.entries.size(), keepRight ? 2u : 1u);
      const auto truth =
          truthAt(0.0, Eigen::Vector2f(observation.entries[0].x, observation.entries[0].y));
      ASSERT_TRUE(truth.has_value());
      EXPECT_NEAR(observation.distance, truth->range, 0.05 * truth->range);
      if (keepRight) {
        // The right camera sees the point where the rig's geometry puts it (within the flow's
        // accuracy; a wrong pairing would be off by tens of pixels of disparity).
        const Eigen::Vector3d inRight = util::transformPoint(right.transform, truth->cameraPoint);
        EXPECT_NEAR(observation.entries[1].x, kFocal * inRight.x() / inRight.z() + kCentreX, 1.5);
      }
    }
  }
}

TEST_F(RenderedRoom, MonoKeyFramesTriangulateWithTheirPredecessors) {
  // Key frames 0.3 m apart, camera 0 only, straight through the track module.
  const double intrinsics[4] = {kFocal, kFocal, kCentreX, kCentreY};
  map->addCamera(0).model = createCameraModel(kPinholeModelKind, intrinsics, 4);
  std::unique_ptr<TrackModule> module;
  TrackMapPoints noTracks;
  TrackMapPoints mapPointToTrack;
  std::vector<double> errors;
  for (int k = 0; k < 6; ++k) {
    const double time = k * 0.3 / kSpeed;
    const std::shared_ptr<tracker::FrameSet> frameSet = frameSetAt(time, false);
    if (module == nullptr) {
      module = TrackModule::create(&nextMapPointId, *frameSet, parameters, nullptr);
    }
    const std::int32_t id = k + 1;
    firstPointOf.push_back(nextMapPointId);
    KeyFrame& keyFrame = *map->beginKeyFrame(id);
    if (id > 1) map->setPreviousKeyFrame(id, id - 1);
    keyFrame.pose = toTransform(leftPose(time));
    const KeyFrame* previous = keyFrame.previous;
    const util::Transform relativePose =
        previous != nullptr
            ? util::Transform::compose(util::Transform::inverse(keyFrame.pose), previous->pose)
            : util::Transform::identity();
    module->process(static_cast<float>(kFocal), *map, keyFrame, previous, *frameSet, nullptr,
                    map->camera(0), 1, noTracks, mapPointToTrack, relativePose, false, false);
    map->commitPendingKeyFrame();
    for (const Observation& observation : map->observationsOf(id)) {
      if (makerOf(observation.mapPointId) != id) continue;
      const ObservationEntry& entry = observation.entries.front();
      const auto truth = truthAt(time, Eigen::Vector2f(entry.x, entry.y));
      ASSERT_TRUE(truth.has_value());
      errors.push_back((map->mapPoint(observation.mapPointId).position - truth->worldPoint).norm() /
                       truth->range);
    }
  }
  const double median = quantile(errors, 0.5);
  std::printf(
      "mono: %zu temporally triangulated points, median error %.2f %% of their distance, "
      "90th percentile %.2f %%\n",
      errors.size(), 100 * median, 100 * quantile(errors, 0.9));
  EXPECT_GT(errors.size(), 100u);
  EXPECT_LE(median, 0.03);
}

}  // namespace
}  // namespace slam
