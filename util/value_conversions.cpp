/*
 * Converts between the Eigen types used internally and the public structs and arrays of rows.
 * Quaternions are reordered by moving w between the front and the back, and matrices are copied
 * element by element through two shared templates that serve both the 3x3 and 4x4 sizes. The
 * remaining functions copy or assemble small values unchanged.
 */
#include "util/value_conversions.h"

namespace util {

Eigen::Vector4d quaternionXyzwToWxyz(const quorlis::Quaternion& q) {
  return Eigen::Vector4d(q.w, q.x, q.y, q.z);
}

quorlis::Quaternion quaternionWxyzToXyzw(const Eigen::Vector4d& q) {
  // Index 0 holds w and goes last: the identity (1, 0, 0, 0) becomes {0, 0, 0, 1}.
  return quorlis::Quaternion{q(1), q(2), q(3), q(0)};
}

namespace {

// Copies by index because the memory layouts differ: in a 3x3 matrix, element (0, 1) is the fourth
// value in Eigen's column-major storage but the second in the array of rows. A raw memory copy
// would transpose the matrix.
template <int N>
std::array<std::array<double, N>, N> rowsOf(const Eigen::Matrix<double, N, N>& matrix) {
  std::array<std::array<double, N>, N> rows;
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) rows[r][c] = matrix(r, c);
  }
  return rows;
}

// Built in a temporary first, so that a destination that aliases the source still gets the
// source's values.
template <int N>
Eigen::Matrix<double, N, N>& assignRows(Eigen::Matrix<double, N, N>& destination,
                                        const std::array<std::array<double, N>, N>& rows) {
  Eigen::Matrix<double, N, N> matrix;
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) matrix(r, c) = rows[r][c];
  }
  destination = matrix;
  return destination;
}

}  // namespace

quorlis::Matrix3d transposed3(const Eigen::Matrix3d& matrix) { return rowsOf<3>(matrix); }
quorlis::Matrix4d transposed4(const Eigen::Matrix4d& matrix) { return rowsOf<4>(matrix); }

Eigen::Matrix3d& assignTransposed3(Eigen::Matrix3d& destination, const quorlis::Matrix3d& source) {
  return assignRows<3>(destination, source);
}

Eigen::Matrix4d& assignTransposed4(Eigen::Matrix4d& destination, const quorlis::Matrix4d& source) {
  return assignRows<4>(destination, source);
}

Eigen::Vector3d makeVector3(double x, double y, double z) { return Eigen::Vector3d(x, y, z); }

double vectorX(const Eigen::Vector3d& v) { return v.x(); }

quorlis::Vector3d copyVector3(const Eigen::Vector3d& v) {
  return quorlis::Vector3d{v.x(), v.y(), v.z()};
}

Eigen::Vector4d copyVector4(Eigen::Vector4d q) { return q; }

Eigen::Vector4d copyVector4Ref(const Eigen::Vector4d& q) { return q; }

TimedValue makeTimedValue(double time, float value) { return TimedValue{time, value}; }

}  // namespace util
