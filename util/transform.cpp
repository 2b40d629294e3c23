/*
 * Builds, inverts, composes and converts rigid transforms for three pairings of translation and
 * rotation precision. Composition takes quaternions as they are, while the matrix conversions and
 * the normalize functions share one helper that scales a quaternion to unit length. Products of
 * mixed precision first widen both operands to the result type and then use the same compose as
 * the others. The template bodies live here, so the explicit instantiations near the end decide
 * which pairings other code can link against.
 */
#include "util/transform.h"

#include <cmath>

namespace util {
namespace {

// The norm is summed as (x² + z²) + (y² + w²) in every precision so that results do not depend on
// how the vector library happens to reduce four values.
template <class Scalar>
void normalizeQuaternion(Eigen::Quaternion<Scalar>& q) {
  const Scalar x = q.x(), y = q.y(), z = q.z(), w = q.w();
  const Scalar squaredNorm = (x * x + z * z) + (y * y + w * w);
  // Written as a negation so that a NaN sum also returns here; a test for <= 0 would let NaN
  // through to the division.
  if (!(squaredNorm > 0)) return;
  const Scalar norm = std::sqrt(squaredNorm);
  // Eigen's constructor takes w first, although the coefficients are stored x, y, z, w.
  q = Eigen::Quaternion<Scalar>(w / norm, x / norm, y / norm, z / norm);
}

// The Hamilton product a ⊗ b, with a fixed evaluation order (the vectorised product of the vector
// library rounds differently).
template <class Scalar>
Eigen::Quaternion<Scalar> hamiltonProduct(const Eigen::Quaternion<Scalar>& a,
                                          const Eigen::Quaternion<Scalar>& b) {
  return Eigen::Quaternion<Scalar>(a.w() * b.w() - a.x() * b.x() - a.y() * b.y() - a.z() * b.z(),
                                   a.w() * b.x() + a.x() * b.w() + a.y() * b.z() - a.z() * b.y(),
                                   a.w() * b.y() - a.x() * b.z() + a.y() * b.w() + a.z() * b.x(),
                                   a.w() * b.z() + a.x() * b.y() - a.y() * b.x() + a.z() * b.w());
}

// Casts each scalar on its own. A float quaternion widened to double keeps its float rounding
// error, since nothing is normalised here.
template <class Result, class TranslationScalar, class RotationScalar>
Result widened(const BasicTransform<TranslationScalar, RotationScalar>& transform) {
  return Result::make(transform.translation.template cast<typename Result::TranslationScalar>(),
                      transform.rotation.template cast<typename Result::RotationScalar>());
}

// Both operands are widened before any arithmetic, so the offset is rotated and the quaternions
// are multiplied in the result's precisions.
template <class Result, class Left, class Right>
Result composeAs(const Left& a, const Right& b) {
  return Result::compose(widened<Result>(a), widened<Result>(b));
}

}  // namespace

template <class T, class R>
BasicTransform<T, R> BasicTransform<T, R>::make(const Translation& translation,
                                                const Rotation& rotation) {
  BasicTransform transform;
  transform.translation = translation;
  transform.rotation = rotation;
  return transform;
}

template <class T, class R>
BasicTransform<T, R> BasicTransform<T, R>::identity() {
  return make(Translation::Zero(), Rotation::Identity());
}

template <class T, class R>
typename BasicTransform<T, R>::Inverse BasicTransform<T, R>::inverse(
    const BasicTransform& transform) {
  // The same conjugate turns the translation and becomes the stored rotation, so both parts of the
  // result agree. For a quarter turn about z with translation (1, 0, 0), the conjugate turns that
  // to (0, -1, 0), and the negation gives (0, 1, 0).
  const typename Inverse::Rotation conjugate = transform.rotation.conjugate().template cast<T>();
  return Inverse::make(-rotateByQuaternion(conjugate, transform.translation), conjugate);
}

template <class T, class R>
BasicTransform<T, R> BasicTransform<T, R>::compose(const BasicTransform& a,
                                                   const BasicTransform& b) {
  // The offset is rotated in the rotation's precision, then added in the translation's.
  const Translation offset =
      rotateByQuaternion(a.rotation, b.translation.template cast<R>()).template cast<T>();
  // The norm of the product is the product of the two norms, so small deviations from unit length
  // build up over a long chain until normalize is called.
  return make(a.translation + offset, hamiltonProduct(a.rotation, b.rotation));
}

template <class T, class R>
typename BasicTransform<T, R>::Matrix4 BasicTransform<T, R>::toMatrix(
    const BasicTransform& transform) {
  Rotation unit = transform.rotation;
  normalizeQuaternion(unit);
  Matrix4 matrix = Matrix4::Identity();
  // The quaternion is normalised in its own precision and cast before the matrix is formed, so the
  // products inside toRotationMatrix are computed in the translation's precision.
  matrix.template topLeftCorner<3, 3>() = unit.template cast<T>().toRotationMatrix();
  matrix.template topRightCorner<3, 1>() = transform.translation;
  return matrix;
}

template <class T, class R>
BasicTransform<T, R> BasicTransform<T, R>::fromMatrix(const Matrix4& matrix) {
  const Matrix3 block = matrix.template topLeftCorner<3, 3>().template cast<R>();
  // Eigen's conversion assumes a rotation matrix; a block that is not orthonormal can give a
  // quaternion that is not of unit length, hence the normalisation that follows.
  Rotation rotation(block);
  normalizeQuaternion(rotation);
  return make(matrix.template topRightCorner<3, 1>(), rotation);
}

template <class T, class R>
void BasicTransform<T, R>::normalize(BasicTransform& transform) {
  normalizeQuaternion(transform.rotation);
}

template <class T, class R>
BasicTransform<T, R>& BasicTransform<T, R>::assignNormalized(BasicTransform& destination,
                                                             const BasicTransform& source) {
  destination = source;
  normalize(destination);
  return destination;
}

template <class T, class R>
typename BasicTransform<T, R>::Matrix3 quaternionToMatrix3(const BasicTransform<T, R>& transform) {
  return transform.rotation.toRotationMatrix();
}

// A pairing missing from this list compiles against the header but fails to link. The
// double/double one also serves as the Inverse type of the double/float one.
template struct BasicTransform<double, double>;
template struct BasicTransform<double, float>;
template struct BasicTransform<float, float>;
// A free function template is not covered by instantiating the struct, so it needs its own line
// for each pairing.
template Transform::Matrix3 quaternionToMatrix3(const Transform&);
template TransformDF::Matrix3 quaternionToMatrix3(const TransformDF&);
template TransformF::Matrix3 quaternionToMatrix3(const TransformF&);

Transform operator*(const Transform& a, const Transform& b) { return Transform::compose(a, b); }
TransformDF operator*(const TransformDF& a, const TransformDF& b) {
  return TransformDF::compose(a, b);
}
TransformF operator*(const TransformF& a, const TransformF& b) { return TransformF::compose(a, b); }
Transform operator*(const Transform& a, const TransformF& b) { return composeAs<Transform>(a, b); }
Transform operator*(const Transform& a, const TransformDF& b) { return composeAs<Transform>(a, b); }
Transform operator*(const TransformDF& a, const Transform& b) { return composeAs<Transform>(a, b); }
// Only the translation gains precision here: both rotations are already float and stay so.
TransformDF operator*(const TransformDF& a, const TransformF& b) {
  return composeAs<TransformDF>(a, b);
}
TransformDF operator*(const TransformF& a, const TransformDF& b) {
  return composeAs<TransformDF>(a, b);
}

}  // namespace util
