/*
 * Checks the rigid transform SE3 against its 4x4 matrix, against the separate Transform type and
 * against its own group laws. Random transforms are composed, inverted and applied to points, and
 * the results compared within a few roundings. Tangent vectors are six numbers with the
 * translation first and the rotation last, an order that hat, adjoint and decoupledIncrement must
 * share.
 */
#include "util/se3.h"

#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace util {
namespace {

SE3 randomTransform(std::mt19937& generator) {
  std::normal_distribution<double> normal;
  // The quaternion is drawn at any length and normalised on construction. The order in which the
  // arguments are drawn is up to the compiler, so tests may rely on bounds but not on particular
  // values.
  return SE3(Eigen::Quaterniond(normal(generator), normal(generator), normal(generator),
                                normal(generator)),
             Eigen::Vector3d(normal(generator), normal(generator), normal(generator)));
}

// Comparing matrices rather than quaternions keeps q and -q, which are the same rotation, from
// counting as different.
double distance(const SE3& a, const SE3& b) { return (a.matrix() - b.matrix()).norm(); }

// The 4x4 matrix of a tangent vector (υ, ω): [[ω]× υ; 0 0].
Eigen::Matrix4d hat(const Vector6d& xi) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  m.topLeftCorner<3, 3>() = SO3::hat(xi.tail<3>());
  m.topRightCorner<3, 1>() = xi.head<3>();
  return m;
}

TEST(SE3, GroupAxiomsAndAction) {
  std::mt19937 generator(17);
  const Eigen::Vector3d p(0.4, -2.0, 1.5);
  for (int i = 0; i < 50; ++i) {
    const SE3 a = randomTransform(generator), b = randomTransform(generator),
              c = randomTransform(generator);
    EXPECT_LT(distance((a * b) * c, a * (b * c)), 1e-13);
    EXPECT_LT(distance(a * SE3(), a), 4e-15);
    EXPECT_LT(distance(SE3() * a, a), 4e-15);
    EXPECT_LT(distance(a * a.inverse(), SE3()), 1e-14);
    EXPECT_LT(distance(a.inverse() * a, SE3()), 1e-14);
    EXPECT_LT(((a * b) * p - a * (b * p)).norm(), 1e-13);
    // The homogeneous point has a 1 in fourth place, so the matrix product adds the translation
    // just as the direct action does.
    EXPECT_LT((a * p - (a.matrix() * p.homogeneous()).head<3>()).norm(), 1e-14);
    EXPECT_LT((a.inverse().matrix() - a.matrix().inverse()).norm(), 1e-13);
    EXPECT_NEAR((a * b).unitQuaternion().norm(), 1.0, 1e-15);
    EXPECT_NEAR(a.inverse().unitQuaternion().norm(), 1.0, 1e-15);
  }
}

TEST(SE3, AgreesWithTransformCompositionAndInverse) {
  std::mt19937 generator(19);
  for (int i = 0; i < 50; ++i) {
    const SE3 a = randomTransform(generator), b = randomTransform(generator);
    const Transform ta = a.toTransform(), tb = b.toTransform();
    // Back without change but the renormalisation's rounding.
    EXPECT_LT(
        (SE3::fromTransform(ta).unitQuaternion().coeffs() - a.unitQuaternion().coeffs()).norm(),
        1e-15);
    // The translation is copied without arithmetic and must come back bit for bit, unlike the
    // quaternion above.
    EXPECT_EQ(SE3::fromTransform(ta).translation(), a.translation());
    EXPECT_LT(distance(SE3::fromTransform(ta * tb), a * b), 1e-14);
    EXPECT_LT(distance(SE3::fromTransform(Transform::inverse(ta)), a.inverse()), 1e-14);
    EXPECT_LT((Transform::toMatrix(ta * tb) - (a * b).matrix()).norm(), 1e-14);
  }
  // A transform whose quaternion is not unit length comes in normalised.
  Transform loose = Transform::identity();
  loose.rotation = Eigen::Quaterniond(0, 0, 3, 0);
  // The input is w = 0, y = 3. coeffs() lists x, y, z, w, so the normalised result has its 1 in
  // second place.
  EXPECT_EQ(SE3::fromTransform(loose).unitQuaternion().coeffs(), Eigen::Vector4d(0, 1, 0, 0));
}

TEST(SE3, AdjointMovesTangentVectorsAcrossTheTransform) {
  std::mt19937 generator(23);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 20; ++i) {
    const SE3 t = randomTransform(generator);
    Vector6d xi;
    for (int k = 0; k < 6; ++k) xi(k) = normal(generator);
    // Exactly as matrices: T ξ^ T⁻¹ = (Adj(T) ξ)^.
    EXPECT_LT((t.matrix() * hat(xi) * t.inverse().matrix() - hat(t.adjoint() * xi)).norm(), 1e-12);
    // By central differences of the conjugated increment T (Exp(εω), ευ) T⁻¹, whose derivative at
    // ε = 0 is Adj(T) ξ (translation first, rotation as its logarithm).
    const double h = 1e-6;
    // Conjugating a tiny increment gives a transform near the identity, where the logarithm is
    // smooth and far from its jump at π.
    const SE3 plus = t * decoupledIncrement(SE3(), h * xi) * t.inverse();
    const SE3 minus = t * decoupledIncrement(SE3(), -h * xi) * t.inverse();
    Vector6d derivative;
    derivative.head<3>() = (plus.translation() - minus.translation()) / (2 * h);
    derivative.tail<3>() = (plus.so3().log() - minus.so3().log()) / (2 * h);
    // The bound scales with the expected vector, since a large translation makes the adjoint and
    // its rounding grow.
    EXPECT_LT((derivative - t.adjoint() * xi).norm(), 1e-6 * (t.adjoint() * xi).norm());
  }
  // The block layout [[R, [t]× R], [0, R]].
  const SE3 t(SO3::exp(Eigen::Vector3d(0.1, 0.2, 0.3)), Eigen::Vector3d(1, 2, 3));
  const Matrix6d adjoint = t.adjoint();
  // The conversion to Matrix3d also puts the template comma inside parentheses; otherwise the
  // preprocessor would split the macro argument there.
  EXPECT_EQ(Eigen::Matrix3d(adjoint.topLeftCorner<3, 3>()), t.so3().matrix());
  EXPECT_EQ(Eigen::Matrix3d(adjoint.bottomRightCorner<3, 3>()), t.so3().matrix());
  EXPECT_EQ(Eigen::Matrix3d(adjoint.bottomLeftCorner<3, 3>()), Eigen::Matrix3d::Zero());
  EXPECT_EQ(Eigen::Matrix3d(adjoint.topRightCorner<3, 3>()),
            SO3::hat(t.translation()) * t.so3().matrix());
}

TEST(SE3, MatrixIsRotationAndTranslation) {
  // All components are ±0.5, so the length is exactly 1 and the matrix entries are whole numbers
  // that can be compared exactly. For example, entry (0, 1) is 2(xy - zw) = 2(-0.25 - 0.25) = -1.
  const SE3 t(Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5), Eigen::Vector3d(1, -2, 3));
  Eigen::Matrix4d expected;
  // x = 0.5, y = −0.5, z = 0.5, w = 0.5 in the unit quaternion formula.
  expected << 0, -1, 0, 1,  //
      0, 0, -1, -2,         //
      1, 0, 0, 3,           //
      0, 0, 0, 1;
  EXPECT_EQ(t.matrix(), expected);
}

TEST(SE3, DecoupledIncrementTakesTheTranslationAsItIs) {
  const SE3 t(SO3::exp(Eigen::Vector3d(0.3, -0.1, 0.7)), Eigen::Vector3d(1, 0, -1));
  Vector6d increment;
  increment << 0.1, 0.2, -0.3, 0.5, 0.4, -0.2;
  const SE3 moved = decoupledIncrement(t, increment);
  // T · (Exp(ω), υ): the translation moves by R υ, not by R V(ω) υ.
  EXPECT_LT((moved.translation() - (t.translation() + t.so3() * increment.head<3>())).norm(),
            1e-15);
  // The rotation increment is multiplied from the right, so it acts in the frame of t; from the
  // left it would give a different rotation.
  EXPECT_LT(
      (moved.so3().matrix() - t.so3().matrix() * SO3::exp(increment.tail<3>()).matrix()).norm(),
      1e-15);
  // A zero increment must leave the transform alone, up to the rounding of the renormalisation.
  EXPECT_LT(distance(decoupledIncrement(t, Vector6d::Zero()), t), 1e-15);
}

}  // namespace
}  // namespace util
