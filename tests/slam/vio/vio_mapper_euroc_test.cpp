// The VIO mapper on the 30-second EuRoC sequence's camera-0 feature tracks and IMU: the position
// RMSE after a rigid (SE(3)) alignment to the ground truth, next to the EKF odometry's on the same
// recording in the same run. And the still stereo excerpt through the SLAM-based odometry with the
// online calibration.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "odometry/core/output.h"
#include "odometry/core/slam_odometry.h"
#include "parameters/parameters.h"
#include "slam/vio/vio_mapper.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/euroc_feature_odometry.h"
#include "tests/support/euroc_recording.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/tracker_session.h"
#include "tools/runner/rigid_alignment.h"
#include "tracker/culling/track_culling.h"
#include "util/bitmap.h"

namespace {

using test_support::EurocFeatureSequence;

struct Fit {
  std::size_t outputs = 0;
  double rmse = 0.0;  // m, after rigid alignment
};

// Positions paired with the ground truth of the same frame time, rigidly aligned.
Fit fitToTruth(const EurocFeatureSequence& sequence,
               const std::vector<std::pair<double, Eigen::Vector3d>>& positions) {
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  for (const auto& [sampleTime, position] : positions) {
    const double time = sampleTime;  // a structured binding cannot be captured before C++20
    const auto nearest = std::min_element(
        sequence.truth.begin(), sequence.truth.end(), [&](const auto& a, const auto& b) {
          return std::abs(a.time - time) < std::abs(b.time - time);
        });
    if (std::abs(nearest->time - time) > 1e-3) continue;
    estimate.push_back(position);
    truth.push_back(nearest->position);
  }
  Fit fit;
  fit.outputs = estimate.size();
  if (estimate.size() < 3) return fit;
  const Eigen::Matrix3Xd residual =
      tools::rigidAlignmentResiduals(tools::pointColumns(estimate), tools::pointColumns(truth));
  fit.rmse = std::sqrt(residual.colwise().squaredNorm().mean());
  return fit;
}

std::vector<std::pair<double, Eigen::Vector3d>> runMapper(const EurocFeatureSequence& sequence) {
  odometry::Parameters parameters;
  const std::unique_ptr<slam::VioMapper> mapper =
      slam::createVioMapper(parameters, nullptr, nullptr);
  test_support::TrackerSession frames(parameters, sequence.rig.cameras, sequence.rig.imuToCamera);
  int width = 0;
  int height = 0;
  sequence.rig.cameras.at(0)->getImageSize(width, height);
  const std::shared_ptr<util::Bitmap> blank =
      util::Bitmap::createFromMat(cv::Mat(height, width, CV_8UC1, cv::Scalar(0)));

  std::vector<std::pair<double, Eigen::Vector3d>> positions;
  odometry::Output output;
  std::size_t frame = 0;
  for (const test_support::ImuSample& imu : sequence.imu) {
    const bool hasFrame = frame < sequence.frameTimes.size() &&
                          std::abs(sequence.frameTimes[frame] - imu.time) < 1e-6;
    slam::VioImuSample sample;
    sample.time = imu.time;
    sample.hasFrame = hasFrame ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
      sample.gyroscope[i] = static_cast<float>(imu.gyroscope(i));
      sample.accelerometer[i] = static_cast<float>(imu.accelerometer(i));
    }
    std::array<double, 3> position{};
    std::array<double, 4> orientation{};
    const bool began = mapper->addImuSample(sample, position, orientation);
    if (!hasFrame) continue;
    const std::size_t index = frame++;
    if (!began) continue;
    tracker::TrackCullingOutput tracks;
    for (const api::MonoFeature& feature : sequence.features.at(index)) {
      tracker::Feature& track = tracks.features.emplace_back();
      track.id = feature.id;
      track.cameraIndex[0] = 0;
      track.status[0] = tracker::Feature::Status::TRACKED;
      track.pixel[0] = {feature.x, feature.y};
    }
    const std::shared_ptr<tracker::FrameSet> frameSet =
        frames.frameSet(sequence.frameTimes[index], 1, [&](tracker::FrameSet& set) {
          sequence.fillFeatureFrame(index, set);
          set.frames[0]->bitmap = blank;
        });
    slam::VioFrameInput input;
    input.frameSet = frameSet.get();
    input.tracks = &tracks;
    input.frameNumber = static_cast<std::int32_t>(index);
    if (mapper->update(input, output) &&
        output.status == static_cast<std::int32_t>(odometry::OutputStatus::TRACKING)) {
      positions.emplace_back(output.time, output.getPosition());
    }
  }
  return positions;
}

std::vector<std::pair<double, Eigen::Vector3d>> runEkf(const EurocFeatureSequence& sequence) {
  std::vector<std::pair<double, Eigen::Vector3d>> positions;
  for (const odometry::Output& output :
       test_support::runEkfOnFeatures(sequence, odometry::Parameters())) {
    positions.emplace_back(output.time, output.getPosition());
  }
  return positions;
}

// Reported only: the bar for the mapper on real data comes with its coupling to the odometry.
TEST(VioMapperEuroc, MovingSequenceFeatureTracksNextToTheEkfOdometry) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
  const EurocFeatureSequence sequence = test_support::loadEurocFeatureSequence();
  const Fit mapper = fitToTruth(sequence, runMapper(sequence));
  const Fit ekf = fitToTruth(sequence, runEkf(sequence));
  std::printf(
      "EuRoC 30 s features: VIO mapper %zu outputs, ATE RMSE %.3f m; EKF odometry %zu "
      "outputs, ATE RMSE %.3f m (after rigid alignment)\n",
      mapper.outputs, mapper.rmse, ekf.outputs, ekf.rmse);
  EXPECT_GT(mapper.outputs, 500u);
  EXPECT_TRUE(std::isfinite(mapper.rmse));
}

// The still excerpt's real stereo frames through the SLAM-based odometry (its tracker, then the
// VIO mapper, whose adjustments estimate the camera extrinsics): destroying the odometry writes
// "No data for calibration". The device hardly moves (the window's key frames go a few
// millimetres a second against the minimum of 25), and the window holds about 51 stereo entries
// per key frame and camera against the minimum of 70; without the two minima the same run takes
// snapshots.
TEST(VioMapperEuroc, StillExcerptGivesTheCalibrationNoData) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const test_support::EurocStereoExcerpt excerpt = test_support::loadEurocStereoExcerpt();
  std::ifstream calibrationFile(test_support::sharedDataPath(test_support::kEurocFolder) +
                                "/calibration.json");
  std::stringstream calibrationText;
  calibrationText << calibrationFile.rdbuf();
  test_support::TemporaryDirectory folder;
  for (const bool minima : {true, false}) {
    odometry::Parameters parameters;
    parameters.odometry.vioThread = false;
    parameters.calibrationJson = calibrationText.str();
    parameters.slam.calibrationOutputPath = folder / (minima ? "still.json" : "unchecked.json");
    parameters.slam.slamEstimateExtrinsicTranslation = true;
    parameters.slam.slamEstimateExtrinsicRotation = true;
    if (!minima) {
      parameters.slam.calibrationMinSpeed = 0.0;
      parameters.slam.calibrationMinStereoEntries = 0;
    }
    {
      test_support::TrackerSession frames(parameters, excerpt.rig.cameras, excerpt.rig.imuToCamera);
      test_support::OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters*) {
        return odometry::SlamOdometry::create(parameters, nullptr, slam::createVioMapper);
      });
      harness.play(excerpt.imu, excerpt.frameTimes, [&](std::size_t frame) {
        const std::array<cv::Mat, 2> images = excerpt.images(frame);
        return frames.frameSet({images[0], images[1]}, excerpt.frameTimes[frame]);
      });
      EXPECT_TRUE(harness.waitForFrames(excerpt.frameTimes.size() - 1));
      harness.finish();
      harness.rethrowFailure();
    }
    std::ifstream in(parameters.slam.calibrationOutputPath);
    ASSERT_TRUE(in) << "no result file";
    const nlohmann::json result = nlohmann::json::parse(in);
    std::printf("EuRoC still excerpt, %s: %s\n", minima ? "default minima" : "no minima",
                result.dump().substr(0, 160).c_str());
    const nlohmann::json& summary = result.at("calibrationResult");
    if (minima) {
      EXPECT_EQ(result, nlohmann::json::parse(R"({"calibrationResult":{"error":)"
                                              R"("No data for calibration","status":"FAILED"}})"));
    } else {
      EXPECT_TRUE(summary.at("status") == "SUCCESS" ||
                  summary.at("error") == "Not enough good data for calibration");
    }
  }
}

}  // namespace
