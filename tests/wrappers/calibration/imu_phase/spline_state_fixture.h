#ifndef QUORLIS_TESTS_WRAPPERS_CALIBRATION_IMU_PHASE_SPLINE_STATE_FIXTURE_H
#define QUORLIS_TESTS_WRAPPERS_CALIBRATION_IMU_PHASE_SPLINE_STATE_FIXTURE_H

// A small camera-IMU optimisation state for the term tests: 60 ms of trajectory (12 knots) above
// a planar target, one camera, non-zero biases, scales, offsets and motion-capture calibration,
// and builders of measurements that the state predicts exactly (or nearly).

#include <cmath>
#include <cstdint>
#include <memory>

#include "wrappers/calibration/imu_phase/spline_error_evaluator.h"
#include "wrappers/calibration/imu_phase/spline_linearize.h"
#include "wrappers/calibration/imu_phase/spline_optimization.h"

namespace rigcal {
namespace testing_support {

using Optimization = SplineOptimization<5, double>;
using Linearizer = LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>;
using Evaluator = ComputeErrorSplineOpt<5, double>;

constexpr std::int64_t kStateStart = 5000000000;  // 5 s
constexpr std::int64_t kStateRange = 60000000;    // 60 ms

// The target: a 6 x 6 grid of corners 5 cm apart in the plane z = 0 of the pattern frame.
inline Vec4dList gridCorners() {
  Vec4dList corners;
  for (int row = 0; row < 6; ++row) {
    for (int col = 0; col < 6; ++col) corners.emplace_back(0.05 * col, 0.05 * row, 0, 1);
  }
  return corners;
}

// A pose about 0.6 m in front of the grid (IMU z towards it), moving and turning with time.
inline util::SE3 poseAt(std::int64_t t_ns) {
  const double s = 1e-9 * static_cast<double>(t_ns - kStateStart);
  return util::SE3(util::SO3::exp(Eigen::Vector3d(0.2 * std::sin(3 * s), 0.1 + 0.5 * s, 0.3 * s)),
                   Eigen::Vector3d(0.12 + 0.3 * s, 0.13 - 0.2 * s * s, -0.6 + 0.4 * s));
}

// The state with its layout in place; knots follow poseAt with small irregularities.
inline std::unique_ptr<Optimization> makeSmallState(const AnyCameraModel& model) {
  auto state = std::make_unique<Optimization>();
  state->calib = std::make_shared<Calibration<double>>();
  state->calib->T_i_c.push_back(util::SE3(util::SO3::exp(Eigen::Vector3d(0.02, -0.03, 0.05)),
                                          Eigen::Vector3d(0.05, -0.01, 0.02)));
  state->calib->camera_models.push_back(model);
  state->calib->camera_time_offset_ns = 2000000;
  state->calib->accelerometer_calibration_bias << 0.05, -0.03, 0.08, 0.01, -0.02, 0.015, 0.005,
      -0.01, 0.02;
  state->calib->gyroscope_calibration_bias << 0.002, -0.003, 0.001, 0.01, -0.004, 0.006, 0.003,
      -0.012, 0.007, -0.002, 0.005, 0.009;
  state->mocap_calib = std::make_shared<MocapCalibration<double>>();
  state->mocap_calib->T_moc_w = util::SE3(util::SO3::exp(Eigen::Vector3d(0.3, -0.2, 1.1)),
                                          Eigen::Vector3d(1.5, -0.7, 0.4));
  state->mocap_calib->T_i_mark = util::SE3(util::SO3::exp(Eigen::Vector3d(-0.1, 0.4, 0.2)),
                                           Eigen::Vector3d(0.03, 0.08, -0.05));
  state->mocap_calib->mocap_time_offset_ns = 1000000;
  for (std::int64_t t = kStateStart; t <= kStateStart + kStateRange; t += 10000000) {
    state->addPoseMeasurement(t, poseAt(t));
  }
  state->setCorners3d(gridCorners());
  state->setG(Eigen::Vector3d(0.1, -0.2, 9.8));
  state->init();
  for (std::size_t k = 0; k < state->numKnots(); ++k) {
    const std::int64_t t = kStateStart + (static_cast<std::int64_t>(k) - 2) * state->dt_ns;
    const util::SE3 pose = poseAt(t);
    state->spline.posSpline().getKnots()[k] =
        pose.translation() + 0.002 * Eigen::Vector3d(k % 3, (k * 7) % 5, (k * 3) % 2);
    state->spline.so3Spline().getKnots()[k] =
        util::SO3::exp(0.004 * Eigen::Vector3d((k * 5) % 3, k % 2, (k * 11) % 4)) * pose.so3();
  }
  return state;
}

// The accelerometer and gyroscope samples the state predicts exactly at t.
inline Eigen::Vector3d exactAccel(const Optimization& state, std::int64_t t) {
  const util::SO3 R = state.spline.so3Spline().evaluate(t);
  const Eigen::Vector3d specific =
      R.inverse() * (state.spline.posSpline().evaluate<2>(t) + state.g);
  Eigen::Vector3d bias;
  Eigen::Matrix3d scale;
  getBiasAndScale(CalibAccelBias(state.calib->accelerometer_calibration_bias), bias, scale);
  return (Eigen::Matrix3d::Identity() + scale).inverse() * (specific + bias);
}

inline Eigen::Vector3d exactGyro(const Optimization& state, std::int64_t t) {
  Eigen::Vector3d bias;
  Eigen::Matrix3d scale;
  getBiasAndScale(CalibGyroBias(state.calib->gyroscope_calibration_bias), bias, scale);
  return (Eigen::Matrix3d::Identity() + scale).inverse() *
         (state.spline.so3Spline().velocityBody(t) + bias);
}

// The corners of the grid as camera `cam` sees them for an image stamped t, each moved by
// `shift` pixels (a varying shift when `vary` is set).
inline PatternCornersData exactCorners(const Optimization& state, std::int64_t t, int cam,
                                       const Eigen::Vector2d& shift, bool vary = false) {
  PatternCornersData record;
  record.timestamp_ns = t;
  record.cam_id = cam;
  const util::SE3 T_w_c = state.spline.pose(t + state.calib->camera_time_offset_ns) *
                          state.calib->T_i_c[static_cast<std::size_t>(cam)];
  const Eigen::Matrix4d T_c_w = T_w_c.inverse().matrix();
  const Vec4dList& corners = state.calib_corner_pos_3d;
  for (std::size_t id = 0; id < corners.size(); ++id) {
    const Eigen::Vector4d p = T_c_w * corners[id];
    Eigen::Vector2d pixel;
    const bool valid = state.calib->camera_models[static_cast<std::size_t>(cam)].visit(
        [&](const auto& model) { return model.project(p, pixel); });
    if (!valid) continue;
    const double factor = vary ? std::sin(1.7 * static_cast<double>(id)) : 1.0;
    record.corner_pos.push_back(pixel + factor * shift);
    record.corner_id.push_back(static_cast<int>(id));
  }
  return record;
}

// The motion-capture pose the state predicts at motion-capture time t.
inline util::SE3 exactMocap(const Optimization& state, std::int64_t t) {
  return state.mocap_calib->T_moc_w *
         state.spline.pose(t + state.mocap_calib->mocap_time_offset_ns) *
         state.mocap_calib->T_i_mark;
}

// Everything an increment changes, to undo it.
struct StateCopy {
  explicit StateCopy(const Optimization& state)
      : calib(*state.calib), mocap(*state.mocap_calib), spline(state.spline), g(state.g) {}
  void restore(Optimization& state) const {
    *state.calib = calib;
    *state.mocap_calib = mocap;
    state.spline = spline;
    state.g = g;
  }
  Calibration<double> calib;
  MocapCalibration<double> mocap;
  Se3Spline<5, double> spline;
  Eigen::Vector3d g;
};

}  // namespace testing_support
}  // namespace rigcal

#endif
