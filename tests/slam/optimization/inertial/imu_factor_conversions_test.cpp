/*
 * Tests the conversions that turn a full linear factor into a normalized linear one and that into
 * a non-linear recovered one, along with the small linear-algebra helpers beneath them. A seeded
 * case supplies two key-frame states, a time span and a residual r0; the converted factor's
 * residual is then evaluated and compared with r0 or with the source. The normalized factor has to
 * meet r0 with the orientations at the references, the recovered one at the given states. The
 * helpers are held against finite differences, closed formulas or an Eigen decomposition.
 */
#include "slam/optimization/inertial/imu_factor_conversions.h"

#include <array>
#include <cmath>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/inertial/internal/recovered_coordinate_change.h"
#include "tests/slam/optimization/inertial/inertial_fixtures.h"

namespace {

using Eigen::Vector3d;
using test_support::FactorResidual;
using test_support::InertialRandom;
using test_support::KeyFrameState;
using test_support::quaternionOf;
using test_support::residualOf;

using Matrix15 = Eigen::Matrix<double, 15, 15>;
using Normalized = Eigen::Map<const Eigen::Matrix<double, 15, 24>>;
using Recovered = Eigen::Map<const Eigen::Matrix<double, 15, 23>>;

// Two random key-frame states and a residual to reproduce.
struct ConversionCase {
  // Members are initialised in the order of their declaration, so random has to stay declared
  // ahead of a and b, which draw from it.
  explicit ConversionCase(unsigned seed) : random(seed), a(random.state()), b(random.state()) {
    r0 = random.matrix<15, 1>();
    timeSpan = static_cast<float>(random.uniform(0.05, 0.8));
  }

  template <class Factor>
  slam::ImuFactorConversionInput<Factor> input(const Factor& factor) const {
    // The input points at the factor, the states and r0 in place, so the factor and this case must
    // outlive it. Tests change a member of the case and call input again to convert under the new
    // values.
    return {&factor, &a.pose, &b.pose, a.state.data(), b.state.data(), timeSpan, r0.data()};
  }

  // The states with the orientations at the factor's references.
  template <class Factor>
  std::pair<KeyFrameState, KeyFrameState> atReferences(const Factor& factor) const {
    // Positions, velocities and biases keep their random values, so their columns still contribute
    // to the residual.
    KeyFrameState ra = a, rb = b;
    ra.pose.rotation = quaternionOf(factor.referenceRotationA);
    rb.pose.rotation = quaternionOf(factor.referenceRotationB);
    return {ra, rb};
  }

  InertialRandom random;
  KeyFrameState a, b;
  FactorResidual r0;
  float timeSpan;
};

// One column m stands for both key frames through a difference, so it has to approximate -J_a and
// J_b at once; the least-squares choice is (J_b - J_a) / 2. Entries J_a = -2 and J_b = 4 give 3.
// With a non-zero time span the velocity of a would also enter the position difference and the
// result would not be this simple.
TEST(ImuFactorConversions, AZeroTimeSpanAveragesPositionsAndVelocities) {
  ConversionCase c(1);
  c.timeSpan = 0;
  const vek::FullLinearImuFactor full = c.random.fullFactor();
  vek::NormalizedLinearImuFactor out;
  slam::toNormalizedLinearImuFactor(c.input(full), out);
  const Eigen::Map<const Matrix15> ja(full.jacobianA.data()), jb(full.jacobianB.data());
  const Normalized m(out.residualMatrix.data());
  for (int k = 0; k < 3; ++k) {
    EXPECT_LT((m.col(18 + k) - (jb.col(k) - ja.col(k)) / 2).norm(), 1e-14);
    EXPECT_LT((m.col(21 + k) - (jb.col(6 + k) - ja.col(6 + k)) / 2).norm(), 1e-14);
  }
  EXPECT_EQ(out.deltaTime, 0.0f);
}

TEST(ImuFactorConversions, ADifferenceOnlyFullFactorIsReproducedEverywhere) {
  // J_a position = -J_b position and J_a velocity = -Δt J_b position - J_b velocity: the factor
  // sees positions and velocities only through Δp and Δv.
  for (unsigned seed : {2u, 3u}) {
    ConversionCase c(seed);
    vek::FullLinearImuFactor full = c.random.fullFactor();
    Eigen::Map<Matrix15> ja(full.jacobianA.data()), jb(full.jacobianB.data());
    const double dt = c.timeSpan;
    ja.leftCols<3>() = -jb.leftCols<3>();
    // With Δp = p_b - p_a - Δt v_a and Δv = v_b - v_a, the velocity of a appears in both
    // differences, hence the two terms.
    ja.middleCols<3>(6) = -dt * jb.leftCols<3>() - jb.middleCols<3>(6);
    const auto [ra, rb] = c.atReferences(full);
    // r0 is taken from the source itself at its references, where the conversion matches the
    // constant. With a random r0 the two factors would differ by a fixed vector everywhere.
    c.r0 = residualOf(full, ra, rb);
    vek::NormalizedLinearImuFactor out;
    slam::toNormalizedLinearImuFactor(c.input(full), out);
    for (int trial = 0; trial < 5; ++trial) {
      const KeyFrameState x = c.random.state(), y = c.random.state();
      const FactorResidual expected = residualOf(full, x, y);
      EXPECT_LT((residualOf(out, x, y) - expected).norm(), 1e-10 * expected.norm());
    }
  }
}

TEST(ImuFactorConversions, OutputsReproduceTheGivenResidualAndIgnoreTheSourceConstant) {
  ConversionCase c(4);
  const vek::FullLinearImuFactor full = c.random.fullFactor();
  vek::NormalizedLinearImuFactor normalized;
  slam::toNormalizedLinearImuFactor(c.input(full), normalized);
  const auto [ra, rb] = c.atReferences(full);
  EXPECT_LT((residualOf(normalized, ra, rb) - c.r0).norm(), 1e-12 * c.r0.norm());
  EXPECT_EQ(normalized.referenceRotationA, full.referenceRotationA);
  EXPECT_EQ(normalized.referenceRotationB, full.referenceRotationB);

  vek::NonLinearRecoveredImuFactor recovered;
  slam::toNonLinearRecoveredImuFactor(c.input(normalized), recovered);
  EXPECT_LT((residualOf(recovered, c.a, c.b) - c.r0).norm(), 1e-12 * c.r0.norm());
  EXPECT_EQ(recovered.deltaTime, c.timeSpan);

  // The sources' constants (and the normalized factor's time span) play no part.
  vek::FullLinearImuFactor otherFull = full;
  c.random.fill(otherFull.offset);
  vek::NormalizedLinearImuFactor again;
  slam::toNormalizedLinearImuFactor(c.input(otherFull), again);
  EXPECT_EQ(again.residualMatrix, normalized.residualMatrix);
  EXPECT_EQ(again.offset, normalized.offset);
  vek::NormalizedLinearImuFactor otherNormalized = normalized;
  c.random.fill(otherNormalized.offset);
  // 7 cannot coincide with the case's time span, which is drawn between 0.05 and 0.8.
  otherNormalized.deltaTime = 7;
  vek::NonLinearRecoveredImuFactor recoveredAgain;
  slam::toNonLinearRecoveredImuFactor(c.input(otherNormalized), recoveredAgain);
  EXPECT_EQ(recoveredAgain.residualMatrix, recovered.residualMatrix);
  EXPECT_EQ(recoveredAgain.offset, recovered.offset);

  // Shifting r0 shifts the constants by the same vector and nothing else.
  const FactorResidual shift = c.random.matrix<15, 1>();
  const FactorResidual r0 = c.r0;
  // c.input hands over a pointer to r0, so the next two calls see the shifted residual.
  c.r0 += shift;
  slam::toNormalizedLinearImuFactor(c.input(full), again);
  slam::toNonLinearRecoveredImuFactor(c.input(normalized), recoveredAgain);
  EXPECT_EQ(again.residualMatrix, normalized.residualMatrix);
  EXPECT_EQ(recoveredAgain.residualMatrix, recovered.residualMatrix);
  using Vector15 = Eigen::Map<const FactorResidual>;
  EXPECT_LT((Vector15(again.offset.data()) - Vector15(normalized.offset.data()) - shift).norm(),
            1e-12);
  EXPECT_LT(
      (Vector15(recoveredAgain.offset.data()) - Vector15(recovered.offset.data()) - shift).norm(),
      1e-12);

  // Both in a row give the same.
  c.r0 = r0;
  vek::NonLinearRecoveredImuFactor combined;
  // The original r0 has to be back in place by now, since recovered was computed from it.
  slam::fullLinearToNonLinearRecovered(c.input(full), combined);
  EXPECT_EQ(combined.residualMatrix, recovered.residualMatrix);
  EXPECT_EQ(combined.offset, recovered.offset);
  EXPECT_EQ(combined.referenceRotation, recovered.referenceRotation);
}

TEST(ImuFactorConversions, TheRecoveredReferenceAndBasisComeFromTheGivenOrientations) {
  ConversionCase c(5);
  const vek::NormalizedLinearImuFactor normalized = c.random.normalizedFactor();
  vek::NonLinearRecoveredImuFactor out;
  slam::toNonLinearRecoveredImuFactor(c.input(normalized), out);
  const Eigen::Quaterniond expected = c.a.pose.rotation.conjugate() * c.b.pose.rotation;
  EXPECT_LT((quaternionOf(out.referenceRotation).coeffs() - expected.coeffs()).norm(), 1e-15);
  const Vector3d down = c.a.pose.rotation.conjugate() * Vector3d(0, 0, -1);
  const Eigen::Map<const Eigen::Matrix<double, 3, 2>> basis(out.gravityBasis.data());
  EXPECT_NEAR(basis.col(0).dot(down), 0, 1e-15);
  EXPECT_NEAR(basis.col(1).dot(down), 0, 1e-15);
  EXPECT_NEAR(basis.col(0).norm(), 1, 1e-15);

  // With an identity orientation the gravity direction is (0, 0, -1); the first tangent is (0, -1,
  // 0) and the second, gravity × first, is (-1, 0, 0). The array lists them column after column.
  c.a.pose.rotation = Eigen::Quaterniond::Identity();
  slam::toNonLinearRecoveredImuFactor(c.input(normalized), out);
  const std::array<double, 6> identityBasis = {0, -1, 0, -1, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(out.gravityBasis[i], identityBasis[i]) << i;
}

// The rotation matrix of q in its homogeneous quadratic form, |q|² R(q / |q|).
Eigen::Matrix3d homogeneousRotation(const Eigen::Vector4d& q) {
  // No normalisation takes place, so the result is a polynomial in the four coordinates and can be
  // differentiated along directions that leave the unit sphere: q = (0, 0, 0, 2) gives 4 I.
  const Vector3d v = q.head<3>();
  const double w = q[3];
  Eigen::Matrix3d cross;
  cross << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return (w * w - v.squaredNorm()) * Eigen::Matrix3d::Identity() + 2 * v * v.transpose() +
         2 * w * cross;
}

Eigen::Vector4d product(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  Eigen::Vector4d out;
  slam::quaternionProduct(out.data(), a.data(), b.data());
  return out;
}

Eigen::Vector4d conjugated(const Eigen::Vector4d& q) { return {-q[0], -q[1], -q[2], q[3]}; }

TEST(ImuFactorConversions, TheCoordinateChangeIsTheDerivativeOfTheRecoveredCoordinates) {
  InertialRandom random(6);
  const Eigen::Quaterniond qa = random.quaternion(), qb = random.quaternion();
  // References apart from the given orientations.
  std::array<double, 4> referenceA, referenceB;
  // References equal to q_a and q_b would hide a mix-up of the two pairs of quaternions.
  InertialRandom::setQuaternion(referenceA, random.quaternion());
  InertialRandom::setQuaternion(referenceB, random.quaternion());
  const Vector3d dp = random.matrix<3, 1>(), dv = random.matrix<3, 1>();
  const Vector3d down = qa.conjugate() * Vector3d(0, 0, -1);
  Vector3d g1, g2;
  slam::gravityTangentBasis(down.data(), g1.data(), g2.data());
  const Eigen::Vector4d reference = (qa.conjugate() * qb).coeffs();
  const Eigen::Matrix<double, 11, 12> k = slam::recoveredCoordinateChange(
      {qa.coeffs().data(), qb.coeffs().data(), &referenceA, &referenceB, {g1, g2}, dp, dv});

  // y with q_a and q_b as four free coordinates each, moved by what the source factor's
  // increments do to its references: q_ref ⊗ Exp(2θ) - q_ref.
  const auto y = [&](const Eigen::Matrix<double, 12, 1>& z) {
    const auto increment = [](const std::array<double, 4>& ref, const Vector3d& theta) {
      const Eigen::Vector4d base(ref[0], ref[1], ref[2], ref[3]);
      // Writing out Eigen::Vector4d forces the difference to be evaluated; the bare expression
      // would refer to the local base after the lambda has returned.
      return Eigen::Vector4d(product(base, test_support::exponential(2 * theta).coeffs()) - base);
    };
    const Eigen::Vector4d a = qa.coeffs() + increment(referenceA, z.segment<3>(0));
    const Eigen::Vector4d b = qb.coeffs() + increment(referenceB, z.segment<3>(3));
    const Eigen::Matrix3d gammaTransposed = homogeneousRotation(a).transpose();
    const Vector3d tilt = gammaTransposed * Vector3d(0, 0, -1);
    Eigen::Matrix<double, 11, 1> out;
    out << g1.dot(tilt), g2.dot(tilt),
        product(product(conjugated(reference), conjugated(a)), b).head<3>(),
        gammaTransposed * (dp + z.segment<3>(6)), gammaTransposed * (dv + z.segment<3>(9));
    return out;
  };
  // A central difference errs by about h² = 1e-12 through truncation and about 1e-16 / h = 1e-10
  // through rounding, both well under the 1e-8 allowed.
  const double h = 1e-6;
  Eigen::Matrix<double, 11, 12> numeric;
  for (int j = 0; j < 12; ++j) {
    Eigen::Matrix<double, 12, 1> step = Eigen::Matrix<double, 12, 1>::Zero();
    step[j] = h;
    numeric.col(j) = (y(step) - y(-step)) / (2 * h);
  }
  EXPECT_LT((k - numeric).cwiseAbs().maxCoeff(), 1e-8) << k << "\n\n" << numeric;
}

TEST(ImuFactorConversions, WithReferencesAtTheStatesTheCoordinateChangeRotatesAsStated) {
  InertialRandom random(7);
  const Eigen::Quaterniond qa = random.quaternion(), qb = random.quaternion();
  std::array<double, 4> referenceA, referenceB;
  InertialRandom::setQuaternion(referenceA, qa);
  InertialRandom::setQuaternion(referenceB, qb);
  const Vector3d dp = random.matrix<3, 1>(), dv = random.matrix<3, 1>();
  const Vector3d down = qa.conjugate() * Vector3d(0, 0, -1);
  Vector3d g1, g2;
  slam::gravityTangentBasis(down.data(), g1.data(), g2.data());
  const Eigen::Matrix<double, 11, 12> k = slam::recoveredCoordinateChange(
      {qa.coeffs().data(), qb.coeffs().data(), &referenceA, &referenceB, {g1, g2}, dp, dv});
  const Vector3d theta = random.matrix<3, 1>();
  const Eigen::Vector2d tilt = k.block<2, 3>(0, 0) * theta;
  // Turning a by Exp(2θ) replaces down by Exp(-2θ) down ≈ down + down × 2θ, and the tilt
  // coordinates are its projections on the basis.
  EXPECT_NEAR(tilt[0], g1.dot(down.cross(2 * theta)), 1e-14);
  EXPECT_NEAR(tilt[1], g2.dot(down.cross(2 * theta)), 1e-14);
  const Vector3d positionInA = qa.conjugate() * dp;
  EXPECT_LT((k.block<3, 3>(5, 0) * theta - 2 * positionInA.cross(theta)).norm(), 1e-14);
}

TEST(ImuFactorConversions, GravityTangentBasisPicksTheSmallestAxis) {
  struct Case {
    Vector3d g;
    Vector3d u;
  };
  // u is g × e for the axis e with the smallest absolute component, then normalised. For g = (0.5,
  // 0.1, -0.8) that is y, and g × e_y = (0.8, 0, 0.5); a signed comparison would have picked z
  // because of -0.8.
  const Case cases[] = {
      {{0, 0, -1}, {0, -1, 0}},
      // The y component is the smallest.
      {{0.5, 0.1, -0.8}, Vector3d(0.8, 0, 0.5).normalized()},
      // Ties go to the lower index.
      {{0.3, 0.3, 0.9}, Vector3d(0, 0.9, -0.3).normalized()},
      {{0.9, -0.2, 0.2}, Vector3d(-0.2, 0, 0.9).normalized()},
      // Nothing to normalise.
      {{0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Vector3d u, w;
    slam::gravityTangentBasis(c.g.data(), u.data(), w.data());
    EXPECT_LT((u - c.u).norm(), 1e-15) << c.g.transpose() << ": " << u.transpose();
    // The second vector is not rescaled: it has the length of g, so the pair is orthonormal just
    // for a unit g.
    EXPECT_LT((w - c.g.cross(c.u)).norm(), 1e-15) << c.g.transpose();
  }
  Vector3d u, w;
  const Vector3d down(0, 0, -1);
  slam::gravityTangentBasis(down.data(), u.data(), w.data());
  EXPECT_EQ(w, Vector3d(-1, 0, 0));
}

TEST(ImuFactorConversions, QrPseudoInverseIsTheMoorePenroseInverse) {
  InertialRandom random(8);
  const Eigen::Matrix<double, 12, 11> a = random.matrix<12, 11>();
  Eigen::Matrix<double, 11, 12> out;
  slam::qrPseudoInverse(Eigen::HouseholderQR<Eigen::Matrix<double, 12, 11>>(a), out);
  const Eigen::MatrixXd expected =
      Eigen::MatrixXd(a).completeOrthogonalDecomposition().pseudoInverse();
  EXPECT_LT((out - expected).norm(), 1e-12);
  // The matrix is taller than wide, so out * a is the identity of size 11, while a * out would
  // merely be a projection. This needs full column rank, which a random 12 by 11 matrix has with
  // probability one.
  EXPECT_LT((out * a - Eigen::Matrix<double, 11, 11>::Identity()).norm(), 1e-12);
}

}  // namespace
