#ifndef QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_INTERNAL_SPLINE_TERMS_H
#define QUORLIS_WRAPPERS_CALIBRATION_IMU_PHASE_INTERNAL_SPLINE_TERMS_H

// What the lineariser and the error evaluator of the camera-IMU phase share: the time checks of
// the terms and the residuals that are more than one spline call.

#include <cstdint>

#include <Eigen/Core>

#include "util/se3.h"
#include "wrappers/calibration/imu_phase/spline_measurements.h"
#include "wrappers/calibration/spline/se3_spline.h"

namespace rigcal {
namespace spline_terms {

using Spline = Se3Spline<5, double>;
using Vec6 = Eigen::Matrix<double, 6, 1>;

// The pose, accelerometer and gyroscope terms are only made for times the spline covers; a time
// outside is a broken invariant that stops the process (pose terms check the start only, the
// spline's own evaluation checks the end).
void checkPoseTime(const Spline& spline, std::int64_t time_ns, const char* function);
void checkAccelTime(const Spline& spline, std::int64_t t, const char* function);
void checkGyroTime(const Spline& spline, std::int64_t t_ns, const char* function);

// Σ_k w_k r_k², the one form both the lineariser and the evaluator use so that their sums agree.
inline double weightedSquaredNorm(const Eigen::Vector3d& r, const Eigen::Vector3d& weights) {
  return r.dot(weights.cwiseProduct(r));
}

// Corner and motion-capture records move with their time offsets and are left out, silently,
// outside [minTimeNs, maxTimeNs).
inline bool insideShiftedRange(const Spline& spline, std::int64_t t) {
  return t >= spline.minTimeNs() && t < spline.maxTimeNs();
}

// (p(t) − p_m, Log(R(t) q_m⁻¹)) of a pose record; the spline Jacobians on request (both or
// neither), whose start indices must agree.
Vec6 poseResidual(const Spline& spline, const PoseData& measurement,
                  Spline::PosSpline::JacobianStruct* J_pos,
                  Spline::RotSpline::JacobianStruct* J_rot, const char* function);

// T_err = M⁻¹ T_moc_w T_w_i T_i_mark as (translation, Log rotation).
Vec6 mocapResidual(const MocapPoseData& measurement, const MocapCalibration<double>& calibration,
                   const util::SE3& T_w_i, util::SE3* T_err = nullptr);

}  // namespace spline_terms
}  // namespace rigcal

#endif
