#ifndef QUORLIS_ODOMETRY_EKF_INTERNAL_MEASUREMENT_MODELS_H
#define QUORLIS_ODOMETRY_EKF_INTERNAL_MEASUREMENT_MODELS_H

// The nonlinear measurement models of the filter that build their own Jacobian rows.

#include <Eigen/Core>

#include "odometry/ekf/ekf_state_layout.h"

namespace odometry {

// The accelerometer at rest, averaged over a stationary period: the model
// g(x) = BAA + R(q) (0, 0, gravity) - a ∘ BAT (BAT omitted when absent) is zero for the mean
// reading a. Writes the innovation -g(x) and the Jacobian H = dg/dx over the first max(BAA, BAT) +
// 3 state entries.
void stationaryAccelerometerModel(const Eigen::VectorXd& x, const EkfStateLayout& layout,
                                  const Eigen::Vector3d& meanAccelerometer, double gravity,
                                  Eigen::Vector3d& innovation, Eigen::MatrixXd& jacobian);

// The speed |v| (or the horizontal speed |(vx, vy)|) of the velocity block at `velocityIndex` and
// its Jacobian row over the first velocityIndex + 3 (or + 2) entries. False, with the row zero,
// when the predicted value is at most 1e-7.
bool speedModel(const Eigen::VectorXd& x, int velocityIndex, bool horizontal, double& predicted,
                Eigen::MatrixXd& jacobian);

}  // namespace odometry

#endif
