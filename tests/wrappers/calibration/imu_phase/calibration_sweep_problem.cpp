#include "tests/wrappers/calibration/imu_phase/calibration_sweep_problem.h"

#include <cmath>
#include <map>
#include <utility>

#include "tests/support/calibration_sweep.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/inertial_simulator.h"

namespace rigcal {
namespace testing_support {
namespace {

constexpr double kDegree = M_PI / 180;
constexpr double kImageRate = 20;              // Hz
constexpr std::int64_t kStampDelayNs = 20000000;  // images are stamped 20 ms late
constexpr double kMocapRate = 100;             // Hz
constexpr std::int64_t kMocapLeadNs = 10000000;   // motion capture is stamped 10 ms early
constexpr double kCornerNoise = 0.3;           // px
// The camera-IMU phase's minimum corner count per image.
constexpr std::size_t kMinCorners = 4;

std::int64_t nanoseconds(double seconds) { return std::llround(seconds * 1e9); }

util::SE3 isometry(const Eigen::Matrix4d& m) {
  return util::SE3(util::SO3::fromRotationMatrix(m.topLeftCorner<3, 3>()), m.topRightCorner<3, 1>());
}

// The tool's model of one EuRoC camera: radial-tangential with k3..k6 zero.
AnyCameraModel radtanModel(double fx, double fy, double cx, double cy, double k1, double k2,
                           double p1, double p2) {
  PinholeRadtan8Camera<double>::VecN p;
  p << fx, fy, cx, cy, k1, k2, p1, p2, 0, 0, 0, 0;
  PinholeRadtan8Camera<double> model(p);
  model.setRpmax(model.computeRpmax());
  return AnyCameraModel(model);
}

}  // namespace

util::SE3 trueImuPose(const test_support::Trajectory& trajectory, double t) {
  const test_support::TrajectoryPoint point = trajectory.at(t);
  return util::SE3(util::SO3::fromRotationMatrix(point.imuToWorld), point.position);
}

util::SE3 offBy5DegreesAnd2cm(const util::SE3& T, const Eigen::Vector3d& axis,
                              const Eigen::Vector3d& direction) {
  return T * util::SE3(util::SO3::exp(5 * kDegree * axis.normalized()), 0.02 * direction.normalized());
}

test_support::ImuModel sweepImuModel(const Calibration<double>& calib) {
  test_support::ImuModel imu;
  imu.pointSamples = true;
  imu.gyroscopeBias = Eigen::Vector3d(0.002, -0.003, 0.0015);
  imu.accelerometerBias = Eigen::Vector3d(0.05, -0.04, 0.08);
  imu.gyroscopeNoise = calib.gyroscope_noise_std.x() * std::sqrt(imu.rate);
  imu.accelerometerNoise = calib.accelerometer_noise_std.x() * std::sqrt(imu.rate);
  return imu;
}

util::SE3 sweepMocapWorld() {
  return util::SE3(util::SO3::exp(Eigen::Vector3d(0.1, -0.2, 2.0)), Eigen::Vector3d(2.0, -1.0, 0.3));
}

util::SE3 sweepMarker() {
  return util::SE3(util::SO3::exp(Eigen::Vector3d(0.3, 0.2, -0.1)),
                   Eigen::Vector3d(0.05, 0.02, -0.04));
}

double rotationDistance(const util::SE3& a, const util::SE3& b) {
  return (a.so3().inverse() * b.so3()).log().norm();
}

double translationDistance(const util::SE3& a, const util::SE3& b) {
  return (a.translation() - b.translation()).norm();
}

CalibrationSweepProblem makeCalibrationSweepProblem(double seconds, bool with_mocap) {
  const test_support::CalibrationSweepTrajectory trajectory;
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  CalibrationSweepProblem problem;
  CalibrationSweepTruth& truth = problem.truth;
  for (const Eigen::Matrix4d& imuToCamera : rig.imuToCamera) {
    truth.T_i_c.push_back(isometry(imuToCamera).inverse());
  }
  truth.cam_time_offset_ns = -kStampDelayNs;
  truth.corner_noise = kCornerNoise;

  auto state = std::make_unique<SplineOptimization<5, double>>();
  state->calib = std::make_shared<Calibration<double>>();
  Calibration<double>& calib = *state->calib;
  calib.camera_models = {radtanModel(458.654, 457.296, 367.215, 248.375, -0.28340811, 0.07395907,
                                     0.00019359, 1.76187114e-05),
                         radtanModel(457.587, 456.134, 379.999, 255.238, -0.28368365, 0.07451284,
                                     -0.00010473, -3.555907e-05)};
  calib.T_i_c = {offBy5DegreesAnd2cm(truth.T_i_c[0], {1, -2, 0.5}, {1, 1, -1}),
                 offBy5DegreesAnd2cm(truth.T_i_c[1], {-0.5, 1, 2}, {-1, 0.5, 1})};
  calib.image_sizes = {Eigen::Vector2i(752, 480), Eigen::Vector2i(752, 480)};
  state->mocap_calib = std::make_shared<MocapCalibration<double>>();

  // IMU: point samples with biases and noise of the calibration's densities at 200 Hz.
  const test_support::ImuModel imu = sweepImuModel(calib);
  truth.gravity = imu.gravity;
  truth.gyro_bias = imu.gyroscopeBias;
  truth.accel_bias = imu.accelerometerBias;
  const std::vector<test_support::ImuSample> samples = simulateImu(trajectory, imu, 0, seconds);

  // Corners of every image, keyed like the detected-corner map: time, then camera.
  test_support::CameraSimulator cameras(trajectory, {rig.cameras[0], rig.cameras[1]},
                                        rig.imuToCamera, kCornerNoise, 11);
  const std::vector<Eigen::Vector3d> grid = test_support::aprilGridCorners();
  std::map<std::pair<std::int64_t, int>, std::pair<Vec2dList, std::vector<int>>> detected;
  for (int k = 1; k / kImageRate < seconds - 0.05; ++k) {
    const double t = k / kImageRate;
    for (int c = 0; c < 2; ++c) {
      Vec2dList pixels;
      std::vector<int> ids;
      for (std::size_t id = 0; id < grid.size(); ++id) {
        const auto observation = cameras.observe(c, t, grid[id], 1.0);
        if (!observation) continue;
        pixels.push_back(observation->pixel);
        ids.push_back(static_cast<int>(id));
      }
      if (ids.size() >= kMinCorners) {
        detected[{nanoseconds(t) + kStampDelayNs, c}] = {std::move(pixels), std::move(ids)};
      }
    }
  }

  Vec4dList corners3d;
  for (const Eigen::Vector3d& corner : grid) corners3d.emplace_back(corner.x(), corner.y(), 0, 1);
  state->setCorners3d(corners3d);
  const std::int64_t min_t = detected.begin()->first.first;
  const std::int64_t max_t = detected.rbegin()->first.first;
  for (const auto& [key, image] : detected) {
    state->addCornersMeasurement(key.first, key.second, image.first, image.second);
  }
  // One pose per image time from the first camera's pose in the pattern frame (the camera
  // phase's estimate; here the true pose of the camera when the image was taken), and the first
  // accelerometer sample after it, turned into the pattern frame, as gravity.
  bool gravity_set = false;
  Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
  for (const auto& [key, image] : detected) {
    if (key.second != 0) continue;
    const double taken = 1e-9 * static_cast<double>(key.first - kStampDelayNs);
    const util::SE3 T_a_c = trueImuPose(trajectory, taken) * truth.T_i_c[0];
    const util::SE3 T_a_i = T_a_c * calib.T_i_c[0].inverse();
    state->addPoseMeasurement(key.first, T_a_i);
    for (std::size_t j = 1; !gravity_set && j < samples.size(); ++j) {
      if (nanoseconds(samples[j - 1].time) <= key.first && key.first < nanoseconds(samples[j].time)) {
        gravity = T_a_i.so3() * samples[j].accelerometer;
        gravity_set = true;
      }
    }
  }
  for (const test_support::ImuSample& sample : samples) {
    const std::int64_t t = nanoseconds(sample.time);
    if (t < min_t || t > max_t) continue;
    state->addAccelMeasurement(t, sample.accelerometer);
  }
  for (const test_support::ImuSample& sample : samples) {
    const std::int64_t t = nanoseconds(sample.time);
    if (t < min_t || t > max_t) continue;
    state->addGyroMeasurement(t, sample.gyroscope);
  }

  if (with_mocap) {
    truth.T_moc_w = sweepMocapWorld();
    truth.T_i_mark = sweepMarker();
    truth.mocap_time_offset_ns = kMocapLeadNs;
    for (int k = 0; k / kMocapRate <= seconds; ++k) {
      const double taken = k / kMocapRate;
      const std::int64_t stamp = nanoseconds(taken) - kMocapLeadNs;
      if (stamp < min_t || stamp > max_t) continue;
      state->addMocapMeasurement(
          stamp, truth.T_moc_w * trueImuPose(trajectory, taken) * truth.T_i_mark);
    }
    state->mocap_calib->T_moc_w = offBy5DegreesAnd2cm(truth.T_moc_w, {0.3, 1, -1}, {1, -2, 1});
    state->mocap_calib->T_i_mark = offBy5DegreesAnd2cm(truth.T_i_mark, {-1, 0.2, 0.7}, {0, 1, 1});
  }

  // The IMU rate from the first 100 gyroscope intervals.
  double sum = 0;
  for (std::size_t k = 1; k <= 100; ++k) {
    sum += static_cast<double>(state->gyro_measurements[k].time_ns -
                               state->gyro_measurements[k - 1].time_ns) * 1e-9;
  }
  calib.update_rate_hz = 1.0 / (sum / 100.0);
  state->setG(gravity);
  state->init();
  problem.state = std::move(state);
  return problem;
}

}  // namespace testing_support
}  // namespace rigcal
