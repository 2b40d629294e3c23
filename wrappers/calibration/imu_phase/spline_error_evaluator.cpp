/*
 * Sums the weighted squared residuals of one trajectory and calibration without building a linear
 * system. Each accumulate call evaluates the spline at a record's time, compares the result with
 * the measurement and adds to totals that start at zero and are not reset here, so the calls can
 * come in any order. Corner records first go through the camera-model visitor to reach the typed
 * overload. Time offsets, biases and gravity are read through common_data during the call.
 */
#include "wrappers/calibration/imu_phase/spline_error_evaluator.h"

#include "wrappers/calibration/core/assertions.h"
#include "wrappers/calibration/imu_phase/internal/spline_terms.h"

namespace rigcal {

using Evaluator = ComputeErrorSplineOpt<5, double>;
using namespace spline_terms;

Evaluator::ComputeErrorSplineOpt(std::size_t opt_size, const SplineT* spline,
                                 const CalibCommonData& common_data)
    : LinearizeBase<double>(common_data), opt_size(opt_size), spline(spline) {
  RIGCAL_ASSERT(spline);
}

void Evaluator::accumulate_poses(const AlignedDeque<PoseData>& measurements) {
  for (const PoseData& pm : measurements) {
    const Vec6 r = poseResidual(*spline, pm, nullptr, nullptr, __PRETTY_FUNCTION__);
    error += common_data.pose_var_inv * (r.tail<3>().squaredNorm() + r.head<3>().squaredNorm());
  }
}

void Evaluator::accumulate_gyro(const AlignedDeque<GyroData>& measurements) {
  const CalibGyroBias& bias = common_data.calib_record->gyroscope_calibration_bias;
  for (const GyroData& gm : measurements) {
    checkGyroTime(*spline, gm.time_ns, __PRETTY_FUNCTION__);
    const Eigen::Vector3d r = spline->so3Spline().velocityBody(gm.time_ns) -
                              correctedImuSample(bias, gm.value);
    error += weightedSquaredNorm(r, common_data.gyro_var_inv);
  }
}

void Evaluator::accumulate_accel(const AlignedDeque<AccelData>& measurements) {
  const CalibAccelBias& bias = common_data.calib_record->accelerometer_calibration_bias;
  for (const AccelData& am : measurements) {
    checkAccelTime(*spline, am.time_ns, __PRETTY_FUNCTION__);
    SplineT::AccelPosSO3JacobianStruct J_knot;
    const Eigen::Vector3d r =
        spline->accelResidual(am.time_ns, am.value, bias, *common_data.g, &J_knot);
    error += weightedSquaredNorm(r, common_data.accel_var_inv);
  }
}

void Evaluator::accumulate_mocap(const AlignedDeque<MocapPoseData>& measurements) {
  const MocapCalibration<double>& mocap = *common_data.mocap_calibration;
  for (const MocapPoseData& mm : measurements) {
    const std::int64_t t = mm.timestamp_ns + mocap.mocap_time_offset_ns;
    if (!insideShiftedRange(*spline, t)) continue;
    const Vec6 r = mocapResidual(mm, mocap, spline->pose(t));
    error += common_data.mocap_var_inv * r.squaredNorm();
  }
}

template <class CamT>
void Evaluator::accumulate_corners(const PatternCornersData& record, const CamT& cam) {
  const Calibration<double>& calib = *common_data.calib_record;
  // The offset slides the image along the trajectory, so an image near an end can drop out when
  // the offset changes: taken 1 ms after the start, with an offset of -2 ms it lands 1 ms before
  // it and adds neither error nor points.
  const std::int64_t t = record.timestamp_ns + calib.camera_time_offset_ns;
  if (!insideShiftedRange(*spline, t)) return;
  const util::SE3& T_i_c = calib.T_i_c.at(static_cast<std::size_t>(record.cam_id));
  const Eigen::Matrix4d T_c_w = (spline->pose(t) * T_i_c).inverse().matrix();
  double image_error = 0;
  double image_reprojection_error = 0;
  int image_points = 0;
  for (std::size_t i = 0; i < record.corner_pos.size(); ++i) {
    // The null accumulator means that no Hessian or gradient is collected; only the three local
    // sums are used afterwards.
    linearize_point(record.corner_pos[i], record.corner_id[i], T_c_w, cam,
                    static_cast<PoseCalibH<CamT::N>*>(nullptr), image_error, image_points,
                    image_reprojection_error);
  }
  error += image_error;
  reprojection_error += image_reprojection_error;
  num_points += image_points;
}

void Evaluator::accumulate_corners(const PatternCornersData& record, const AnyCameraModel& cam) {
  cam.visit([&](const auto& model) { accumulate_corners(record, model); });
}

#define RIGCAL_INSTANTIATE_SPLINE_CORNER_ERRORS(Model)                                       \
  template void Evaluator::accumulate_corners<Model<double>>(const PatternCornersData&, \
                                                             const Model<double>&);
// The template body is not in the header, so these instantiations give other sources a symbol to
// link against.
RIGCAL_FOR_EACH_CAMERA_MODEL(RIGCAL_INSTANTIATE_SPLINE_CORNER_ERRORS)
#undef RIGCAL_INSTANTIATE_SPLINE_CORNER_ERRORS

}  // namespace rigcal
