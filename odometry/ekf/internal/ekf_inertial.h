#ifndef QUORLIS_ODOMETRY_EKF_INTERNAL_EKF_INERTIAL_H
#define QUORLIS_ODOMETRY_EKF_INTERNAL_EKF_INERTIAL_H

#include <memory>

#include <Eigen/Core>

#include "odometry/ekf/ekf_state_layout.h"

namespace odometry {

struct Parameters;

// The inertial propagation of the filter over one IMU interval, compiled for each inertial size N
// (16, 17, 19, 20, 22, 23) so that its Jacobians are fixed-size matrices.
//
// The state map: ω = gyro - BGA; q' = M(dt, ω) q; POS += dt VEL (old velocity);
// VEL += dt (R(q')ᵀ a_c + (0, 0, -gravity)) with a_c = acc ∘ BAT - BAA; the biases then decay by
// exp(-rate dt) where their random walk is positive. The covariance gets F P Fᵀ + G Q Gᵀ over the
// inertial block and F applied to its cross-covariance with the trail. The 15 noise entries are
// accelerometer, gyroscope, then the gyroscope-, accelerometer- and magnetometer-bias random walks.
class EKFInertial {
 public:
  // Noise vector length, whatever the inertial size.
  static constexpr int kNoiseSize = 15;

  // The variant of size `inertialSize`; "Quorlis error: EKFInertial support not compiled for size
  // %d." for any other size. `initialCovariance` (dim x dim) seeds the work matrix.
  static std::unique_ptr<EKFInertial> create(const Parameters& parameters, int inertialSize,
                                             int dimension,
                                             const Eigen::MatrixXd& initialCovariance);
  virtual ~EKFInertial();

  // One interval dt > 0 with raw readings. With `stationary` and `holdWhileStationary` the state is
  // held and the covariance only gains the bias noise.
  virtual void predict(const Eigen::Vector3d& gyroscope, const Eigen::Vector3d& accelerometer,
                       bool stationary, Eigen::VectorXd& x, Eigen::MatrixXd& P, double dt,
                       const EkfStateLayout& layout) = 0;
  // The dim x dim identity with the transition matrix of the latest prediction in its top-left
  // N x N block (zero there before the first prediction).
  virtual Eigen::MatrixXd fullTransitionMatrix() const = 0;
};

}  // namespace odometry

#endif
