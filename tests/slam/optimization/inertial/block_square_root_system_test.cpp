/*
 * Checks block-wise elimination of a least-squares system against a dense Householder
 * factorisation of the same numbers, along with its failure, reuse and read-out rules. Blocks and
 * residuals are keyed by their first scalar row and column; eliminate takes the pivot row group,
 * the column group and whether to drop the pivot rows afterwards. The tests then read the system
 * back as a dense [A b] and compare it with the reference, or look at pool positions through the
 * implementation class.
 */
#include "slam/optimization/inertial/block_square_root_system.h"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "slam/optimization/inertial/internal/block_square_root_system_impl.h"

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;

// Two row groups {0, 3} over two column groups {0, 3} of random 3x3 blocks, with residuals, and
// the same system as the dense 6x7 matrix [A b].
struct TwoByTwo {
  // The member initialiser has created `system` before this body runs, so blocks can be added at
  // once. Column 6 of `dense` is the right-hand side b.
  explicit TwoByTwo(unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    dense = MatrixXd::NullaryExpr(6, 7, [&] { return normal(random); });
    for (int row : {0, 3}) {
      for (int col : {0, 3}) system->addBlock(row, col, dense.block<3, 3>(row, col));
      system->setResidual(row, dense.block<3, 1>(row, 6));
    }
  }

  // The system read back as [A b].
  MatrixXd readBack() {
    MatrixXd out(6, 7);
    // denseBlock takes the first column, then the number of rows and of columns, so a block keyed
    // at column c lands at c minus the first argument.
    out << system->denseBlock(0, 6, 6), system->residualVector(6);
    return out;
  }

  MatrixXd dense;
  std::unique_ptr<slam::BlockSquareRootSystem> system = slam::createBlockSquareRootSystem();
};

// Qᵀ [A b] by a textbook Householder QR of the first three columns, with the reflected norm of
// step h equal to -n when the diagonal entry is positive and +n otherwise.
MatrixXd householderReference(MatrixXd m) {
  for (int h = 0; h < 3; ++h) {
    VectorXd v = m.col(h).tail(m.rows() - h);
    const double n = v.norm();
    // The sign is opposite to the diagonal entry, so the subtraction below adds magnitudes and
    // loses no digits. For the column (3, 4), n is 5, beta is -5 and v becomes (8, 4), which
    // reflects the column to (-5, 0).
    const double beta = m(h, h) > 0 ? -n : n;
    v[0] -= beta;
    v.normalize();
    // The reflection covers b as well. Columns before h already hold exact zeros in these rows, so
    // they stay as they are.
    m.bottomRows(m.rows() - h) -= 2 * v * (v.transpose() * m.bottomRows(m.rows() - h));
    // The product reaches beta and the zeros only up to rounding; writing them out makes them
    // exact for the next steps.
    m(h, h) = beta;
    m.col(h).tail(m.rows() - h - 1).setZero();
  }
  return m;
}

// Returns a marker text when nothing is thrown, so a missing exception shows up as a text
// mismatch. Exceptions of another type pass through and fail the test.
std::string outOfRangeText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::out_of_range& error) {
    return error.what();
  }
  return "no std::out_of_range";
}

TEST(BlockSquareRootSystem, EliminationWithDropLeavesTheRowsOfAHouseholderQr) {
  for (unsigned seed : {1u, 2u, 3u}) {
    TwoByTwo problem(seed);
    const MatrixXd expected = householderReference(problem.dense);
    ASSERT_TRUE(problem.system->eliminate(0, 0, true));
    const MatrixXd actual = problem.readBack();
    // Only row group 3 and columns 3 to 6 outlive the drop, so this corner is all that can be
    // compared with the reference.
    EXPECT_LT((actual.bottomRightCorner(3, 4) - expected.bottomRightCorner(3, 4)).norm(), 1e-12)
        << actual << "\n\n"
        << expected;
    // The pivot rows and the eliminated columns are gone.
    EXPECT_EQ(actual.topRows(3), MatrixXd::Zero(3, 7));
    EXPECT_EQ(actual.leftCols(3), MatrixXd::Zero(6, 3));
  }
}

TEST(BlockSquareRootSystem, EliminationWithoutDropKeepsTheTriangularFactor) {
  TwoByTwo problem(4);
  const MatrixXd expected = householderReference(problem.dense);
  ASSERT_TRUE(problem.system->eliminate(0, 0, false));
  const MatrixXd actual = problem.readBack();
  EXPECT_LT((actual - expected).norm(), 1e-12) << actual << "\n\n" << expected;
  const Matrix3d triangle = actual.topLeftCorner(3, 3);
  // The entries below the diagonal must be exact zeros. The 1e-12 bound above would let rounding
  // residue pass.
  EXPECT_EQ(triangle(1, 0), 0);
  EXPECT_EQ(triangle(2, 0), 0);
  EXPECT_EQ(triangle(2, 1), 0);
  EXPECT_EQ(actual.block(3, 0, 3, 3), Matrix3d::Zero());
  // The reflections keep the sum of squares of every column.
  EXPECT_NEAR(actual.col(6).squaredNorm(), problem.dense.col(6).squaredNorm(), 1e-12);
}

TEST(BlockSquareRootSystem, ParticipantsWithoutBlocksGetZeroBlocksAndResiduals) {
  // Row group 3 has a block in the eliminated column group only; row group 6 takes no part.
  auto system = slam::createBlockSquareRootSystem();
  MatrixXd dense = MatrixXd::Zero(6, 7);
  dense.topLeftCorner(3, 3) << 2, 1, 0, 0, 3, 1, 1, 0, 4;
  dense.block(0, 3, 3, 3).setConstant(1);
  dense.block(0, 6, 3, 1) << 1, 2, 3;
  // This block alone makes row group 3 take part. It has no block in column group 3 and no
  // residual, so both must be created as zeros before the reflections can move values into them.
  dense.block(3, 0, 3, 3).setIdentity();
  system->addBlock(0, 0, dense.topLeftCorner(3, 3));
  system->addBlock(0, 3, dense.block(0, 3, 3, 3));
  system->setResidual(0, dense.block(0, 6, 3, 1));
  system->addBlock(3, 0, dense.block(3, 0, 3, 3));
  system->addBlock(6, 3, Matrix3d::Constant(5));
  system->setResidual(6, Vector3d(7, 7, 7));
  ASSERT_TRUE(system->eliminate(0, 0, true));
  // Row group 3 carries what the reflections moved into it, as the dense factorisation does;
  // row group 6 is untouched.
  const MatrixXd expected = householderReference(dense);
  const MatrixXd read = system->denseBlock(3, 9, 3);
  const VectorXd residual = system->residualVector(9);
  // The read-out starts at column 3, so its column 0 stands for column 3 of the reference.
  EXPECT_LT((read.block(3, 0, 3, 3) - expected.block(3, 3, 3, 3)).norm(), 1e-12);
  EXPECT_LT((residual.segment(3, 3) - expected.block(3, 6, 3, 1)).norm(), 1e-12);
  EXPECT_EQ(read.block(6, 0, 3, 3), Matrix3d::Constant(5));
  EXPECT_EQ(residual.segment(6, 3), Vector3d::Constant(7));
}

TEST(BlockSquareRootSystem, AZeroPivotColumnFailsAtOnceAndChangesNothing) {
  TwoByTwo problem(5);
  Matrix3d pivot = problem.dense.block<3, 3>(0, 0);
  pivot.col(0).setZero();
  problem.system->addBlock(0, 0, pivot);
  // Zeroing the pivot column is not enough: the norm runs over all participating rows, so row
  // group 3 must be zero there too for the first step to be degenerate.
  problem.system->addBlock(3, 0, Matrix3d::Zero());
  const MatrixXd before = problem.readBack();
  EXPECT_FALSE(problem.system->eliminate(0, 0, true));
  // Compared exactly, since a failure at the first step must leave every value as it was, even
  // with the drop requested.
  EXPECT_EQ(problem.readBack(), before);
}

TEST(BlockSquareRootSystem, NonFiniteReflectionsFailLikeDegenerateOnes) {
  for (const double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    TwoByTwo problem(6);
    Matrix3d other = problem.dense.block<3, 3>(3, 0);
    // Column 0 is reflected first, so the bad value enters the very first norm and must be caught
    // before the reflection is applied to the other columns.
    other(1, 0) = bad;
    problem.system->addBlock(3, 0, other);
    EXPECT_FALSE(problem.system->eliminate(0, 0, true)) << bad;
    // Nothing spread: the other column group still reads finite.
    EXPECT_TRUE(problem.system->denseBlock(3, 6, 3).allFinite());
  }
}

TEST(BlockSquareRootSystem, AFailureAtALaterStepKeepsTheEarlierReflections) {
  // Column 1 equals column 0 in every participating row: after the first reflection the rest of
  // column 1 is zero, so the second step is degenerate.
  TwoByTwo problem(7);
  Matrix3d pivot = problem.dense.block<3, 3>(0, 0);
  Matrix3d other = problem.dense.block<3, 3>(3, 0);
  pivot.col(1) = pivot.col(0);
  other.col(1) = other.col(0);
  problem.system->addBlock(0, 0, pivot);
  problem.system->addBlock(3, 0, other);
  EXPECT_FALSE(problem.system->eliminate(0, 0, true));
  const MatrixXd read = problem.readBack();
  // The norm of column 0 over both row groups, which the first reflection leaves on the diagonal
  // up to its sign. The drop was requested, yet after a failure the pivot rows must still be there
  // to read.
  const double n = std::hypot(pivot.col(0).norm(), other.col(0).norm());
  EXPECT_NEAR(std::abs(read(0, 0)), n, 1e-12);
  EXPECT_EQ(read.block(1, 0, 5, 1), VectorXd::Zero(5));
}

TEST(BlockSquareRootSystem, AZeroDiagonalEntryReflectsToAPositiveNorm) {
  TwoByTwo problem(8);
  Matrix3d pivot = problem.dense.block<3, 3>(0, 0);
  // Zero counts as not positive, so the result is +n. A sign taken as 0 for a zero entry would
  // lose the norm altogether.
  pivot(0, 0) = 0;
  problem.system->addBlock(0, 0, pivot);
  const double n = std::hypot(pivot.col(0).norm(), problem.dense.block<3, 1>(3, 0).norm());
  ASSERT_TRUE(problem.system->eliminate(0, 0, false));
  EXPECT_NEAR(problem.readBack()(0, 0), n, 1e-12);
  // And a positive diagonal entry reflects to a negative one.
  TwoByTwo positive(9);
  const double diagonal = positive.dense(0, 0);
  ASSERT_TRUE(positive.system->eliminate(0, 0, false));
  // Comparing the two conditions covers either sign of the random diagonal entry, so the test does
  // not depend on what the seed yields.
  EXPECT_EQ(positive.readBack()(0, 0) < 0, diagonal > 0);
}

TEST(BlockSquareRootSystem, MissingKeysThrowTheHashMapText) {
  TwoByTwo problem(10);
  const std::string text = "absl::container_internal::raw_hash_map<>::at";
  // Here the column group is missing, in the next call the row group, and in the last one both;
  // all three must give the same text.
  EXPECT_EQ(outOfRangeText([&] { problem.system->eliminate(0, 6, true); }), text);
  EXPECT_EQ(outOfRangeText([&] { problem.system->eliminate(9, 0, true); }), text);
  auto empty = slam::createBlockSquareRootSystem();
  EXPECT_EQ(outOfRangeText([&] { empty->eliminate(0, 0, false); }), text);
}

TEST(BlockSquareRootSystem, RemovedBlocksAndClearedColumnGroupsAreReused) {
  TwoByTwo problem(11);
  // Positions are visible only on the implementation class. The reference cast throws
  // std::bad_cast if the factory returns another type.
  auto& impl = dynamic_cast<slam::BlockSquareRootSystemImpl&>(*problem.system);
  const int freedPosition = impl.blockPosition(0, 3);
  ASSERT_TRUE(problem.system->eliminate(0, 0, true));
  EXPECT_EQ(impl.blockPosition(0, 3), -1);
  EXPECT_EQ(impl.columnRecordPosition(0), -1);
  problem.system->addBlock(12, 3, Matrix3d::Identity());
  EXPECT_EQ(impl.blockPosition(12, 3), freedPosition);
  // The freed column group record goes to the next new column group.
  const int freedRecord = 0;
  problem.system->addBlock(3, 9, Matrix3d::Identity());
  EXPECT_EQ(impl.columnRecordPosition(9), freedRecord);

  problem.system->clear();
  EXPECT_EQ(problem.system->residualVector(6), VectorXd::Zero(6));
  problem.system->addBlock(0, 21, Matrix3d::Identity());
  problem.system->addBlock(0, 24, Matrix3d::Identity());
  // Before the clear, record 0 belonged to column group 9 and record 1 to column group 3. Clearing
  // frees both, and they are handed out again from the higher one down.
  EXPECT_EQ(impl.columnRecordPosition(21), 1);
  EXPECT_EQ(impl.columnRecordPosition(24), 0);
}

TEST(BlockSquareRootSystem, ReadOutsOfAnEmptySystemAreZero) {
  auto system = slam::createBlockSquareRootSystem();
  EXPECT_EQ(system->residualVector(5), VectorXd::Zero(5));
  EXPECT_EQ(system->denseBlock(3, 4, 6), MatrixXd::Zero(4, 6));
  // Sized 2 beforehand so that the checks below prove the export shrinks its outputs rather than
  // leaving them alone.
  Eigen::SparseMatrix<double> matrix(2, 2);
  Eigen::SparseVector<double> vector(2);
  system->exportSparse(matrix, vector);
  EXPECT_EQ(matrix.rows(), 0);
  EXPECT_EQ(matrix.cols(), 0);
  EXPECT_EQ(vector.size(), 0);
}

TEST(BlockSquareRootSystem, BlocksAndResidualsAreReplacedAndReadAtTheirKeys) {
  auto system = slam::createBlockSquareRootSystem();
  system->addBlock(3, 6, Matrix3d::Constant(1));
  // The replacement is narrower than the first block, so column 8 must read zero and not the old
  // ones. The shorter residual below does the same for row 5.
  system->addBlock(3, 6, (Eigen::Matrix<double, 3, 2>() << 1, 2, 3, 4, 5, 6).finished());
  system->setResidual(3, Vector3d(1, 1, 1));
  system->setResidual(3, Eigen::Vector2d(7, 8));
  MatrixXd expected = MatrixXd::Zero(6, 4);
  // The block's key column 6 falls on column 1 here because the read-out starts at column 5.
  expected.block<3, 2>(3, 1) << 1, 2, 3, 4, 5, 6;
  EXPECT_EQ(system->denseBlock(5, 6, 4), expected);
  EXPECT_EQ(system->residualVector(6), (VectorXd(6) << 0, 0, 0, 7, 8, 0).finished());
  // Outside the requested extent the read-outs refuse instead of writing past their buffers.
  EXPECT_THROW(system->denseBlock(6, 4, 3), std::invalid_argument);
  // The residual covers rows 3 and 4, so it needs a length of at least 5.
  EXPECT_THROW(system->residualVector(4), std::invalid_argument);
  EXPECT_THROW(system->addBlock(0, 0, MatrixXd::Zero(5, 4)), std::invalid_argument);
  EXPECT_THROW(system->setResidual(0, VectorXd::Zero(17)), std::invalid_argument);
}

TEST(BlockSquareRootSystem, ExportsEveryBlockEntryAndResidualValue) {
  auto system = slam::createBlockSquareRootSystem();
  const Matrix3d block = (Matrix3d() << 1, 0, 2, 0, 3, 0, 4, 0, 5).finished();
  system->addBlock(0, 3, block);
  system->addBlock(6, 0, Eigen::Matrix<double, 2, 3>::Constant(9));
  system->setResidual(0, Vector3d(1, 0, 2));
  system->setResidual(6, Eigen::Vector2d(3, 4));
  Eigen::SparseMatrix<double> matrix;
  Eigen::SparseVector<double> vector;
  system->exportSparse(matrix, vector);
  // The extent runs to the end of the furthest block: row group 6 with two rows gives 8, column
  // group 3 with three columns gives 6.
  EXPECT_EQ(matrix.rows(), 8);
  EXPECT_EQ(matrix.cols(), 6);
  // Zeros of the blocks are stored entries too.
  EXPECT_EQ(matrix.nonZeros(), 9 + 6);
  MatrixXd expected = MatrixXd::Zero(8, 6);
  expected.block<3, 3>(0, 3) = block;
  expected.block<2, 3>(6, 0).setConstant(9);
  EXPECT_EQ(MatrixXd(matrix), expected);
  EXPECT_EQ(vector.size(), 8);
  // Three values of row group 0, its zero included, and two of row group 6. Rows 3 to 5 have no
  // residual and get no entry.
  EXPECT_EQ(vector.nonZeros(), 5);
  EXPECT_EQ(VectorXd(vector), (VectorXd(8) << 1, 0, 2, 0, 0, 0, 3, 4).finished());
  // Eigen expects the inner indices of a sparse vector in rising order; the strict comparison also
  // rules out duplicates.
  for (int k = 1; k < vector.nonZeros(); ++k) {
    EXPECT_LT(vector.innerIndexPtr()[k - 1], vector.innerIndexPtr()[k]);
  }
}

}  // namespace
