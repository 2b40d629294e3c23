// VPS samples: rays to known points correct the filter at the trail frame nearest in time; the
// noise grows with the number of points, at most a set number of points is tested, thresholds
// grow per outlier; the warnings and return codes; the visual scaling factor.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "odometry/visual_update/visual_update.h"
#include "parameters/parameters.h"
#include "tests/odometry/ekf/ekf_test_support.h"
#include "tests/odometry/visual_update/visual_update_scene.h"
#include "tests/support/error_text.h"
#include "util/chi_square.h"

namespace visual_update_test {
namespace {

using odometry::VpsPointStatus;

// The filter on the true poses of the track scene, a one-frame trail at the newest frame's time
// (the sample's frame is the current pose), and samples of rays from the cameras to visible
// points.
class VpsUpdate : public ::testing::Test {
 protected:
  explicit VpsUpdate(const odometry::Parameters& parameters = odometry::Parameters())
      : scene(parameters, noLandmarks(), 5) {
    scene.trail.setNewestFrame(1, kFrameTime, kFrameTime);
  }

  static LandmarkOptions noLandmarks() {
    LandmarkOptions options;
    options.count = 0;
    return options;
  }

  // `n` rays of alternating cameras with `pixelNoise` px of noise.
  odometry::VpsSample sample(int n, double pixelNoise, std::uint64_t seed = 9) {
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    test_support::CameraSimulator& cameras = scene.scene.cameras;
    odometry::VpsSample s;
    s.time = kFrameTime;
    for (int i = 0; i < n; ++i) {
      odometry::VpsPoint point;
      point.cameraIndex = i % 2;
      const double t = TrackScene::frameTime(0);
      point.position = cameras.randomVisiblePoint(point.cameraIndex, t, 2, 20, 20);
      const Eigen::Vector3d inCamera = cameras.worldToCamera(point.cameraIndex, t) * point.position;
      const double f = cameras.camera(point.cameraIndex).getFocalLength();
      const Eigen::Vector2d noise =
          pixelNoise / f * Eigen::Vector2d(normal(generator), normal(generator));
      point.ray = Eigen::Vector3d(inCamera.x() / inCamera.z() + noise.x(),
                                  inCamera.y() / inCamera.z() + noise.y(), 1) *
                  (1 + i % 3);
      s.points.push_back(point);
    }
    return s;
  }

  int add(odometry::VisualUpdate& module, const odometry::VpsSample& s,
          odometry::VpsDebug* debug = nullptr, const odometry::CameraFrameList* frames = nullptr) {
    return module.addVpsSample(*scene.scene.filter, scene.trail,
                               frames != nullptr ? *frames : scene.scene.cameraFrames, s, debug);
  }

  static int processed(const odometry::VpsDebug& debug) {
    int count = 0;
    for (const auto& point : debug.points) count += point.status != VpsPointStatus::NOT_PROCESSED;
    return count;
  }

  static constexpr double kFrameTime = 1.0;
  VisualUpdateScene scene;
};

TEST_F(VpsUpdate, HundredRaysCorrectAOneMetreOffset) {
  const Eigen::Vector3d offset = Eigen::Vector3d(0.6, -0.5, 0.62).normalized();
  scene.perturbCurrentPose(offset, Eigen::Vector3d::UnitZ(), 0, 1.0, 0.1 * M_PI / 180);
  ASSERT_NEAR(scene.positionError(), 1.0, 1e-9);
  const auto module = odometry::VisualUpdate::create(scene.scene.parameters);
  odometry::VpsDebug debug;
  EXPECT_EQ(add(*module, sample(100, 0.5), &debug), 0);
  std::printf("VPS: position error 1 m -> %.4f m, orientation error %.4f deg\n",
              scene.positionError(), scene.orientationError() * 180 / M_PI);
  EXPECT_LT(scene.positionError(), 0.05);
  EXPECT_EQ(processed(debug), 100);
  int used = 0;
  for (const odometry::VpsDebugPoint& point : debug.points) {
    if (point.status != VpsPointStatus::USED) continue;
    ++used;
    // Before the update the points project far from their rays, after it onto them.
    EXPECT_LT((point.updated - point.measured).norm(), 3.0f);
  }
  EXPECT_GT(used, 90);
  const Eigen::MatrixXd& P = scene.scene.filter->covarianceRef();
  EXPECT_EQ(P, P.transpose());
}

// 200 points: the noise doubles (sqrt(200 / 50)) and 100 points are tested. The same sample with
// the noise given doubled and no point-count scaling gives bit-identical results.
TEST_F(VpsUpdate, ManyPointsCountLikeThatManyAndAtMostAHundredAreTested) {
  scene.perturbCurrentPose(Eigen::Vector3d(0.05, 0, 0), Eigen::Vector3d::UnitZ(), 0, 0.1,
                           0.1 * M_PI / 180);
  const Eigen::VectorXd x = scene.scene.filter->state();
  const Eigen::MatrixXd P = scene.scene.filter->covarianceRef();
  const odometry::VpsSample s = sample(200, 0.5);

  const auto module = odometry::VisualUpdate::create(scene.scene.parameters);
  odometry::VpsDebug debug;
  EXPECT_EQ(add(*module, s, &debug), 0);
  EXPECT_EQ(debug.points.size(), 200u);
  EXPECT_EQ(processed(debug), 100);
  const Eigen::VectorXd scaledState = scene.scene.filter->state();
  const Eigen::MatrixXd scaledCovariance = scene.scene.filter->covarianceRef();

  scene.scene.filter->setState(x);
  scene.scene.filter->setCovariance(P);
  odometry::Parameters doubled = scene.scene.parameters;
  doubled.odometry.vpsNoise = 2 * scene.scene.parameters.odometry.vpsNoise;
  doubled.odometry.vpsFullWeightPointCount = 1000;
  const auto plain = odometry::VisualUpdate::create(doubled);
  EXPECT_EQ(add(*plain, s), 0);
  EXPECT_TRUE(ekf_test::bitwiseEqual(scene.scene.filter->state(), scaledState));
  EXPECT_TRUE(ekf_test::bitwiseEqual(scene.scene.filter->covarianceRef(), scaledCovariance));
}

// Invalid camera indices warn and do not count toward the limit.
TEST_F(VpsUpdate, InvalidCameraIndicesWarnAndDoNotCount) {
  odometry::VpsSample s = sample(100, 0.2);
  for (int i = 0; i < 10; ++i) {
    odometry::VpsPoint invalid = s.points[i];
    invalid.cameraIndex = i % 2 == 0 ? -1 : 2;
    s.points.push_back(invalid);
  }
  const auto module = odometry::VisualUpdate::create(scene.scene.parameters);
  odometry::VpsDebug debug;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(add(*module, s, &debug), 0);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(processed(debug), 100);
  EXPECT_EQ(debug.points.size(), 100u);
  EXPECT_NE(warnings.find("Quorlis WARN: VPS per-sample camera index -1 is not valid, skipping.\n"),
            std::string::npos);
  EXPECT_NE(warnings.find("Quorlis WARN: VPS per-sample camera index 2 is not valid, skipping.\n"),
            std::string::npos);
}

struct SampleCase {
  const char* name;
  double timeOffset;  // sample time minus the frame time
  int points;
  bool framesPresent;
  int expected;
  const char* warning;
};

class VpsSampleCases : public VpsUpdate, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(VpsSampleCases, ReturnCodesAndWarnings) {
  const SampleCase& c = GetParam();
  odometry::VpsSample s = sample(c.points, 0.2);
  s.time = kFrameTime + c.timeOffset;
  const ekf_test::Snapshot before(*scene.scene.filter);
  const auto module = odometry::VisualUpdate::create(scene.scene.parameters);
  const odometry::CameraFrameList absent = {nullptr, nullptr};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(add(*module, s, nullptr, c.framesPresent ? nullptr : &absent), c.expected);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
  if (c.expected != 0) EXPECT_TRUE(before.unchangedIn(*scene.scene.filter));
}

INSTANTIATE_TEST_SUITE_P(
    Samples, VpsSampleCases,
    ::testing::Values(
        SampleCase{"NoPoints", -0.05, 0, true, 0,
                   "Quorlis WARN: Discarding VPS sample that has no points (age 0.05s, diff to "
                   "frame 0.05000s).\n"},
        SampleCase{"TooOld", -0.25, 10, true, 2,
                   "Quorlis WARN: Discarding too old VPS sample (age 0.25s, diff to frame "
                   "0.25000s).\n"},
        SampleCase{"TooNew", 0.25, 10, true, 2,
                   "Quorlis WARN: Discarding too old VPS sample (age -0.25s, diff to frame "
                   "0.25000s).\n"},
        SampleCase{"JustInTime", -0.2, 10, true, 0, ""},
        SampleCase{"NoFrames", 0, 10, false, 3, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Identical points whose statistic is c times the 0.95 quantile (zero covariance: |y|² / σ²)
// fail until the threshold has grown past √c; with no point accepted the result is 1.
struct GrowthCase {
  double c;
  double growth;
  std::vector<VpsPointStatus> statuses;
};

class VpsThresholdGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(VpsThresholdGrowth, GrowsPerOutlier) {
  odometry::Parameters parameters;
  parameters.odometry.vpsThresholdGrowth = GetParam().growth;
  VisualUpdateScene scene(parameters, LandmarkOptions{0}, 5);
  odometry::Ekf& filter = *scene.scene.filter;
  filter.setCovariance(Eigen::MatrixXd::Zero(filter.dimension(), filter.dimension()));
  const double t = TrackScene::frameTime(0);
  scene.trail.setNewestFrame(1, t, t);
  const Eigen::Vector3d inCamera(0.3, -0.2, 4);
  const Eigen::Vector2d residual(0.004, -0.003);
  odometry::VpsPoint point;
  point.cameraIndex = 0;
  point.position = scene.scene.cameras.worldToCamera(0, t).inverse() * inCamera;
  point.ray = (inCamera / inCamera.z() + Eigen::Vector3d(residual.x(), residual.y(), 0)) * 2;
  const odometry::VpsSample sample{t, {point, point, point}};
  // σ = threshold g with |y|² / σ² = c x quantile(2).
  const double g = odometry::visualScale(scene.scene.cameraFrames);
  parameters.odometry.vpsOutlierThreshold =
      std::sqrt(residual.squaredNorm() / (GetParam().c * chiSquare95Quantiles.at(2))) / g;
  const auto module = odometry::VisualUpdate::create(parameters);
  odometry::VpsDebug debug;
  const bool anyUsed =
      std::count(GetParam().statuses.begin(), GetParam().statuses.end(), VpsPointStatus::USED) > 0;
  EXPECT_EQ(module->addVpsSample(filter, scene.trail, scene.scene.cameraFrames, sample, &debug),
            anyUsed ? 0 : 1);
  ASSERT_EQ(debug.points.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(debug.points[i].status, GetParam().statuses[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Factors, VpsThresholdGrowth,
    ::testing::Values(
        GrowthCase{0.9, 1.02, {VpsPointStatus::USED, VpsPointStatus::USED, VpsPointStatus::USED}},
        GrowthCase{
            1.03, 1.02, {VpsPointStatus::OUTLIER, VpsPointStatus::USED, VpsPointStatus::USED}},
        GrowthCase{
            1.06, 1.02, {VpsPointStatus::OUTLIER, VpsPointStatus::OUTLIER, VpsPointStatus::USED}},
        GrowthCase{1.06,
                   1.0,
                   {VpsPointStatus::OUTLIER, VpsPointStatus::OUTLIER, VpsPointStatus::OUTLIER}}));

TEST(VisualScale, IsTheInverseFocalLengthOfTheFirstPresentFrame) {
  TrackScene scene;
  const odometry::CameraFrameList secondOnly = {nullptr, scene.cameraFrames[1]};
  EXPECT_EQ(odometry::visualScale(secondOnly), 1.0 / scene.rig.cameras[1]->getFocalLength());
  EXPECT_EQ(odometry::visualScale(scene.cameraFrames),
            1.0 / scene.rig.cameras[0]->getFocalLength());
  for (const odometry::CameraFrameList& frames :
       {odometry::CameraFrameList{}, odometry::CameraFrameList{nullptr, nullptr}}) {
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { odometry::visualScale(frames); }),
              "Quorlis error: No frames to compute visual scaling factor.");
  }
}

}  // namespace
}  // namespace visual_update_test
