#ifndef QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_SPLINE_OPTIMIZATION_H
#define QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_SPLINE_OPTIMIZATION_H

// The whole state of the camera-IMU optimisation: the measurement queues, the working
// calibration, the motion-capture calibration, gravity, the IMU trajectory (an order-5 pose
// spline with a knot every 10 ms) and the layout of the parameter vector, with the
// Levenberg-Marquardt iteration that refines them.
//
// Use: set `calib` and `mocap_calib`, add the measurements, setCorners3d, setG, init, then call
// optimizeIteration until it returns true. Everything runs on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "util/se3.h"
#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/imu_phase/spline_measurements.h"
#include "wrappers/calibration/models/calibration.h"
#include "wrappers/calibration/optimization/linearize_base.h"
#include "wrappers/calibration/spline/se3_spline.h"

namespace rigcal {

template <int N, typename Scalar>
class SplineOptimization;

template <>
class SplineOptimization<5, double> {
 public:
  using SplineT = Se3Spline<5, double>;
  using CalibCommonData = LinearizeBase<double>::CalibCommonData;

  SplineOptimization();

  // Measurements are appended in the order given. All but motion-capture poses widen
  // [min_time_ns, max_time_ns], the time range the trajectory is built for.
  void addPoseMeasurement(std::int64_t t_ns, const util::SE3& T_w_i);
  void addCornersMeasurement(std::int64_t t_ns, int cam_id, const Vec2dList& corner_pos,
                             const std::vector<int>& corner_id);
  void addAccelMeasurement(std::int64_t t_ns, const Eigen::Vector3d& accel);
  void addGyroMeasurement(std::int64_t t_ns, const Eigen::Vector3d& gyro);
  void addMocapMeasurement(std::int64_t t_ns, const util::SE3& T_moc_mark);
  // The pattern's corners (homogeneous, pattern frame) by corner id.
  void setCorners3d(const Vec4dList& corners);
  void setG(const Eigen::Vector3d& gravity);

  // Once, after the measurements, `calib` and `mocap_calib`: sizes the trajectory to the
  // measurements' time range (K = range / dt_ns + 6 knots), seeds it from the pose measurements
  // through a coarse spline of 0.2 s knots, lays out the parameter vector, drops motion-capture
  // samples within one knot interval of either end, and fills `ccd`. Throws
  // std::runtime_error "Quorlis ERROR: ..." when the trajectory has no knots yet and there is no
  // pose measurement to seed it.
  void init();

  // One Levenberg-Marquardt iteration: linearises the enabled terms (poses, corners, motion
  // capture; always accelerometer and gyroscope), then tries at most ten damped steps, keeping the
  // first whose error does not increase. Returns true when converged: the mean reprojection error
  // of an accepted step changed by less than stop_thresh, or more than nine attempts in a row were
  // rejected. error, num_points and reprojection_error describe the state left behind.
  bool optimizeIteration(bool opt_intrinsics, bool use_poses, bool use_corners,
                         bool opt_cam_time_offset, bool opt_imu_scale, bool use_mocap,
                         double huber_thresh, double stop_thresh, double& error, int& num_points,
                         double& reprojection_error, bool print_info = false);

  // Adds a parameter-vector increment (length problem_size): knots (position added, rotation
  // Exp(δ) R), biases and gravity added, transforms T (Exp(ω), υ) on the right, intrinsics by the
  // models' increment, time offsets in seconds.
  void applyIncrement(const Eigen::VectorXd& inc, const std::vector<std::size_t>& offset_cam_intrinsics);

  // The number of knots of the trajectory.
  std::size_t numKnots() const { return spline.posSpline().getKnots().size(); }

  const double pose_var = 1e-4;
  const double pose_var_inv = 1 / pose_var;
  std::shared_ptr<Calibration<double>> calib;
  std::shared_ptr<MocapCalibration<double>> mocap_calib;
  double lambda = 1e-12;
  double min_lambda = 1e-18;
  double max_lambda = 100;
  double lambda_vee = 2;
  double last_mean_reprojection_error = 0;
  std::int64_t num_rejected_steps = 0;
  std::int64_t min_time_ns = std::numeric_limits<std::int64_t>::max();
  std::int64_t max_time_ns = std::numeric_limits<std::int64_t>::min();
  AlignedDeque<PoseData> pose_measurements;
  AlignedDeque<GyroData> gyro_measurements;
  AlignedDeque<AccelData> accel_measurements;
  AlignedDeque<PatternCornersData> corner_measurements;
  AlignedDeque<MocapPoseData> mocap_measurements;
  CalibCommonData ccd;
  std::vector<std::size_t> offset_cam_intrinsics;
  std::vector<std::size_t> offset_T_i_c;
  std::size_t mocap_block_offset = 0;
  std::size_t bias_block_offset = 0;
  std::size_t problem_size = 0;
  // Knot interval of the trajectory: 10 ms.
  const std::int64_t dt_ns = kKnotIntervalNs;
  SplineT spline;
  Eigen::Vector3d g = Eigen::Vector3d::Zero();
  Vec4dList calib_corner_pos_3d;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  static constexpr std::int64_t kKnotIntervalNs = 10000000;

  void updateTimeRange(std::int64_t t_ns);
  void seedKnots();
};

}  // namespace rigcal

#endif
