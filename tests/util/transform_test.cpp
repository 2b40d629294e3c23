/*
 * Checks rigid transforms, a translation plus a quaternion, in three precision mixes: all double,
 * double translation with float rotation, and all float. The typed suite runs the same algebra on
 * each mix, using three fixture transforms and a tolerance chosen by the rotation scalar. The
 * plain tests after it fix what the mixes do differently: where rounding happens and which type a
 * mixed product has. Exact comparisons are used where the arithmetic is exact or where two paths
 * must round alike; the others allow a tolerance.
 */
#include "util/transform.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using util::Transform;
using util::TransformDF;
using util::TransformF;

// Sine and cosine of 45 degrees, thus the z and w of a quarter turn about z.
const double kSqrtHalf = std::sqrt(0.5);

// A transform with a unit quaternion for (axis, angle), in any precision.
template <class T>
T makeTransform(double tx, double ty, double tz, const Eigen::Vector3d& axis, double angle) {
  using R = typename T::RotationScalar;
  // AngleAxis expects a unit axis. The quaternion is built in double and only then cast, so the
  // precisions start from the same rotation up to rounding.
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
  return T::make(
      typename T::Translation(typename T::TranslationScalar(tx), typename T::TranslationScalar(ty),
                              typename T::TranslationScalar(tz)),
      q.cast<R>());
}

template <class T>
typename T::Rotation quaternion(double x, double y, double z, double w) {
  using R = typename T::RotationScalar;
  // Eigen's constructor takes w first, while coeffs() stores x, y, z, w. This helper takes the
  // storage order, so its arguments line up with the coeffs() comparisons.
  return typename T::Rotation(R(w), R(x), R(y), R(z));
}

template <class T>
double tolerance() {
  // The rotation scalar decides, so TransformDF gets the loose bound despite its double
  // translation: rotating an offset brings in the float error.
  return std::is_same<typename T::RotationScalar, float>::value ? 1e-5 : 1e-12;
}

template <class T>
class TransformAlgebra : public ::testing::Test {
 protected:
  // Built anew for each test. The typed tests reach these through `this->`, since members of a
  // dependent base class are not found by plain name.
  const T a = makeTransform<T>(1.5, -2.0, 0.25, Eigen::Vector3d(1, 2, 3), 0.7);
  const T b = makeTransform<T>(-0.5, 4.0, 3.0, Eigen::Vector3d(-1, 0.5, 0.2), 2.9);
  const T c = makeTransform<T>(0.0, 0.1, -7.0, Eigen::Vector3d(0, 0, 1), -1.2);
};

using Precisions = ::testing::Types<Transform, TransformDF, TransformF>;
TYPED_TEST_SUITE(TransformAlgebra, Precisions);

TYPED_TEST(TransformAlgebra, IdentityIsNeutralOnBothSides) {
  const TypeParam identity = TypeParam::identity();
  EXPECT_EQ(identity.translation, TypeParam::Translation::Zero());
  EXPECT_EQ(identity.rotation.coeffs(), quaternion<TypeParam>(0, 0, 0, 1).coeffs());
  // Exact equality holds because multiplying by 0 and 1 and adding 0 does not round.
  EXPECT_EQ(TypeParam::compose(identity, this->a), this->a);
  EXPECT_EQ(TypeParam::compose(this->a, identity), this->a);
  EXPECT_EQ(identity * this->b, this->b);
}

TYPED_TEST(TransformAlgebra, ComposingWithTheInverseGivesTheIdentity) {
  const auto inverse = TypeParam::inverse(this->a);
  using Inverse = typename TypeParam::Inverse;
  // The inverse can have a wider rotation than its source, as for TransformDF, so the operand is
  // brought to that type first and both products are computed in it.
  const Inverse a = Inverse::make(
      this->a.translation, this->a.rotation.template cast<typename Inverse::RotationScalar>());
  for (const Inverse& product : {Inverse::compose(a, inverse), Inverse::compose(inverse, a)}) {
    EXPECT_LT(product.translation.norm(), 10 * tolerance<TypeParam>());
    // A quaternion times its conjugate has w = |q|², which is positive, so the sign needs no
    // special handling here.
    EXPECT_NEAR(product.rotation.w(), 1.0, tolerance<TypeParam>());
    EXPECT_LT(product.rotation.vec().norm(), tolerance<TypeParam>());
  }
}

TYPED_TEST(TransformAlgebra, CompositionAppliesTheRightOperandFirst) {
  using Matrix4 = typename TypeParam::Matrix4;
  // The matrix product is the reference for both groupings, which checks operand order and
  // associativity together. The bound is ten times wider because translations of several units
  // magnify the rotation error.
  const Matrix4 expected =
      TypeParam::toMatrix(this->a) * TypeParam::toMatrix(this->b) * TypeParam::toMatrix(this->c);
  const Matrix4 leftFirst = TypeParam::toMatrix((this->a * this->b) * this->c);
  const Matrix4 rightFirst = TypeParam::toMatrix(this->a * (this->b * this->c));
  EXPECT_LT((leftFirst - expected).norm(), 10 * tolerance<TypeParam>());
  EXPECT_LT((rightFirst - expected).norm(), 10 * tolerance<TypeParam>());
}

TYPED_TEST(TransformAlgebra, ComposeIsTheHamiltonProductWithoutNormalisation) {
  const TypeParam a =
      TypeParam::make(TypeParam::Translation::Zero(), quaternion<TypeParam>(1, 2, 3, 4));
  // For instance x = 4·5 + 1·8 + 2·7 - 3·6 = 24 and w = 4·8 - 1·5 - 2·6 - 3·7 = -6. These small
  // integers are exact in float too, and normalising would change them all.
  const TypeParam b =
      TypeParam::make(TypeParam::Translation::Zero(), quaternion<TypeParam>(5, 6, 7, 8));
  // (1i + 2j + 3k + 4)(5i + 6j + 7k + 8), worked by hand.
  EXPECT_EQ((a * b).rotation.coeffs(), quaternion<TypeParam>(24, 48, 48, -6).coeffs());
}

TYPED_TEST(TransformAlgebra, InverseOfANonUnitQuaternionIsItsConjugate) {
  // With u = (-1, 0, 0) and w = 1 from the conjugate, v + 2w(u × v) + 2u × (u × v) turns (0, 1, 0)
  // into (0, -1, -2), and negation gives (0, 1, 2). Callers that need a true inverse must pass a
  // unit quaternion.
  const TypeParam t =
      TypeParam::make(typename TypeParam::Translation(0, 1, 0), quaternion<TypeParam>(1, 0, 0, 1));
  const auto inverse = TypeParam::inverse(t);
  EXPECT_EQ(inverse.rotation.coeffs().template cast<double>(), Eigen::Vector4d(-1, 0, 0, 1));
  // -R(q*) t by the rotation formula, which scales by |q|² = 2 here.
  EXPECT_EQ(inverse.translation.template cast<double>(), Eigen::Vector3d(0, 1, 2));
}

TYPED_TEST(TransformAlgebra, ToMatrixUsesANormalisedCopy) {
  const TypeParam t =
      TypeParam::make(typename TypeParam::Translation(1, 2, 3), quaternion<TypeParam>(0, 0, 2, 2));
  // (0, 0, 2, 2) normalises to a quarter turn about z, hence the 0, -1, 1, 0 block. The last check
  // of this test shows that the argument keeps its length.
  const auto matrix = TypeParam::toMatrix(t);
  Eigen::Matrix4d expected;
  expected.row(0) << 0, -1, 0, 1;
  expected.row(1) << 1, 0, 0, 2;
  expected.row(2) << 0, 0, 1, 3;
  expected.row(3) << 0, 0, 0, 1;
  EXPECT_LT((matrix.template cast<double>() - expected).norm(), tolerance<TypeParam>());
  EXPECT_EQ(t.rotation.coeffs(), quaternion<TypeParam>(0, 0, 2, 2).coeffs());
}

TYPED_TEST(TransformAlgebra, ToMatrixOfAZeroQuaternionHasAnIdentityBlock) {
  // A zero quaternion has no direction to normalise to. The result must be free of the NaN that
  // 0/0 would give, and with all products zero the rotation formula leaves ones on the diagonal.
  const TypeParam t =
      TypeParam::make(typename TypeParam::Translation(4, 5, 6), quaternion<TypeParam>(0, 0, 0, 0));
  Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
  expected.topRightCorner<3, 1>() = Eigen::Vector3d(4, 5, 6);
  EXPECT_EQ(TypeParam::toMatrix(t).template cast<double>(), expected);
}

TYPED_TEST(TransformAlgebra, FromMatrixInvertsToMatrix) {
  // The angles matter: b turns by 2.9, so its trace 1 + 2cos(2.9) is about -0.94 and the
  // conversion cannot take the positive-trace branch; a and c do take it.
  for (const TypeParam& t : {this->a, this->b, this->c}) {
    const TypeParam back = TypeParam::fromMatrix(TypeParam::toMatrix(t));
    EXPECT_LT((back.translation - t.translation).template cast<double>().norm(),
              tolerance<TypeParam>());
    // Either sign describes the same rotation.
    const double dot = std::abs(double(back.rotation.dot(t.rotation)));
    EXPECT_NEAR(dot, 1.0, tolerance<TypeParam>());
  }
}

struct MatrixCase {
  const char* name;
  Eigen::Matrix3d rotation;
  // In the order of coeffs(), not that of Eigen's constructor.
  Eigen::Vector4d expectedXyzw;
};

Eigen::Matrix3d rows(double a, double b, double c, double d, double e, double f, double g, double h,
                     double i) {
  Eigen::Matrix3d m;
  // The comma initialiser fills row by row, whatever the storage order, so calls read like the
  // written matrix.
  m << a, b, c, d, e, f, g, h, i;
  return m;
}

TYPED_TEST(TransformAlgebra, FromMatrixTakesEachBranchOfTheConversion) {
  // A turn by 0.3 has the half angle 0.15 in its quaternion. The half turns have trace -1, so the
  // largest diagonal element selects x, y or z. In the tie case x = ½√(1 + 0 - 0 + 1) = √½ and y =
  // (1 + 1) / (4x) = √½. The doubled identity first gives w = ½√(6 + 1), about 1.32, which must
  // then be normalised to 1.
  const double s = std::sin(0.3), co = std::cos(0.3);
  const std::vector<MatrixCase> cases = {
      {"positive trace", rows(co, -s, 0, s, co, 0, 0, 0, 1),
       Eigen::Vector4d(0, 0, std::sin(0.15), std::cos(0.15))},
      {"half turn about x", rows(1, 0, 0, 0, -1, 0, 0, 0, -1), Eigen::Vector4d(1, 0, 0, 0)},
      {"half turn about y", rows(-1, 0, 0, 0, 1, 0, 0, 0, -1), Eigen::Vector4d(0, 1, 0, 0)},
      {"half turn about z", rows(-1, 0, 0, 0, -1, 0, 0, 0, 1), Eigen::Vector4d(0, 0, 1, 0)},
      {"tie keeps the lower index", rows(0, 1, 0, 1, 0, 0, 0, 0, -1),
       Eigen::Vector4d(kSqrtHalf, kSqrtHalf, 0, 0)},
      {"scaled block is normalised", 2 * Eigen::Matrix3d::Identity(), Eigen::Vector4d(0, 0, 0, 1)},
  };
  for (const MatrixCase& test : cases) {
    SCOPED_TRACE(test.name);
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Zero();
    matrix.topLeftCorner<3, 3>() = test.rotation;
    matrix.topRightCorner<3, 1>() = Eigen::Vector3d(7, 8, 9);
    matrix.row(3) << 5, 5, 5, 5;  // never read
    // The matrix argument has the translation's scalar, so TransformDF receives a double matrix
    // although its rotation is float.
    const TypeParam t = TypeParam::fromMatrix(matrix.cast<typename TypeParam::TranslationScalar>());
    EXPECT_EQ(t.translation.template cast<double>(), Eigen::Vector3d(7, 8, 9));
    EXPECT_LT((t.rotation.coeffs().template cast<double>() - test.expectedXyzw).norm(),
              tolerance<TypeParam>());
  }
}

TYPED_TEST(TransformAlgebra, NormalizationInPlaceAndOnAssignment) {
  // The norm of (0, 3, 0, 4) is 5, which gives (0, 0.6, 0, 0.8).
  TypeParam t =
      TypeParam::make(typename TypeParam::Translation(1, 2, 3), quaternion<TypeParam>(0, 3, 0, 4));
  TypeParam destination = TypeParam::identity();
  TypeParam& result = TypeParam::assignNormalized(destination, t);
  EXPECT_EQ(&result, &destination);
  EXPECT_EQ(destination.translation, t.translation);
  EXPECT_LT(
      (destination.rotation.coeffs().template cast<double>() - Eigen::Vector4d(0, 0.6, 0, 0.8))
          .norm(),
      tolerance<TypeParam>());
  EXPECT_EQ(t.rotation.coeffs(), quaternion<TypeParam>(0, 3, 0, 4).coeffs());

  TypeParam::normalize(t);
  // Exact on purpose: normalising in place and on assignment must round in the same way.
  EXPECT_EQ(t, destination);

  TypeParam zero =
      TypeParam::make(TypeParam::Translation::Zero(), quaternion<TypeParam>(0, 0, 0, 0));
  // Dividing by the zero norm would fill the quaternion with NaN; it has to stay zero.
  TypeParam::normalize(zero);
  EXPECT_EQ(zero.rotation.coeffs(), quaternion<TypeParam>(0, 0, 0, 0).coeffs());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  TypeParam invalid =
      TypeParam::make(TypeParam::Translation::Zero(), quaternion<TypeParam>(nan, 1, 0, 0));
  // The norm is NaN as well, so dividing would spoil y too. That y is still 1 shows that no
  // division took place.
  TypeParam::normalize(invalid);
  EXPECT_TRUE(std::isnan(double(invalid.rotation.x())));
  EXPECT_EQ(double(invalid.rotation.y()), 1.0);
}

TYPED_TEST(TransformAlgebra, EqualityComparesTheSevenScalarsExactly) {
  using Translation = typename TypeParam::Translation;
  // Zeros of either sign compare equal as numbers although their bits differ, so a bytewise
  // comparison would fail here.
  const TypeParam positive =
      TypeParam::make(Translation(0.0, 1, 2), quaternion<TypeParam>(0.0, 0, 0, 1));
  const TypeParam negative =
      TypeParam::make(Translation(-0.0, 1, 2), quaternion<TypeParam>(-0.0, 0, 0, 1));
  EXPECT_TRUE(positive == negative);
  EXPECT_FALSE(positive != negative);

  // q and -q describe the same rotation, yet they count as different: equality is about the stored
  // numbers, not the motion.
  const TypeParam flipped =
      TypeParam::make(Translation(0, 1, 2), quaternion<TypeParam>(0, 0, 0, -1));
  EXPECT_TRUE(positive != flipped);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TypeParam withNan =
      TypeParam::make(Translation(0, 1, 2), quaternion<TypeParam>(0, 0, nan, 1));
  // Both operators are called directly, since an object holding NaN is unequal even to itself and
  // a shortcut for equal addresses would break that.
  EXPECT_FALSE(withNan == withNan);
  EXPECT_TRUE(withNan != withNan);

  TypeParam moved = positive;
  moved.translation.z() = 2.5;
  EXPECT_NE(moved, positive);
}

TYPED_TEST(TransformAlgebra, HeapTransformsAreAligned) {
  std::vector<std::unique_ptr<TypeParam>> transforms;
  // A single allocation could be aligned by chance; sixteen live at once make that unlikely.
  for (int i = 0; i < 16; ++i) {
    transforms.emplace_back(new TypeParam(this->a));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&transforms.back()->rotation) %
                  alignof(typename TypeParam::Rotation),
              0u);
  }
  // Only the start needs checking, because a type's size is a multiple of its alignment and later
  // elements follow from it.
  std::unique_ptr<TypeParam[]> array(new TypeParam[3]);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.get()) % alignof(TypeParam), 0u);
}

TEST(QuaternionToMatrix3, IsTheUnnormalisedMatrixOfTheQuaternion) {
  // x = 1, y = 1, z = 0, w = 0, norm √2: the formula is applied as is.
  const Transform t = Transform::make(Eigen::Vector3d::Zero(), quaternion<Transform>(1, 1, 0, 0));
  // The first diagonal element is 1 - 2(y² + z²) = -1, the last is 1 - 2(x² + y²) = -3, and the
  // off-diagonal one is 2xy = 2.
  const Eigen::Matrix3d expected = rows(-1, 2, 0, 2, -1, 0, 0, 0, -3);
  EXPECT_EQ(util::quaternionToMatrix3(t), expected);

  // A quarter turn about z maps x to y: element (1, 0) is 1.
  const TransformF quarter =
      TransformF::make(Eigen::Vector3f::Zero(), quaternion<TransformF>(0, 0, kSqrtHalf, kSqrtHalf));
  const Eigen::Matrix3f m = util::quaternionToMatrix3(quarter);
  EXPECT_NEAR(m(1, 0), 1.0f, 1e-6f);
  EXPECT_NEAR(m(0, 1), -1.0f, 1e-6f);
  const TransformDF quarterDF = TransformDF::make(Eigen::Vector3d::Zero(), quarter.rotation);
  // The same float quaternion must give the same elements; the translation's precision plays no
  // part.
  EXPECT_EQ(util::quaternionToMatrix3(quarterDF), m);
}

TEST(RotateByQuaternion, FollowsTheFormulaForNonUnitQuaternions) {
  // q = (1, 0, 0, 1), norm √2, rotates and scales by 2.
  const Eigen::Quaterniond q(1, 1, 0, 0);
  // Here u = (1, 0, 0) and w = 1: u × v = (0, 0, 1) adds (0, 0, 2), and u × (u × v) = (0, -1, 0)
  // adds (0, -2, 0), so (0, 1, 0) becomes (0, -1, 2).
  EXPECT_EQ(util::rotateByQuaternion(q, Eigen::Vector3d(0, 1, 0)), Eigen::Vector3d(0, -1, 2));
  const Eigen::Quaterniond unit(Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, -2, 0.5).normalized()));
  const Eigen::Vector3d v(0.3, -1.1, 2.0);
  EXPECT_LT((util::rotateByQuaternion(unit, v) - unit.toRotationMatrix() * v).norm(), 1e-15);
  // Works on mapped storage (x, y, z, w) too.
  const double stored[4] = {0, 0, kSqrtHalf, kSqrtHalf};
  const Eigen::Map<const Eigen::Quaterniond> mapped(stored);
  EXPECT_LT((util::rotateByQuaternion(mapped, Eigen::Vector3d(1, 0, 0)) - Eigen::Vector3d(0, 1, 0))
                .norm(),
            1e-15);
}

// The mixed precision keeps a double translation but rounds the rotation to single precision.
TEST(TransformDF, ToMatrixNormalisesInSinglePrecisionThenWidens) {
  // Deliberately not of unit length: the squares add up to 0.95.
  const Eigen::Quaternionf q(0.9f, 0.1f, -0.3f, 0.2f);
  const TransformDF t = TransformDF::make(Eigen::Vector3d(0.1, 0.2, 0.3), q);
  Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
  // The order is the point: normalise in float, widen, then form the matrix. Widening first would
  // round differently and could break the exact comparison.
  expected.topLeftCorner<3, 3>() = q.normalized().cast<double>().toRotationMatrix();
  expected.topRightCorner<3, 1>() = t.translation;
  EXPECT_EQ(TransformDF::toMatrix(t), expected);
}

TEST(TransformDF, FromMatrixConvertsTheRotationInSinglePrecision) {
  const Transform source = makeTransform<Transform>(0.1, 0.2, 0.3, Eigen::Vector3d(1, 1, 0), 0.4);
  const Eigen::Matrix4d matrix = Transform::toMatrix(source);
  const TransformDF t = TransformDF::fromMatrix(matrix);
  EXPECT_EQ(t.translation, Eigen::Vector3d(0.1, 0.2, 0.3));
  // The reference is the all-float conversion of the rounded matrix. Converting in double and
  // rounding afterwards may differ in the last bit.
  EXPECT_EQ(t.rotation.coeffs(), TransformF::fromMatrix(matrix.cast<float>()).rotation.coeffs());
}

TEST(TransformDF, InverseIsComputedInDouble) {
  // Near 1e8 neighbouring floats are 8 apart, so a detour through float would lose the 0.1.
  const TransformDF t =
      TransformDF::make(Eigen::Vector3d(1e8 + 0.1, 0, 0), Eigen::Quaternionf::Identity());
  const Transform inverse = TransformDF::inverse(t);
  EXPECT_EQ(inverse.translation, Eigen::Vector3d(-(1e8 + 0.1), 0, 0));
  EXPECT_EQ(inverse.rotation.coeffs(), Eigen::Vector4d(-0.0, -0.0, -0.0, 1));
}

TEST(TransformDF, ComposeRotatesTheOffsetInSinglePrecision) {
  const TransformDF a =
      TransformDF::make(Eigen::Vector3d(1e8 + 0.1, 0, 0), Eigen::Quaternionf::Identity());
  const TransformDF b =
      TransformDF::make(Eigen::Vector3d(0.1, 0, 0), Eigen::Quaternionf::Identity());
  const TransformDF ab = a * b;
  // Only the offset of b passes through float, as 0.1f; the sum is formed in double, since in
  // float it would round back to 1e8.
  EXPECT_EQ(ab.translation.x(), (1e8 + 0.1) + double(0.1f));
}

template <class Left, class Right, class Result>
void expectComposition() {
  // When Left is TransformF the x translation is already rounded to 1e8 here, and the reference
  // below uses that same rounded operand.
  const Left a = makeTransform<Left>(1e8 + 0.1, -2.0, 0.25, Eigen::Vector3d(1, 2, 3), 0.7);
  const Right b = makeTransform<Right>(-0.5, 4.0, 3.0, Eigen::Vector3d(-1, 0.5, 0.2), 2.9);
  const auto ab = a * b;
  static_assert(std::is_same<decltype(ab), const Result>::value, "composition result type");
  const Eigen::Matrix4d expected =
      Left::toMatrix(a).template cast<double>() * Right::toMatrix(b).template cast<double>();
  const Eigen::Matrix4d actual = Result::toMatrix(ab).template cast<double>();
  EXPECT_LT((actual.topLeftCorner<3, 3>() - expected.topLeftCorner<3, 3>()).norm(), 1e-6);
  // At 1e8 a float sum could be off by whole units, so this bound also shows that the translations
  // were added in double.
  EXPECT_LT((actual.topRightCorner<3, 1>() - expected.topRightCorner<3, 1>()).norm(), 1e-5);
}

TEST(CrossPrecisionComposition, WidensTheLowerPrecisionOperand) {
  // Each part of the result is double as soon as either operand has it in double, so two operands
  // of lower precision can still yield TransformDF but not Transform.
  expectComposition<Transform, TransformF, Transform>();
  expectComposition<Transform, TransformDF, Transform>();
  expectComposition<TransformDF, Transform, Transform>();
  expectComposition<TransformDF, TransformF, TransformDF>();
  expectComposition<TransformF, TransformDF, TransformDF>();
}

TEST(CrossPrecisionComposition, KeepsTheDoubleTranslationOfTheLeftOperand) {
  const double far = 1e8 + 0.1;  // not representable in single precision
  const Transform a = Transform::make(Eigen::Vector3d(far, 0, 0), Eigen::Quaterniond::Identity());
  const TransformDF aDF =
      TransformDF::make(Eigen::Vector3d(far, 0, 0), Eigen::Quaternionf::Identity());
  const TransformF identityF = TransformF::identity();
  // The right operand's zero offset adds nothing, so the left translation must come back bit for
  // bit.
  EXPECT_EQ((a * identityF).translation.x(), far);
  EXPECT_EQ((aDF * identityF).translation.x(), far);
  EXPECT_EQ((aDF * Transform::identity()).translation.x(), far);
  EXPECT_EQ((a * TransformDF::identity()).translation.x(), far);
}

TEST(CrossPrecisionComposition, DoubleTimesSingleUsesTheWidenedRotation) {
  const TransformF b = makeTransform<TransformF>(0, 0, 0, Eigen::Vector3d(0, 1, 1), 1.1);
  const Transform a = makeTransform<Transform>(0, 0, 0, Eigen::Vector3d(1, 0, 1), -0.4);
  const Transform widened = Transform::make(Eigen::Vector3d::Zero(), b.rotation.cast<double>());
  // Widening float to double is exact, so the mixed product must equal the all-double one without
  // tolerance.
  EXPECT_EQ((a * b).rotation.coeffs(), (a * widened).rotation.coeffs());
}

}  // namespace
