// End to end on real recordings: the EuRoC excerpt's stereo frames and IMU through the real
// tracker and the EKF odometry with default parameters (the device nearly still), and the 30-second
// moving sequence's feature tracks through the feature-input path, judged against its ground
// truth.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/core/ekf_odometry.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/euroc_feature_odometry.h"
#include "tests/support/euroc_recording.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/output_expectations.h"
#include "tests/support/shared_data.h"
#include "tests/support/tracker_session.h"
#include "tools/runner/rigid_alignment.h"
#include "util/rotation.h"

namespace {

constexpr int kTracking = static_cast<int>(odometry::OutputStatus::TRACKING);

std::vector<odometry::Output> outputsOf(const test_support::OdometryHarness& harness) {
  std::vector<odometry::Output> outputs;
  for (const auto& delivered : harness.outputs()) outputs.push_back(delivered.output);
  return outputs;
}

struct ExcerptRun {
  std::vector<odometry::Output> outputs;
  std::size_t framesSeen = 0;
};

// The excerpt's stereo frames and IMU with default parameters, inline or on the processing
// thread fed with blocking replay. The input ends once `framesToAwait` frame sets were processed
// (0: all but the last, which may wait for an IMU sample after it).
ExcerptRun runStereoExcerpt(const test_support::EurocStereoExcerpt& excerpt, bool processingThread,
                            std::size_t framesToAwait = 0) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = processingThread;
  parameters.odometry.blockingReplay = processingThread;
  test_support::TrackerSession frames(parameters, excerpt.rig.cameras, excerpt.rig.imuToCamera);
  test_support::OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters* filters) {
    return odometry::EkfOdometry::create(parameters, nullptr, filters);
  });
  harness.play(excerpt.imu, excerpt.frameTimes, [&](std::size_t frame) {
    const std::array<cv::Mat, 2> images = excerpt.images(frame);
    return frames.frameSet({images[0], images[1]}, excerpt.frameTimes[frame]);
  });
  EXPECT_TRUE(
      harness.waitForFrames(framesToAwait > 0 ? framesToAwait : excerpt.frameTimes.size() - 1));
  harness.finish();
  harness.rethrowFailure();
  return {outputsOf(harness), harness.framesSeen()};
}

TEST(EkfOdometryEurocTest, StereoFramesOfTheStillDeviceHoldThePosition) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const test_support::EurocStereoExcerpt excerpt = test_support::loadEurocStereoExcerpt();
  ASSERT_EQ(excerpt.rig.cameras.size(), 2u);
  const std::vector<odometry::Output> outputs = runStereoExcerpt(excerpt, false).outputs;
  const auto first = std::find_if(outputs.begin(), outputs.end(),
                                  [](const odometry::Output& o) { return o.status == kTracking; });
  ASSERT_NE(first, outputs.end()) << "the status never reached 2";
  double largest = 0.0;
  for (auto output = first; output != outputs.end(); ++output) {
    largest = std::max(largest, (output->getPosition() - first->getPosition()).norm());
  }
  std::printf("EuRoC excerpt: %zu outputs, status 2 from %.2f s, largest move after it %.4f m\n",
              outputs.size(), first->time, largest);
  EXPECT_LT(largest, 0.05);
}

TEST(EkfOdometryEurocTest, RealFramesGiveTheSameOutputsTwiceAndOnTheProcessingThread) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const test_support::EurocStereoExcerpt excerpt = test_support::loadEurocStereoExcerpt();
  const ExcerptRun reference = runStereoExcerpt(excerpt, false);
  ASSERT_GT(reference.outputs.size(), 90u);
  for (const bool processingThread : {false, true}) {
    SCOPED_TRACE(processingThread ? "processing thread" : "second inline run");
    test_support::expectSameOutputs(
        reference.outputs,
        runStereoExcerpt(excerpt, processingThread, reference.framesSeen).outputs);
  }
}

// Rigid alignment (rotation and translation, no scale) of `estimate` onto `truth`, by the
// closed-form least-squares solution; returns the aligned estimate.
std::vector<Eigen::Vector3d> alignRigidly(const std::vector<Eigen::Vector3d>& estimate,
                                          const std::vector<Eigen::Vector3d>& truth,
                                          Eigen::Matrix3d& rotation) {
  const Eigen::Matrix4d transform =
      tools::rigidAlignment(tools::pointColumns(estimate), tools::pointColumns(truth));
  rotation = transform.topLeftCorner<3, 3>();
  std::vector<Eigen::Vector3d> aligned;
  for (const Eigen::Vector3d& p : estimate) {
    aligned.push_back(rotation * p + transform.topRightCorner<3, 1>());
  }
  return aligned;
}

double yawOf(const Eigen::Matrix3d& imuToWorld) {
  // Heading of the IMU z axis, which points forward, level enough in this sequence.
  const Eigen::Vector3d axis = imuToWorld.col(2);
  return std::atan2(axis.y(), axis.x());
}

struct TrajectoryFigures {
  std::size_t outputs = 0;
  double rmse = 0.0;  // m, after rigid alignment
  double finalError = 0.0;
  double headingDrift = 0.0;  // rad, at the end, after the alignment
};

// The moving sequence's camera-0 feature tracks through the feature-input path (mono, filter
// initialiser off), judged against the ground truth at the output times.
TrajectoryFigures runFeatureSequence(const test_support::EurocFeatureSequence& sequence,
                                     odometry::Parameters parameters) {
  // Outputs fall on frame times; pair each with the ground truth of that frame.
  std::vector<Eigen::Vector3d> estimate;
  std::vector<Eigen::Vector3d> truth;
  Eigen::Matrix3d lastOrientation = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d lastTrueOrientation = Eigen::Matrix3d::Identity();
  for (const odometry::Output& output : test_support::runEkfOnFeatures(sequence, parameters)) {
    const auto nearest = std::min_element(
        sequence.truth.begin(), sequence.truth.end(), [&](const auto& a, const auto& b) {
          return std::abs(a.time - output.time) < std::abs(b.time - output.time);
        });
    if (std::abs(nearest->time - output.time) > 1e-3) continue;
    estimate.push_back(output.getPosition());
    truth.push_back(nearest->position);
    lastOrientation = util::quaternionToRotation(output.getOrientation()).transpose();
    lastTrueOrientation = nearest->imuToWorld.toRotationMatrix();
  }
  TrajectoryFigures figures;
  figures.outputs = estimate.size();
  if (estimate.empty()) return figures;
  Eigen::Matrix3d rotation;
  const std::vector<Eigen::Vector3d> aligned = alignRigidly(estimate, truth, rotation);
  double sum = 0.0;
  for (std::size_t k = 0; k < aligned.size(); ++k) sum += (aligned[k] - truth[k]).squaredNorm();
  figures.rmse = std::sqrt(sum / static_cast<double>(aligned.size()));
  figures.finalError = (aligned.back() - truth.back()).norm();
  figures.headingDrift =
      std::remainder(yawOf(rotation * lastOrientation) - yawOf(lastTrueOrientation), 2.0 * M_PI);
  return figures;
}

void report(const char* name, const TrajectoryFigures& figures) {
  std::printf(
      "EuRoC 30 s features, %s: %zu outputs, position RMSE %.3f m after rigid alignment, "
      "final error %.3f m, heading drift at the end %.2f deg\n",
      name, figures.outputs, figures.rmse, figures.finalError, figures.headingDrift * 180.0 / M_PI);
}

// The filter's IMU noises are standard deviations per sample; the recording's sensor.yaml gives
// noise densities. Per sample at 200 Hz the density is multiplied by sqrt(200).
TEST(EkfOdometryEurocTest, MovingSequenceFeatureTracksFollowTheGroundTruth) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
  const test_support::EurocFeatureSequence sequence = test_support::loadEurocFeatureSequence();
  ASSERT_EQ(sequence.rig.cameras.size(), 1u);
  ASSERT_EQ(sequence.frameTimes.size(), sequence.truth.size());

  const TrajectoryFigures defaults = runFeatureSequence(sequence, odometry::Parameters());
  report("default parameters", defaults);
  EXPECT_GT(defaults.outputs, 500u);
  EXPECT_LT(defaults.rmse, 0.3);

  odometry::Parameters sensorNoise;
  const double samplesPerSecond = 200.0;
  sensorNoise.odometry.accelerometerNoise = 2.0e-3 * std::sqrt(samplesPerSecond);
  sensorNoise.odometry.gyroscopeNoise = 1.6968e-4 * std::sqrt(samplesPerSecond);
  const TrajectoryFigures tuned = runFeatureSequence(sequence, sensorNoise);
  report("the sensor's IMU noise per sample", tuned);
  EXPECT_GT(tuned.outputs, 500u);
  EXPECT_LT(tuned.rmse, 0.10);
  EXPECT_LT(std::abs(tuned.headingDrift), 3.0 * M_PI / 180.0);
}

}  // namespace
