// Registration of two rendered room clouds (about 30,000 points each after a 0.05 m grid) with the
// own ICP layer and with OpenCV's cv::ppf_match_3d::ICP from the same start, and nearest-neighbour
// queries with nanoflann, cv::flann and brute force. The final errors are reported as counters.

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/flann.hpp>
#include <opencv2/surface_matching.hpp>

#include "parameters/parameters.h"
#include "slam/map/map_queries.h"
#include "slam/registration/icp.h"
#include "tests/slam/registration/icp_bench_clouds.h"

namespace {

using test_support::icpBenchClouds;

// Compares an estimated world pose of the second cloud with its true pose. Callers must first turn
// their ICP result into such a pose, because the two libraries return different transforms.
void reportError(benchmark::State& state, const util::Transform& secondPose) {
  const util::Transform& truth = icpBenchClouds().secondTruth;
  state.counters["position_error_mm"] = (secondPose.translation - truth.translation).norm() * 1e3;
  // angularDistance returns radians, so a rotation error of 0.01 is reported as about 0.573
  // degrees.
  state.counters["angle_error_deg"] = secondPose.rotation.angularDistance(truth.rotation) * 180 / M_PI;
  state.counters["points"] = static_cast<double>(icpBenchClouds().readingPositions.cols());
}

// The whole compute operation: clouds from the cache, moved to the key-frame poses, registered.
void BM_OwnIcp(benchmark::State& state) {
  const auto& c = icpBenchClouds();
  odometry::Parameters parameters;
  parameters.slam.icpVoxelSize = 0.05f;
  const auto queries = slam::MapQueries::create();
  // The ICP object is given a plain pointer to the queries, so they are declared first and are
  // destroyed after it.
  const auto icp = slam::ICP::create(parameters, queries.get());
  slam::RegistrationResult result;
  for (auto _ : state) {
    result = icp->compute(c.first, c.second, {}, false, 0.3f, 0.1f);
    benchmark::DoNotOptimize(result);
  }
  state.counters["accepted"] = result.success ? 1 : 0;
  // The relative pose is expressed in the first key frame's frame. Multiplying it by that frame's
  // world pose from the left gives the second cloud's world pose.
  reportError(state, c.first.pose * result.relativePose);
}
BENCHMARK(BM_OwnIcp)->Unit(benchmark::kMillisecond);

// Packs each point into one row of six floats, x y z followed by the normal, which is the layout
// the surface-matching module expects. Both matrices need the same number of columns, since the
// loop counts positions only.
cv::Mat toOpenCv(const Eigen::Matrix3Xf& positions, const Eigen::Matrix3Xf& normals) {
  cv::Mat mat(static_cast<int>(positions.cols()), 6, CV_32F);
  for (Eigen::Index i = 0; i < positions.cols(); ++i) {
    for (int k = 0; k < 3; ++k) {
      mat.at<float>(static_cast<int>(i), k) = positions(k, i);
      mat.at<float>(static_cast<int>(i), 3 + k) = normals(k, i);
    }
  }
  return mat;
}

// Both clouds are converted before the timed loop, so the copy into OpenCV's layout does not count
// against its ICP.
void BM_OpenCvIcp(benchmark::State& state) {
  const auto& c = icpBenchClouds();
  const cv::Mat reference = toOpenCv(c.referencePositions, c.referenceNormals);
  const cv::Mat reading = toOpenCv(c.readingPositions, c.readingNormals);
  // The argument is the iteration limit; tolerance, rejection scale and pyramid levels keep
  // OpenCV's defaults.
  cv::ppf_match_3d::ICP icp(100);
  cv::Matx44d pose;
  double residual = 0.0;
  for (auto _ : state) {
    icp.registerModelToScene(reading, reference, residual, pose);
    benchmark::DoNotOptimize(pose);
  }
  // Copied element by element because Matx stores rows and Eigen stores columns contiguously; a
  // raw memory copy would give the transpose.
  Eigen::Matrix4d matrix;
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) matrix(r, k) = pose(r, k);
  }
  state.counters["residual"] = residual;
  // The estimate is a correction that moves the reading cloud from its start pose, so it is
  // applied from the left to that pose.
  reportError(state, util::Transform::fromMatrix(matrix) * c.second.pose);
}
BENCHMARK(BM_OpenCvIcp)->Unit(benchmark::kMillisecond);

// 2,000 queries: reading points against the reference cloud.
constexpr int kQueries = 2000;

// The index is built before the loop and only the queries are timed. The reading cloud must have
// at least kQueries columns.
void BM_NearestNanoflann(benchmark::State& state) {
  const auto& c = icpBenchClouds();
  const test_support::OwnNearestNeighbours index(c.referencePositions);
  for (auto _ : state) {
    for (int i = 0; i < kQueries; ++i) benchmark::DoNotOptimize(index.nearest(c.readingPositions.col(i)));
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_NearestNanoflann)->Unit(benchmark::kMicrosecond);

void BM_NearestCvFlann(benchmark::State& state) {
  const auto& c = icpBenchClouds();
  cv::Mat targets(static_cast<int>(c.referencePositions.cols()), 3, CV_32F);
  for (Eigen::Index i = 0; i < c.referencePositions.cols(); ++i) {
    for (int k = 0; k < 3; ++k) targets.at<float>(static_cast<int>(i), k) = c.referencePositions(k, i);
  }
  cv::flann::Index index(targets, cv::flann::KDTreeIndexParams(1));
  cv::Mat queries(kQueries, 3, CV_32F);
  for (int i = 0; i < kQueries; ++i) {
    for (int k = 0; k < 3; ++k) queries.at<float>(i, k) = c.readingPositions(k, i);
  }
  cv::Mat indices;
  cv::Mat distances;
  for (auto _ : state) {
    // One call answers all rows of the query matrix. The limit of 32 checks makes the search
    // approximate, so a returned neighbour can differ from the exact one.
    index.knnSearch(queries, indices, distances, 1, cv::flann::SearchParams(32));
    benchmark::DoNotOptimize(indices);
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_NearestCvFlann)->Unit(benchmark::kMicrosecond);

void BM_NearestBruteForce(benchmark::State& state) {
  const auto& c = icpBenchClouds();
  for (auto _ : state) {
    for (int i = 0; i < kQueries; ++i) {
      // Squared distances suffice because the root does not change which one is smallest. Every
      // query visits all reference points, which makes the result exact.
      Eigen::Index nearest = 0;
      (c.referencePositions.colwise() - c.readingPositions.col(i)).colwise().squaredNorm().minCoeff(&nearest);
      benchmark::DoNotOptimize(nearest);
    }
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_NearestBruteForce)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
