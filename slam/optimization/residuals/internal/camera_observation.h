#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_INTERNAL_CAMERA_OBSERVATION_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_INTERNAL_CAMERA_OBSERVATION_H

// What the observations of a point by a camera on a body share: the point in the camera frame,
// x = R(q_c) R(q_b)ᵀ (p - t_b) + t_c, optionally moved by the rolling-shutter correction
// x += u (ω × x + v), and the Jacobians of a residual L x by the body pose, the point and the
// camera transform, given L = ∂r/∂x.

#include <array>

#include <Eigen/Core>

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/residuals/internal/block_evaluation.h"

namespace slam {

template <class Scalar>
Eigen::Matrix<Scalar, 3, 3> crossMatrix(const Eigen::Matrix<Scalar, 3, 1>& v) {
  Eigen::Matrix<Scalar, 3, 3> out;
  out << Scalar(0), -v[2], v[1], v[2], Scalar(0), -v[0], -v[1], v[0], Scalar(0);
  return out;
}

template <class Scalar>
Eigen::Matrix<Scalar, 3, 3> unitRotation(const std::array<Scalar, 4>& q) {
  Eigen::Matrix<Scalar, 3, 3> out;
  quaternionToRotationMatrix(out.data(), q.data());
  return out;
}

// Rᵀ d differentiated by the four stored components of q: column k is (∂R/∂q_k)ᵀ d.
template <class Scalar>
Eigen::Matrix<Scalar, 3, 4> inverseRotationDerivative(const Scalar derivatives[36],
                                                      const Eigen::Matrix<Scalar, 3, 1>& d) {
  Eigen::Matrix<Scalar, 3, 4> out;
  for (int k = 0; k < 4; ++k) {
    out.col(k) = Eigen::Map<const Eigen::Matrix<Scalar, 3, 3>>(derivatives + 9 * k).transpose() * d;
  }
  return out;
}

// y = R(q_b)ᵀ (p - t_b), with d = p - t_b formed in double.
template <class Scalar>
struct BodyPoint {
  Eigen::Matrix<Scalar, 3, 1> d;
  std::array<Scalar, 4> orientation;
  Eigen::Matrix<Scalar, 3, 1> y;

  BodyPoint(const double* bodyPosition, const double* bodyOrientation, const double* point)
      : d(differenceOf<Scalar>(point, bodyPosition)),
        orientation(quaternionAt<Scalar>(bodyOrientation)) {
    const std::array<Scalar, 4> conjugate = conjugateOf(orientation);
    rotateByQuaternion(y.data(), conjugate.data(), d.data());
  }

  // R(q_b): by the homogeneous formula, with its derivatives, when q_b's Jacobian is wanted;
  // else by the unit formula.
  Eigen::Matrix<Scalar, 3, 3> rotation(bool withDerivatives, Scalar derivatives[36]) const {
    if (!withDerivatives) return unitRotation(orientation);
    Eigen::Matrix<Scalar, 3, 3> out;
    quaternionToRotationMatrixWithJacobian(out.data(), orientation.data(), derivatives);
    return out;
  }

  // The row-major Rows x (3, 4, 3) Jacobians of a residual by t_b, q_b and p, for each non-null
  // output, given its derivative `byBody` by y (Rows x 3).
  template <int Rows>
  void jacobians(const Eigen::Matrix<Scalar, Rows, 3>& byBody, Scalar* position,
                 Scalar* bodyOrientation, Scalar* point) const {
    Scalar derivatives[36];
    const Eigen::Matrix<Scalar, 3, 3> bodyRotation =
        rotation(bodyOrientation != nullptr, derivatives);
    if (position || point) {
      const Eigen::Matrix<Scalar, Rows, 3> byPoint = byBody * bodyRotation.transpose();
      if (position) Eigen::Map<ContextMatrix<Scalar, Rows, 3>>{position} = -byPoint;
      if (point) Eigen::Map<ContextMatrix<Scalar, Rows, 3>>{point} = byPoint;
    }
    if (bodyOrientation) {
      Eigen::Map<ContextMatrix<Scalar, Rows, 4>>{bodyOrientation} =
          byBody * inverseRotationDerivative(derivatives, d);
    }
  }
};

// The point in the frame of a camera (t_c, q_c) on the body, corrected for the motion during the
// rolling-shutter time u when `motion` (ω, then v; camera frame) is given and u is not 0 (a u
// that is not a number counts as not 0): x = (I + u [ω]×) x₀ + u v.
template <class Scalar>
struct CameraPoint {
  BodyPoint<Scalar> body;
  std::array<Scalar, 4> cameraRotation;
  Eigen::Matrix<Scalar, 3, 1> x;
  bool corrected;
  // I + u [ω]× when corrected.
  Eigen::Matrix<Scalar, 3, 3> correction;

  CameraPoint(const double* bodyPosition, const double* bodyOrientation, const double* point,
              const Eigen::Matrix<Scalar, 3, 1>& cameraTranslation,
              const std::array<Scalar, 4>& rotation, float timeOffset, const double* motion)
      : body(bodyPosition, bodyOrientation, point),
        cameraRotation(rotation),
        corrected(motion != nullptr && timeOffset != 0.0f),
        correction(Eigen::Matrix<Scalar, 3, 3>::Identity()) {
    rotateByQuaternion(x.data(), cameraRotation.data(), body.y.data());
    x += cameraTranslation;
    if (!corrected) return;
    const auto u = static_cast<Scalar>(timeOffset);
    const Eigen::Matrix<Scalar, 3, 1> angular = vectorAt<Scalar, 3>(motion);
    const Eigen::Matrix<Scalar, 3, 1> linear = vectorAt<Scalar, 3>(motion + 3);
    x += u * (angular.cross(x) + linear);
    correction += u * crossMatrix(angular);
  }

  // The Jacobians by t_b, q_b and p of a residual whose derivative by x is `byPoint`.
  template <int Rows>
  void bodyJacobians(const Eigen::Matrix<Scalar, Rows, 3>& byPoint, Scalar* position,
                     Scalar* orientation, Scalar* point) const {
    if (!position && !orientation && !point) return;
    const Eigen::Matrix<Scalar, Rows, 3> byBody =
        corrected
            ? Eigen::Matrix<Scalar, Rows, 3>(byPoint * correction * unitRotation(cameraRotation))
            : Eigen::Matrix<Scalar, Rows, 3>(byPoint * unitRotation(cameraRotation));
    body.jacobians(byBody, position, orientation, point);
  }

  // The row-major Rows x (3, 4) Jacobians by t_c and q_c, for each non-null output. They leave
  // the correction out (the forms the problems rely on).
  template <int Rows>
  void cameraJacobians(const Eigen::Matrix<Scalar, Rows, 3>& byPoint, Scalar* translation,
                       Scalar* rotation) const {
    if (translation) Eigen::Map<ContextMatrix<Scalar, Rows, 3>>{translation} = byPoint;
    if (!rotation) return;
    Scalar cameraMatrix[9];
    Scalar cameraDerivatives[36];
    quaternionToRotationMatrixWithJacobian(cameraMatrix, cameraRotation.data(), cameraDerivatives);
    Eigen::Matrix<Scalar, 3, 4> rotated;
    for (int k = 0; k < 4; ++k) {
      rotated.col(k) =
          Eigen::Map<const Eigen::Matrix<Scalar, 3, 3>>(cameraDerivatives + 9 * k) * body.y;
    }
    Eigen::Map<ContextMatrix<Scalar, Rows, 4>>{rotation} = byPoint * rotated;
  }
};

}  // namespace slam

#endif
