#ifndef QUORLIS_HELPERS_H
#define QUORLIS_HELPERS_H

#include <string>

#include "quorlis/types.h"

// Small pure functions over the numbers of an output. None checks its input: NaN and infinite
// values propagate.
namespace quorlis {

// The library version, "1.53.1".
std::string getSdkVersion();

// The square root of the Frobenius norm of the horizontal 2x2 block of a position covariance
// (m²): diag(h², h², v²) gives h times the fourth root of 2, not h.
double getHorizontalUncertainty(const Matrix3d& covariance);
// The square root of the vertical variance; NaN when it is negative.
double getVerticalUncertainty(const Matrix3d& covariance);
// diag(h², h², v²) of a horizontal and a vertical standard deviation.
Matrix3d buildCovarianceMatrix(double horizontal, double vertical);

// The angles of R = Rz(yaw) Ry(pitch) Rx(roll) in degrees, in the canonical form with the yaw in
// [0, 180] and pitch and roll in [-180, 180]. A non-unit quaternion gives the angles of its
// normalised form; the zero quaternion gives 0.
double getQuaternionYaw(const Quaternion& quaternion);
double getQuaternionPitch(const Quaternion& quaternion);
double getQuaternionRoll(const Quaternion& quaternion);
// qz(yaw) qy(pitch) qx(roll), angles in degrees.
Quaternion eulerToQuaternion(double yaw, double pitch, double roll);

}  // namespace quorlis

#endif
