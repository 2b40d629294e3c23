/*
 * Compares the quaternion and rotation helpers with independent references: Eigen's geometry
 * types, a matrix exponential summed as a series, and central differences. Quaternions are plain
 * four-vectors with w first, except in the slerp tests, which use Eigen::Quaterniond. Random
 * inputs come from generators with fixed seeds, so a failure can be repeated. Tolerances sit close
 * to double rounding, and exact comparison is used where both sides must perform the same
 * arithmetic.
 */
#include "util/rotation.h"

#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tests/support/random_draws.h"

namespace util {
namespace {

Eigen::Vector4d randomQuaternion(std::mt19937& generator, double scale = 1.0) {
  std::normal_distribution<double> normal;
  // Normalising four independent normal draws spreads the directions evenly over the unit sphere;
  // scale then sets the length exactly where a test needs a quaternion that is not unit.
  return scale * test_support::drawVector<4>(normal, generator).normalized();
}

// exp(A) by its Taylor series, far past convergence for the small matrices used here.
Eigen::Matrix4d seriesExponential(const Eigen::Matrix4d& a) {
  Eigen::Matrix4d sum = Eigen::Matrix4d::Identity(), term = Eigen::Matrix4d::Identity();
  for (int k = 1; k < 30; ++k) {
    // Each term is built from the one before, so term k equals a^k / k! without a separate power
    // or factorial that could overflow.
    term = term * a / k;
    sum += term;
  }
  return sum;
}

// The matrix of multiplying a quaternion (w first) from the left by the pure quaternion (0, w). It
// is skew-symmetric and its square is -|w|² I, which is why its exponential reduces to a cosine
// and a sine term.
Eigen::Matrix4d omegaMatrix(const Eigen::Vector3d& w) {
  Eigen::Matrix4d omega;
  omega << 0, -w.x(), -w.y(), -w.z(), w.x(), 0, -w.z(), w.y(), w.y(), w.z(), 0, -w.x(), w.z(),
      -w.y(), w.x(), 0;
  return omega;
}

TEST(Rotation, QuaternionToRotationIsTheQuadraticFormula) {
  std::mt19937 generator(3);
  for (int i = 0; i < 10; ++i) {
    const Eigen::Vector4d q = randomQuaternion(generator);
    // Eigen's constructor takes w, x, y, z, the order used here, although its coeffs() are stored
    // as x, y, z, w.
    const Eigen::Quaterniond eigen(q(0), q(1), q(2), q(3));
    EXPECT_LT((quaternionToRotation(q) - eigen.toRotationMatrix()).norm(), 1e-15);
    // Not normalised: a longer quaternion scales the matrix by its squared norm.
    EXPECT_LT((quaternionToRotation(2 * q) - 4 * eigen.toRotationMatrix()).norm(), 1e-14);
  }
}

TEST(Rotation, DerivativesAgreeWithCentralDifferences) {
  std::mt19937 generator(4);
  const double h = 1e-6;
  for (int i = 0; i < 10; ++i) {
    // Length 1.3 makes sure that the derivatives hold away from unit quaternions too, where a
    // formula that assumes |q| = 1 would differ.
    const Eigen::Vector4d q = randomQuaternion(generator, 1.3);
    Eigen::Matrix3d rotation;
    std::array<Eigen::Matrix3d, 4> derivatives;
    rotationMatrixAndDerivatives(q, rotation, derivatives);
    EXPECT_EQ(rotation, quaternionToRotation(q));
    for (int j = 0; j < 4; ++j) {
      const Eigen::Vector4d step = h * Eigen::Vector4d::Unit(j);
      // The formula is quadratic in q, so a central difference has no truncation error and just
      // rounding, magnified by 1 / (2h), remains.
      const Eigen::Matrix3d difference =
          (quaternionToRotation(q + step) - quaternionToRotation(q - step)) / (2 * h);
      EXPECT_LT((difference - derivatives[j]).norm(), 1e-9) << j;
    }
  }
}

TEST(Rotation, RotationToQuaternionInvertsQuaternionToRotation) {
  std::mt19937 generator(5);
  for (int i = 0; i < 20; ++i) {
    const Eigen::Vector4d q = randomQuaternion(generator);
    const Eigen::Vector4d back = rotationToQuaternion(quaternionToRotation(q));
    // q and -q describe the same rotation; the conversion settles this by returning the one with w
    // >= 0. The input may have either sign, hence the minimum over both below.
    EXPECT_GE(back(0), 0);
    EXPECT_LT(std::min((back - q).norm(), (back + q).norm()), 1e-14);
  }
}

TEST(Rotation, PropagationMatrixIsTheExponential) {
  std::mt19937 generator(6);
  std::normal_distribution<double> normal;
  for (const double dt : {0.005, 0.05}) {
    const Eigen::Vector3d omega = test_support::drawVector<3>(normal, generator);
    Eigen::Matrix4d m;
    quaternionPropagationMatrix(dt, omega, m);
    EXPECT_LT((m - seriesExponential(-dt / 2 * omegaMatrix(omega))).norm(), 1e-15);
    // M q turns q by the rotation (cos θ/2, -sin θ/2 ω/|ω|) from the left.
    const double angle = omega.norm() * dt;
    const Eigen::Vector4d q = randomQuaternion(generator);
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(-angle, omega.normalized()));
    const Eigen::Quaterniond expected = turn * Eigen::Quaterniond(q(0), q(1), q(2), q(3));
    // Puts Eigen's components back into w-first order before comparing them with the product.
    EXPECT_LT(
        (m * q - Eigen::Vector4d(expected.w(), expected.x(), expected.y(), expected.z())).norm(),
        1e-15);
  }
  Eigen::Matrix4d identity;
  // Without rotation the axis ω / |ω| is 0 / 0, so this case has to give the identity itself and
  // not NaN.
  quaternionPropagationMatrix(0.01, Eigen::Vector3d::Zero(), identity);
  EXPECT_EQ(identity, Eigen::Matrix4d::Identity());
}

TEST(Rotation, PropagationDerivativesFollowTheThreeTermSeries) {
  std::mt19937 generator(7);
  std::normal_distribution<double> normal;
  const double dt = 0.005;
  const double h = 1e-6;
  // |ω| dt from 0.005 to 0.05: the truncated series is good to about (|ω| dt)² relative.
  for (const double speed : {1.0, 4.0, 10.0}) {
    const Eigen::Vector3d omega =
        speed * test_support::drawVector<3>(normal, generator).normalized();
    Eigen::Matrix4d m;
    std::array<Eigen::Matrix4d, 3> derivatives;
    quaternionPropagationMatrix(dt, omega, m, &derivatives);
    for (int i = 0; i < 3; ++i) {
      Eigen::Matrix4d plus, minus;
      // The derivative argument is left out here; it is optional, and the matrix alone is enough
      // for the difference.
      quaternionPropagationMatrix(dt, omega + h * Eigen::Vector3d::Unit(i), plus);
      quaternionPropagationMatrix(dt, omega - h * Eigen::Vector3d::Unit(i), minus);
      const Eigen::Matrix4d difference = (plus - minus) / (2 * h);
      // The error is taken relative to the size of the derivative, which shrinks with dt, so an
      // absolute bound would say little.
      EXPECT_LT((derivatives[i] - difference).norm() / difference.norm(), 1e-5)
          << speed << " " << i;
    }
  }
  // At ω = 0 the series is exactly dA/dω_i.
  Eigen::Matrix4d m;
  std::array<Eigen::Matrix4d, 3> derivatives;
  quaternionPropagationMatrix(dt, Eigen::Vector3d::Zero(), m, &derivatives);
  EXPECT_EQ(derivatives[0], -dt / 2 * omegaMatrix(Eigen::Vector3d::UnitX()));
  EXPECT_EQ(derivatives[2], -dt / 2 * omegaMatrix(Eigen::Vector3d::UnitZ()));
}

TEST(Rotation, HeadingToAngle) {
  // Degrees go in and radians come out as π/2 - heading: 90 gives 0, 180 gives -π/2. Heading -90
  // gives +π.
  EXPECT_EQ(headingToAngle(0), M_PI / 2);
  EXPECT_NEAR(headingToAngle(90), 0, 1e-15);
  EXPECT_NEAR(headingToAngle(180), -M_PI / 2, 1e-15);
  EXPECT_NEAR(headingToAngle(-90), M_PI, 1e-15);
}

TEST(Rotation, SlerpFollowsTheShorterArc) {
  const Eigen::Quaterniond a(Eigen::AngleAxisd(0.2, Eigen::Vector3d(1, 2, 3).normalized()));
  // b is a followed by a turn of 1.5 rad, which is below π and so the shorter arc. The point at t
  // is a followed by 1.5 t, for instance 0.375 rad at t = 0.25.
  const Eigen::Quaterniond b =
      a * Eigen::Quaterniond(Eigen::AngleAxisd(1.5, Eigen::Vector3d(-1, 0, 2).normalized()));
  for (const double t : {0.0, 0.25, 0.5, 1.0}) {
    SCOPED_TRACE(t);
    const Eigen::Quaterniond expected =
        a * Eigen::Quaterniond(Eigen::AngleAxisd(1.5 * t, Eigen::Vector3d(-1, 0, 2).normalized()));
    EXPECT_NEAR(slerp(a, t, b).angularDistance(expected), 0.0, 1e-12);
    EXPECT_NEAR(slerp(a, t, b).norm(), 1.0, 1e-12);
    // The same rotation with the other sign takes the same path.
    const Eigen::Quaterniond minusB(-b.coeffs());
    EXPECT_NEAR((slerp(a, t, minusB).coeffs() - slerp(a, t, b).coeffs()).norm(), 0.0, 1e-12);
  }
}

TEST(Rotation, SlerpWeightsBecomeLinearAtTheThreshold) {
  // |a · b| = w of b exactly; the tiny x keeps the two apart.
  const Eigen::Quaterniond a(1.0, 0.0, 0.0, 0.0);
  for (const double w : {0.9999999999999998, -0.9999999999999998, 1.0}) {
    SCOPED_TRACE(w);
    const Eigen::Quaterniond b(w, 3e-8, 0.0, 0.0);
    const double sign = w < 0.0 ? -1.0 : 1.0;
    const Eigen::Quaterniond result = slerp(a, 0.3, b);
    // At or above the threshold the weights are plainly 1 - t = 0.7 and t = 0.3, and the result is
    // not renormalised. For negative w the weight of b changes sign.
    EXPECT_EQ(result.coeffs(), (0.7 * a.coeffs() + sign * 0.3 * b.coeffs()).eval());
  }
  // Just below it the weights are the spherical ones, which a far-from-unit b shows plainly.
  const Eigen::Quaterniond b(0.9999999999999997 * 2.0, 0.0, 0.0, 0.0);
  const Eigen::Quaterniond half(0.5, 0.0, 0.0, 0.0);
  const double dot = half.dot(b);
  ASSERT_LT(dot, 0.9999999999999998);
  const double angle = std::acos(dot);
  const double weightA = std::sin(0.6 * angle) / std::sin(angle);
  const double weightB = std::sin(0.4 * angle) / std::sin(angle);
  EXPECT_EQ(slerp(half, 0.4, b).w(), weightA * 0.5 + weightB * b.w());
}

}  // namespace
}  // namespace util
