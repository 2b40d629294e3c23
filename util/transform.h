#ifndef QUORLIS_UTIL_TRANSFORM_H
#define QUORLIS_UTIL_TRANSFORM_H

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace util {

// R(q) v for the quaternion q = (u, w), evaluated as v + w c + u × c with c = 2 (u × v). The
// quaternion is not normalised: only a unit q gives a pure rotation. Works on Eigen quaternions,
// vectors and maps of either, in any one precision.
template <class QuaternionDerived, class VectorDerived>
Eigen::Matrix<typename QuaternionDerived::Scalar, 3, 1> rotateByQuaternion(
    const Eigen::QuaternionBase<QuaternionDerived>& q, const Eigen::MatrixBase<VectorDerived>& v) {
  using Scalar = typename QuaternionDerived::Scalar;
  using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
  const Vector3 u = q.vec();
  const Vector3 c = Scalar(2) * u.cross(v);
  return v + q.w() * c + u.cross(c);
}

// A rigid-body transform p_target = R(rotation) p_source + translation. A transform named aToB
// takes coordinates in frame a to frame b, and compose(bToC, aToB) = bToC * aToB = aToC.
//
// The rotation is a Hamilton quaternion stored x, y, z, w. It is a unit quaternion by convention
// only: nothing normalises it unless an operation says so. The translation and the rotation may
// have different precisions; see the aliases below.
template <class TranslationScalarT, class RotationScalarT>
struct BasicTransform {
  using TranslationScalar = TranslationScalarT;
  using RotationScalar = RotationScalarT;
  using Translation = Eigen::Matrix<TranslationScalar, 3, 1>;
  using Rotation = Eigen::Quaternion<RotationScalar>;
  // Homogeneous [R t; 0 0 0 1], column-major, in the precision of the translation.
  using Matrix4 = Eigen::Matrix<TranslationScalar, 4, 4>;
  using Matrix3 = Eigen::Matrix<RotationScalar, 3, 3>;
  // The inverse is computed with the rotation widened to the translation's precision.
  using Inverse = BasicTransform<TranslationScalar, TranslationScalar>;

  Translation translation;
  Rotation rotation;

  // Exactly the given values, no normalisation.
  static BasicTransform make(const Translation& translation, const Rotation& rotation);
  // Zero translation and the quaternion (0, 0, 0, 1).
  static BasicTransform identity();
  // Conjugate rotation q* and translation -R(q*) t. This is the inverse only for a unit quaternion.
  static Inverse inverse(const BasicTransform& transform);
  // a * b: translation t_a + R(q_a) t_b, rotation q_a ⊗ q_b, not normalised.
  static BasicTransform compose(const BasicTransform& a, const BasicTransform& b);
  // The homogeneous matrix of a normalised copy of the rotation; a zero quaternion gives the
  // identity block. The argument keeps its quaternion.
  static Matrix4 toMatrix(const BasicTransform& transform);
  // Reads only the top-left 3x3 block (which need not be orthonormal) and the first three entries
  // of the last column; the quaternion is normalised, its sign is not canonicalised.
  static BasicTransform fromMatrix(const Matrix4& matrix);
  // Divides the quaternion by its norm; a zero or NaN norm leaves it unchanged.
  static void normalize(BasicTransform& transform);
  // destination = source, then normalize(destination).
  static BasicTransform& assignNormalized(BasicTransform& destination,
                                          const BasicTransform& source);

  // The quaternion member needs the alignment of Eigen's vectorised types, also on the heap.
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

using Transform = BasicTransform<double, double>;
// Double-precision translation with a single-precision rotation.
using TransformDF = BasicTransform<double, float>;
using TransformF = BasicTransform<float, float>;

// The rotation matrix R(q) of the quaternion as stored (no normalisation).
template <class TranslationScalar, class RotationScalar>
typename BasicTransform<TranslationScalar, RotationScalar>::Matrix3 quaternionToMatrix3(
    const BasicTransform<TranslationScalar, RotationScalar>& transform);

// Exact comparison of the seven scalars: -0.0 equals 0.0, NaN equals nothing, q differs from -q.
template <class TranslationScalar, class RotationScalar>
bool operator==(const BasicTransform<TranslationScalar, RotationScalar>& a,
                const BasicTransform<TranslationScalar, RotationScalar>& b) {
  return a.translation == b.translation && a.rotation.coeffs() == b.rotation.coeffs();
}

template <class TranslationScalar, class RotationScalar>
bool operator!=(const BasicTransform<TranslationScalar, RotationScalar>& a,
                const BasicTransform<TranslationScalar, RotationScalar>& b) {
  return !(a == b);
}

// Composition, also across precisions: the lower-precision operand is widened to the result's
// precisions first, then the two are composed in the result type.
Transform operator*(const Transform& a, const Transform& b);
TransformDF operator*(const TransformDF& a, const TransformDF& b);
TransformF operator*(const TransformF& a, const TransformF& b);
Transform operator*(const Transform& a, const TransformF& b);
Transform operator*(const Transform& a, const TransformDF& b);
Transform operator*(const TransformDF& a, const Transform& b);
TransformDF operator*(const TransformDF& a, const TransformF& b);
TransformDF operator*(const TransformF& a, const TransformDF& b);

// The transform applied to a point: rotation, then translation.
inline Eigen::Vector3d transformPoint(const Transform& transform, const Eigen::Vector3d& point) {
  return transform.translation + rotateByQuaternion(transform.rotation, point);
}

}  // namespace util

#endif
