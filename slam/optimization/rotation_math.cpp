/*
 * Implements the quaternion formulas once as templates over the scalar type; the functions at the
 * end forward to them for float and double. Matrices are written as readable row tables or single
 * entries and stored by columns. The relative logarithm chains the other pieces: it conjugates,
 * multiplies, takes the logarithm, and gets its Jacobian as the logarithm's derivative times a
 * left product matrix.
 */
#include "slam/optimization/rotation_math.h"

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "util/transform.h"

namespace slam {
namespace {

enum Component { X = 0, Y = 1, Z = 2, W = 3 };

// The results go into locals first, so out may be the same array as a or b. Example: (1, 0, 0, 0)
// ⊗ (0, 1, 0, 0) gives z = a_x b_y = 1 and zeros elsewhere, that is i j = k.
template <class T>
void product(T out[4], const T a[4], const T b[4]) {
  const T x = a[W] * b[X] + a[X] * b[W] + a[Y] * b[Z] - a[Z] * b[Y];
  const T y = a[W] * b[Y] + a[Y] * b[W] + a[Z] * b[X] - a[X] * b[Z];
  const T z = a[W] * b[Z] + a[Z] * b[W] + a[X] * b[Y] - a[Y] * b[X];
  const T w = a[W] * b[W] - a[X] * b[X] - a[Y] * b[Y] - a[Z] * b[Z];
  out[X] = x;
  out[Y] = y;
  out[Z] = z;
  out[W] = w;
}

// Equals the inverse only for a unit q; otherwise the inverse also needs a division by |q|².
template <class T>
void conjugate(T out[4], const T q[4]) {
  out[X] = -q[X];
  out[Y] = -q[Y];
  out[Z] = -q[Z];
  out[W] = q[W];
}

// Writes the off-diagonal entries shared by both rotation-matrix formulas.
template <class T>
void offDiagonal(T out[9], const T q[4]) {
  const T x = q[X], y = q[Y], z = q[Z], w = q[W];
  out[1] = T(2) * (x * y + w * z);  // R10
  out[2] = T(2) * (x * z - w * y);  // R20
  out[3] = T(2) * (x * y - w * z);  // R01
  out[5] = T(2) * (y * z + w * x);  // R21
  out[6] = T(2) * (x * z + w * y);  // R02
  out[7] = T(2) * (y * z - w * x);  // R12
}

// A half turn about z, q = (0, 0, 1, 0), gives R00 = R11 = 1 - 2 = -1 and R22 = 1. out must not
// overlap q, because offDiagonal reads q again after the diagonal is written.
template <class T>
void unitRotationMatrix(T out[9], const T q[4]) {
  const T x = q[X], y = q[Y], z = q[Z];
  out[0] = T(1) - T(2) * (y * y + z * z);
  out[4] = T(1) - T(2) * (x * x + z * z);
  out[8] = T(1) - T(2) * (x * x + y * y);
  offDiagonal(out, q);
}

// The entries are quadratic in the components of q, so their gradients are twice the signed
// components tabulated below. For a unit q the matrix equals that of unitRotationMatrix, but the
// derivatives differ: R00 gives 2 (x, -y, -z, w) here and would give (0, -4y, -4z, 0) there, so a
// Jacobian belongs to its own formula.
template <class T>
void homogeneousRotationMatrix(T out[9], const T q[4], T jacobian[36]) {
  const T x = q[X], y = q[Y], z = q[Z], w = q[W];
  out[0] = w * w + x * x - y * y - z * z;
  out[4] = w * w - x * x + y * y - z * z;
  out[8] = w * w - x * x - y * y + z * z;
  offDiagonal(out, q);
  // Rows: stored entries R00, R10, R20, R01, R11, R21, R02, R12, R22; columns x, y, z, w.
  const T rows[9][4] = {
      {x, -y, -z, w}, {y, x, w, z},   {z, -w, x, -y},  //
      {y, x, -w, -z}, {-x, y, -z, w}, {w, z, y, x},    //
      {z, w, x, y},   {-w, z, y, -x}, {-x, -y, z, w},
  };
  for (int row = 0; row < 9; ++row) {
    for (int column = 0; column < 4; ++column) {
      jacobian[column * 9 + row] = T(2) * rows[row][column];
    }
  }
}

template <class T>
void storeRows4x4(T out[16], const T rows[4][4]) {
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) out[column * 4 + row] = rows[row][column];
  }
}

// The last column is q itself, since q ⊗ (0, 0, 0, 1) = q. rightProductMatrix differs only in the
// signs of the off-diagonal entries of the upper-left 3x3 part, the cross-product terms.
template <class T>
void leftProductMatrix(T out[16], const T q[4]) {
  const T x = q[X], y = q[Y], z = q[Z], w = q[W];
  const T rows[4][4] = {{w, -z, y, x}, {z, w, -x, y}, {-y, x, w, z}, {-x, -y, -z, w}};
  storeRows4x4(out, rows);
}

template <class T>
void rightProductMatrix(T out[16], const T q[4]) {
  const T x = q[X], y = q[Y], z = q[Z], w = q[W];
  const T rows[4][4] = {{w, z, -y, x}, {-z, w, x, y}, {y, -x, w, z}, {-x, -y, -z, w}};
  storeRows4x4(out, rows);
}

template <class T>
void rotate(T out[3], const T q[4], const T v[3]) {
  using Vector3 = Eigen::Matrix<T, 3, 1>;
  // Eigen keeps quaternion coefficients as x, y, z, w, so the array can be mapped without
  // reordering.
  Eigen::Map<Vector3> result(out);
  result = util::rotateByQuaternion(Eigen::Map<const Eigen::Quaternion<T>>(q),
                                    Eigen::Map<const Vector3>(v));
}

// Above this |w| the logarithm takes its first-order form.
template <class T>
constexpr T kFirstOrderLimit = T(0.99999);

template <class T>
void logarithm(T out[3], const T q[4], T* jacobian) {
  // q and -q are the same rotation, and the sign selects the turn of at most π. For q = (0, 0,
  // 0.866, -0.5), halfAngle is π/3, e is about -2.418 and the z output about -2.094, a turn of
  // -120 degrees.
  const T sign = q[W] < T(0) ? T(-1) : T(1);
  const T a = std::abs(q[W]);
  // This branch also keeps n away from 0 in the divisions below, and keeps acos from an argument
  // above 1 when rounding pushes |w| past it. At the limit the half angle is about 0.0045 rad.
  if (a >= kFirstOrderLimit<T>) {
    for (int i = 0; i < 3; ++i) out[i] = T(2) * sign * q[i];
    if (jacobian) {
      for (int i = 0; i < 12; ++i) jacobian[i] = T(0);
      for (int i = 0; i < 3; ++i) jacobian[i * 3 + i] = T(2) * sign;
    }
    return;
  }
  const T halfAngle = std::acos(a);
  // For a unit q this is |(x, y, z)|². Computed from w, it makes e a function of w alone, so the
  // derivative is e on the diagonal of the first three columns plus one full column for w.
  const T n = T(1) - q[W] * q[W];
  const T e = T(2) * sign * halfAngle / std::sqrt(n);
  for (int i = 0; i < 3; ++i) out[i] = e * q[i];
  if (jacobian) {
    // The exact derivative of e (x, y, z) by w; the same for both signs of w.
    const T c = T(2) * (a * halfAngle * std::pow(n, T(-1.5)) - T(1) / n);
    for (int i = 0; i < 9; ++i) jacobian[i] = T(0);
    for (int i = 0; i < 3; ++i) {
      jacobian[i * 3 + i] = e;
      jacobian[9 + i] = c * q[i];
    }
  }
}

// With q_b the identity and q_a a quarter turn about z, the logarithm gives π/2 and out becomes
// π/4. The factor ½ has to be applied to the Jacobian as well, which happens in the product loop.
template <class T>
void relativeLogarithm(T out[3], const T qa[4], const T qb[4], T* jacobian) {
  T qbConjugate[4];
  conjugate(qbConjugate, qb);
  T delta[4];
  product(delta, qbConjugate, qa);
  T logJacobian[12];
  logarithm(out, delta, jacobian ? logJacobian : nullptr);
  for (int i = 0; i < 3; ++i) out[i] *= T(0.5);
  if (!jacobian) return;
  // d delta / d qa = L(qb*).
  T left[16];
  leftProductMatrix(left, qbConjugate);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 4; ++column) {
      T sum = T(0);
      for (int k = 0; k < 4; ++k) sum += logJacobian[k * 3 + row] * left[column * 4 + k];
      jacobian[column * 3 + row] = T(0.5) * sum;
    }
  }
}

}  // namespace

void quaternionProduct(double out[4], const double a[4], const double b[4]) { product(out, a, b); }

void quaternionToRotationMatrix(double out[9], const double q[4]) { unitRotationMatrix(out, q); }
void quaternionToRotationMatrix(float out[9], const float q[4]) { unitRotationMatrix(out, q); }

void quaternionToRotationMatrixWithJacobian(double out[9], const double q[4], double jacobian[36]) {
  homogeneousRotationMatrix(out, q, jacobian);
}
void quaternionToRotationMatrixWithJacobian(float out[9], const float q[4], float jacobian[36]) {
  homogeneousRotationMatrix(out, q, jacobian);
}

void quaternionLeftProductMatrix(double out[16], const double q[4]) { leftProductMatrix(out, q); }
void quaternionLeftProductMatrix(float out[16], const float q[4]) { leftProductMatrix(out, q); }

void quaternionRightProductMatrix(double out[16], const double q[4]) { rightProductMatrix(out, q); }
void quaternionRightProductMatrix(float out[16], const float q[4]) { rightProductMatrix(out, q); }

void quaternionPlusJacobian(double out[12], const double q[4]) {
  double left[16];
  leftProductMatrix(left, q);
  // Column-major storage puts the first three columns in the first 12 values. They suffice because
  // Exp(2δ) is (δ, 1) to first order, so its scalar part does not change.
  for (int i = 0; i < 12; ++i) out[i] = left[i];
}

void rotateByQuaternion(double out[3], const double q[4], const double v[3]) { rotate(out, q, v); }
void rotateByQuaternion(float out[3], const float q[4], const float v[3]) { rotate(out, q, v); }

void quaternionLog(double out[3], const double q[4], double* jacobian) {
  logarithm(out, q, jacobian);
}
void quaternionLog(float out[3], const float q[4], float* jacobian) { logarithm(out, q, jacobian); }

void relativeRotationLog(double out[3], const double qa[4], const double qb[4], double* jacobian) {
  relativeLogarithm(out, qa, qb, jacobian);
}
void relativeRotationLog(float out[3], const float qa[4], const float qb[4], float* jacobian) {
  relativeLogarithm(out, qa, qb, jacobian);
}

}  // namespace slam
