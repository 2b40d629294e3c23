// P3P-RANSAC on 200 correspondences with 30% outliers: the reusable absolute-pose estimator and
// the PnP pose estimator (consensus plus least-squares refinement) against cv::solvePnPRansac
// with SOLVEPNP_P3P. Every contender gets the same normalised points, the same reprojection
// threshold (OpenCV sees an identity camera matrix, so its pixel threshold is our normalised
// one, and both compare squared errors) and the same confidence and iteration limit. Run in a
// Release build; OpenCV is held to one thread.

#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "parameters/parameters.h"
#include "tests/support/absolute_pose_scene.h"
#include "tracker/geometry/absolute_pose_estimator.h"
#include "tracker/geometry/pnp_estimator.h"

namespace {

constexpr int kCorrespondences = 200;
constexpr double kOutlierFraction = 0.3;
// Half a pixel at a focal length of 500.
constexpr double kNoise = 1e-3;
constexpr double kDegreesPerRadian = 57.29577951308232;

// The engine's default absolute-pose settings.
const odometry::TrackerParameters kDefaults;
const double kThreshold = kDefaults.absolutePoseRansacThreshold;  // squared, normalised
const double kConfidence = 1.0 - kDefaults.absolutePoseRansacFailureProbability;
const int kMaxIterations = kDefaults.absolutePoseRansacMaxIterations;

const absolute_pose_scene::Scene& scene() {
  static const absolute_pose_scene::Scene instance = [] {
    absolute_pose_scene::SceneOptions options;
    options.count = kCorrespondences;
    options.outlierFraction = kOutlierFraction;
    options.noise = kNoise;
    options.seed = 7;
    return absolute_pose_scene::makeScene(options);
  }();
  return instance;
}

void reportResult(benchmark::State& state, const std::vector<int>& inliers,
                  const Eigen::Matrix3d& rotation) {
  const auto quality = absolute_pose_scene::inlierQuality(inliers, scene());
  state.counters["inliers"] = static_cast<double>(inliers.size());
  state.counters["precision"] = quality.precision;
  state.counters["recall"] = quality.recall;
  state.counters["rotErrDeg"] =
      absolute_pose_scene::rotationError(rotation, scene().rotation) * kDegreesPerRadian;
}

// Argument: the least number of iterations (the engine's 50, or 0 for the purely adaptive bound
// that OpenCV uses).
void BM_ReusableAbsolutePoseRansac(benchmark::State& state) {
  consensus::RansacParameters parameters;
  parameters.rng = std::make_shared<consensus::RandomNumberGenerator>(kDefaults.ransacSeed);
  parameters.errorThreshold = kThreshold;
  parameters.failureProbability = kDefaults.absolutePoseRansacFailureProbability;
  parameters.maxIterations = kMaxIterations;
  parameters.minIterations = static_cast<int>(state.range(0));
  parameters.useMle = kDefaults.absolutePoseRansacUseMle;
  parameters.minInlierRatio = kDefaults.ransacMinInlierRatio;
  auto estimator = consensus::ReusableCalibratedAbsolutePoseEstimator::build(
      parameters, consensus::RansacType::RANSAC);

  consensus::CalibratedAbsolutePose pose;
  consensus::RansacSummary summary;
  for (auto _ : state) {
    if (!estimator->estimate(scene().correspondences, &pose, &summary)) {
      state.SkipWithError("no pose");
      return;
    }
    benchmark::DoNotOptimize(pose);
  }
  reportResult(state, summary.inliers, pose.rotation);
  state.counters["samples"] = summary.numIterations;
}
BENCHMARK(BM_ReusableAbsolutePoseRansac)->Arg(50)->Arg(0);

void BM_PnpPoseEstimator(benchmark::State& state) {
  const odometry::Parameters parameters;
  auto estimator = tracker::PnpPoseEstimator::create(parameters, 10, false);
  tracker::PnpPoseEstimator::Result result;
  for (auto _ : state) {
    if (!estimator->estimate(scene().correspondences, scene().cameraPoints, scene().worldToCamera(),
                             result, consensus::RansacType::RANSAC)) {
      state.SkipWithError("no pose");
      return;
    }
    benchmark::DoNotOptimize(result.worldToCamera);
  }
  reportResult(state, result.inliers, result.worldToCamera.topLeftCorner<3, 3>());
}
BENCHMARK(BM_PnpPoseEstimator);

void BM_OpenCvSolvePnPRansacP3P(benchmark::State& state) {
  std::vector<cv::Point3d> objectPoints;
  std::vector<cv::Point2d> imagePoints;
  for (const consensus::FeatureCorrespondence2D3D& correspondence : scene().correspondences) {
    const Eigen::Vector3d& X = correspondence.worldPoint;
    objectPoints.emplace_back(X.x(), X.y(), X.z());
    imagePoints.emplace_back(correspondence.feature.x(), correspondence.feature.y());
  }
  const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
  // OpenCV compares the squared pixel error with the square of this.
  const float reprojectionError = static_cast<float>(std::sqrt(kThreshold));
  cv::Mat rvec, tvec;
  std::vector<int> inliers;
  for (auto _ : state) {
    if (!cv::solvePnPRansac(objectPoints, imagePoints, identity, cv::noArray(), rvec, tvec, false,
                            kMaxIterations, reprojectionError, kConfidence, inliers,
                            cv::SOLVEPNP_P3P)) {
      state.SkipWithError("no pose");
      return;
    }
    benchmark::DoNotOptimize(tvec.data);
  }
  cv::Mat rotation;
  cv::Rodrigues(rvec, rotation);
  Eigen::Matrix3d rotationEigen;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) rotationEigen(r, c) = rotation.at<double>(r, c);
  }
  reportResult(state, inliers, rotationEigen);
}
BENCHMARK(BM_OpenCvSolvePnPRansacP3P);

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
