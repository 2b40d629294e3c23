/*
 * Tests how the three kinds of factor are written into a block square-root system and how an
 * engine merges two consecutive factors, a to b and b to c, into one from a to c. The
 * linearisation tests read residual and Jacobian back from a fresh system and hold them against
 * central differences. The merge tests build their reference from the same read-back: b is
 * eliminated by dense least squares, and the remaining square must equal that of the merged
 * factor. The comparison has to happen where the engine linearised: at reference orientations for
 * the two linear kinds, at the current states for the recovered one.
 */
#include <array>
#include <cstring>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "slam/optimization/inertial/block_square_root_system.h"
#include "slam/optimization/inertial/imu_factor_conversions.h"
#include "slam/optimization/inertial/imu_factor_linearization.h"
#include "slam/optimization/inertial/imu_factor_merge_engine.h"
#include "tests/slam/optimization/inertial/inertial_fixtures.h"

namespace {

using Eigen::Vector3d;
using test_support::FactorResidual;
using test_support::InertialRandom;
using test_support::KeyFrameState;
using test_support::quaternionOf;
using test_support::residualOf;

using Vector15 = Eigen::Matrix<double, 15, 1>;
using Jacobian = Eigen::Matrix<double, 15, 30>;

// One factor's residual and Jacobian by the 30 coordinates of its two key frames.
struct Linearization {
  FactorResidual residual;
  Jacobian jacobian;
};

// The overloads let the templates below pick the solver's entry point from the factor type alone.
void linearizeInto(slam::BlockSquareRootSystem& system, const vek::FullLinearImuFactor& f,
                   const slam::ImuFactorLinearizationSlot& slot) {
  slam::linearizeFullLinearImuFactor(system, f, slot);
}
void linearizeInto(slam::BlockSquareRootSystem& system, const vek::NormalizedLinearImuFactor& f,
                   const slam::ImuFactorLinearizationSlot& slot) {
  slam::linearizeNormalizedLinearImuFactor(system, f, slot);
}
void linearizeInto(slam::BlockSquareRootSystem& system, const vek::NonLinearRecoveredImuFactor& f,
                   const slam::ImuFactorLinearizationSlot& slot) {
  slam::linearizeNonLinearRecoveredImuFactor(system, f, slot);
}

// The factor linearised at (a, b) as factor 0 over key frames 0 and 1, read back from a system.
template <class Factor>
Linearization linearize(const Factor& factor, const KeyFrameState& a, const KeyFrameState& b) {
  // A new system per call keeps the rows of an earlier linearisation out of the result. Columns 0
  // to 14 belong to a and 15 to 29 to b.
  auto system = slam::createBlockSquareRootSystem();
  linearizeInto(*system, factor, {0, 0, 1, &a.pose, &b.pose, a.state.data(), b.state.data()});
  return {system->residualVector(15), system->denseBlock(0, 15, 30)};
}

template <class Factor>
void expectLinearizationMatchesCentralDifferences(const Factor& factor, const KeyFrameState& a,
                                                  const KeyFrameState& b) {
  const Linearization analytic = linearize(factor, a, b);
  // The residual is checked against residualOf first, because the differences below are taken of
  // the system's own residual: a wrong residual could otherwise agree with an equally wrong
  // Jacobian.
  EXPECT_LT((analytic.residual - residualOf(factor, a, b)).norm(), 1e-14);
  const double h = 1e-6;
  Jacobian numeric;
  for (int j = 0; j < 30; ++j) {
    const bool first = j < 15;
    const auto at = [&](double step) {
      return first ? linearize(factor, test_support::moved(a, j, step), b).residual
                   : linearize(factor, a, test_support::moved(b, j - 15, step)).residual;
    };
    numeric.col(j) = (at(h) - at(-h)) / (2 * h);
  }
  for (int block = 0; block < 10; ++block) {
    const auto analyticBlock = analytic.jacobian.middleCols<3>(3 * block);
    const auto numericBlock = numeric.middleCols<3>(3 * block);
    // The bound grows with the block's largest entry, as the error of the differences does, and
    // stays at 1e-6 for small blocks: a largest entry of 200 allows 2e-4.
    const double scale = std::max(1.0, numericBlock.cwiseAbs().maxCoeff());
    EXPECT_LT((analyticBlock - numericBlock).cwiseAbs().maxCoeff(), 1e-6 * scale)
        << "column group " << 3 * block << "\nanalytic:\n"
        << analyticBlock << "\nnumeric:\n"
        << numericBlock;
  }
}

TEST(ImuFactorLinearization, BlocksAreTheDerivativesAlongTheSolverIncrements) {
  InertialRandom random(11);
  for (int trial = 0; trial < 3; ++trial) {
    const KeyFrameState a = random.state(), b = random.state();
    expectLinearizationMatchesCentralDifferences(random.fullFactor(), a, b);
    expectLinearizationMatchesCentralDifferences(random.normalizedFactor(), a, b);
    expectLinearizationMatchesCentralDifferences(random.recoveredFactor(), a, b);
  }
}

TEST(ImuFactorLinearization, AFactorLandsInItsRowsAndItsKeyFramesColumns) {
  InertialRandom random(12);
  const KeyFrameState a = random.state(), b = random.state();
  const vek::NonLinearRecoveredImuFactor factor = random.recoveredFactor();
  const Linearization expected = linearize(factor, a, b);
  auto system = slam::createBlockSquareRootSystem();
  // Factor 1 from key frame 2 to key frame 0.
  slam::linearizeNonLinearRecoveredImuFactor(
      *system, factor, {1, 2, 0, &a.pose, &b.pose, a.state.data(), b.state.data()});
  // Rows go by factor index and columns by key-frame index, 15 each: factor 1 takes rows 15 to 29,
  // its first key frame 2 columns 30 to 44, its second key frame 0 columns 0 to 14. The descending
  // pair shows that nothing relies on ascending order.
  const Eigen::MatrixXd dense = system->denseBlock(0, 30, 45);
  EXPECT_EQ(dense.topRows(15), Eigen::MatrixXd::Zero(15, 45));
  EXPECT_EQ(dense.block(15, 30, 15, 15), expected.jacobian.leftCols<15>());
  EXPECT_EQ(dense.block(15, 0, 15, 15), expected.jacobian.rightCols<15>());
  EXPECT_EQ(dense.block(15, 15, 15, 15), Eigen::MatrixXd::Zero(15, 15));
  EXPECT_EQ(system->residualVector(30).tail<15>(), expected.residual);
}

TEST(ImuFactorModels, AZeroCoordinateVectorGivesTheConstant) {
  InertialRandom random(13);
  {
    vek::NonLinearRecoveredImuFactor f = random.recoveredFactor();
    KeyFrameState a = random.state(), b;
    // Biases are coordinates by themselves and have to be zero; the velocity may be anything as
    // long as b shares it, because this model sees velocities through their difference.
    a.state = {0.3, -0.2, 0.1, 0, 0, 0, 0, 0, 0};
    const Vector3d down = a.pose.rotation.conjugate() * Vector3d(0, 0, -1);
    Vector3d g1, g2;
    // The basis has to be orthogonal to a's own gravity direction, or the two tilt coordinates
    // would not vanish.
    slam::gravityTangentBasis(down.data(), g1.data(), g2.data());
    Eigen::Map<Eigen::Matrix<double, 3, 2>>(f.gravityBasis.data()) << g1, g2;
    // b sits where a arrives after deltaTime at constant velocity and is turned by the reference,
    // which zeroes the position and rotation coordinates.
    b.pose = util::Transform::make(a.pose.translation + f.deltaTime * Vector3d(0.3, -0.2, 0.1),
                                   a.pose.rotation * quaternionOf(f.referenceRotation));
    b.state = a.state;
    EXPECT_LT((residualOf(f, a, b) - Vector15(f.offset.data())).norm(), 1e-14);
  }
  {
    const vek::NormalizedLinearImuFactor f = random.normalizedFactor();
    KeyFrameState a = random.state(), b;
    a.pose.rotation = quaternionOf(f.referenceRotationA);
    a.state = {0.3, -0.2, 0.1, 0, 0, 0, 0, 0, 0};
    b.pose = util::Transform::make(a.pose.translation + f.deltaTime * Vector3d(0.3, -0.2, 0.1),
                                   quaternionOf(f.referenceRotationB));
    b.state = a.state;
    EXPECT_LT((residualOf(f, a, b) - Vector15(f.offset.data())).norm(), 1e-14);
  }
  {
    const vek::FullLinearImuFactor f = random.fullFactor();
    // This model takes positions and velocities themselves rather than differences, so the test
    // relies on default states being zero there.
    KeyFrameState a, b;
    a.pose.rotation = quaternionOf(f.referenceRotationA);
    b.pose.rotation = quaternionOf(f.referenceRotationB);
    EXPECT_LT((residualOf(f, a, b) - Vector15(f.offset.data())).norm(), 1e-14);
  }
}

// min over b's 15 coordinates of the two factors' summed linearised squares, with a and c moved
// by their increments.
double eliminatedSquare(const Linearization& first, const Linearization& second,
                        const Vector15& incrementA, const Vector15& incrementC) {
  Eigen::Matrix<double, 30, 15> byB;
  // b is the second key frame of the first factor and the first of the second, hence the right
  // half of one Jacobian above the left half of the other.
  byB << first.jacobian.rightCols<15>(), second.jacobian.leftCols<15>();
  Eigen::Matrix<double, 30, 1> rest;
  rest << first.residual + first.jacobian.leftCols<15>() * incrementA,
      second.residual + second.jacobian.rightCols<15>() * incrementC;
  // solve finds the x with byB x closest to rest, and the sign turns it into the minimiser of |byB
  // x + rest|. With byB = (1, 1) and rest = (3, 1) the best x is -2, leaving (1, -1) and a square
  // of 2.
  const Vector15 best = -byB.colPivHouseholderQr().solve(rest);
  return (byB * best + rest).squaredNorm();
}

// Three key frames with random states and two random factors of one model.
template <class Factor>
struct MergeCase {
  MergeCase(InertialRandom& random, Factor (InertialRandom::*make)())
      : first((random.*make)()), second((random.*make)()) {
    a = random.state();
    b = random.state();
    c = random.state();
    timeSpan = static_cast<float>(random.uniform(0.2, 2));
  }

  slam::ImuFactorMergeInput<Factor> input() const {
    return {&first,         &second,        &a.pose,        &b.pose, &c.pose,
            a.state.data(), b.state.data(), c.state.data(), timeSpan};
  }

  Factor first, second;
  KeyFrameState a, b, c;
  float timeSpan;
};

template <class Factor>
void orientAtReferences(MergeCase<Factor>& m) {
  m.a.pose.rotation = quaternionOf(m.first.referenceRotationA);
  // b is put at the first factor's reference, not at the second's referenceRotationA, which may
  // differ. The comparison needs the engine to linearise b at the same place, and the
  // linearisations used for it have to be taken after this call.
  m.b.pose.rotation = quaternionOf(m.first.referenceRotationB);
  m.c.pose.rotation = quaternionOf(m.second.referenceRotationB);
}

TEST(ImuFactorMergeEngine, FullLinearMergeMarginalisesTheMiddleKeyFrameExactly) {
  InertialRandom random(14);
  auto engine = slam::createImuFactorMergeEngine();
  for (int trial = 0; trial < 3; ++trial) {
    MergeCase<vek::FullLinearImuFactor> m(random, &InertialRandom::fullFactor);
    vek::FullLinearImuFactor merged;
    ASSERT_TRUE(engine->mergeFullLinear(m.input(), merged));
    EXPECT_EQ(merged.referenceRotationA, m.first.referenceRotationA);
    EXPECT_EQ(merged.referenceRotationB, m.second.referenceRotationB);
    // Linearised where the merge linearised: at the references.
    orientAtReferences(m);
    const Linearization first = linearize(m.first, m.a, m.b);
    const Linearization second = linearize(m.second, m.b, m.c);
    const Linearization result = linearize(merged, m.a, m.c);
    for (int k = 0; k < 4; ++k) {
      // Zero increments check the constant part; the random ones check the Jacobian as well, since
      // the eliminated square is a quadratic function of da and dc.
      const Vector15 da = k == 0 ? Vector15::Zero() : random.matrix<15, 1>(0.3);
      const Vector15 dc = k == 0 ? Vector15::Zero() : random.matrix<15, 1>(0.3);
      // Squares are compared rather than residuals because a square-root factor is fixed merely up
      // to an orthogonal transformation of its rows, which leaves the square unchanged.
      const double expected = eliminatedSquare(first, second, da, dc);
      const double actual = (result.residual + result.jacobian.leftCols<15>() * da +
                             result.jacobian.rightCols<15>() * dc)
                                .squaredNorm();
      EXPECT_NEAR(actual, expected, 1e-8 * expected) << "trial " << trial << ", increment " << k;
    }
  }
}

TEST(ImuFactorMergeEngine, NormalizedLinearMergeMarginalisesTheMiddleKeyFrame) {
  InertialRandom random(15);
  auto engine = slam::createImuFactorMergeEngine();
  for (int trial = 0; trial < 3; ++trial) {
    MergeCase<vek::NormalizedLinearImuFactor> m(random, &InertialRandom::normalizedFactor);
    vek::NormalizedLinearImuFactor merged;
    ASSERT_TRUE(engine->mergeNormalizedLinear(m.input(), merged));
    EXPECT_EQ(merged.referenceRotationA, m.first.referenceRotationA);
    EXPECT_EQ(merged.referenceRotationB, m.second.referenceRotationB);
    EXPECT_EQ(merged.deltaTime, m.timeSpan);
    orientAtReferences(m);
    // Just the value at the linearisation point is compared: the normalized form has 24 columns
    // and cannot in general carry the 30 free columns of the eliminated Jacobian.
    const double expected =
        eliminatedSquare(linearize(m.first, m.a, m.b), linearize(m.second, m.b, m.c),
                         Vector15::Zero(), Vector15::Zero());
    EXPECT_NEAR(residualOf(merged, m.a, m.c).squaredNorm(), expected, 1e-8 * expected);
  }
}

TEST(ImuFactorMergeEngine, RecoveredMergeLinearisesAtTheCurrentStates) {
  InertialRandom random(16);
  auto engine = slam::createImuFactorMergeEngine();
  for (int trial = 0; trial < 3; ++trial) {
    const MergeCase<vek::NonLinearRecoveredImuFactor> m(random, &InertialRandom::recoveredFactor);
    vek::NonLinearRecoveredImuFactor merged;
    ASSERT_TRUE(engine->mergeNonLinearRecovered(m.input(), merged));
    // The merged reference is the relative rotation between the outer key frames as they currently
    // stand; b's orientation and the sources' references have no part in it.
    const Eigen::Quaterniond reference = m.a.pose.rotation.conjugate() * m.c.pose.rotation;
    EXPECT_LT((quaternionOf(merged.referenceRotation).coeffs() - reference.coeffs()).norm(), 1e-15);
    EXPECT_EQ(merged.deltaTime, m.timeSpan);
    const double expected =
        eliminatedSquare(linearize(m.first, m.a, m.b), linearize(m.second, m.b, m.c),
                         Vector15::Zero(), Vector15::Zero());
    EXPECT_NEAR(residualOf(merged, m.a, m.c).squaredNorm(), expected, 1e-8 * expected);
  }
}

// Zeroes the columns of the middle key frame's position in both factors.
void dropMiddlePosition(vek::FullLinearImuFactor& first, vek::FullLinearImuFactor& second) {
  // Matrices are stored column by column with 15 rows, so three position columns are 45 numbers.
  // In this model they come first in a key frame's Jacobian.
  std::fill_n(first.jacobianB.begin(), 45, 0.0);
  std::fill_n(second.jacobianA.begin(), 45, 0.0);
}
void dropMiddlePosition(vek::NormalizedLinearImuFactor& first,
                        vek::NormalizedLinearImuFactor& second) {
  // The position difference starts at column 18, element 270. Both positions enter through it, so
  // the outer key frame loses its position information too.
  std::fill_n(first.residualMatrix.begin() + 15 * 18, 45, 0.0);
  std::fill_n(second.residualMatrix.begin() + 15 * 18, 45, 0.0);
}
void dropMiddlePosition(vek::NonLinearRecoveredImuFactor& first,
                        vek::NonLinearRecoveredImuFactor& second) {
  // Two tilt and three rotation columns come first, so the position difference starts at column 5,
  // element 75.
  std::fill_n(first.residualMatrix.begin() + 15 * 5, 45, 0.0);
  std::fill_n(second.residualMatrix.begin() + 15 * 5, 45, 0.0);
}

template <class Factor, class Merge>
void expectFailureLeavesOutput(InertialRandom& random, Factor (InertialRandom::*make)(),
                               Merge merge) {
  MergeCase<Factor> m(random, make);
  // With three columns zero in both factors, the 30 by 15 matrix of b has rank 12 at most, and b
  // cannot be solved for.
  dropMiddlePosition(m.first, m.second);
  // A filled output, compared byte by byte, exposes even a partial write made before the failure
  // was noticed.
  Factor out = (random.*make)();
  const Factor before = out;
  EXPECT_FALSE(merge(m.input(), out));
  EXPECT_EQ(std::memcmp(&out, &before, sizeof(Factor)), 0);
}

TEST(ImuFactorMergeEngine, AMiddleKeyFrameWithoutPositionInformationFailsAndLeavesTheOutput) {
  InertialRandom random(17);
  auto engine = slam::createImuFactorMergeEngine();
  expectFailureLeavesOutput(random, &InertialRandom::fullFactor, [&](const auto& input, auto& out) {
    return engine->mergeFullLinear(input, out);
  });
  expectFailureLeavesOutput(
      random, &InertialRandom::normalizedFactor,
      [&](const auto& input, auto& out) { return engine->mergeNormalizedLinear(input, out); });
  expectFailureLeavesOutput(
      random, &InertialRandom::recoveredFactor,
      [&](const auto& input, auto& out) { return engine->mergeNonLinearRecovered(input, out); });
  // The engine's next merge starts afresh.
  MergeCase<vek::NonLinearRecoveredImuFactor> m(random, &InertialRandom::recoveredFactor);
  vek::NonLinearRecoveredImuFactor merged;
  EXPECT_TRUE(engine->mergeNonLinearRecovered(m.input(), merged));
}

}  // namespace
