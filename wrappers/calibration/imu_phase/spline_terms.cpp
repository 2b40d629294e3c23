/*
 * Computes the pose and motion-capture residuals of the trajectory fit and checks that measurement
 * times lie where the spline can be evaluated. A failed check goes to abortOnAssertion with the
 * caller's function name. The residual functions keep no state and return position in the first
 * three entries and rotation in the last three.
 */
#include "wrappers/calibration/imu_phase/internal/spline_terms.h"

#include <iostream>

#include "wrappers/calibration/core/assertions.h"

namespace rigcal {
namespace spline_terms {

void checkPoseTime(const Spline& spline, std::int64_t time_ns, const char* function) {
  if (!(time_ns >= spline.minTimeNs())) {
    std::cerr << "time " << time_ns << " spline.minTimeNs() " << spline.minTimeNs() << std::endl;
    abortOnAssertion("time_ns >= spline->minTimeNs()", function, __FILE__, __LINE__);
  }
}

void checkAccelTime(const Spline& spline, std::int64_t t, const char* function) {
  if (!(t >= spline.minTimeNs())) {
    std::cerr << "t " << t << " spline.minTime() " << spline.minTimeNs() << std::endl;
    abortOnAssertion("t >= spline->minTimeNs()", function, __FILE__, __LINE__);
  }
  // The end is inclusive: a sample exactly at maxTimeNs passes.
  if (!(t <= spline.maxTimeNs())) {
    std::cerr << "t " << t << " spline.maxTime() " << spline.maxTimeNs() << std::endl;
    abortOnAssertion("t <= spline->maxTimeNs()", function, __FILE__, __LINE__);
  }
}

void checkGyroTime(const Spline& spline, std::int64_t t_ns, const char* function) {
  if (!(t_ns >= spline.minTimeNs())) {
    abortOnAssertion("t_ns >= spline->minTimeNs()", function, __FILE__, __LINE__);
  }
  if (!(t_ns <= spline.maxTimeNs())) {
    abortOnAssertion("t_ns <= spline->maxTimeNs()", function, __FILE__, __LINE__);
  }
}

Vec6 poseResidual(const Spline& spline, const PoseData& measurement,
                  Spline::PosSpline::JacobianStruct* J_pos,
                  Spline::RotSpline::JacobianStruct* J_rot, const char* function) {
  checkPoseTime(spline, measurement.timestamp_ns, function);
  const Eigen::Vector3d p = spline.posSpline().evaluate<0>(measurement.timestamp_ns, J_pos);
  const util::SO3 measuredInverse = measurement.data.so3().inverse();
  const util::SO3 R = spline.so3Spline().evaluate(measurement.timestamp_ns, J_rot);
  // Checked only when both Jacobians are requested: position and rotation must start at the same
  // knot for one index to address both.
  if (J_pos != nullptr && J_rot != nullptr && J_pos->start_idx != J_rot->start_idx) {
    abortOnAssertion("J_pos.start_idx == J_rot.start_idx", function, __FILE__, __LINE__);
  }
  Vec6 r;
  r.head<3>() = p - measurement.data.translation();
  // The rotation error sits on the left of the measured rotation: if R = Exp(δ) · measured, these
  // entries are δ, matching the left increment of the knots.
  r.tail<3>() = (R * measuredInverse).log();
  return r;
}

Vec6 mocapResidual(const MocapPoseData& measurement, const MocapCalibration<double>& calibration,
                   const util::SE3& T_w_i, util::SE3* T_err) {
  // The product is the identity when prediction and measurement agree. The time offset is not
  // applied here, so T_w_i must already belong to the shifted time.
  const util::SE3 error =
      measurement.data.inverse() * ((calibration.T_moc_w * T_w_i) * calibration.T_i_mark);
  if (T_err != nullptr) *T_err = error;
  Vec6 r;
  // The translation is taken directly, not through an SE3 logarithm, and is expressed in the
  // measured marker frame.
  r.head<3>() = error.translation();
  r.tail<3>() = error.so3().log();
  return r;
}

}  // namespace spline_terms
}  // namespace rigcal
