// The feature tracker on real images: the EuRoC excerpt (95 stereo frames of a vehicle standing
// on the ground, so nearly every feature stays in view).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/camera_calibration.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/shared_data.h"
#include "tests/support/tracker_session.h"
#include "tracker/frames/feature.h"
#include "tracker/tracking/feature_tracker.h"

namespace {

using tracker::Feature;
using tracker::isValid;

// The frame file names of the excerpt, in time order.
std::vector<std::string> eurocFrameNames() {
  std::vector<std::string> names;
  const std::string folder =
      test_support::sharedDataPath(std::string(test_support::kEurocFolder) + "/mav0/cam0/data");
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".png") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a run over the excerpt gave, per frame set.
struct EurocRun {
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  tracker::Matrix4dList imuToCamera;
  std::vector<std::vector<Feature>> outputs;
};

EurocRun runEuroc(const odometry::Parameters& parameters, std::size_t cameraCount) {
  const api::CameraCalibrations calibrations = test_support::readEurocCalibration();
  EXPECT_EQ(calibrations.size(), 2u);
  EurocRun run;
  for (std::size_t i = 0; i < cameraCount; ++i) {
    const api::CameraCalibration& calibration = calibrations.at(i);
    run.cameras.push_back(
        tracker::createCamera(calibration, calibration.imageWidth, calibration.imageHeight));
    run.imuToCamera.push_back(calibration.imuToCamera);
  }
  test_support::TrackerSession session(parameters, run.cameras, run.imuToCamera);
  for (const std::string& name : eurocFrameNames()) {
    std::vector<cv::Mat> images;
    for (std::size_t i = 0; i < cameraCount; ++i) {
      images.push_back(
          test_support::readGreyPng(test_support::eurocFramePath(static_cast<int>(i), name)));
    }
    // File names are the time stamps in nanoseconds.
    const double time = std::stoll(name.substr(0, name.size() - 4)) * 1e-9;
    run.outputs.push_back(session.track(session.frameSet(images, time)).tracks);
  }
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Per frame set from the third on.
struct Figures {
  std::vector<double> survival;     // share of the previous output that is output again
  std::vector<double> trackCounts;  // output size
  std::vector<double> stereoShare;  // share of the output with a valid second observation
};

// Checks the rules that hold for every frame set and returns the figures.
Figures examine(const EurocRun& run, const odometry::Parameters& parameters) {
  const auto maxFeatures = static_cast<std::size_t>(parameters.tracker.maxFeaturesPerImage);
  const auto maxLength = static_cast<std::uint64_t>(parameters.odometry.cameraTrailLength);
  Figures figures;
  EXPECT_EQ(run.outputs.size(), 95u);
  EXPECT_TRUE(run.outputs.at(0).empty());
  EXPECT_TRUE(run.outputs.at(1).empty());
  int maxSeenId = 0;
  std::map<int, Feature> previous;
  for (std::size_t k = 2; k < run.outputs.size(); ++k) {
    SCOPED_TRACE(k);
    const std::vector<Feature>& output = run.outputs[k];
    EXPECT_LE(output.size(), maxFeatures);
    std::map<int, Feature> current;
    int newMaxId = maxSeenId;
    std::size_t survivors = 0;
    std::size_t stereo = 0;
    for (const Feature& track : output) {
      EXPECT_TRUE(current.emplace(track.id, track).second) << "duplicate id " << track.id;
      EXPECT_TRUE(isValid(track.status[0]));
      EXPECT_EQ(track.lastFrameNumber, static_cast<std::int32_t>(k));
      stereo += isValid(track.status[1]) ? 1 : 0;
      const auto before = previous.find(track.id);
      if (before != previous.end()) {
        ++survivors;
        EXPECT_EQ(track.trackLength, std::min(before->second.trackLength + 1, maxLength));
      } else {
        // A track that is new to the output was admitted in the frame set before, after every
        // track seen so far.
        EXPECT_GT(track.id, maxSeenId);
        EXPECT_EQ(track.trackLength, 1u);
        newMaxId = std::max(newMaxId, track.id);
      }
    }
    maxSeenId = newMaxId;
    if (!previous.empty())
      figures.survival.push_back(static_cast<double>(survivors) / previous.size());
    figures.trackCounts.push_back(static_cast<double>(output.size()));
    if (!output.empty()) figures.stereoShare.push_back(static_cast<double>(stereo) / output.size());
    previous = std::move(current);
  }
  return figures;
}

// Measured on the excerpt: every frame set outputs the 200 tracks of the quota but a few (at
// least 176), and of the tracks of one frame set typically all, at least 88 %, are output again
// in the next.
TEST(FeatureTrackerEurocTest, MonoTracksSurviveOnRealImages) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const odometry::Parameters parameters;
  const EurocRun run = runEuroc(parameters, 1);
  const Figures figures = examine(run, parameters);
  ASSERT_FALSE(figures.survival.empty());
  EXPECT_GE(median(figures.survival), 0.97);
  EXPECT_GE(*std::min_element(figures.survival.begin(), figures.survival.end()), 0.75);
  EXPECT_GE(median(figures.trackCounts), 190);
  EXPECT_GE(*std::min_element(figures.trackCounts.begin(), figures.trackCounts.end()), 150);
}

// Measured on the excerpt: the floor right in front of the cameras is mostly too close for the
// stereo match, so only about 58 % (43 % to 61 %) of the tracks have a second observation; of the
// others, pruning keeps 50 (a quarter of the quota), so frame sets output about 120 tracks (88 to
// 127). Of the tracks of one frame set typically all, at least 95 %, are output again in the
// next. The stereo matches lie within 0.27 px of their epipolar lines (median; 1.6 px at the
// 90th percentile).
TEST(FeatureTrackerEurocTest, StereoTracksSurviveOnRealImages) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const odometry::Parameters parameters;
  const EurocRun run = runEuroc(parameters, 2);
  const Figures figures = examine(run, parameters);
  ASSERT_FALSE(figures.survival.empty());
  EXPECT_GE(median(figures.survival), 0.97);
  EXPECT_GE(*std::min_element(figures.survival.begin(), figures.survival.end()), 0.8);
  EXPECT_GE(median(figures.trackCounts), 100);
  EXPECT_GE(*std::min_element(figures.trackCounts.begin(), figures.trackCounts.end()), 70);
  EXPECT_GE(median(figures.stereoShare), 0.45);
  EXPECT_GE(*std::min_element(figures.stereoShare.begin(), figures.stereoShare.end()), 0.3);

  // Where camera 1 sees a camera-0 point: on the point's epipolar line.
  const Eigen::Matrix4d cameraZeroToOne = run.imuToCamera[1] * run.imuToCamera[0].inverse();
  const Eigen::Matrix3d rotation = cameraZeroToOne.topLeftCorner<3, 3>();
  const Eigen::Vector3d baseline = cameraZeroToOne.topRightCorner<3, 1>();
  std::vector<double> epipolarErrors;
  for (std::size_t k = 2; k < run.outputs.size(); ++k) {
    std::size_t single = 0;
    for (const Feature& track : run.outputs[k]) {
      if (!isValid(track.status[1])) {
        ++single;
        continue;
      }
      ASSERT_EQ(track.cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
      Eigen::Vector3d first;
      Eigen::Vector3d second;
      ASSERT_TRUE(
          run.cameras[0]->pixelToRay(Eigen::Vector2d(track.pixel[0].x, track.pixel[0].y), first));
      ASSERT_TRUE(
          run.cameras[1]->pixelToRay(Eigen::Vector2d(track.pixel[1].x, track.pixel[1].y), second));
      const Eigen::Vector3d normal = baseline.cross(rotation * first).normalized();
      epipolarErrors.push_back(std::abs(second.dot(normal)) * run.cameras[1]->getFocalLength());
    }
    EXPECT_LE(single, 50u) << k;
  }
  EXPECT_LT(median(epipolarErrors), 1.0);
  EXPECT_LT(test_support::quantile(epipolarErrors, 0.9), 5.0);
}

}  // namespace
