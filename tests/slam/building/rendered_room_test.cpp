// The track module on a rendered textured room: a stereo rig like the EuRoC one (two pinhole
// cameras 752 x 480, 0.11 m baseline) moves at 0.5 m/s with key frames at 10 Hz from its true
// poses. A small harness plays the SLAM step's order around the module: begin the key frame, run
// the module, commit, finish the predecessor, prune. The map points are checked against the
// rendered geometry.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/building/map_pruner.h"
#include "slam/building/track_module.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/scene_renderer.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

namespace slam {
namespace {

constexpr int kWidth = 752;
constexpr int kHeight = 480;
constexpr double kFocal = 458.0;
constexpr double kCentreX = 367.0;
constexpr double kCentreY = 248.0;
constexpr double kBaseline = 0.11;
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

// A room of 8 x 8 x 3 m with a box in it; the rig walks along x looking at the +y wall and
// sways its heading by up to 10 degrees.
class RenderedRoom : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene = new test_support::Scene(7);
    Eigen::Isometry3d room = Eigen::Isometry3d::Identity();
    room.translation() = Eigen::Vector3d(0, 0, 1.5);
    scene->addBox(room, Eigen::Vector3d(8, 8, 3));
    Eigen::Isometry3d box = Eigen::Isometry3d::Identity();
    box.translation() = Eigen::Vector3d(0.3, 2.2, 1.1);
    box.linear() = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    scene->addBox(box, Eigen::Vector3d(1.2, 0.6, 1.0));
  }
  static void TearDownTestSuite() {
    delete scene;
    scene = nullptr;
  }

  static Eigen::Isometry3d leftPose(double time) {
    const Eigen::Vector3d eye(-0.8 + kSpeed * time, 0.0, 1.5);
    const double heading = M_PI / 2 + 0.17 * std::sin(1.3 * time);
    const Eigen::Vector3d target = eye + Eigen::Vector3d(std::cos(heading), std::sin(heading), 0);
    return test_support::lookAt(eye, target, Eigen::Vector3d(0, 0, 1));
  }

  void SetUp() override {
    const double intrinsics[4] = {kFocal, kFocal, kCentreX, kCentreY};
    map->addCamera(0).model = createCameraModel(kPinholeModelKind, intrinsics, 4);
    CameraRecord& right = map->addCamera(1);
    right.model = createCameraModel(kPinholeModelKind, intrinsics, 4);
    right.transform =
        util::Transform::make(Eigen::Vector3d(-kBaseline, 0, 0), Eigen::Quaterniond::Identity());
  }

  // The frame set of one time step: the left image, and the right one for stereo.
  std::unique_ptr<tracker::FrameSet> frameSetAt(double time, bool stereo) {
    const test_support::StereoPoses poses = test_support::stereoPoses(leftPose(time), kBaseline);
    auto frameSet = std::make_unique<tracker::FrameSet>();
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
    std::vector<std::size_t> cameraOf(frameSet->frames.size());
    for (std::size_t i = 0; i < cameraOf.size(); ++i) cameraOf[i] = i;
    tracker::FrameSetConfig::Matrices imuToCamera(frameSet->frames.size(),
                                                  Eigen::Matrix4d::Identity());
    layout->rebuild(*frameSet, cameraOf, imuToCamera, {}, parameters);
    return frameSet;
  }

  // The surface point that camera 0 of a key frame at `pose` sees at a pixel.
  std::optional<test_support::PixelGeometry> truthAt(double time, float x, float y) const {
    return test_support::tracePixel(*scene, {*camera, leftPose(time)}, Eigen::Vector2d(x, y));
  }

  // Runs key frames at `times` through the module and the pruner, calling `evaluate` with the
  // index and id of each key frame once it is committed, before the pruner runs; returns per key
  // frame the number the module reported.
  std::vector<std::int64_t> run(const std::vector<double>& times, bool stereo,
                                const std::function<void(std::size_t, std::int32_t)>& evaluate) {
    std::vector<std::int64_t> counts;
    std::unique_ptr<MapPruner> pruner = MapPruner::create(parameters.slam);
    std::unique_ptr<TrackModule> module;
    const TrackMapPoints noTracks;
    TrackMapPoints mapPointToTrack;
    for (std::size_t k = 0; k < times.size(); ++k) {
      const std::unique_ptr<tracker::FrameSet> frameSet = frameSetAt(times[k], stereo);
      if (module == nullptr) {
        module = TrackModule::create(&nextMapPointId, *frameSet, parameters, nullptr);
      }
      const std::int32_t id = static_cast<std::int32_t>(k) + 1;
      firstPointOf.push_back(nextMapPointId);
      KeyFrame& keyFrame = *map->beginKeyFrame(id);
      if (id > 1) map->setPreviousKeyFrame(id, id - 1);
      keyFrame.time = times[k];
      keyFrame.pose = toTransform(leftPose(times[k]));
      const KeyFrame* previous = keyFrame.previous;
      const util::Transform relativePose =
          previous != nullptr
              ? util::Transform::compose(util::Transform::inverse(keyFrame.pose), previous->pose)
              : util::Transform::identity();
      counts.push_back(module->process(static_cast<float>(kFocal), *map, keyFrame, previous,
                                       *frameSet, nullptr, map->camera(0), 1, noTracks,
                                       mapPointToTrack, relativePose, false, false));
      map->commitPendingKeyFrame();
      evaluate(k, id);
      if (previous != nullptr) pruner->finishKeyFrame(*map, *previous);
      pruner->pruneOld(*map);
    }
    return counts;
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

TEST_F(RenderedRoom, MonoKeyFramesTriangulateWithTheirPredecessors) {
  // Key frames 0.3 m apart, camera 0 only.
  std::vector<double> times;
  for (int k = 0; k < 6; ++k) times.push_back(k * 0.3 / kSpeed);
  std::vector<double> errors;
  run(times, false, [&](std::size_t k, std::int32_t id) {
    for (const Observation& observation : map->observationsOf(id)) {
      if (makerOf(observation.mapPointId) != id) continue;
      const ObservationEntry& entry = observation.entries.front();
      const auto truth = truthAt(times[k], entry.x, entry.y);
      ASSERT_TRUE(truth.has_value());
      errors.push_back((map->mapPoint(observation.mapPointId).position - truth->worldPoint).norm() /
                       truth->range);
    }
  });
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
