#ifndef QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_SPLINE_LINEARIZE_H
#define QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_SPLINE_LINEARIZE_H

// The lineariser of the camera-IMU optimisation: each term member walks its measurements,
// evaluates their residuals on the trajectory spline and the current calibration, adds the
// weighted squared residuals to `error` (no factor ½) and their Gauss-Newton blocks JᵀWJ (lower
// block triangle only) and JᵀWr to `accum`. Built afresh for every linearisation; it holds
// pointers into the optimisation state (rigcal::SplineOptimization) and must not outlive it.
//
// Parameter vector: knot k at 6k (position, then a left rotation increment); from
// bias_block_offset the accelerometer bias (9), gyroscope bias (12) and gravity (3); then per
// camera the IMU-to-camera transform (6, right increment, translation first) and the camera's
// intrinsics; from mocap_block_offset T_moc_w (6), T_i_mark (6), the motion-capture time offset
// and the camera time offset (seconds).

#include <cstddef>

#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/imu_phase/spline_measurements.h"
#include "wrappers/calibration/models/any_camera_model.h"
#include "wrappers/calibration/optimization/linearize_base.h"
#include "wrappers/calibration/optimization/sparse_hash_accumulator.h"
#include "wrappers/calibration/spline/se3_spline.h"

namespace rigcal {

template <int N, typename Scalar, typename AccumT>
class LinearizeSplineOpt;

template <>
class LinearizeSplineOpt<5, double, SparseHashAccumulator<double>> : public LinearizeBase<double> {
 public:
  using SplineT = Se3Spline<5, double>;

  // opt_size: length of the parameter vector. A null spline stops the process.
  LinearizeSplineOpt(std::size_t opt_size, const SplineT* spline,
                     const CalibCommonData& common_data);

  // Pose terms: 6 residuals (position, Log rotation) of weight pose_var_inv each.
  void accumulate_poses(const AlignedDeque<PoseData>& measurements);
  // Accelerometer terms, weighted per axis by accel_var_inv; touch knots, the accelerometer bias
  // and, with opt_g, gravity. Scale columns stay zero without opt_imu_scale.
  void accumulate_accel(const AlignedDeque<AccelData>& measurements);
  // Gyroscope terms, weighted per axis by gyro_var_inv; touch rotation knots and the gyroscope
  // bias.
  void accumulate_gyro(const AlignedDeque<GyroData>& measurements);
  // The Huber-weighted reprojection terms of one image (one instance per camera model): knots,
  // the camera's IMU-to-camera transform and, by flag, its intrinsics and the camera time offset.
  // Records outside [minTimeNs, maxTimeNs) after the time offset are left out.
  template <class CamT>
  void accumulate_corners(const PatternCornersData& record, const CamT& cam);
  // The same for the model held by `cam`.
  void accumulate_corners(const PatternCornersData& record, const AnyCameraModel& cam);
  // Motion-capture terms (6 residuals of weight mocap_var_inv): knots, T_moc_w, T_i_mark and the
  // motion-capture time offset. Records outside the spline's range after the offset are left out.
  void accumulate_mocap(const AlignedDeque<MocapPoseData>& measurements);

  SparseHashAccumulator<double> accum;
  double error = 0;
  double reprojection_error = 0;
  int num_points = 0;
  std::size_t opt_size;
  const SplineT* spline;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace rigcal

#endif
