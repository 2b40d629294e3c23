// 30 s of the EuRoC flight as a device that tracks features itself would give it: the IMU rows and
// cam0's feature tracks through the feature inputs of the engine. The estimate is judged
// against the ground truth after a rigid alignment.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "api/internal_api_implementation.h"
#include "tests/api/vio_fixture.h"
#include "tests/support/euroc_data.h"
#include "tests/support/shared_data.h"
#include "tools/runner/rigid_alignment.h"

namespace {

constexpr char kFolder[] = "euroc-v101-features-30s";
constexpr int kWidth = 1168;
constexpr int kHeight = 768;

// Features per frame stamp, from "#timestamp [ns],track_id,x [px],y [px]" rows.
std::map<std::int64_t, std::vector<api::MonoFeature>> readFeatures(const std::string& path) {
  std::map<std::int64_t, std::vector<api::MonoFeature>> frames;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream fields(line);
    long long stamp = 0;
    api::MonoFeature feature{};
    char comma = 0;
    fields >> stamp >> comma >> feature.id >> comma >> feature.x >> comma >> feature.y;
    EXPECT_FALSE(fields.fail()) << path << ": " << line;
    frames[stamp].push_back(feature);
  }
  return frames;
}

// The flight's position RMSE after a rigid alignment, with the features through addFrameFeatures
// (tracker images of the depth front end) or on the frame of a multi-camera frame set
// (addFrameSetEncoded), and the configuration lines after the fixed ones; the device switched on
// `start` seconds into the flight.
double flightRmse(bool viaFrameSet, const std::string& configuration, double start = 0.0) {
  const std::string folder = test_support::sharedDataPath(kFolder) + "/";
  const std::vector<test_support::EurocImuRow> imu = test_support::readEurocImu(folder + "imu.csv");
  const auto features = readFeatures(folder + "features.csv");
  const std::vector<test_support::TimedPose> truth =
      test_support::readTumPoses(folder + "ground_truth_tum.txt");
  EXPECT_FALSE(imu.empty());
  EXPECT_FALSE(features.empty());

  std::unique_ptr<quorlis::Vio> built =
      quorlis::Vio::builder()
          .setCalibrationJSON(vio_fixture::readText(folder + "calibration.json"))
          .setConfigurationYAML("vioThread: false\nuseStereo: false\nuseEkfInit: false\n" +
                                configuration)
          .build();
  auto* vio = dynamic_cast<api::InternalAPIImplementation*>(built.get());
  if (vio == nullptr) {
    ADD_FAILURE() << "the engine has no feature input";
    return NAN;
  }
  std::mutex mutex;
  std::vector<quorlis::Pose> tracked;
  int status = -1;
  vio->setOutputCallback([&](std::shared_ptr<const quorlis::VioOutput> output) {
    std::lock_guard<std::mutex> lock(mutex);
    if (static_cast<int>(output->status) != status) {
      status = static_cast<int>(output->status);
      std::printf("features-30s: status %d from %.2f s\n", status, output->pose.time);
    }
    if (output->status == quorlis::TrackingStatus::TRACKING) tracked.push_back(output->pose);
  });

  const std::int64_t origin = imu.front().stamp;
  auto frame = features.begin();
  for (const test_support::EurocImuRow& row : imu) {
    const double t = test_support::secondsSince(row.stamp, origin);
    if (t < start) {
      while (frame != features.end() && frame->first <= row.stamp) ++frame;
      continue;
    }
    vio->addGyro(t, {row.gyroscope.x(), row.gyroscope.y(), row.gyroscope.z()});
    vio->addAcc(t, {row.accelerometer.x(), row.accelerometer.y(), row.accelerometer.z()});
    while (frame != features.end() && frame->first <= row.stamp) {
      if (viaFrameSet) {
        api::InputFrame input;
        input.width = kWidth;
        input.height = kHeight;
        input.colorFormat = quorlis::ColorFormat::GRAY;
        input.features = frame->second.data();
        input.featureCount = frame->second.size();
        api::InputFrameSet set;
        set.frames = &input;
        set.frameCount = 1;
        set.time = test_support::secondsSince(frame->first, origin);
        vio->addFrameSetEncoded(&set);
      } else {
        vio->addFrameFeatures(test_support::secondsSince(frame->first, origin), kWidth, kHeight,
                              frame->second.data(), frame->second.size(), 0);
      }
      ++frame;
    }
  }
  built.reset();

  // Estimated and true positions at the output times (frame times).
  const double truthOrigin = static_cast<double>(origin) * 1e-9;
  std::vector<Eigen::Vector3d> estimated;
  std::vector<Eigen::Vector3d> expected;
  std::size_t k = 0;
  for (const quorlis::Pose& pose : tracked) {
    while (k < truth.size() && truth[k].time - truthOrigin < pose.time - 1e-3) ++k;
    if (k == truth.size()) break;
    if (std::abs(truth[k].time - truthOrigin - pose.time) > 1e-3) continue;
    estimated.emplace_back(pose.position.x, pose.position.y, pose.position.z);
    expected.push_back(truth[k].position);
  }
  // Most of the frames from the start on (600 in the whole flight).
  EXPECT_GT(estimated.size(), start > 0.0 ? static_cast<std::size_t>(10.0 * (30.0 - start)) : 300u);
  if (estimated.size() < 3) return NAN;
  const Eigen::Matrix3Xd residuals =
      tools::rigidAlignmentResiduals(tools::pointColumns(estimated), tools::pointColumns(expected));
  const double rmse = std::sqrt(residuals.colwise().squaredNorm().mean());
  std::printf("features-30s via %s: %zu tracked outputs, position RMSE after rigid alignment "
              "%.3f m\n",
              viaFrameSet ? "addFrameSetEncoded" : "addFrameFeatures", estimated.size(), rmse);
  return rmse;
}

class FeatureInputRun : public ::testing::TestWithParam<bool> {};

TEST_P(FeatureInputRun, FlightFollowsTheGroundTruth) {
  QUORLIS_REQUIRE_SHARED_DATA(kFolder);
  EXPECT_LT(flightRmse(GetParam(), ""), 0.5);
}

INSTANTIATE_TEST_SUITE_P(Roads, FeatureInputRun, ::testing::Bool());

// Switched on in flight, one camera has no rest to start from: both odometries start from the
// first frames' tracks aligned with the IMU. Started from rest they were 0.32 and 14.6 m off (the
// filter, 10 and 20 s in) and 26 m, lost for a while, and 0.10 m (the SLAM-based odometry).
TEST(FeatureInputRunEuroc, BothOdometriesStartInFlight) {
  QUORLIS_REQUIRE_SHARED_DATA(kFolder);
  for (const double start : {10.0, 20.0}) {
    for (const char* configuration : {"", "useSlamOdometry: true\n"}) {
      SCOPED_TRACE(std::to_string(start) + " s " + configuration);
      EXPECT_LT(flightRmse(false, configuration, start), 0.1);
    }
  }
}

// With the EuRoC configuration (the recording's IMU noise), the mono flight stays within 7 cm
// RMSE; with the defaults it is 0.26 m.
TEST(FeatureInputRunEuroc, ConfigurationKeepsTheFlightWithinSevenCentimetres) {
  QUORLIS_REQUIRE_SHARED_DATA(kFolder);
  EXPECT_LT(flightRmse(false, vio_fixture::readText(QUORLIS_CONFIG_DIR "/euroc.yaml")), 0.07);
}

// The SLAM-based odometry: the VIO mapper's sliding-window bundle adjustment with IMU factors,
// made on the processing thread at the first sample (0.13 m with the defaults).
TEST(FeatureInputRunEuroc, SlamOdometryFollowsTheGroundTruth) {
  QUORLIS_REQUIRE_SHARED_DATA(kFolder);
  EXPECT_LT(flightRmse(false, "useSlamOdometry: true\n"), 0.5);
}

// With the EuRoC configuration the mapper's single-iteration window adjustment once met a step
// it rejected at every frame from 8.3 s on, since each frame began again at the initial damping;
// its biases froze, its map points died out and tracking was lost at 12.15 s (1.56 m). Carried
// from frame to frame, the damping lets a later frame take a shorter step. With the
// configuration's half-pixel Huber threshold and 15 map points the mapper then follows the flight
// at least as closely as the filter (0.049 m against 0.054 m; 0.107 m with the default threshold
// and 10 points).
TEST(FeatureInputRunEuroc, SlamOdometryWithTheConfigurationKeepsTrackingAsCloseAsTheFilter) {
  QUORLIS_REQUIRE_SHARED_DATA(kFolder);
  const std::string configuration = vio_fixture::readText(QUORLIS_CONFIG_DIR "/euroc.yaml");
  const double filterRmse = flightRmse(false, configuration);
  const double mapperRmse = flightRmse(false, configuration + "\nuseSlamOdometry: true\n");
  EXPECT_LT(mapperRmse, 0.2);
  EXPECT_LE(mapperRmse, filterRmse);
}

}  // namespace
