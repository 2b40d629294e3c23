/*
 * Checks the accumulator that gathers the blocks of a least-squares system and solves it. The
 * calls follow a fixed order: clearSystem sets the size, addBlock and the right-hand-side methods
 * sum contributions, collectTriplets turns the blocks into the sparse matrix, and then matrix,
 * diagonal and solution can be read. Blocks added later count after another collectTriplets.
 * Larger tests take their data from TestSystem, whose seed fixes the content, and compare with a
 * dense Eigen factorisation or a second solve; small ones use hand-made blocks whose results can
 * be worked out on paper.
 */
#include "wrappers/calibration/optimization/sparse_hash_accumulator.h"

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

namespace rigcal {
namespace {

using Accumulator = SparseHashAccumulator<double>;

// The dense symmetric matrix of the accumulator's lower triangle.
Eigen::MatrixXd denseFromLowerTriangle(const Accumulator::SparseMatrix& matrix) {
  const Eigen::MatrixXd lower = Eigen::MatrixXd(matrix).triangularView<Eigen::Lower>();
  // The sum counts the diagonal twice, so it is subtracted once.
  return lower + lower.transpose() - Eigen::MatrixXd(lower.diagonal().asDiagonal());
}

// A calibration-like system: 3 frame poses, 2 extrinsics, intrinsics of 4 and 8 parameters,
// filled from random residual Jacobians the way the optimisers fill it (lower blocks only).
struct TestSystem {
  // Three poses of 6 fill 0 to 17, two extrinsics 18 to 29, and the intrinsics of 4 and 8
  // parameters follow at 30 and 34, ending at 42.
  static constexpr int kPoses = 0, kExtrinsics = 18, kIntrinsics0 = 30, kIntrinsics1 = 34;
  static constexpr int kSize = 42;

  explicit TestSystem(unsigned seed) {
    accumulator.clearSystem(kSize);
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    // The matrix is passed by value as a shape to fill. Its coefficients are drawn in a fixed
    // order, so the same seed reproduces the same system, which the test with coefficients above
    // the diagonal relies on.
    const auto random = [&](auto matrix) {
      for (int i = 0; i < matrix.rows(); ++i) {
        for (int j = 0; j < matrix.cols(); ++j) matrix(i, j) = normal(generator);
      }
      return matrix;
    };
    // Over six rounds k % 3 and k % 2 pair each pose with each camera. The 40 residuals of two
    // rows give 80 equations for 42 unknowns, enough for a solve without damping.
    for (int k = 0; k < 40; ++k) {
      const int pose = kPoses + 6 * (k % 3), camera = k % 2;
      const int extrinsic = kExtrinsics + 6 * camera;
      const Eigen::Matrix<double, 2, 6> jPose = random(Eigen::Matrix<double, 2, 6>());
      const Eigen::Matrix<double, 2, 6> jExtrinsic = random(Eigen::Matrix<double, 2, 6>());
      const Eigen::Vector2d r = random(Eigen::Vector2d());
      accumulator.addBlock6x6(pose, pose, jPose.transpose() * jPose);
      accumulator.addBlock(extrinsic, pose, jExtrinsic.transpose() * jPose);
      accumulator.addBlock6x6(extrinsic, extrinsic, jExtrinsic.transpose() * jExtrinsic);
      accumulator.addToRhs(pose, jPose.transpose() * r);
      // The argument is negated because this method subtracts; pose and extrinsic therefore both
      // receive plus J^T r.
      accumulator.subtractFromRhs6(extrinsic, -(jExtrinsic.transpose() * r));
      if (camera == 0) {
        addIntrinsics<4>(kIntrinsics0, pose, extrinsic, jPose, jExtrinsic, r,
                         random(Eigen::Matrix<double, 2, 4>()));
      } else {
        addIntrinsics<8>(kIntrinsics1, pose, extrinsic, jPose, jExtrinsic, r,
                         random(Eigen::Matrix<double, 2, 8>()));
      }
    }
    accumulator.collectTriplets();
  }

  // Intrinsics have the highest offsets, so with offset as the row both couplings fall below the
  // diagonal, the half that the solver reads.
  template <int N>
  void addIntrinsics(int offset, int pose, int extrinsic, const Eigen::Matrix<double, 2, 6>& jPose,
                     const Eigen::Matrix<double, 2, 6>& jExtrinsic, const Eigen::Vector2d& r,
                     const Eigen::Matrix<double, 2, N>& jIntrinsics) {
    accumulator.addBlock(offset, pose, (jIntrinsics.transpose() * jPose).eval());
    accumulator.addBlock(offset, extrinsic, (jIntrinsics.transpose() * jExtrinsic).eval());
    accumulator.addBlock(offset, offset, (jIntrinsics.transpose() * jIntrinsics).eval());
    accumulator.addToRhs(offset, (jIntrinsics.transpose() * r).eval());
  }

  Accumulator accumulator;
};

TEST(SparseHashAccumulator, SolutionIsTheDenseLdltOfTheLowerTriangle) {
  const TestSystem system(1);
  const Accumulator& accumulator = system.accumulator;
  const Accumulator::BlockMap blocksBefore = accumulator.blocks();
  const Eigen::VectorXd rhsBefore = accumulator.rhs();
  const Eigen::MatrixXd matrixBefore = Eigen::MatrixXd(accumulator.systemMatrix());

  const Eigen::VectorXd diagonal = accumulator.systemDiagonal();
  const Eigen::MatrixXd dense = denseFromLowerTriangle(accumulator.systemMatrix());
  EXPECT_EQ(diagonal, dense.diagonal());
  // The repeated 1e-4 after 10.0 shows that no damping from an earlier solve stays behind. Zero
  // takes the call without a diagonal, where d isn't used.
  for (const double lambda : {0.0, 1e-4, 10.0, 1e-4}) {
    SCOPED_TRACE(lambda);
    const Eigen::VectorXd d = (lambda * diagonal).cwiseMax(1e-6);
    const auto x =
        lambda == 0 ? accumulator.solveLinearSystem() : accumulator.solveLinearSystem(&d);
    ASSERT_TRUE(x.has_value());
    const Eigen::MatrixXd damped =
        lambda == 0 ? dense : Eigen::MatrixXd(dense + Eigen::MatrixXd(d.asDiagonal()));
    const Eigen::VectorXd expected = damped.ldlt().solve(accumulator.rhs());
    EXPECT_LE((*x - expected).norm(), 1e-10 * expected.norm());
  }
  // Solving changed nothing.
  EXPECT_EQ(accumulator.rhs(), rhsBefore);
  EXPECT_EQ(Eigen::MatrixXd(accumulator.systemMatrix()), matrixBefore);
  ASSERT_EQ(accumulator.blocks().size(), blocksBefore.size());
  for (const auto& [key, block] : blocksBefore) {
    const Eigen::MatrixXd* now = accumulator.findBlock(key);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(*now, block);
  }
}

TEST(SparseHashAccumulator, BlocksAreKeyedByOffsetsAndShape) {
  Accumulator accumulator;
  accumulator.clearSystem(12);
  const Eigen::Matrix<double, 6, 6> a = Eigen::Matrix<double, 6, 6>::Constant(1.5);
  const Eigen::Matrix<double, 4, 6> b = Eigen::Matrix<double, 4, 6>::Constant(0.25);
  // Equal offsets and equal shape add up, 1.5 + 1.5 = 3. The 4 x 6 block at the same offsets keeps
  // its own entry, and the two meet in the matrix, where h(6, 0) is 3 + 0.25.
  accumulator.addBlock6x6(6, 0, a);
  accumulator.addBlock6x6(6, 0, a);
  accumulator.addBlock(6, 0, b);
  ASSERT_EQ(accumulator.blocks().size(), 2u);
  EXPECT_EQ(*accumulator.findBlock({6, 0, 6, 6}), Eigen::MatrixXd(2 * a));
  EXPECT_EQ(*accumulator.findBlock({6, 0, 4, 6}), Eigen::MatrixXd(b));
  EXPECT_EQ(accumulator.findBlock({6, 0, 6, 4}), nullptr);
  // A block of zeros is still a block.
  accumulator.addBlock(0, 0, Eigen::Matrix2d::Zero());
  EXPECT_EQ(accumulator.blocks().size(), 3u);

  accumulator.collectTriplets();
  const Eigen::MatrixXd h = Eigen::MatrixXd(accumulator.systemMatrix());
  EXPECT_EQ(h(6, 0), 3.25);  // overlap of both blocks
  EXPECT_EQ(h(11, 5), 3.0);  // the 6 x 6 block alone
  EXPECT_EQ(h(0, 6), 0.0);   // nothing mirrored above the diagonal
  // The diagonal is given the smallest normal double on top of the blocks, so a block of zeros
  // shows exactly that value here.
  EXPECT_EQ(h(1, 1), std::numeric_limits<double>::min());
}

TEST(SparseHashAccumulator, UntouchedParameterHasTheTinyPivotAndAZeroSolution) {
  Accumulator accumulator;
  accumulator.clearSystem(8);
  Eigen::Matrix<double, 6, 6> h = Eigen::Matrix<double, 6, 6>::Identity() * 2;
  h(3, 1) = 0.5;
  accumulator.addBlock6x6(0, 0, h);
  accumulator.addToRhs(0, Eigen::Matrix<double, 6, 1>::Constant(1.0));
  accumulator.collectTriplets();
  const Eigen::VectorXd diagonal = accumulator.systemDiagonal();
  EXPECT_EQ(diagonal[6], 2.2250738585072014e-308);
  EXPECT_EQ(diagonal[7], 2.2250738585072014e-308);
  // The tiny term is far below the rounding step of 2, so the expected value is simply 2.
  EXPECT_EQ(diagonal[0], 2 + 2.2250738585072014e-308);
  EXPECT_EQ(accumulator.rhs()[7], 0.0);
  const auto x = accumulator.solveLinearSystem();
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ((*x)[6], 0.0);
  EXPECT_EQ((*x)[7], 0.0);
  EXPECT_NEAR((*x)[0], 0.5, 1e-15);
}

TEST(SparseHashAccumulator, CoefficientsAboveTheDiagonalDoNotCount) {
  const TestSystem reference(2);
  TestSystem withUpper(2);
  Eigen::Matrix<double, 6, 6> upper = Eigen::Matrix<double, 6, 6>::Constant(100);
  // A coupling added the wrong way round and the upper half of a diagonal block.
  withUpper.accumulator.addBlock6x6(TestSystem::kPoses, TestSystem::kExtrinsics, upper);
  // This has the same key as the first pose block and is summed into it. StrictlyUpper leaves
  // zeros on and below the diagonal, so the half that counts is unchanged.
  withUpper.accumulator.addBlock6x6(
      TestSystem::kPoses, TestSystem::kPoses,
      Eigen::Matrix<double, 6, 6>(upper.triangularView<Eigen::StrictlyUpper>()));
  // Collecting again must rebuild the matrix, not append to it: a doubled matrix with the same
  // right-hand side would halve the solution.
  withUpper.accumulator.collectTriplets();
  const auto a = reference.accumulator.solveLinearSystem();
  const auto b = withUpper.accumulator.solveLinearSystem();
  ASSERT_TRUE(a && b);
  EXPECT_LE((*a - *b).norm(), 1e-14 * a->norm());
}

TEST(SparseHashAccumulator, EmptySystem) {
  Accumulator accumulator;
  accumulator.clearSystem(0);
  accumulator.collectTriplets();
  EXPECT_EQ(accumulator.systemMatrix().rows(), 0);
  EXPECT_EQ(accumulator.systemMatrix().cols(), 0);
  EXPECT_EQ(accumulator.systemDiagonal().size(), 0);
  // Zero unknowns count as solved: the result is an empty vector, not an empty optional.
  const auto x = accumulator.solveLinearSystem();
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->size(), 0);
}

TEST(SparseHashAccumulator, FailedSolvesAreReported) {
  // A pivot of exactly zero: the block cancels the smallest-normal diagonal entry.
  Accumulator accumulator;
  accumulator.clearSystem(2);
  accumulator.addBlock(0, 0, Eigen::Matrix<double, 1, 1>::Constant(-2.2250738585072014e-308));
  accumulator.addBlock(1, 1, Eigen::Matrix<double, 1, 1>::Constant(1.0));
  accumulator.addToRhs(0, Eigen::Vector2d(1, 1));
  accumulator.collectTriplets();
  EXPECT_EQ(accumulator.systemDiagonal()[0], 0.0);
  EXPECT_FALSE(accumulator.solveLinearSystem().has_value());
  // Damping makes the same system solvable.
  const Eigen::VectorXd d = Eigen::Vector2d(1, 1);
  // The damped diagonal becomes 0 + 1 = 1 and 1 + 1 = 2.
  EXPECT_TRUE(accumulator.solveLinearSystem(&d).has_value());
  // A non-finite coefficient.
  accumulator.addBlock(1, 0, Eigen::Matrix<double, 1, 1>::Constant(std::nan("")));
  accumulator.collectTriplets();
  // Damping can't help here, since it changes the diagonal alone and the NaN sits below it.
  EXPECT_FALSE(accumulator.solveLinearSystem(&d).has_value());
}

TEST(SparseHashAccumulator, IterativeSolveApproachesTheDirectOne) {
  TestSystem system(3);
  // Damped enough to be well conditioned, so that conjugate gradients converge in 2n steps.
  const Eigen::VectorXd d = system.accumulator.systemDiagonal();
  // Passing the diagonal itself as damping doubles the diagonal of the matrix.
  const auto direct = system.accumulator.solveLinearSystem(&d);
  system.accumulator.useIterativeSolver = true;
  system.accumulator.cgTolerance = 1e-12;
  const auto iterative = system.accumulator.solveLinearSystem(&d);
  ASSERT_TRUE(direct && iterative);
  EXPECT_LE((*direct - *iterative).norm(), 1e-6 * direct->norm());
}

TEST(SparseHashAccumulator, SolveTimeIsPrintedOnlyWhenAsked) {
  TestSystem system(4);
  ::testing::internal::CaptureStdout();
  system.accumulator.solveLinearSystem();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  system.accumulator.printSolveTime = true;
  ::testing::internal::CaptureStdout();
  system.accumulator.solveLinearSystem();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The character class includes e and the minus sign because a short time may be printed like
  // 5e-05.
  EXPECT_TRUE(::testing::internal::RE::FullMatch(printed, "Solving linear system: [0-9.e-]+s\\.\n"))
      << printed;
}

TEST(SparseHashAccumulator, KeyHashIsTheGoldenRatioCombination) {
  // The expected values pin the exact mixing, including the order of the key's fields and the
  // wrap-around of unsigned 64-bit arithmetic.
  const Accumulator::BlockKeyHash hash;
  EXPECT_EQ(hash({0, 0, 6, 6}), 15210372831691313820ULL);
  EXPECT_EQ(hash({12, 6, 8, 6}), 15210365408193111785ULL);
  // Offsets are sign-extended.
  EXPECT_EQ(hash({-1, 3, 1, 1}), 15210373312492960492ULL);
}

TEST(SparseHashAccumulator, OutOfRangeBlocksStopTheProcess) {
  // The threadsafe style runs each death test in a newly started process. The failing calls never
  // touch the accumulator of this process, so collectTriplets further down still works on it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Accumulator accumulator;
  accumulator.clearSystem(6);
  // The block would end at 1 + 6 = 7, one past the size of 6; that it holds zeros makes no
  // difference.
  EXPECT_DEATH(accumulator.addBlock6x6(1, 0, Eigen::Matrix<double, 6, 6>::Zero()),
               "Assertion \\(.*<= n\\) failed in ");
  EXPECT_DEATH(accumulator.addBlock(-1, 0, Eigen::Matrix2d::Zero()),
               "Assertion \\(key.row >= 0 && key.col >= 0\\) failed in ");
  EXPECT_DEATH(accumulator.addToRhs(4, Eigen::Vector3d::Zero()), "Assertion \\(.*\\) failed in ");
  accumulator.collectTriplets();
  const Eigen::VectorXd d = Eigen::VectorXd::Zero(5);
  EXPECT_DEATH(accumulator.solveLinearSystem(&d),
               "Assertion \\(d->size\\(\\) == rhs_.size\\(\\)\\) failed in ");
}

}  // namespace
}  // namespace rigcal
