/*
 * Simulates a stereo rig with an IMU moving above an AprilGrid and writes the result as a
 * recording folder: a time-ordered log, one video per camera and a starting calibration. Every
 * stream is sampled from the same trajectory, so the returned truth holds the exact values behind
 * the data. Two calibrations run side by side: the exact one drives the rendering, the perturbed
 * base is what goes into the calibration file. The log is collected stream by stream, sorted and
 * written before the images are rendered.
 */
#include "tests/wrappers/calibration/imu_phase/imu_calibration_recording.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "tests/support/calibration_recording.h"
#include "tests/support/calibration_sweep.h"
#include "tests/support/calibration_target_renderer.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/scene_renderer.h"
#include "tests/wrappers/calibration/imu_phase/calibration_sweep_problem.h"
#include "tests/wrappers/calibration/rendered_cameras.h"
#include "tests/wrappers/calibration/targets/target_images.h"
#include "wrappers/calibration/runner/calibration_output.h"

namespace rigcal {
namespace testing_support {
namespace {

constexpr double kImageRate = 20;     // Hz
constexpr double kFrameDelay = 0.02;  // s, frame times after the images were taken
constexpr double kMocapRate = 100;    // Hz
constexpr std::uint8_t kBackground = 128;

// The rotation passes through a quaternion, so the linear part must be a pure rotation.
util::SE3 toSE3(const Eigen::Isometry3d& T) {
  return util::SE3(Eigen::Quaterniond(T.linear()), T.translation());
}

Eigen::Isometry3d toIsometry(const util::SE3& T) { return Eigen::Isometry3d(T.matrix()); }

nlohmann::json quaternionJson(const Eigen::Quaterniond& q) {
  return {{"w", q.w()}, {"x", q.x()}, {"y", q.y()}, {"z", q.z()}};
}

nlohmann::json positionJson(const Eigen::Vector3d& p) {
  return {{"x", p.x()}, {"y", p.y()}, {"z", p.z()}};
}

}  // namespace

ImuCalibrationRecordingTruth writeImuCalibrationRecording(
    const std::string& folder, const ImuCalibrationRecordingOptions& options) {
  const test_support::CalibrationSweepTrajectory trajectory;
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  ImuCalibrationRecordingTruth truth;
  truth.frame_delay_seconds = kFrameDelay;
  Calibration<double>& calib = truth.calibration;
  for (int c = 0; c < 2; ++c) {
    // The rig stores IMU-to-camera, while T_i_c maps camera coordinates into the IMU frame, hence
    // the inverse.
    calib.T_i_c.push_back(toSE3(Eigen::Isometry3d(rig.imuToCamera[c])).inverse());
    calib.camera_models.push_back(test_support::toolModel(*rig.cameras[c]));
    int width = 0, height = 0;
    rig.cameras[c]->getImageSize(width, height);
    calib.image_sizes.emplace_back(width, height);
  }
  // Copied before the transforms are replaced, so camera models and image sizes stay exact and
  // only the extrinsics are off. The two cameras get different axes and directions, which also
  // disturbs their relative pose.
  truth.base = calib;
  truth.base.T_i_c = {offBy5DegreesAnd2cm(calib.T_i_c[0], {1, -2, 0.5}, {1, 1, -1}),
                      offBy5DegreesAnd2cm(calib.T_i_c[1], {-0.5, 1, 2}, {-1, 0.5, 1})};
  truth.T_moc_w = sweepMocapWorld();
  truth.T_i_mark = sweepMarker();

  test_support::RecordingWriter writer(folder);
  const test_support::ImuModel imu = sweepImuModel(calib);
  truth.gyro_bias = imu.gyroscopeBias;
  truth.accel_bias = imu.accelerometerBias;
  truth.gravity = imu.gravity;
  for (const test_support::ImuSample& sample :
       test_support::simulateImu(trajectory, imu, 0, options.seconds)) {
    writer.addGyroscope(sample.time, sample.gyroscope);
    writer.addAccelerometer(sample.time, sample.accelerometer);
  }
  if (options.motionCapture) {
    // The end is included: 1 s gives 101 poses, k = 0 to 100. Each is stamped with the time it was
    // sampled at, without the delay the frames get.
    for (int k = 0; k / kMocapRate <= options.seconds; ++k) {
      const double t = k / kMocapRate;
      const util::SE3 marker = truth.T_moc_w * trueImuPose(trajectory, t) * truth.T_i_mark;
      writer.addLine(nlohmann::json{{"groundTruth",
                                     {{"orientation", quaternionJson(marker.unitQuaternion())},
                                      {"position", positionJson(marker.translation())}}},
                                    {"time", t}}
                         .dump(),
                     t);
    }
  }

  std::vector<double> taken;
  // Keeps the delayed stamps inside the IMU data: for 2 s they start at 0.07 s and stay below 1.97
  // s.
  for (int k = 1; k / kImageRate < options.seconds - 0.05; ++k) taken.push_back(k / kImageRate);
  for (const double t : taken) writer.addFrames(t + kFrameDelay, {true, true});
  // The streams were appended one after another, so their lines interleave in time only after this
  // sort.
  writer.sortByTime();
  writer.writeJsonl();

  const test_support::CalibrationBoard board = test_support::aprilGridBoard(6, 6, 0.088, 0.3);
  test_support::Scene scene;
  test_support::addBoard(scene, board, Eigen::Isometry3d::Identity());
  for (int c = 0; c < 2; ++c) {
    const tracker::Camera& camera = *rig.cameras[c];
    const test_support::CameraRays rays(camera, options.samplesPerAxis);
    std::vector<cv::Mat> frames;
    for (std::size_t k = 0; k < taken.size(); ++k) {
      // The pose is taken at the undelayed time; using the stamp instead would remove the offset
      // that frame_delay_seconds reports. Video frame k must stay the image of taken[k], matching
      // the order of the addFrames calls.
      const Eigen::Isometry3d cameraToWorld =
          toIsometry(trueImuPose(trajectory, taken[k]) * calib.T_i_c[c]);
      test_support::RenderOptions render;
      render.samplesPerAxis = options.samplesPerAxis;
      render.background = kBackground;
      render.region = test_support::boardRegion(board, camera, cameraToWorld.inverse());
      render.rays = &rays;
      const cv::Mat image =
          test_support::renderImage(scene, test_support::View{camera, cameraToWorld}, render);
      // The seed makes the noise repeatable and differs between images up to 1000 frames per
      // camera: camera 0 starts at 1, camera 1 at 1001.
      frames.push_back(
          test_support::blurAndNoise(image, 0.6, 2.0, static_cast<unsigned>(1000 * c + k + 1)));
    }
    test_support::writeVideo(writer.videoPath(c), frames, kImageRate,
                             test_support::VideoCodec::kUncompressed);
  }

  nlohmann::json base = quorlis::calibration::calibrationToJson(truth.base, nullptr, nullptr, 0.0);
  if (options.motionCapture) {
    // The JSON was built before T_i_o was set, so the transform is added by hand, inverted to run
    // from IMU to output.
    truth.base.T_i_o = offBy5DegreesAnd2cm(truth.T_i_mark, {0.2, 1, -0.4}, {1, 0, 0});
    base["imuToOutput"] = quorlis::calibration::transformToJsonMatrix(truth.base.T_i_o.inverse());
  }
  writer.writeCalibration(base.dump(4));
  return truth;
}

}  // namespace testing_support
}  // namespace rigcal
