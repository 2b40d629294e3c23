#ifndef QUORLIS_SLAM_OPTIMIZATION_ROTATION_MATH_H
#define QUORLIS_SLAM_OPTIMIZATION_ROTATION_MATH_H

// Quaternion algebra, rotation matrices, the rotation logarithm and their Jacobians, shared by the
// residual evaluators, the solver's orientation update and the IMU factor code.
//
// Quaternions are Hamilton quaternions stored x, y, z, w (w the scalar part). Matrices are
// column-major: entry (r, c) of a matrix with n rows is element c * n + r. Nothing here
// normalises its input, allocates or keeps state. A Jacobian output given as a null pointer is
// neither computed nor written; a given one is overwritten, never accumulated into.
//
// Units: the logarithm returns the full rotation vector (angle times axis). Rotation residuals
// and the solver's orientation increments are half-angle vectors: an orientation q moves to
// q ⊗ Exp(2δ), where Exp(φ) = (sin(|φ|/2) φ/|φ|, cos(|φ|/2)).
//
// Single-precision forms perform the same steps in single precision.

namespace slam {

// out = a ⊗ b.
void quaternionProduct(double out[4], const double a[4], const double b[4]);

// R(q) by the unit formula (first entry 1 - 2(y² + z²)); a non-unit q gives no rotation.
void quaternionToRotationMatrix(double out[9], const double q[4]);
void quaternionToRotationMatrix(float out[9], const float q[4]);

// R(q) by the homogeneous formula (first entry w² + x² - y² - z², so |q|² times the rotation of
// q / |q|) and its 9x4 derivative: row k is the derivative of stored entry k of R, columns by
// x, y, z, w.
void quaternionToRotationMatrixWithJacobian(double out[9], const double q[4], double jacobian[36]);
void quaternionToRotationMatrixWithJacobian(float out[9], const float q[4], float jacobian[36]);

// L(q) with q ⊗ p = L(q) p.
void quaternionLeftProductMatrix(double out[16], const double q[4]);
void quaternionLeftProductMatrix(float out[16], const float q[4]);

// M(q) with p ⊗ q = M(q) p.
void quaternionRightProductMatrix(double out[16], const double q[4]);
void quaternionRightProductMatrix(float out[16], const float q[4]);

// The first three columns of L(q): the 4x3 derivative of q ⊗ Exp(2δ) by δ at δ = 0.
void quaternionPlusJacobian(double out[12], const double q[4]);

// v + w t + u × t with t = 2 (u × v), u = (x, y, z) of q; R(q) v for a unit q. The one
// implementation is util::rotateByQuaternion.
void rotateByQuaternion(double out[3], const double q[4], const double v[3]);
void rotateByQuaternion(float out[3], const float q[4], const float v[3]);

// The rotation vector of q (of whichever of q and -q has a non-negative w), and optionally its
// 3x4 derivative by the stored components. Near the identity (|w| >= 0.99999) the first-order
// form 2 sign(w) (x, y, z) is used.
void quaternionLog(double out[3], const double q[4], double* jacobian);
void quaternionLog(float out[3], const float q[4], float* jacobian);

// ½ log(q_b* ⊗ q_a): half the rotation vector of q_b⁻¹ q_a, and optionally its 3x4 derivative by
// the components of q_a.
void relativeRotationLog(double out[3], const double qa[4], const double qb[4], double* jacobian);
void relativeRotationLog(float out[3], const float qa[4], const float qb[4], float* jacobian);

}  // namespace slam

#endif
