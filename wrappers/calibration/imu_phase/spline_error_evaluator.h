#ifndef QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_SPLINE_ERROR_EVALUATOR_H
#define QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_SPLINE_ERROR_EVALUATOR_H

// The error of a camera-IMU optimisation state without Jacobians: every term member adds exactly
// what its twin in rigcal::LinearizeSplineOpt adds to `error` (and, for corners, to
// `reprojection_error` and `num_points`), with the same residuals, weights, time tests and robust
// loss, so that the two sums compare. Built for one evaluation; holds pointers into the state.

#include <cstddef>

#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/imu_phase/spline_measurements.h"
#include "wrappers/calibration/models/any_camera_model.h"
#include "wrappers/calibration/optimization/linearize_base.h"
#include "wrappers/calibration/spline/se3_spline.h"

namespace rigcal {

template <int N, typename Scalar>
class ComputeErrorSplineOpt;

template <>
class ComputeErrorSplineOpt<5, double> : public LinearizeBase<double> {
 public:
  using SplineT = Se3Spline<5, double>;

  ComputeErrorSplineOpt(std::size_t opt_size, const SplineT* spline,
                        const CalibCommonData& common_data);

  void accumulate_poses(const AlignedDeque<PoseData>& measurements);
  void accumulate_accel(const AlignedDeque<AccelData>& measurements);
  void accumulate_gyro(const AlignedDeque<GyroData>& measurements);
  template <class CamT>
  void accumulate_corners(const PatternCornersData& record, const CamT& cam);
  void accumulate_corners(const PatternCornersData& record, const AnyCameraModel& cam);
  void accumulate_mocap(const AlignedDeque<MocapPoseData>& measurements);

  double error = 0;
  double reprojection_error = 0;
  int num_points = 0;
  std::size_t opt_size;
  const SplineT* spline;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace rigcal

#endif
