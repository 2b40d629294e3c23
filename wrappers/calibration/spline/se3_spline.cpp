/*
 * Combines a position and a rotation spline into one pose trajectory and turns IMU samples into
 * residuals for an optimiser. Each query evaluates both members at the same time and joins their
 * knot Jacobians under one start index. That works only while start time, knot interval and knot
 * count agree, so the setters here change both members together. A caller can still alter one
 * alone through the mutable accessors; the range and accelerometer methods check for that.
 */
#include "wrappers/calibration/spline/se3_spline.h"

#include <iostream>

#include "wrappers/calibration/core/assertions.h"

namespace rigcal {

using Spline = Se3Spline<5, double>;

Spline::Se3Spline(std::int64_t dt_ns, std::int64_t start_t_ns)
    : pos_spline_(dt_ns, start_t_ns), so3_spline_(dt_ns, start_t_ns), dt_ns_(dt_ns) {}

std::int64_t Spline::minTimeNs() const {
  if (so3_spline_.minTimeNs() != pos_spline_.minTimeNs()) {
    std::cerr << "so3_spline.minTimeNs() " << so3_spline_.minTimeNs() << " pos_spline.minTimeNs() "
              << pos_spline_.minTimeNs() << std::endl;
    RIGCAL_ASSERT(so3_spline_.minTimeNs() == pos_spline_.minTimeNs());
  }
  return pos_spline_.minTimeNs();
}

// Start time, interval and knot count all enter this end time, so a difference in one of them
// normally shows up here. One extra knot in one member, for instance, moves its end by a whole
// interval.
std::int64_t Spline::maxTimeNs() const {
  if (so3_spline_.maxTimeNs() != pos_spline_.maxTimeNs()) {
    std::cerr << "so3_spline.maxTimeNs() " << so3_spline_.maxTimeNs() << " pos_spline.maxTimeNs() "
              << pos_spline_.maxTimeNs() << std::endl;
    RIGCAL_ASSERT(so3_spline_.maxTimeNs() == pos_spline_.maxTimeNs());
  }
  return pos_spline_.maxTimeNs();
}

void Spline::setStartTimeNs(std::int64_t start_t_ns) {
  pos_spline_.setStartTimeNs(start_t_ns);
  so3_spline_.setStartTimeNs(start_t_ns);
}

// Replaces whatever knots were there. Five knots are the fewest that give a non-empty time range,
// and n then yields n - 4 segments.
void Spline::setKnots(const util::SE3& pose, int n) {
  so3_spline_.getKnots().resize(static_cast<std::size_t>(n));
  pos_spline_.getKnots().resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    so3_spline_.getKnots()[i] = pose.so3();
    pos_spline_.getKnots()[i] = pose.translation();
  }
}

util::SE3 Spline::pose(std::int64_t time_ns, PoseJacobianStruct* J) const {
  RotSpline::JacobianStruct J_rot;
  PosSpline::JacobianStruct J_pos;
  const util::SO3 rotation = so3_spline_.evaluate(time_ns, &J_rot);
  const Vec3 position = pos_spline_.evaluate<0>(time_ns, &J_pos);
  if (J != nullptr) {
    // The rotation spline reports a left increment, while the pose Jacobian is for a right one.
    // Since Exp(e) R = R Exp(Rᵀ e), multiplying by Rᵀ converts it; the same factor turns the
    // world-frame translation into the body frame.
    const Mat3 Rt = rotation.inverse().matrix();
    J->start_idx = J_rot.start_idx;
    for (int k = 0; k < N; ++k) {
      Mat6& block = J->knot_jacobians[k];
      // The off-diagonal blocks stay zero because position knots do not affect rotation, nor
      // rotation knots position.
      block.setZero();
      block.topLeftCorner<3, 3>() = J_pos.knot_jacobians[k] * Rt;
      block.bottomRightCorner<3, 3>() = Rt * J_rot.knot_jacobians[k];
    }
  }
  return util::SE3(rotation, position);
}

void Spline::velocityBody(std::int64_t time_ns, Vec6& out) const {
  const Vec3 velocity = pos_spline_.evaluate<1>(time_ns);
  const util::SO3 rotation = so3_spline_.evaluate(time_ns);
  // The position derivative is in world axes and is rotated into the body frame; the angular
  // velocity already comes in body axes.
  out.head<3>() = rotation.inverse() * velocity;
  out.tail<3>() = so3_spline_.velocityBody(time_ns);
}

Spline::Vec3 Spline::accelResidual(std::int64_t time_ns, const Vec3& accel,
                                   const CalibAccelBias& accel_bias, const Vec3& g,
                                   AccelPosSO3JacobianStruct* J_knot, Mat39* J_bias,
                                   Mat3* J_g) const {
  RIGCAL_ASSERT(J_knot);
  RotSpline::JacobianStruct Jr;
  PosSpline::JacobianStruct Jp;
  const util::SO3 rotation = so3_spline_.evaluate(time_ns, &Jr);
  const Vec3 acceleration = pos_spline_.evaluate<2>(time_ns, &Jp);
  const Mat3 Rt = rotation.inverse().matrix();
  const Vec3 v = acceleration + g;
  // Derivative of Rᵀ v by a left increment e of R: (Exp(e) R)ᵀ v ≈ Rᵀ v + Rᵀ [v]× e. It is chained
  // below with each rotation knot's Jacobian.
  const Mat3 H = Rt * util::SO3::hat(v);

  if (Jr.start_idx != Jp.start_idx) {
    std::cerr << "Jr.start_idx " << Jr.start_idx << " Jp.start_idx " << Jp.start_idx << std::endl;
    RIGCAL_ASSERT(Jr.start_idx == Jp.start_idx);
  }
  // Both evaluations can succeed with unequal knot counts as long as the time lies in both ranges,
  // so the sizes need their own check.
  if (so3_spline_.getKnots().size() != pos_spline_.getKnots().size()) {
    std::cerr << "so3_spline.getKnots().size() " << so3_spline_.getKnots().size()
              << " pos_spline.getKnots().size() " << pos_spline_.getKnots().size() << std::endl;
    RIGCAL_ASSERT(so3_spline_.getKnots().size() == pos_spline_.getKnots().size());
  }

  J_knot->start_idx = Jp.start_idx;
  for (int k = 0; k < N; ++k) {
    J_knot->knot_jacobians[k].leftCols<3>() = Jp.knot_jacobians[k] * Rt;
    J_knot->knot_jacobians[k].rightCols<3>() = H * Jr.knot_jacobians[k];
  }
  if (J_bias != nullptr) {
    // d/d(entries 3..8) of −S a_m, S lower triangular column by column.
    J_bias->setZero();
    // The bias is subtracted inside the corrected sample, which is itself subtracted, so its
    // derivative is +I.
    J_bias->leftCols<3>().setIdentity();
    (*J_bias)(0, 3) = -accel.x();
    (*J_bias)(1, 4) = -accel.x();
    (*J_bias)(2, 5) = -accel.x();
    (*J_bias)(1, 6) = -accel.y();
    (*J_bias)(2, 7) = -accel.y();
    (*J_bias)(2, 8) = -accel.z();
  }
  if (J_g != nullptr) *J_g = Rt;
  return Rt * v - correctedImuSample(accel_bias, accel);
}

Spline::Vec3 Spline::gyroResidual(std::int64_t time_ns, const Vec3& gyro,
                                  const CalibGyroBias& gyro_bias,
                                  RotSpline::JacobianStruct* J_knot, Mat312* J_bias) const {
  if (J_bias != nullptr) {
    J_bias->setZero();
    J_bias->leftCols<3>().setIdentity();
    // The matrix entries are stored column by column from index 3: entry (i, j) is parameter 3 +
    // 3j + i. For i = 2, j = 1 that is column 8, holding -gyro.y in row 2.
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 3; ++i) (*J_bias)(i, 3 + 3 * j + i) = -gyro[j];
    }
  }
  const Vec3 corrected = correctedImuSample(gyro_bias, gyro);
  return so3_spline_.velocityBody(time_ns, J_knot) - corrected;
}

}  // namespace rigcal
