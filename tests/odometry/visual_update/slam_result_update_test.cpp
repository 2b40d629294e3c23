// SLAM results fed back into the filter, on scripted results over the track scene's true poses:
// map points as state features (mode 4), as observations of matched trail frames (modes 1 and 2)
// with the pose fallback, and key-frame poses as a pose chain (modes 5 and 6).

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/visual_update.h"
#include "parameters/parameters.h"
#include "tests/odometry/ekf/ekf_test_support.h"
#include "tests/odometry/visual_update/track_scene.h"
#include "tests/support/error_text.h"
#include "tests/support/recording_visualization_sink.h"
#include "util/rotation.h"

namespace odometry {

// Beside the enumeration, where GoogleTest looks for its printer; without one it would list the
// cases by their raw bytes.
static void PrintTo(SlamCouplingMode mode, std::ostream* os) {
  *os << EnumValueNames<SlamCouplingMode>::names.at(static_cast<std::size_t>(mode));
}

}  // namespace odometry

namespace visual_update_test {
namespace {

using odometry::SlamCouplingMode;
using Result = slam::Slam::Result;

class SlamResultUpdate : public ::testing::Test {
 protected:
  void build(SlamCouplingMode mode, void (*adjust)(odometry::Parameters&) = nullptr) {
    odometry::Parameters parameters;
    parameters.slam.slamCouplingMode = mode;
    parameters.odometry.pointStateCount = 2;
    if (adjust != nullptr) adjust(parameters);
    scene = std::make_unique<TrackScene>(0, 1, parameters);
    trail = std::make_unique<odometry::FrameTrail>(scene->parameters);
    module = odometry::VisualUpdate::create(scene->parameters);
    module->setVisualizationSink(&sink);
  }

  // The true world-to-camera matrix of camera 0 at trail frame f.
  Eigen::Matrix4d trueCameraPose(int f) const {
    return scene->cameras.worldToCamera(0, TrackScene::frameTime(f)).matrix();
  }

  // The world point at depth `depth` (m) in front of camera 0 of frame f, `side` m to the right.
  Eigen::Vector3d pointInFrontOf(int f, double depth, double side = 0) const {
    return scene->cameras.worldToCamera(0, TrackScene::frameTime(f)).inverse() *
           Eigen::Vector3d(side, 0.05, depth);
  }

  // World-to-camera matrix of an IMU pose with the camera-0 extrinsics.
  Eigen::Matrix4d cameraPoseOf(const Eigen::Vector3d& p, const Eigen::Vector4d& q) const {
    Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d R = util::quaternionToRotation(q);
    worldToImu.topLeftCorner<3, 3>() = R;
    worldToImu.topRightCorner<3, 1>() = -R * p;
    return scene->rig.imuToCamera[0] * worldToImu;
  }

  // Key frames at the true poses of the given trail frames, each with the camera-0 normalised
  // coordinates of the points as keypoints (keypoint i is point i).
  Result resultAt(const std::vector<int>& frames, const std::vector<Eigen::Vector3d>& points) {
    Result result;
    result.ready = true;
    for (int f : frames) {
      Result::KeyFrame keyFrame;
      keyFrame.frameId = 100 + f;
      keyFrame.cameraPose = trueCameraPose(f);
      for (const Eigen::Vector3d& point : points) {
        const Eigen::Vector4d x = keyFrame.cameraPose * point.homogeneous();
        keyFrame.keypoints.push_back({(x.head<2>() / x.z()).cast<float>()});
      }
      result.keyFrames.push_back(keyFrame);
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
      Result::MapPoint mapPoint;
      mapPoint.id = static_cast<int>(i);
      mapPoint.position = points[i];
      for (std::size_t k = 0; k < frames.size(); ++k) mapPoint.observations.push_back({k, i});
      result.mapPoints.push_back(mapPoint);
    }
    return result;
  }

  static std::vector<odometry::SlamFrameMatch> matchesOf(const std::vector<int>& frames) {
    std::vector<odometry::SlamFrameMatch> matches;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      matches.push_back({frames[k], static_cast<std::int64_t>(k), 100 + frames[k]});
    }
    return matches;
  }

  void apply(const Result& result, const std::vector<odometry::SlamFrameMatch>& matches) {
    module->applySlamResult(*scene->filter, *trail, scene->cameraFrames, result, matches);
  }

  std::unique_ptr<TrackScene> scene;
  std::unique_ptr<odometry::FrameTrail> trail;
  std::unique_ptr<odometry::VisualUpdate> module;
  test_support::RecordingVisualizationSink sink;
};

TEST_F(SlamResultUpdate, AResultThatIsNotReadyChangesNothing) {
  for (int mode = 0; mode <= 6; ++mode) {
    build(static_cast<SlamCouplingMode>(mode),
          [](odometry::Parameters& p) { p.slam.slamPairPoseChain = true; });
    Result result = resultAt({2, 6}, {pointInFrontOf(2, 4), pointInFrontOf(2, 6, 0.5)});
    result.ready = false;
    result.chainFlag = true;
    result.mapPoints[0].trackId = 3;
    const ekf_test::Snapshot before(*scene->filter);
    apply(result, matchesOf({2, 6}));
    EXPECT_TRUE(before.unchangedIn(*scene->filter)) << mode;
    EXPECT_TRUE(sink.chainPoses.empty());
    EXPECT_EQ(trail->indexMap(), (std::vector<int>{-1, -1}));
  }
}

TEST_F(SlamResultUpdate, StateFeaturesUntilTheIndexMapIsFull) {
  build(SlamCouplingMode::STATE_FEATURES);
  const std::vector<Eigen::Vector3d> points = {pointInFrontOf(0, 3), pointInFrontOf(0, 4),
                                               pointInFrontOf(0, 5), pointInFrontOf(0, 6)};
  Result result = resultAt({1}, points);
  result.mapPoints[1].trackId = 11;
  result.mapPoints[2].trackId = 12;
  result.mapPoints[3].trackId = 13;
  apply(result, matchesOf({1}));
  EXPECT_EQ(trail->indexMap(), (std::vector<int>{11, 12}));
  EXPECT_EQ(scene->filter->pointPosition(0), points[1]);
  EXPECT_EQ(scene->filter->pointPosition(1), points[2]);
}

// Mode 2 uses the keypoints of matched key frames and skips map points with a track; mode 1
// projects every map point into every matched key frame.
struct MapPointCase {
  const char* name;
  SlamCouplingMode mode;
  int expectedApplied;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const MapPointCase& value, std::ostream* os) { *os << value.name; }

class MapPoints : public SlamResultUpdate, public ::testing::WithParamInterface<MapPointCase> {};

TEST_P(MapPoints, UpdateTheFilterThroughMatchedFrames) {
  build(GetParam().mode);
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < 6; ++i) points.push_back(pointInFrontOf(4, 3 + i, 0.3 * (i - 3)));
  Result result = resultAt({3, 9, 12}, points);
  result.mapPoints[0].trackId = 4;
  // Key frame 2 is not in the trail: its observations are left out.
  std::vector<odometry::SlamFrameMatch> matches = matchesOf({3, 9});
  const ekf_test::Snapshot before(*scene->filter);
  EXPECT_EQ(module->applyMapPoints(*scene->filter, scene->cameraFrames, result, matches),
            GetParam().expectedApplied);
  // Exact keypoints at the true poses: the filter shrinks its covariance and keeps its state.
  EXPECT_FALSE(before.unchangedIn(*scene->filter));
  EXPECT_LT((scene->filter->state() - before.x).cwiseAbs().maxCoeff(), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MapPoints,
    ::testing::Values(MapPointCase{"Projected", SlamCouplingMode::PROJECTED_MAP_POINTS, 6},
                      MapPointCase{"Observed", SlamCouplingMode::MAP_POINT_OBSERVATIONS, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an applied map point, one pose measurement from the first match: its position, the
// key frame's heading on the filter's own tilt.
class PoseFallback : public SlamResultUpdate,
                     public ::testing::WithParamInterface<SlamCouplingMode> {};

TEST_P(PoseFallback, KeepsTheFiltersTiltAndTakesTheKeyFramesHeading) {
  build(GetParam());
  const int frame = 5;
  const int poseIndex = frame - 1;
  const Eigen::Vector4d q = scene->filter->cameraPoseOrientation(poseIndex);
  const Eigen::Matrix3d Rf = util::quaternionToRotation(q);
  // The key frame's IMU is turned 20 degrees about the vertical and tilted 3 degrees, and 0.3 m
  // away.
  const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.35, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX()).toRotationMatrix();
  const Eigen::Matrix3d Rk = Rf * tilt.transpose() * turn.transpose();
  const Eigen::Vector3d pk =
      scene->filter->cameraPosePosition(poseIndex) + Eigen::Vector3d(0.3, 0, 0);
  Result result = resultAt({frame}, {});
  result.keyFrames[0].cameraPose = cameraPoseOf(pk, util::rotationToQuaternion(Rk));
  apply(result, matchesOf({frame}));

  const Eigen::Matrix3d R =
      util::quaternionToRotation(scene->filter->cameraPoseOrientation(poseIndex));
  EXPECT_LT((scene->filter->cameraPosePosition(poseIndex) - pk).norm(), 1e-9);
  // Tilt: the world's vertical seen from the IMU is the filter's.
  EXPECT_LT((R * Eigen::Vector3d::UnitZ() - Rf * Eigen::Vector3d::UnitZ()).norm(), 1e-9);
  // The change is a turn about the vertical by the key frame's heading difference.
  const Eigen::AngleAxisd change(Rf.transpose() * R);
  EXPECT_NEAR(std::abs(change.axis().z()), 1.0, 1e-9);
  EXPECT_NEAR(change.angle(), 0.35, 0.01);

  // Without a tilt difference the pose becomes the key frame's exactly.
  build(GetParam());
  const Eigen::Matrix3d turned = Rf * turn.transpose();
  result.keyFrames[0].cameraPose = cameraPoseOf(pk, util::rotationToQuaternion(turned));
  apply(result, matchesOf({frame}));
  const Eigen::Matrix3d after =
      util::quaternionToRotation(scene->filter->cameraPoseOrientation(poseIndex));
  EXPECT_LT((after - turned).norm(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Modes, PoseFallback,
                         ::testing::Values(SlamCouplingMode::PROJECTED_MAP_POINTS,
                                           SlamCouplingMode::MAP_POINT_OBSERVATIONS));

// A map point at or behind the first matched key frame has no measurement there: it is skipped
// after the warning (instead of being updated with the previous point's measurement).
TEST_F(SlamResultUpdate, ProjectedMapPointsBehindTheFirstKeyFrameAreSkipped) {
  build(SlamCouplingMode::PROJECTED_MAP_POINTS,
        [](odometry::Parameters& p) { p.slam.slamMapPointOutlierThreshold = 1e6f; });
  // Key frame 0 sits 4 m ahead of trail frame 3's camera: the point 2 m ahead of that camera
  // lies behind it, the one 8 m ahead in front. The filter's cameras see both.
  const std::vector<Eigen::Vector3d> points = {pointInFrontOf(3, 2), pointInFrontOf(3, 8, 0.4)};
  Result result = resultAt({3, 7}, points);
  Eigen::Matrix4d ahead = Eigen::Matrix4d::Identity();
  ahead(2, 3) = -4;
  result.keyFrames[0].cameraPose = ahead * trueCameraPose(3);
  ::testing::internal::CaptureStderr();
  const int applied =
      module->applyMapPoints(*scene->filter, scene->cameraFrames, result, matchesOf({3, 7}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quorlis WARN: should not happen\n");
  EXPECT_EQ(applied, 1);
}

TEST_F(SlamResultUpdate, PoseChainReanchorsOnTheFiltersPoseOfTheLastMatch) {
  build(SlamCouplingMode::POSE_CHAIN);
  // The SLAM map is a rigid move of the world, with frame 4's pose 5 cm off against frame 9's.
  Eigen::Matrix4d mapMove = Eigen::Matrix4d::Identity();
  mapMove.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 0.1, 1).normalized()).toRotationMatrix();
  mapMove.topRightCorner<3, 1>() = Eigen::Vector3d(3, -2, 1);
  Result result = resultAt({4, 9}, {});
  result.keyFrames[0].cameraPose = trueCameraPose(4) * mapMove.inverse();
  result.keyFrames[0].cameraPose(0, 3) += 0.05;
  result.keyFrames[1].cameraPose = trueCameraPose(9) * mapMove.inverse();

  // One match: nothing.
  ekf_test::Snapshot before(*scene->filter);
  apply(result, {matchesOf({4, 9})[0]});
  EXPECT_TRUE(before.unchangedIn(*scene->filter));
  EXPECT_TRUE(sink.chainPoses.empty());

  const Eigen::Matrix4d A =
      cameraPoseOf(scene->filter->cameraPosePosition(8), scene->filter->cameraPoseOrientation(8));
  const Eigen::Matrix4d expectedFirst =
      result.keyFrames[0].cameraPose * result.keyFrames[1].cameraPose.inverse() * A;
  apply(result, matchesOf({4, 9}));
  ASSERT_EQ(sink.chainPoses.size(), 2u);
  // The last match first: exactly the filter's pose.
  EXPECT_EQ(sink.chainPoses[0], Eigen::Matrix4f(A.inverse().cast<float>()));
  EXPECT_LT((sink.chainPoses[1] - expectedFirst.inverse().cast<float>()).cwiseAbs().maxCoeff(),
            1e-5f);
  // The relative update moves frame 4 against frame 9 by the SLAM difference: camera 0 of
  // frame 4 moves 5 cm along its own -x relative to frame 9's.
  const auto centreMove = [&](int frame) {
    const Eigen::Matrix4d after = cameraPoseOf(scene->filter->cameraPosePosition(frame - 1),
                                               scene->filter->cameraPoseOrientation(frame - 1));
    return Eigen::Vector3d(after.inverse().topRightCorner<3, 1>() -
                           trueCameraPose(frame).inverse().topRightCorner<3, 1>());
  };
  const Eigen::Vector3d moved = centreMove(4) - centreMove(9);
  const Eigen::Vector3d expectedMove =
      -0.05 * trueCameraPose(4).topLeftCorner<3, 3>().transpose().col(0);
  EXPECT_LT((moved - expectedMove).norm(), 0.01);
}

TEST_F(SlamResultUpdate, AbsolutePoseChainWithoutReanchoringTakesTheKeyFramePoses) {
  build(SlamCouplingMode::POSE_CHAIN, [](odometry::Parameters& p) {
    p.slam.slamPoseChainReanchor = false;
    p.slam.slamPoseChainAbsolute = true;
  });
  Result result = resultAt({4, 9}, {});
  result.keyFrames[0].cameraPose(1, 3) += 0.03;
  apply(result, matchesOf({4, 9}));
  ASSERT_EQ(sink.chainPoses.size(), 2u);
  EXPECT_LT((sink.chainPoses[1] - result.keyFrames[0].cameraPose.inverse().cast<float>())
                .cwiseAbs()
                .maxCoeff(),
            1e-5f);
  const Eigen::Matrix4d after =
      cameraPoseOf(scene->filter->cameraPosePosition(3), scene->filter->cameraPoseOrientation(3));
  EXPECT_LT((after.inverse().topRightCorner<3, 1>() -
             result.keyFrames[0].cameraPose.inverse().topRightCorner<3, 1>())
                .norm(),
            0.005);
}

struct PairCase {
  const char* name;
  bool pairSwitch;
  bool chainFlag;
  std::vector<std::int64_t> resultIndices;
  bool updates;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const PairCase& value, std::ostream* os) { *os << value.name; }

class PairPoseChain : public SlamResultUpdate, public ::testing::WithParamInterface<PairCase> {};

TEST_P(PairPoseChain, NeedsItsSwitchTheFlagAndKeyFramesZeroAndOne) {
  static bool pairSwitch;
  pairSwitch = GetParam().pairSwitch;
  build(SlamCouplingMode::PAIR_POSE_CHAIN,
        [](odometry::Parameters& p) { p.slam.slamPairPoseChain = pairSwitch; });
  Result result = resultAt({2, 5, 8}, {});
  result.chainFlag = GetParam().chainFlag;
  result.keyFrames[1].cameraPose(0, 3) += 0.02;
  result.keyFrames[2].cameraPose(0, 3) += 0.02;
  std::vector<odometry::SlamFrameMatch> matches;
  const int frames[] = {2, 5, 8};
  for (std::int64_t index : GetParam().resultIndices) {
    matches.push_back({frames[index], index, 0});
  }
  const ekf_test::Snapshot before(*scene->filter);
  apply(result, matches);
  EXPECT_EQ(before.unchangedIn(*scene->filter), !GetParam().updates);
  EXPECT_EQ(sink.chainPoses.size(), GetParam().updates ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PairPoseChain,
                         ::testing::Values(PairCase{"ZeroAndOne", true, true, {0, 1, 2}, true},
                                           PairCase{"ZeroAndTwo", true, true, {0, 2}, false},
                                           PairCase{"NotFromZero", true, true, {1, 2}, false},
                                           PairCase{"FlagUnset", true, false, {0, 1}, false},
                                           PairCase{"SwitchOff", false, true, {0, 1}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlamResultUpdate, TooFewMapPointUpdatesAreAConsistencyFailure) {
  build(SlamCouplingMode::NONE, [](odometry::Parameters& p) { p.slam.maxSlamMapPointUpdates = 0; });
  const Result result = resultAt({2}, {});
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { apply(result, matchesOf({2})); }),
            "Quorlis error: x:1704");
  Result notReady = result;
  notReady.ready = false;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { apply(notReady, matchesOf({2})); }),
            "(no error)");
}

}  // namespace
}  // namespace visual_update_test
