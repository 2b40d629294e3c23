/*
 * Loads two EuRoC recordings into memory and moves their clocks to seconds from a common origin.
 * Integer nanosecond stamps are kept until the origin is subtracted for IMU samples and frames,
 * while ground truth arrives in seconds and is shifted as such. Images of the excerpt are read
 * only on request, whereas the feature sequence carries its tracks and hands them to a frame set.
 */
#include "tests/support/euroc_recording.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "parameters/camera_calibration.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/shared_data.h"

namespace test_support {
namespace {

CameraRig readRig(const std::string& folder) {
  CameraRig rig;
  // One pass fills both lists, so an index means the same camera in each.
  for (const api::CameraCalibration& calibration : readEurocCalibration(folder)) {
    rig.cameras.push_back(
        tracker::createCamera(calibration, calibration.imageWidth, calibration.imageHeight));
    rig.imuToCamera.push_back(calibration.imuToCamera);
  }
  return rig;
}

std::string stampName(std::int64_t stamp) { return std::to_string(stamp) + ".png"; }

}  // namespace

std::array<cv::Mat, 2> EurocStereoExcerpt::images(std::size_t frame) const {
  const std::string name = stampName(frameStamps.at(frame));
  return {readGreyPng(eurocFramePath(0, name)), readGreyPng(eurocFramePath(1, name))};
}

EurocStereoExcerpt loadEurocStereoExcerpt() {
  EurocStereoExcerpt excerpt;
  excerpt.rig = readRig(kEurocFolder);
  excerpt.frameStamps = readEurocFrameStamps(sharedDataPath(kEurocFrameTimesPath));
  // front() needs at least one stamp; without any, only the rig is filled.
  if (excerpt.frameStamps.empty()) return excerpt;
  const std::int64_t origin = excerpt.frameStamps.front();
  excerpt.imu = toImuSamples(readEurocImu(sharedDataPath(kEurocImuPath)), origin);
  for (std::int64_t stamp : excerpt.frameStamps) {
    excerpt.frameTimes.push_back(secondsSince(stamp, origin));
  }
  return excerpt;
}

void EurocFeatureSequence::fillFeatureFrame(std::size_t frame, tracker::FrameSet& set) const {
  const std::shared_ptr<const tracker::Camera>& camera = rig.cameras.at(0);
  int width = 0;
  int height = 0;
  camera->getImageSize(width, height);
  // The set must already hold a first frame, which is filled in place.
  tracker::CameraFrame& cameraFrame = *set.frames[0];
  cameraFrame.setReady(true);
  cameraFrame.setWidth(width);
  cameraFrame.setHeight(height);
  cameraFrame.camera = camera;
  // A copy, so the same frame can be filled again in a later run.
  cameraFrame.monoFeatures = features.at(frame);
}

EurocFeatureSequence loadEurocFeatureSequence() {
  const std::string folder = std::string(kEurocMovingFolder) + "/";
  EurocFeatureSequence sequence;
  sequence.rig = readRig(kEurocMovingFolder);
  const std::vector<EurocFeatureRow> rows =
      readEurocFeatures(sharedDataPath(folder + "features.csv"));
  const std::vector<EurocImuRow> imu = readEurocImu(sharedDataPath(folder + "imu.csv"));
  if (imu.empty()) return sequence;
  // The first frame falls on the first IMU sample; frames are 20 Hz, one per 10 IMU samples.
  const std::int64_t origin = imu.front().stamp;
  sequence.imu = toImuSamples(imu, origin);
  std::map<std::int64_t, std::vector<api::MonoFeature>> frames;
  // Indexing alone creates an empty entry, so a frame in which nothing was tracked still exists
  // and keeps its place in the sequence. Samples 0, 10, 20 and so on give the frames.
  for (std::size_t k = 0; k < imu.size(); k += 10) frames[imu[k].stamp];
  for (const EurocFeatureRow& row : rows) {
    frames[row.stamp].push_back({row.trackId, row.x, row.y});
  }
  // The map iterates by ascending stamp, so frame times come out sorted whatever the order of the
  // rows, and times and features are appended in step.
  for (auto& [stamp, features] : frames) {
    sequence.frameTimes.push_back(secondsSince(stamp, origin));
    sequence.features.push_back(std::move(features));
  }
  for (TimedPose pose : readTumPoses(sharedDataPath(folder + "ground_truth_tum.txt"))) {
    // The origin is in nanoseconds, the pose time in seconds, hence the 1e-9.
    pose.time -= static_cast<double>(origin) * 1e-9;
    sequence.truth.push_back(pose);
  }
  return sequence;
}

}  // namespace test_support
