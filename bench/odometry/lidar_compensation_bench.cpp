// Motion compensation of one 32-ring x 2000-column scan (64,000 returns) of a floor and a wall,
// with normals, on one core: the default column step of 4 and every column.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "odometry/core/lidar_input.h"
#include "parameters/parameters.h"
#include "tests/odometry/odometry_fakes.h"
#include "tests/support/lidar_scene.h"

namespace {

void compensateScan(benchmark::State& state) {
  const test_support::PlanarMotion motion;
  const Eigen::Matrix4d imuToLidar = test_support::exampleImuToLidar();
  odometry::Parameters parameters;
  odometry::LidarCalibration calibration;
  calibration.model = 2;
  // The map writes the matrix straight into the calibration's own storage, in Eigen's column-major
  // order. This has to come before the push_back, which stores a copy.
  Eigen::Map<Eigen::Matrix4d>(calibration.imuToLidar.data()) = imuToLidar;
  parameters.lidars.push_back(calibration);
  parameters.tracker.pointCloudNormalsEnabled = true;
  parameters.odometry.lidarColumnStep = static_cast<unsigned>(state.range(0));
  const std::shared_ptr<util::LidarSample> scan =
      test_support::sweepTwoPlanes(motion, test_support::TwoPlanes(), imuToLidar, 0.0, 0.1);

  odometry_fakes::ScriptedPoseTrail trail;
  // Runs from newest to oldest: 0.10, 0.08, down to -0.02 s, seven poses. With the current pose at
  // 0.12 s they reach past both ends of the sweep's 0.0 to 0.1 s.
  for (int k = 5; k >= -1; --k) {
    trail.past.push_back({0.02 * k, motion.position(0.02 * k), motion.orientation(0.02 * k)});
  }
  trail.current = {0.12, motion.position(0.12), motion.orientation(0.12)};
  auto input = odometry::LidarInput::create(parameters);
  odometry::PointCloudRecord out;
  std::vector<std::shared_ptr<util::LidarSample>> scans;
  for (auto _ : state) {
    // Refilled on each pass so that the call gets exactly one entry, whatever the previous call
    // left in the list; the scan behind the pointer is made once and shared by the passes.
    scans.assign(1, scan);
    input->processScan(trail, scans, out, 0, Eigen::Matrix4d::Identity(), -1.0);
    benchmark::DoNotOptimize(out.points.data());
  }
  state.counters["points"] = static_cast<double>(out.points.size());
}

}  // namespace

BENCHMARK(compensateScan)->Arg(4)->Arg(1)->ArgName("columnStep")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
