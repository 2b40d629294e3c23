/*
 * Checks the left and right Jacobians of the SO(3) exponential and their inverses. The Jacobians
 * are compared with numerical derivatives, each inverse with its Jacobian, and left with right
 * through a change of sign. Further tests cover the switch from series to closed form at small
 * angles and the assertion that stops the inverses beyond π.
 */
#include "util/so3_jacobians.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "util/so3.h"

namespace util {
namespace {

const double kPi = 3.14159265358979323846;

// The four wrappers return the output argument by value, so the functions can be used inside
// expressions.
Eigen::Matrix3d left(const Eigen::Vector3d& phi) {
  Eigen::Matrix3d J;
  leftJacobianSO3(phi, J);
  return J;
}
Eigen::Matrix3d right(const Eigen::Vector3d& phi) {
  Eigen::Matrix3d J;
  rightJacobianSO3(phi, J);
  return J;
}
Eigen::Matrix3d leftInverse(const Eigen::Vector3d& phi) {
  Eigen::Matrix3d J;
  leftJacobianInvSO3(phi, J);
  return J;
}
Eigen::Matrix3d rightInverse(const Eigen::Vector3d& phi) {
  Eigen::Matrix3d J;
  rightJacobianInvSO3(phi, J);
  return J;
}

// Rotation vectors from tiny to just below π, on several axes.
std::vector<Eigen::Vector3d> rotationVectors() {
  std::vector<Eigen::Vector3d> vectors;
  // The third axis is not normalised: its length is about 0.97, so its vectors are that much
  // shorter than the listed angles.
  const Eigen::Vector3d axes[] = {Eigen::Vector3d(1, 2, -0.5).normalized(),
                                  Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(-0.3, 0.9, 0.2)};
  for (const Eigen::Vector3d& axis : axes) {
    // The angle 1e-7 has a square below 1e-10 and takes the series; 1e-3 and above take the closed
    // form, so both branches are covered.
    for (double angle : {1e-7, 1e-3, 0.4, 1.5, 2.9, kPi - 2e-5}) vectors.push_back(angle * axis);
  }
  return vectors;
}

TEST(SO3Jacobians, DifferentiateTheExponentialOnEitherSide) {
  // Exp(φ + δ) = Exp(J_l δ) Exp(φ) = Exp(φ) Exp(J_r δ) to first order, by central differences.
  const double h = 1e-6;
  for (const Eigen::Vector3d& phi : rotationVectors()) {
    if (phi.norm() > 3) continue;  // Log wraps near π
    Eigen::Matrix3d numericLeft, numericRight;
    for (int i = 0; i < 3; ++i) {
      const Eigen::Vector3d d = h * Eigen::Vector3d::Unit(i);
      const SO3 plus = SO3::exp(phi + d), minus = SO3::exp(phi - d);
      const SO3 base = SO3::exp(phi);
      // The logarithm is taken of the small rotation between the two exponentials. Subtracting the
      // logarithms of plus and minus directly would just give back d.
      numericLeft.col(i) = ((plus * base.inverse()).log() - (minus * base.inverse()).log()) / (2 * h);
      numericRight.col(i) = ((base.inverse() * plus).log() - (base.inverse() * minus).log()) / (2 * h);
    }
    EXPECT_LT((numericLeft - left(phi)).norm(), 1e-8) << phi.transpose();
    EXPECT_LT((numericRight - right(phi)).norm(), 1e-8) << phi.transpose();
  }
}

TEST(SO3Jacobians, InversesAndMirrorImages) {
  for (const Eigen::Vector3d& phi : rotationVectors()) {
    // Changing the sign of φ swaps left and right, so one Jacobian can be checked through the
    // other.
    EXPECT_LT((left(phi) - right(-phi)).norm(), 1e-15) << phi.transpose();
    EXPECT_LT((left(phi) * leftInverse(phi) - Eigen::Matrix3d::Identity()).norm(), 1e-9)
        << phi.transpose();
    EXPECT_LT((right(phi) * rightInverse(phi) - Eigen::Matrix3d::Identity()).norm(), 1e-9)
        << phi.transpose();
  }
}

TEST(SO3Jacobians, SeriesBelowTheSquaredAngleThreshold) {
  // θ² exactly 1e-10 takes the series, the next double above it the closed form; the two agree
  // to rounding there, and the series are exactly I ± K/2 + K²/6 (or /12).
  const Eigen::Vector3d axis(0, 0, 1);
  // The square root is rounded, so its square may land just above 1e-10; the loop then steps down
  // until the angle is on the series side.
  double angle = std::sqrt(1e-10);
  while (angle * angle > 1e-10) angle = std::nextafter(angle, 0.0);
  const Eigen::Vector3d atThreshold = angle * axis;
  const Eigen::Matrix3d K = SO3::hat(atThreshold);
  EXPECT_EQ(left(atThreshold), Eigen::Matrix3d(Eigen::Matrix3d::Identity() + K / 2 + K * K / 6));
  EXPECT_EQ(rightInverse(atThreshold),
            Eigen::Matrix3d(Eigen::Matrix3d::Identity() + K / 2 + K * K / 12));
  // Enlarging the angle by 1e-7 relative raises its square by about 2e-7 relative, enough to pass
  // the threshold with hardly any change to the true Jacobian.
  const Eigen::Vector3d above = 1.0000001 * angle * axis;
  ASSERT_GT(above.squaredNorm(), 1e-10);
  EXPECT_LT((left(above) - left(atThreshold)).norm(), 1e-10);
  EXPECT_LT((leftInverse(above) - leftInverse(atThreshold)).norm(), 1e-10);
}

TEST(SO3Jacobians, InverseWritesIntoABlock) {
  Eigen::Matrix<double, 6, 6> big = Eigen::Matrix<double, 6, 6>::Constant(7);
  const Eigen::Vector3d phi(0.1, -0.2, 0.3);
  // The output is a block of a larger matrix, so the function must write through the expression it
  // is given and not into a copy.
  rightJacobianInvSO3(phi, big.bottomRightCorner<3, 3>());
  EXPECT_EQ(Eigen::Matrix3d(big.bottomRightCorner<3, 3>()), rightInverse(phi));
  EXPECT_EQ(big(0, 0), 7);
  // Row 2 is the last one above the block, so a write shifted by one row would show here.
  EXPECT_EQ(big(2, 5), 7);
}

TEST(SO3JacobiansDeathTest, InverseBeyondPiStops) {
  // The threadsafe style runs the test binary anew for each death statement instead of carrying on
  // in a plain fork, which is more reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Up to π + 1e-10 is rounding and accepted (f taken at π); beyond it stops.
  EXPECT_TRUE(leftInverse(Eigen::Vector3d(kPi + 5e-11, 0, 0)).allFinite());
  EXPECT_DEATH(leftInverse(Eigen::Vector3d(0, kPi + 1e-9, 0)),
               "\\*\\*\\*\\*\\* Assertion \\(phi_norm <= M_PI \\+ "
               "Sophus::Constants<Scalar>::epsilon\\(\\)\\) failed in .*leftJacobianInvSO3");
  // The limit applies to the length of the vector, so a negative component is stopped as well.
  EXPECT_DEATH(rightInverse(Eigen::Vector3d(0, 0, -(kPi + 1e-9))), "rightJacobianInvSO3");
}

}  // namespace
}  // namespace util
