// VPS samples: rays to known points correct the filter at the trail frame nearest in time; the
// noise grows with the number of points, at most a set number of points is tested, thresholds
// grow per outlier; the warnings and return codes; the visual scaling factor.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/visual_update/visual_update.h"
#include "parameters/parameters.h"
#include "tests/odometry/ekf/ekf_test_support.h"
#include "tests/odometry/visual_update/visual_update_scene.h"
#include "tests/support/error_text.h"
#include "tests/support/random_draws.h"
#include "util/chi_square.h"

namespace visual_update_test {
namespace {

using odometry::VpsPointStatus;

constexpr double kFrameTime = 1.0;

LandmarkOptions noLandmarks() {
  LandmarkOptions options;
  options.count = 0;
  return options;
}

// `n` rays of alternating cameras to points that the scene's cameras see at the newest frame, with
// `pixelNoise` px of noise.
odometry::VpsSample raySample(VisualUpdateScene& scene, int n, double pixelNoise,
                              std::uint64_t seed) {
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
    const Eigen::Vector2d noise = pixelNoise / f * test_support::drawVector<2>(normal, generator);
    point.ray = Eigen::Vector3d((inCamera.hnormalized() + noise).homogeneous()) * (1 + i % 3);
    s.points.push_back(point);
  }
  return s;
}

int addSample(VisualUpdateScene& scene, odometry::VisualUpdate& module,
              const odometry::VpsSample& s, odometry::VpsDebug* debug = nullptr,
              const odometry::CameraFrameList* frames = nullptr) {
  return module.addVpsSample(*scene.scene.filter, scene.trail,
                             frames != nullptr ? *frames : scene.scene.cameraFrames, s, debug);
}

int processed(const odometry::VpsDebug& debug) {
  int count = 0;
  for (const auto& point : debug.points) count += point.status != VpsPointStatus::NOT_PROCESSED;
  return count;
}

// The filter on the true poses of the track scene, a one-frame trail at the newest frame's time
// (the sample's frame is the current pose), and samples of rays from the cameras to visible
// points.
class VpsUpdate : public ::testing::Test {
 protected:
  explicit VpsUpdate(const odometry::Parameters& parameters = odometry::Parameters())
      : scene(parameters, noLandmarks(), 5) {
    scene.trail.setNewestFrame(1, kFrameTime, kFrameTime);
  }

  // `n` rays of alternating cameras with `pixelNoise` px of noise.
  odometry::VpsSample sample(int n, double pixelNoise, std::uint64_t seed = 9) {
    return raySample(scene, n, pixelNoise, seed);
  }

  int add(odometry::VisualUpdate& module, const odometry::VpsSample& s,
          odometry::VpsDebug* debug = nullptr, const odometry::CameraFrameList* frames = nullptr) {
    return addSample(scene, module, s, debug, frames);
  }

  VisualUpdateScene scene;
};

// A 1 m offset of the current pose, which the filter's covariance allows for (1 m per axis), and
// 100 rays of 0.5 px noise, in ten scenes. Each ray is linearised once, at the pose the filter
// holds when its turn comes. When one of the first rays in the shuffled order sees a near point
// (scene 5: 3 m away, 140 px from its ray), that update leaves centimetres of error in directions
// the filter then believes known, and the later rays remove them only slowly. Over scenes 0 to 99
// the position error after the update has a median of 2.9 mm, 90 % are under 2.3 cm, 95 % under
// 6.5 cm, the worst is 14.8 cm; the RMS distance of the used points from their rays falls from
// 39-91 px to a median of 0.6 px, at most 4.6 px.
TEST(VpsDemonstration, HundredRaysCorrectAOneMetreOffset) {
  std::vector<double> positionErrors, rayDistances;
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    SCOPED_TRACE(::testing::Message() << "scene " << seed);
    VisualUpdateScene scene(odometry::Parameters(), noLandmarks(), seed);
    scene.trail.setNewestFrame(1, kFrameTime, kFrameTime);
    const Eigen::Vector3d offset = Eigen::Vector3d(0.6, -0.5, 0.62).normalized();
    scene.perturbCurrentPose(offset, Eigen::Vector3d::UnitZ(), 0, 1.0, 0.1 * M_PI / 180);
    ASSERT_NEAR(scene.positionError(), 1.0, 1e-9);
    const auto module = odometry::VisualUpdate::create(scene.scene.parameters);
    odometry::VpsDebug debug;
    EXPECT_EQ(addSample(scene, *module, raySample(scene, 100, 0.5, 100 + seed), &debug), 0);
    EXPECT_EQ(processed(debug), 100);
    int used = 0;
    double before = 0, after = 0;
    for (const odometry::VpsDebugPoint& point : debug.points) {
      if (point.status != VpsPointStatus::USED) continue;
      ++used;
      before += (point.projected - point.measured).squaredNorm();
      after += (point.updated - point.measured).squaredNorm();
    }
    ASSERT_GT(used, 90);
    before = std::sqrt(before / used);
    after = std::sqrt(after / used);
    std::printf(
        "VPS scene %d: position error 1 m -> %.4f m, orientation error %.4f deg, used %d, RMS ray "
        "distance %.1f -> %.2f px\n",
        static_cast<int>(seed), scene.positionError(), scene.orientationError() * 180 / M_PI, used,
        before, after);
    // Before the update the points project far from their rays, after it onto them.
    EXPECT_GT(before, 30.0);
    EXPECT_LT(after, 6.0);
    EXPECT_LT(scene.positionError(), 0.2);
    positionErrors.push_back(scene.positionError());
    rayDistances.push_back(after);
    const Eigen::MatrixXd& P = scene.scene.filter->covarianceRef();
    EXPECT_EQ(P, P.transpose());
  }
  const auto median = [](std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  std::printf(
      "VPS over ten scenes: median position error %.4f m, median RMS ray distance %.2f px\n",
      median(positionErrors), median(rayDistances));
  EXPECT_LT(median(positionErrors), 0.01);
  EXPECT_LT(median(rayDistances), 1.0);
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

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const SampleCase& value, std::ostream* os) { *os << value.name; }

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
  if (c.expected != 0) {
    EXPECT_TRUE(before.unchangedIn(*scene.scene.filter));
  }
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

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const GrowthCase& c, std::ostream* os) {
  *os << "c " << c.c << ", growth " << c.growth << ", " << c.statuses.size() << " points";
}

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
