/*
 * Checks the quaternion functions of the slam namespace against three references: Eigen's own
 * quaternions, central differences, and the double results for the float versions. Quaternions are
 * plain arrays in the order x, y, z, w, and matrices and Jacobians are column-major arrays viewed
 * through Eigen::Map. The helpers at the top build the inputs, and numericJacobian gives
 * expectNear the numbers that an analytic Jacobian must match.
 */
#include "slam/optimization/rotation_math.h"

#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

using Quaternion = std::array<double, 4>;

constexpr double kPi = 3.14159265358979323846;

// The axis may have any nonzero length because it is normalised here. The result has w = cos(angle
// / 2), so angles between π and 2π give a negative w: 4.0 gives cos 2 ≈ -0.42.
Quaternion unitQuaternion(const Eigen::Vector3d& axis, double angle) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
  return {q.x(), q.y(), q.z(), q.w()};
}

Quaternion conjugate(const Quaternion& q) { return {-q[0], -q[1], -q[2], q[3]}; }

// -q turns vectors exactly as q does, because a rotation depends on products of two components,
// where the signs cancel.
Quaternion negated(const Quaternion& q) { return {-q[0], -q[1], -q[2], -q[3]}; }

std::array<float, 4> toFloat(const Quaternion& q) {
  return {float(q[0]), float(q[1]), float(q[2]), float(q[3])};
}

// Central differences of `f` (m outputs) by the n entries of x, column-major m x n.
std::vector<double> numericJacobian(const std::function<void(const double*, double*)>& f,
                                    std::vector<double> x, int outputs, double step = 1e-6) {
  const int inputs = static_cast<int>(x.size());
  std::vector<double> jacobian(outputs * inputs);
  std::vector<double> plus(outputs), minus(outputs);
  for (int i = 0; i < inputs; ++i) {
    // x is a private copy, and the entry is put back from the saved value because adding the step
    // again could leave a rounding error in the later columns.
    const double saved = x[i];
    x[i] = saved + step;
    f(x.data(), plus.data());
    x[i] = saved - step;
    f(x.data(), minus.data());
    x[i] = saved;
    // Column i starts at i * outputs. The even terms of the error cancel in the difference,
    // leaving an error of the order of step² plus rounding of about 1e-16 / step, which is 1e-10
    // at the default step.
    for (int k = 0; k < outputs; ++k) jacobian[i * outputs + k] = (plus[k] - minus[k]) / (2 * step);
  }
  return jacobian;
}

// The pointer carries no length, so actual must hold at least expected.size() entries. For a
// column-major Jacobian with m rows, entry i is row i % m of column i / m.
void expectNear(const double* actual, const std::vector<double>& expected, double tolerance) {
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "entry " << i;
  }
}

// Orientations in every quadrant, near and far from the identity, with either sign of w.
std::vector<Quaternion> sampleQuaternions() {
  return {
      unitQuaternion({1, 2, 3}, 0.3),  unitQuaternion({-1, 0.5, 0.2}, 2.0),
      unitQuaternion({0, 0, 1}, 3.0),  negated(unitQuaternion({0.3, -1, 0.4}, 1.1)),
      unitQuaternion({1, 1, 0}, 0.02),
  };
}

TEST(QuaternionProduct, MatchesTheHamiltonProductAndItsMatrices) {
  const Quaternion identity = {0, 0, 0, 1};
  for (const Quaternion& q : sampleQuaternions()) {
    Quaternion out;
    slam::quaternionProduct(out.data(), q.data(), identity.data());
    // Multiplying by the identity involves only ones and zeros, so no rounding is allowed for, in
    // either order.
    EXPECT_EQ(out, q);
    slam::quaternionProduct(out.data(), identity.data(), q.data());
    EXPECT_EQ(out, q);
    slam::quaternionProduct(out.data(), q.data(), conjugate(q).data());
    EXPECT_NEAR(out[0], 0, 1e-16);
    EXPECT_NEAR(out[1], 0, 1e-16);
    EXPECT_NEAR(out[2], 0, 1e-16);
    // The w part of q ⊗ q* is the squared norm, compared as computed from q rather than with 1 so
    // that the rounding of q itself does not count.
    EXPECT_NEAR(out[3], q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1e-15);

    const Quaternion p = unitQuaternion({0.2, 0.9, -0.3}, 0.7);
    slam::quaternionProduct(out.data(), q.data(), p.data());
    const Eigen::Quaterniond eigenProduct =
        Eigen::Quaterniond(q[3], q[0], q[1], q[2]) * Eigen::Quaterniond(p[3], p[0], p[1], p[2]);
    EXPECT_NEAR(out[0], eigenProduct.x(), 1e-15);
    EXPECT_NEAR(out[3], eigenProduct.w(), 1e-15);

    // L(q) p and M(p) q both give q ⊗ p; L(q*) = L(q)ᵀ.
    double left[16], right[16], leftOfConjugate[16];
    slam::quaternionLeftProductMatrix(left, q.data());
    slam::quaternionRightProductMatrix(right, p.data());
    slam::quaternionLeftProductMatrix(leftOfConjugate, conjugate(q).data());
    const Eigen::Map<const Eigen::Matrix4d> L(left), M(right), Lc(leftOfConjugate);
    const Eigen::Map<const Eigen::Vector4d> pv(p.data()), qv(q.data());
    // These maps are views, not copies: expected reads out directly, so out must keep q ⊗ p until
    // the comparisons are done.
    const Eigen::Map<const Eigen::Vector4d> expected(out.data());
    EXPECT_LT((L * pv - expected).norm(), 1e-15);
    EXPECT_LT((M * qv - expected).norm(), 1e-15);
    EXPECT_EQ(Lc, L.transpose());

    float leftF[16], rightF[16];
    slam::quaternionLeftProductMatrix(leftF, toFloat(q).data());
    slam::quaternionRightProductMatrix(rightF, toFloat(p).data());
    EXPECT_LT((Eigen::Map<const Eigen::Matrix4f>(leftF).cast<double>() - L).norm(), 1e-6);
    EXPECT_LT((Eigen::Map<const Eigen::Matrix4f>(rightF).cast<double>() - M).norm(), 1e-6);
  }
}

TEST(QuaternionToRotationMatrix, IsTheRotationOfUnitQuaternions) {
  double identity[9];
  const Quaternion unit = {0, 0, 0, 1};
  slam::quaternionToRotationMatrix(identity, unit.data());
  EXPECT_EQ(Eigen::Map<const Eigen::Matrix3d>(identity), Eigen::Matrix3d::Identity());
  for (const Quaternion& q : sampleQuaternions()) {
    double r[9], rNegated[9];
    slam::quaternionToRotationMatrix(r, q.data());
    slam::quaternionToRotationMatrix(rNegated, negated(q).data());
    const Eigen::Map<const Eigen::Matrix3d> R(r);
    // Exact, because the components enter as products of two, and (-a)(-b) has the same bits as
    // ab.
    EXPECT_EQ(R, Eigen::Map<const Eigen::Matrix3d>(rNegated));
    const Eigen::Matrix3d expected = Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix();
    EXPECT_LT((R - expected).norm(), 1e-14);

    float rf[9];
    slam::quaternionToRotationMatrix(rf, toFloat(q).data());
    EXPECT_LT((Eigen::Map<const Eigen::Matrix3f>(rf).cast<double>() - R).norm(), 1e-6);
  }
}

TEST(QuaternionToRotationMatrixWithJacobian, IsHomogeneousAndMatchesCentralDifferences) {
  for (const Quaternion& q : sampleQuaternions()) {
    double r[9], jacobian[36];
    slam::quaternionToRotationMatrixWithJacobian(r, q.data(), jacobian);
    double unit[9];
    slam::quaternionToRotationMatrix(unit, q.data());
    EXPECT_LT(
        (Eigen::Map<const Eigen::Matrix3d>(r) - Eigen::Map<const Eigen::Matrix3d>(unit)).norm(),
        1e-14);

    // Of 2q: four times the rotation, and every Jacobian column doubles (it is linear in q).
    const Quaternion doubled = {2 * q[0], 2 * q[1], 2 * q[2], 2 * q[3]};
    double r2[9], jacobian2[36];
    slam::quaternionToRotationMatrixWithJacobian(r2, doubled.data(), jacobian2);
    // A function that normalised q first would return r again here instead of 4r, and its
    // derivatives would shrink rather than grow.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r2[i], 4 * r[i], 1e-14);
    for (int i = 0; i < 36; ++i) EXPECT_NEAR(jacobian2[i], 2 * jacobian[i], 1e-14);

    // The function is quadratic in q, so central differences have no truncation error and only
    // rounding is left, about 1e-10 against the tolerance of 1e-9. Components are moved one at a
    // time, which leaves the unit sphere, so the match holds only without normalisation.
    const auto numeric = numericJacobian(
        [](const double* x, double* out) {
          double unused[36];
          slam::quaternionToRotationMatrixWithJacobian(out, x, unused);
        },
        {q.begin(), q.end()}, 9);
    expectNear(jacobian, numeric, 1e-9);

    float rf[9], jacobianF[36];
    slam::quaternionToRotationMatrixWithJacobian(rf, toFloat(q).data(), jacobianF);
    for (int i = 0; i < 36; ++i) EXPECT_NEAR(jacobianF[i], jacobian[i], 1e-6);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(rf[i], r[i], 1e-6);
  }
}

TEST(QuaternionPlusJacobian, IsTheDerivativeOfTheOrientationUpdate) {
  for (const Quaternion& q : sampleQuaternions()) {
    double plus[12];
    slam::quaternionPlusJacobian(plus, q.data());
    // q ⊗ Exp(2δ) with Exp(φ) = (sin(|φ|/2) φ/|φ|, cos(|φ|/2)).
    const auto update = [&q](const double* delta, double* out) {
      const Eigen::Vector3d phi = 2 * Eigen::Map<const Eigen::Vector3d>(delta);
      const double angle = phi.norm();
      // The test on angle avoids 0 / 0 at δ = 0. For δ = (1e-6, 0, 0) the angle is 2e-6 and the
      // increment is about (1e-6, 0, 0, 1), so δ is half the rotation vector and the derivative is
      // the first three columns of L(q).
      const Eigen::Vector3d axisPart =
          angle > 0 ? Eigen::Vector3d(std::sin(angle / 2) * phi / angle) : Eigen::Vector3d::Zero();
      const double increment[4] = {axisPart.x(), axisPart.y(), axisPart.z(), std::cos(angle / 2)};
      slam::quaternionProduct(out, q.data(), increment);
    };
    expectNear(plus, numericJacobian(update, {0.0, 0.0, 0.0}, 4), 1e-9);
  }
}

TEST(RotateByQuaternion, RotatesByTheUnitQuaternionInBothPrecisions) {
  const double v[3] = {0.3, -1.2, 2.5};
  for (const Quaternion& q : sampleQuaternions()) {
    double out[3];
    slam::rotateByQuaternion(out, q.data(), v);
    const Eigen::Vector3d expected =
        Eigen::Quaterniond(q[3], q[0], q[1], q[2]) * Eigen::Map<const Eigen::Vector3d>(v);
    EXPECT_LT((Eigen::Map<const Eigen::Vector3d>(out) - expected).norm(), 1e-14);
    const float vf[3] = {0.3f, -1.2f, 2.5f};
    float outF[3];
    slam::rotateByQuaternion(outF, toFloat(q).data(), vf);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(outF[i], out[i], 1e-5);
  }
}

TEST(QuaternionLog, GivesTheRotationVectorOfEitherSign) {
  const Quaternion identity = {0, 0, 0, 1};
  double phi[3], jacobian[12];
  // At the identity φ = 2u to first order, with u the x, y, z part, so the Jacobian is twice the
  // identity matrix with a zero column for w. At -identity the sign of w turns this into φ = -2u,
  // which negates the Jacobian.
  slam::quaternionLog(phi, identity.data(), jacobian);
  EXPECT_EQ(Eigen::Map<const Eigen::Vector3d>(phi), Eigen::Vector3d::Zero());
  Eigen::Matrix<double, 3, 4> expected = Eigen::Matrix<double, 3, 4>::Zero();
  expected.leftCols<3>() = 2 * Eigen::Matrix3d::Identity();
  EXPECT_EQ((Eigen::Map<const Eigen::Matrix<double, 3, 4>>(jacobian)), expected);
  slam::quaternionLog(phi, negated(identity).data(), jacobian);
  EXPECT_EQ(Eigen::Map<const Eigen::Vector3d>(phi), Eigen::Vector3d::Zero());
  EXPECT_EQ((Eigen::Map<const Eigen::Matrix<double, 3, 4>>(jacobian)), -expected);

  const Eigen::Vector3d axis = Eigen::Vector3d(0.2, -0.5, 0.8).normalized();
  for (const double angle : {0.01, 0.5, 2.0, 3.1}) {
    const Quaternion q = unitQuaternion(axis, angle);
    double fromQ[3], fromNegated[3];
    // The angles stay below π, where the result is the angle times the axis itself. A null
    // Jacobian asks for the vector alone.
    slam::quaternionLog(fromQ, q.data(), nullptr);
    slam::quaternionLog(fromNegated, negated(q).data(), nullptr);
    EXPECT_LT((Eigen::Map<const Eigen::Vector3d>(fromQ) - angle * axis).norm(), 1e-12) << angle;
    EXPECT_EQ(Eigen::Map<const Eigen::Vector3d>(fromQ),
              Eigen::Map<const Eigen::Vector3d>(fromNegated));
  }
  // Beyond π the quaternion has a negative w and gives the equivalent (α - 2π) n.
  const double angle = 4.0;
  const Quaternion beyond = unitQuaternion(axis, angle);
  // cos 2 ≈ -0.42, so the expected vector is (4 - 2π) n ≈ -2.28 n, the shorter way round.
  ASSERT_LT(beyond[3], 0);
  slam::quaternionLog(phi, beyond.data(), nullptr);
  EXPECT_LT((Eigen::Map<const Eigen::Vector3d>(phi) - (angle - 2 * kPi) * axis).norm(), 1e-12);
}

TEST(QuaternionLog, BranchesMeetAtTheLimitAndJacobiansMatchCentralDifferences) {
  const Eigen::Vector3d axis = Eigen::Vector3d(1, -2, 0.5).normalized();
  // |w| either side of 0.99999, both signs, and far from it; quaternions not normalised too.
  std::vector<Quaternion> samples;
  for (const double w : {0.999985, 0.9999895, 0.9999905, 0.999995, 0.5, 0.02}) {
    // u has the length that makes (u, w) a unit quaternion. The values 0.9999895 and 0.9999905 lie
    // 5e-7 either side of the limit.
    const Eigen::Vector3d u = std::sqrt(1 - w * w) * axis;
    samples.push_back({u.x(), u.y(), u.z(), w});
    samples.push_back(negated(samples.back()));
  }
  samples.push_back({0.3, 0.1, -0.2, 0.7});
  for (const Quaternion& q : samples) {
    double phi[3], jacobian[12], withoutJacobian[3];
    slam::quaternionLog(phi, q.data(), jacobian);
    slam::quaternionLog(withoutJacobian, q.data(), nullptr);
    EXPECT_EQ(Eigen::Map<const Eigen::Vector3d>(phi),
              Eigen::Map<const Eigen::Vector3d>(withoutJacobian));
    // Both branches agree with the exact rotation vector near the limit: the first-order form
    // is off by about (1 - |w|) |u| there.
    const double sign = q[3] < 0 ? -1 : 1;
    // Computed from w alone, without the length of u, so it also serves the sample that is not
    // normalised: w = 0.7 gives 2 · 0.795 / 0.714 ≈ 2.23 times u. Near the limit |u| ≈ 0.0045, so
    // the first-order error is about 4.5e-8, under the 1e-7 allowed.
    const double exact = 2 * std::acos(std::abs(q[3])) / std::sqrt(1 - q[3] * q[3]);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(phi[i], sign * exact * q[i], 1e-7);
    // Steps small enough to stay on one side of the limit.
    const auto numeric =
        numericJacobian([](const double* x, double* out) { slam::quaternionLog(out, x, nullptr); },
                        {q.begin(), q.end()}, 3, 1e-7);
    expectNear(jacobian, numeric, 2e-6);

    float phiF[3], jacobianF[12];
    slam::quaternionLog(phiF, toFloat(q).data(), jacobianF);
    // 0.9999895 and 0.9999905 are left out of the float comparison, being 5e-7 from the limit,
    // while 0.999985 and 0.999995 are 5e-6 away and take part.
    if (std::abs(std::abs(q[3]) - 0.99999) > 1e-6) {
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(phiF[i], phi[i], 1e-5);
      for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(jacobianF[i], jacobian[i], 2e-3 * (1 + std::abs(jacobian[i])));
    }
  }
}

TEST(RelativeRotationLog, IsHalfTheRelativeRotationVector) {
  for (const Quaternion& qb : sampleQuaternions()) {
    double r[3], jacobian[12];
    // Equal orientations give the identity as relative rotation, so r is zero up to rounding. The
    // Jacobian is by the first quaternion: half of the logarithm's factor 2 times the upper three
    // rows of L(qb*).
    slam::relativeRotationLog(r, qb.data(), qb.data(), jacobian);
    EXPECT_LT(Eigen::Map<const Eigen::Vector3d>(r).norm(), 1e-15);
    double left[16];
    slam::quaternionLeftProductMatrix(left, conjugate(qb).data());
    const Eigen::Matrix<double, 3, 4> firstRows =
        Eigen::Map<const Eigen::Matrix4d>(left).topRows<3>();
    EXPECT_LT((Eigen::Map<const Eigen::Matrix<double, 3, 4>>(jacobian) - firstRows).norm(), 1e-12);

    // qa = qb ⊗ Exp(α a): half the angle times the axis.
    const Eigen::Vector3d axis = Eigen::Vector3d(0.4, 0.1, -0.9).normalized();
    const Quaternion increment = unitQuaternion(axis, 0.8);
    Quaternion qa;
    slam::quaternionProduct(qa.data(), qb.data(), increment.data());
    slam::relativeRotationLog(r, qa.data(), qb.data(), jacobian);
    EXPECT_LT((Eigen::Map<const Eigen::Vector3d>(r) - 0.4 * axis).norm(), 1e-12);
    const auto numeric = numericJacobian(
        [&qb](const double* x, double* out) {
          slam::relativeRotationLog(out, x, qb.data(), nullptr);
        },
        {qa.begin(), qa.end()}, 3);
    expectNear(jacobian, numeric, 1e-8);

    float rF[3], jacobianF[12];
    slam::relativeRotationLog(rF, toFloat(qa).data(), toFloat(qb).data(), jacobianF);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rF[i], r[i], 1e-5);
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(jacobianF[i], jacobian[i], 1e-4);
  }
}

TEST(RotationHelpers, LeaveAMissingJacobianUntouchedAndOverwriteAGivenOne) {
  const Quaternion q = unitQuaternion({1, 0, 1}, 0.6);
  double jacobian[12];
  // Two different fills, 7 here and -3 below, reveal a function that adds into the array: an entry
  // J would come out as J + 7 and J - 3.
  for (double& value : jacobian) value = 7;
  double phi[3];
  slam::quaternionLog(phi, q.data(), nullptr);
  for (const double value : jacobian) EXPECT_EQ(value, 7);
  slam::quaternionLog(phi, q.data(), jacobian);
  double again[12];
  for (double& value : again) value = -3;
  slam::quaternionLog(phi, q.data(), again);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(again[i], jacobian[i]);
}

}  // namespace
