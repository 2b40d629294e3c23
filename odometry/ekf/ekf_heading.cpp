// Heading updates: the horizontal direction of a body vector should point along a compass
// heading.

#include <cmath>

#include "odometry/ekf/horizontal_direction.h"
#include "odometry/ekf/internal/ekf_impl.h"
#include "parameters/parameters.h"
#include "util/rotation.h"

namespace odometry {

// Reduces each heading source to a body vector whose predicted horizontal direction is compared
// with the compass heading as a two-component unit vector. The magnetometer and forward-axis entry
// points only prepare that vector and delegate to updateHeading, which fills the scratch members
// jacobian_ and noise_ and then runs the Kalman update.
void EkfImpl::updateMagnetometerHeading(const Eigen::Vector3d& magneticField, int poseIndex,
                                        double headingDegrees, double variance) {
  checkPoseIndex("updateMagnetometerHeading", poseIndex);
  const bool biasInState = layout_.BMA >= 0;
  // The bias is subtracted even when it is not a state block; only the Jacobian columns depend on
  // biasInState.
  const Eigen::Vector3d v = magneticField - magnetometerBias();
  updateHeading(v, poseIndex, biasInState, headingDegrees, variance, -1);
}

void EkfImpl::updateForwardHeading(int poseIndex, float headingDegrees, double variance) {
  checkPoseIndex("updateForwardHeading", poseIndex);
  const Vector3dStorage& forward = parameters_->imuForward;
  updateHeading(Eigen::Vector3d(forward[0], forward[1], forward[2]), poseIndex, false,
                static_cast<double>(headingDegrees), variance, -1);
}

void EkfImpl::updateHeading(const Eigen::Vector3d& v, int poseIndex, bool biasColumns,
                            double headingDegrees, double variance, double robustScale) {
  checkPoseIndex("updateHeading", poseIndex);
  const int quaternionColumn = layout_.orientationIndex(poseIndex);
  const int biasColumn = biasColumns ? layout_.BMA : -1;
  Eigen::Vector2d predicted;
  if (!horizontalDirection(v, x_.segment<4>(quaternionColumn), predicted, quaternionColumn,
                           &jacobian_, biasColumn)) {
    return;
  }
  // Heading 90 lies along world +x, so along is (1, 0) and across is (0, 1).
  const double angle = util::headingToAngle(headingDegrees);
  const Eigen::Vector2d along(std::cos(angle), std::sin(angle));
  const Eigen::Vector2d across(-std::sin(angle), std::cos(angle));
  // Linearising a unit vector fails beyond a quarter turn.
  if (predicted.dot(along) < 0) return;
  // The variance applies across the heading; along it a unit vector carries no information.
  noise_ = covarianceScale_ *
           (variance * across * across.transpose() + 100000.0 * along * along.transpose());
  // With a 10 degree error the innovation is about 0.174 across the heading but only 0.015 along
  // it.
  const Eigen::Vector2d innovation = along - predicted;
  if (robustScale > 0) {
    // A larger robustScale widens the gate; an accepted measurement is still applied with the
    // uninflated noise_. Both wrappers pass -1, which skips this test.
    const Eigen::Matrix2d inflated = noise_ * robustScale;
    if (chiSquareTest(innovation, jacobian_, inflated) == UpdateTestResult::CHI_SQUARE_OUTLIER) {
      return;
    }
  }
  updateWithInnovation(innovation, jacobian_, noise_);
}

}  // namespace odometry
