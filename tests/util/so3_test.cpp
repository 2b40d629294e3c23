/*
 * Checks the rotation type SO3, which stores a unit quaternion, through its group laws, matrix
 * form, exponential and logarithm. References are Eigen's AngleAxis, the written-out quaternion
 * formula and round trips from rotation vector to rotation and back. Special attention goes to the
 * ends of the angle range, zero and π, where formulas lose precision or the answer is not unique.
 * The last two tests make sure that matrices and quaternions which describe no rotation are
 * refused with an exception.
 */
#include "util/so3.h"

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace util {
namespace {

const double kPi = 3.14159265358979323846;

SO3 randomRotation(std::mt19937& generator) {
  std::normal_distribution<double> normal;
  return SO3(Eigen::Quaterniond(normal(generator), normal(generator), normal(generator),
                                normal(generator)));
}

// Works on matrices, so two quaternions of opposite sign count as equal, as they should.
double rotationDistance(const SO3& a, const SO3& b) { return (a.matrix() - b.matrix()).norm(); }

TEST(SO3, GroupAxioms) {
  std::mt19937 generator(7);
  for (int i = 0; i < 50; ++i) {
    const SO3 a = randomRotation(generator), b = randomRotation(generator),
              c = randomRotation(generator);
    EXPECT_LT(rotationDistance((a * b) * c, a * (b * c)), 1e-14);
    // Equal but for the rounding of the renormalisation.
    EXPECT_LT(rotationDistance(a * SO3(), a), 4e-15);
    EXPECT_LT(rotationDistance(SO3() * a, a), 4e-15);
    EXPECT_LT(rotationDistance(a * a.inverse(), SO3()), 1e-14);
    EXPECT_LT(rotationDistance(a.inverse() * a, SO3()), 1e-14);
    // The action agrees with the matrix and with composition.
    const Eigen::Vector3d v(0.3, -1.2, 2.5);
    EXPECT_LT((a * v - a.matrix() * v).norm(), 1e-14);
    EXPECT_LT(((a * b) * v - a * (b * v)).norm(), 1e-14);
  }
}

TEST(SO3, ProductsStayUnitQuaternions) {
  std::mt19937 generator(11);
  SO3 accumulated;
  const SO3 step = randomRotation(generator);
  // Rounding would let the length drift over so many products; staying within 1e-15 of 1 requires
  // that products are renormalised along the way.
  for (int i = 0; i < 100000; ++i) accumulated = accumulated * step;
  EXPECT_NEAR(accumulated.unitQuaternion().norm(), 1.0, 1e-15);
  EXPECT_NEAR(accumulated.inverse().unitQuaternion().norm(), 1.0, 1e-15);
  // A quaternion given at any length is stored normalised.
  EXPECT_EQ(SO3(Eigen::Quaterniond(2, 0, 0, 0)).unitQuaternion().coeffs(),
            Eigen::Vector4d(0, 0, 0, 1));
}

TEST(SO3, MatrixIsTheUnitQuaternionFormula) {
  std::mt19937 generator(5);
  for (int i = 0; i < 20; ++i) {
    const SO3 r = randomRotation(generator);
    const Eigen::Quaterniond& q = r.unitQuaternion();
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    Eigen::Matrix3d expected;
    expected << 1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),  //
        2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),          //
        2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y);
    // Exact equality ties matrix() to this order of operations; an algebraically equal
    // rearrangement could differ in the last bit.
    EXPECT_EQ(r.matrix(), expected);
  }
}

TEST(SO3, ExpMatchesAngleAxis) {
  std::mt19937 generator(3);
  std::uniform_real_distribution<double> uniform(-2.0, 2.0);
  for (int i = 0; i < 50; ++i) {
    // With components up to 2 the length can reach about 3.46, so some vectors may turn by more
    // than π.
    const Eigen::Vector3d omega(uniform(generator), uniform(generator), uniform(generator));
    const Eigen::Matrix3d expected =
        Eigen::AngleAxisd(omega.norm(), omega.normalized()).toRotationMatrix();
    EXPECT_LT((SO3::exp(omega).matrix() - expected).norm(), 1e-14);
  }
  // The zero vector has no axis, yet the result must be exactly the identity.
  EXPECT_EQ(SO3::exp(Eigen::Vector3d::Zero()).unitQuaternion().coeffs(),
            Eigen::Vector4d(0, 0, 0, 1));
}

TEST(SO3, ExpLogRoundTrips) {
  const Eigen::Vector3d axis = Eigen::Vector3d(1, -2, 0.5).normalized();
  // Angles from the smallest to π itself.
  for (double angle : {0.0, 1e-300, 1e-15, 1e-12, 1e-9, 1e-6, 1e-3, 0.5, 2.0, kPi - 1e-3,
                       kPi - 1e-6, kPi - 1e-9}) {
    SCOPED_TRACE(angle);
    const Eigen::Vector3d omega = angle * axis;
    const Eigen::Vector3d back = SO3::exp(omega).log();
    // The bound is relative to the angle and therefore 0 at angle 0, which is why the comparison
    // is "less or equal": there the round trip has to be exact.
    EXPECT_LE((back - omega).norm(), 1e-15 * angle);
  }
  // At π the two opposite rotation vectors are the same rotation: either may come back.
  const Eigen::Vector3d half = kPi * axis;
  const Eigen::Vector3d back = SO3::exp(half).log();
  // Rounding decides which of the two vectors comes back, so the nearer one is measured.
  EXPECT_LT(std::min((back - half).norm(), (back + half).norm()), 1e-14);
  EXPECT_LT(rotationDistance(SO3::exp(back), SO3::exp(half)), 1e-14);
}

TEST(SO3, LogAngleNeverExceedsPi) {
  const Eigen::Vector3d axis = Eigen::Vector3d(0.2, 0.3, -1).normalized();
  for (double angle : {kPi + 1e-6, 4.0, 6.0, 2 * kPi - 1e-9}) {
    SCOPED_TRACE(angle);
    const Eigen::Vector3d back = SO3::exp(angle * axis).log();
    // A turn of 4 along the axis must come back as 4 - 2π, about -2.28, so with the axis reversed
    // and the shorter length.
    EXPECT_LE(back.norm(), kPi);
    // The same rotation the other way round.
    EXPECT_LT((back - (angle - 2 * kPi) * axis).norm(), 1e-9);
  }
  // Both signs of a quaternion give the same logarithm.
  std::mt19937 generator(13);
  for (int i = 0; i < 20; ++i) {
    const SO3 r = randomRotation(generator);
    // Normalising keeps the sign, so this holds the negated quaternion and log() itself has to
    // treat the two alike.
    const SO3 negated(Eigen::Quaterniond(-r.unitQuaternion().coeffs()));
    EXPECT_LT((r.log() - negated.log()).norm(), 1e-15);
    EXPECT_LT(rotationDistance(SO3::exp(r.log()), r), 1e-14);
  }
}

TEST(SO3, HatIsTheCrossProduct) {
  const Eigen::Vector3d v(1, -2, 3), w(-0.5, 4, 2);
  // All entries are small multiples of 0.5, so products and sums are exact and no tolerance is
  // needed.
  EXPECT_EQ(SO3::hat(v) * w, v.cross(w));
  EXPECT_EQ(SO3::hat(v).transpose(), -SO3::hat(v));
}

TEST(SO3, FromRotationMatrixRefusesWhatIsNoRotation) {
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
  EXPECT_LT(rotationDistance(SO3::fromRotationMatrix(rotation), SO3(Eigen::Quaterniond(rotation))),
            1e-15);
  Eigen::Matrix3d reflection = rotation;
  // Flipping a column keeps the matrix orthogonal but makes its determinant -1, so a check of
  // orthogonality alone would accept it.
  reflection.col(2) *= -1;
  Eigen::Matrix3d scaled = 1.001 * rotation;
  Eigen::Matrix3d skewed = rotation;
  // A change of 1e-6 in one entry has to be noticed, so the tolerance of the check is tighter than
  // that.
  skewed(0, 1) += 1e-6;
  Eigen::Matrix3d notANumber = rotation;
  notANumber(1, 1) = std::nan("");
  for (const Eigen::Matrix3d& bad :
       {reflection, scaled, skewed, notANumber, Eigen::Matrix3d(Eigen::Matrix3d::Zero())}) {
    try {
      SO3::fromRotationMatrix(bad);
      // Reached just when nothing was thrown. An exception of another type would leave the loop
      // uncaught and fail the test as well.
      ADD_FAILURE() << "accepted\n" << bad;
    } catch (const std::runtime_error& error) {
      // rfind with position 0 can match at the start alone, so this asks whether the message
      // begins with the text; the details after it are free.
      EXPECT_EQ(std::string(error.what()).rfind("Quorlis error: SO3 from rotation matrix: ", 0), 0u)
          << error.what();
    }
  }
}

TEST(SO3, QuaternionTooShortToNormaliseIsRefused) {
  // The limit lies between this accepted length, 1e-9, and the refused 5e-11 below. NaN and
  // infinity must be refused too, since dividing by such a length gives no unit quaternion.
  EXPECT_NO_THROW(SO3(Eigen::Quaterniond(1e-9, 0, 0, 0)));
  for (const Eigen::Quaterniond& bad :
       {Eigen::Quaterniond(0, 0, 0, 0), Eigen::Quaterniond(0, 5e-11, 0, 0),
        Eigen::Quaterniond(std::nan(""), 0, 0, 1), Eigen::Quaterniond(INFINITY, 0, 0, 0)}) {
    try {
      // The variable needs a name: "SO3(bad);" would be parsed as declaring a new variable called
      // bad, and the quaternion would not be used.
      SO3 r(bad);
      ADD_FAILURE() << "accepted " << bad.coeffs().transpose();
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Quorlis error: SO3 from quaternion: ", 0), 0u)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace util
