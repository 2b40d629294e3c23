#ifndef QUORLIS_UTIL_ROTATION_H
#define QUORLIS_UTIL_ROTATION_H

// Rotation matrices of quaternions kept as plain 4-vectors (w, x, y, z), scalar first, the way the
// estimator stores them in its state; the propagation of such a quaternion by an angular rate; and
// compass headings as plane angles. None of these reports a failure: non-finite input gives
// non-finite output.

#include <array>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

// R(q) by the quadratic formula, without normalising q (a non-unit q scales R by |q|²): rows
// (w²+x²-y²-z², 2(xy-wz), 2(xz+wy)), (2(xy+wz), w²-x²+y²-z², 2(yz-wx)),
// (2(xz-wy), 2(yz+wx), w²-x²-y²+z²). For a unit q it maps world vectors into the frame that q
// describes.
Eigen::Matrix3d quaternionToRotation(const Eigen::Vector4d& q);

// Ω(ω): the matrix of left multiplication of a quaternion (w, x, y, z) by the pure quaternion
// (0, ω), Ω(ω) q = (0, ω) ⊗ q.
Eigen::Matrix4d quaternionRateMatrix(const Eigen::Vector3d& omega);

// R(q) as above and its entry-wise partial derivatives with respect to w, x, y and z, in this
// order.
void rotationMatrixAndDerivatives(const Eigen::Vector4d& q, Eigen::Matrix3d& rotation,
                                  std::array<Eigen::Matrix3d, 4>& derivatives);

// The unit quaternion (w, x, y, z) with quaternionToRotation(q) = rotation, for an orthonormal
// rotation matrix; of the two signs, the one with w >= 0.
Eigen::Vector4d rotationToQuaternion(const Eigen::Matrix3d& rotation);

// M = exp(A) with A = -(dt/2) Ω(ω), where Ω(ω) is the matrix of left multiplication of a
// quaternion by the pure quaternion (0, ω). M q turns q by the rotation ω dt:
// M q = (cos(θ/2), -sin(θ/2) ω/|ω|) ⊗ q with θ = |ω| dt, and M is exactly the identity when ω = 0.
// With `derivatives`, also dM/dω_i = M (X_i - [A, X_i]/2 + [A, [A, X_i]]/6), X_i = dA/dω_i: the
// first three terms of the series of the derivative of the exponential, accurate to about
// (|ω| dt)³ relative.
void quaternionPropagationMatrix(double dt, const Eigen::Vector3d& omega,
                                 Eigen::Matrix4d& propagation,
                                 std::array<Eigen::Matrix4d, 3>* derivatives = nullptr);

// A compass heading in degrees (0 along world +y, 90 along +x) as the angle of that direction in
// the horizontal plane, in radians from +x: π/2 - heading π/180.
double headingToAngle(double headingDegrees);

// Spherical interpolation from a (t = 0) to b (t = 1) along the shorter arc: b's sign is turned to
// meet a. Once |a · b| reaches 0.9999999999999998 (1 - 2⁻⁵²) the weights are the linear ones,
// 1 - t and t, where the spherical ones would divide by a vanishing sine. Nothing is normalised.
Eigen::Quaterniond slerp(const Eigen::Quaterniond& a, double t, const Eigen::Quaterniond& b);

// The angle in radians of a rotation matrix with the given trace, acos((trace - 1) / 2), with the
// cosine clamped to [-1, 1]: rounding puts the trace of a rotation near 180° (or of a slightly
// non-unit quaternion's matrix near 0°) just outside [-1, 3], where the plain acos gives NaN.
double rotationAngleOfTrace(double trace);

}  // namespace util

#endif
