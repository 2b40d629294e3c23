// The online calibration's end of a run: `finish` over a full ring of 200 snapshots of the room
// tour's stereo map (10 key frames, about 1500 map points each), camera 1's extrinsic scattered
// about the truth, combined by the weighted average (mode 1) and by the bundle adjustment over all
// kept snapshots (mode 3). The snapshots are taken outside the timing. The counters give how
// far the written camera-1 extrinsic is from the truth.

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "parameters/parameters.h"
#include "slam/backend/online_calibration.h"
#include "slam/map/slam_map.h"
#include "tests/support/room_tour_slam_map.h"
#include "tests/support/temporary_directory.h"

namespace {

constexpr int kSnapshots = 200;

void OnlineCalibrationFinish(benchmark::State& state) {
  test_support::TemporaryDirectory folder;
  odometry::Parameters parameters;
  parameters.slam.calibrationOutputPath = folder / "calibration.json";
  parameters.slam.slamEstimateExtrinsicTranslation = true;
  parameters.slam.slamEstimateExtrinsicRotation = true;
  parameters.slam.calibrationCombinationMode =
      static_cast<odometry::CalibrationCombinationMode>(state.range(0));
  test_support::RoomTourMapOptions options;
  options.keyFrames = 10;
  options.landmarks = 1500;
  test_support::RoomTourSlamMap room = test_support::buildRoomTourSlamMap(parameters, options);
  slam::SlamMap& map = *room.map;
  const util::Transform truth = map.camera(1).transform;
  const std::unique_ptr<slam::OnlineCalibration> calibration =
      slam::OnlineCalibration::create(parameters);
  std::mt19937_64 generator(5);
  std::uniform_real_distribution<double> centimetre(-0.01, 0.01);
  std::uniform_real_distribution<double> degrees(-0.5, 0.5);
  std::normal_distribution<double> normal;
  for (int k = 0; k < kSnapshots; ++k) {
    for (auto& entry : map.keyFrames()) entry.second.time += 0.5;
    util::Transform extrinsic = truth;
    const Eigen::Vector3d axis(normal(generator), normal(generator), normal(generator));
    extrinsic.rotation = Eigen::Quaterniond(Eigen::AngleAxisd(degrees(generator) * M_PI / 180.0,
                                                              axis.normalized())) *
                         truth.rotation;
    extrinsic.translation +=
        Eigen::Vector3d(centimetre(generator), centimetre(generator), centimetre(generator));
    map.camera(1).transform = extrinsic;
    calibration->collect(map);
  }
  bool produced = false;
  for (auto _ : state) produced = calibration->finish();
  state.counters["produced"] = produced ? 1.0 : 0.0;
  if (!produced) return;
  std::ifstream in(parameters.slam.calibrationOutputPath);
  const nlohmann::json document = nlohmann::json::parse(in);
  const nlohmann::json& rows = document.at("cameras").at(1).at("imuToCamera");
  Eigen::Matrix4d estimate;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) estimate(r, c) = rows.at(r).at(c).get<double>();
  }
  const Eigen::Matrix3d turn =
      estimate.topLeftCorner<3, 3>() * truth.rotation.toRotationMatrix().transpose();
  state.counters["translationErrorMm"] =
      1000.0 * (estimate.topRightCorner<3, 1>() - truth.translation).norm();
  state.counters["rotationErrorDeg"] = Eigen::AngleAxisd(turn).angle() * 180.0 / M_PI;
}
BENCHMARK(OnlineCalibrationFinish)
    ->ArgName("mode")
    ->Arg(1)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
