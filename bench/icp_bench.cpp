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
#include "slam/registration/internal/icp_registration.h"
#include "slam/registration/internal/nearest_neighbours.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/room_clouds.h"

namespace {

// Input shared by the benchmarks below, built once by clouds() and read-only afterwards, so the
// ICP and nearest-neighbour cases all work on identical points.
struct Clouds {
  slam::KeyFrame first;
  slam::KeyFrame second;
  // The true pose of the second key frame; second.pose is the start, 5 cm and 3 degrees off.
  util::Transform secondTruth;
  // Both clouds thinned and placed in world coordinates (second at its start pose).
  slam::PointSet reference;
  slam::PointSet reading;
};

// Used both to thin the clouds and to configure the timed registration, so the two agree on the
// voxel size.
odometry::Parameters benchParameters() {
  odometry::Parameters parameters;
  parameters.slam.icpVoxelSize = 0.05f;
  return parameters;
}

// The static local is built on the first call. The benchmarks call this before their timing loops,
// so rendering and thinning stay out of the measured time.
const Clouds& clouds() {
  static const Clouds result = [] {
    Clouds c;
    const test_support::StereoRig rig = test_support::eurocStereoRig();
    const test_support::Scene scene = test_support::roomScene();
    test_support::RoomCloudOptions options;
    options.pixelStep = 3;
    options.maxRange = 8.0;
    // The fixed seed makes the clouds repeatable. Both renderings draw from this one generator, so
    // swapping them would change the points.
    std::mt19937_64 random(1);
    const auto look = [](const Eigen::Vector3d& eye, const Eigen::Vector3d& target) {
      const Eigen::Isometry3d pose = test_support::lookAt(eye, target, Eigen::Vector3d(0, 0, -1));
      return util::Transform::make(pose.translation(), Eigen::Quaterniond(pose.linear()));
    };
    const util::Transform firstPose = look({-1.0, -1.0, 1.5}, {4.0, 3.0, 0.8});
    // The second eye is about 0.23 m from the first: the offsets are 0.2, -0.1 and 0.05 m.
    c.secondTruth = look({-0.8, -1.1, 1.55}, {4.0, 3.3, 0.8});
    c.first.id = 1;
    c.second.id = 2;
    c.first.pose = firstPose;
    c.first.pointCloud = test_support::renderRoomCloud(scene, *rig.cameras[0],
                                                       util::Transform::identity(), firstPose,
                                                       options, random);
    // Rendered from the true pose; only the pose assigned below is disturbed, which leaves the
    // registration a known error to remove.
    c.second.pointCloud = test_support::renderRoomCloud(scene, *rig.cameras[0],
                                                        util::Transform::identity(), c.secondTruth,
                                                        options, random);
    const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, 3).normalized();
    // unitOrthogonal() has length one, so the shift is exactly 0.05 m, at right angles to the
    // rotation axis. The 3 degree turn is multiplied from the left, so it is about a world axis,
    // and it leaves the position alone.
    c.second.pose = util::Transform::make(
        c.secondTruth.translation + 0.05 * axis.unitOrthogonal(),
        (Eigen::Quaterniond(Eigen::AngleAxisd(3.0 * M_PI / 180, axis)) * c.secondTruth.rotation)
            .normalized());
    const odometry::Parameters parameters = benchParameters();
    const auto queries = slam::MapQueries::create();
    slam::IcpRegistration icp(parameters, queries.get());
    c.reference = icp.keyFrameCloud(c.first, c.first.pose);
    c.reading = icp.keyFrameCloud(c.second, c.second.pose);
    return c;
  }();
  return result;
}

// Takes the corrected pose of the second key frame. Passing the start pose unchanged would give 50
// mm and 3 degrees, the values to compare a result with.
void reportError(benchmark::State& state, const util::Transform& secondPose) {
  const util::Transform& truth = clouds().secondTruth;
  state.counters["position_error_mm"] = (secondPose.translation - truth.translation).norm() * 1e3;
  state.counters["angle_error_deg"] = secondPose.rotation.angularDistance(truth.rotation) * 180 / M_PI;
  state.counters["points"] = static_cast<double>(clouds().reading.size());
}

void BM_OwnIcp(benchmark::State& state) {
  const Clouds& c = clouds();
  const odometry::Parameters parameters = benchParameters();
  const auto queries = slam::MapQueries::create();
  slam::IcpRegistration icp(parameters, queries.get());
  util::Transform correction = util::Transform::identity();
  bool accepted = false;
  for (auto _ : state) {
    accepted = icp.registerClouds(c.reference, c.reading, correction, false, "bench", 0.3f, 0.1f);
    benchmark::DoNotOptimize(correction);
  }
  state.counters["accepted"] = accepted ? 1 : 0;
  // The reading is already in world coordinates at the start pose, so the correction acts on the
  // world side and multiplies that pose from the left.
  reportError(state, correction * c.second.pose);
}
BENCHMARK(BM_OwnIcp)->Unit(benchmark::kMillisecond);

// One row per point, with the position in columns 0 to 2 and the normal in 3 to 5, the layout the
// surface matching module reads. The source sets hold a point per column, hence the swapped
// indices.
cv::Mat toOpenCv(const slam::PointSet& cloud) {
  cv::Mat mat(static_cast<int>(cloud.size()), 6, CV_32F);
  for (Eigen::Index i = 0; i < cloud.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      mat.at<float>(static_cast<int>(i), k) = cloud.positions(k, i);
      mat.at<float>(static_cast<int>(i), 3 + k) = cloud.normals(k, i);
    }
  }
  return mat;
}

void BM_OpenCvIcp(benchmark::State& state) {
  const Clouds& c = clouds();
  // Converted ahead of the loop, so the timing covers the registration alone.
  const cv::Mat reference = toOpenCv(c.reference);
  const cv::Mat reading = toOpenCv(c.reading);
  cv::ppf_match_3d::ICP icp(100);
  cv::Matx44d pose;
  double residual = 0.0;
  for (auto _ : state) {
    // The reading is the model and the reference the scene, so the pose moves the reading onto the
    // reference, the same direction as the correction in BM_OwnIcp.
    icp.registerModelToScene(reading, reference, residual, pose);
    benchmark::DoNotOptimize(pose);
  }
  Eigen::Matrix4d matrix;
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) matrix(r, k) = pose(r, k);
  }
  state.counters["residual"] = residual;
  reportError(state, util::Transform::fromMatrix(matrix) * c.second.pose);
}
BENCHMARK(BM_OpenCvIcp)->Unit(benchmark::kMillisecond);

// 2,000 queries: reading points against the reference cloud.
constexpr int kQueries = 2000;

// The index is built before the loop, so only queries are timed. Columns are taken directly by
// number, so the reading must hold at least kQueries points.
void BM_NearestNanoflann(benchmark::State& state) {
  const Clouds& c = clouds();
  const slam::PointIndex index(c.reference.positions);
  std::vector<slam::NeighbourMatch> matches;
  for (auto _ : state) {
    for (int i = 0; i < kQueries; ++i) {
      index.nearest(c.reading.positions.col(i), 1, 1e9f, matches);
      benchmark::DoNotOptimize(matches);
    }
  }
  // Counting each query as an item makes the reported rate queries per second, comparable across
  // the three nearest-neighbour cases.
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_NearestNanoflann)->Unit(benchmark::kMicrosecond);

void BM_NearestCvFlann(benchmark::State& state) {
  const Clouds& c = clouds();
  cv::Mat targets(static_cast<int>(c.reference.size()), 3, CV_32F);
  for (Eigen::Index i = 0; i < c.reference.size(); ++i) {
    for (int k = 0; k < 3; ++k) targets.at<float>(static_cast<int>(i), k) = c.reference.positions(k, i);
  }
  // A single k-d tree. With the limit of 32 checks in the search below, the result is approximate
  // and may miss the true nearest point, unlike the brute-force scan.
  cv::flann::Index index(targets, cv::flann::KDTreeIndexParams(1));
  cv::Mat queries(kQueries, 3, CV_32F);
  for (int i = 0; i < kQueries; ++i) {
    for (int k = 0; k < 3; ++k) queries.at<float>(i, k) = c.reading.positions(k, i);
  }
  cv::Mat indices;
  cv::Mat distances;
  for (auto _ : state) {
    // All 2,000 queries go through one call, whereas the nanoflann case makes one call per point.
    index.knnSearch(queries, indices, distances, 1, cv::flann::SearchParams(32));
    benchmark::DoNotOptimize(indices);
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_NearestCvFlann)->Unit(benchmark::kMicrosecond);

// Exact baseline without an index: every query computes its squared distance to every reference
// point and keeps the column of the smallest. Squaring preserves the order, so no root is needed.
void BM_NearestBruteForce(benchmark::State& state) {
  const Clouds& c = clouds();
  for (auto _ : state) {
    for (int i = 0; i < kQueries; ++i) {
      Eigen::Index nearest = 0;
      (c.reference.positions.colwise() - c.reading.positions.col(i)).colwise().squaredNorm().minCoeff(&nearest);
      benchmark::DoNotOptimize(nearest);
    }
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
}
BENCHMARK(BM_NearestBruteForce)->Unit(benchmark::kMicrosecond);

}  // namespace

// The BENCHMARK lines register their functions during static initialisation, before this main runs
// them.
BENCHMARK_MAIN();
