/*
 * Compares the Schur linear system with plain dense Eigen algebra on small systems, in single and
 * double precision. Unknowns are ordered reduced part, dense part, eliminated blocks; makeSystem
 * builds such a matrix and feed hands it over as blocks, calling resize, then setZero, then
 * addBlock. setDamping may follow, after which the results of solve and marginalize are checked
 * against damped, the reference that scales the diagonal by 1 + λ. Tests with hand-written numbers
 * cover damping, refused solutions and where exported blocks are placed.
 */
#include "slam/optimization/schur_linear_system.h"

#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <gtest/gtest.h>

namespace {

// A random symmetric positive definite system with the structure the Schur linear system relies
// on: reduced variables of 3 unknowns, a dense part coupled to itself and the reduced part, and
// eliminated diagonal blocks (small and large) coupled only to the reduced part.
struct StructuredSystem {
  // Sizes count unknowns, not variables: four reduced variables give 12.
  int reducedSize = 0;
  int denseSize = 0;
  std::vector<int> reducedVariables;  // sizes, in order
  std::vector<int> eliminatedBlocks;  // sizes, in order
  // Undamped and fully symmetric, both triangles filled; g is the right-hand side of h x = g.
  Eigen::MatrixXd h;
  Eigen::VectorXd g;

  int totalSize() const { return static_cast<int>(h.rows()); }
};

StructuredSystem makeSystem(int reducedVariables, int denseSize,
                            const std::vector<int>& eliminatedBlocks, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  StructuredSystem system;
  system.reducedVariables.assign(reducedVariables, 3);
  system.reducedSize = 3 * reducedVariables;
  system.denseSize = denseSize;
  system.eliminatedBlocks = eliminatedBlocks;
  int total = system.reducedSize + denseSize;
  for (const int size : eliminatedBlocks) total += size;
  const int nc = system.reducedSize;

  const auto randomMatrix = [&](int rows, int cols) {
    Eigen::MatrixXd m(rows, cols);
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) m(i, j) = uniform(random);
    }
    return m;
  };
  const auto spd = [&](int size, double shift) {
    const Eigen::MatrixXd a = randomMatrix(size, size);
    // a aᵀ alone may be singular; the shift lifts its eigenvalues to at least the total size n.
    // The couplings have entries of at most 0.3, so their norm is at most 0.3 · n / 2 = 0.15 n and
    // the whole matrix is positive definite too.
    return Eigen::MatrixXd(a * a.transpose() + shift * Eigen::MatrixXd::Identity(size, size));
  };

  // Starting from zero leaves no coupling between eliminated blocks or between them and the dense
  // part, as the structure requires.
  Eigen::MatrixXd h = Eigen::MatrixXd::Zero(total, total);
  h.topLeftCorner(nc, nc) = spd(nc, total);
  int start = nc;
  // Reads start by reference, so it must run before start moves on to the next block.
  const auto couple = [&](int size) {
    const Eigen::MatrixXd coupling = 0.3 * randomMatrix(size, nc);
    h.block(start, 0, size, nc) = coupling;
    h.block(0, start, nc, size) = coupling.transpose();
  };
  if (denseSize > 0) {
    h.block(start, start, denseSize, denseSize) = spd(denseSize, total);
    couple(denseSize);
    start += denseSize;
  }
  for (const int size : eliminatedBlocks) {
    h.block(start, start, size, size) = spd(size, total);
    couple(size);
    start += size;
  }
  system.h = h;
  system.g = randomMatrix(total, 1);
  return system;
}

// Feeds the lower triangle of the system block by block: diagonal blocks split into two added
// halves, off-diagonal blocks at their variables' offsets, and a few blocks above the diagonal
// that must be ignored.
void feed(const StructuredSystem& system, slam::SchurLinearSystem& linear) {
  // resize fixes the partition and setZero clears what an earlier system left, so both come before
  // the first addBlock.
  linear.resize(system.totalSize(), system.reducedSize, system.denseSize);
  linear.setZero();
  std::vector<std::pair<int, int>> ranges;  // (start, size) of every variable
  int start = 0;
  for (const int size : system.reducedVariables) {
    ranges.push_back({start, size});
    start += size;
  }
  // The dense part as two variables: 1 + the rest, so that it has an off-diagonal block.
  if (system.denseSize > 0) {
    ranges.push_back({start, 1});
    if (system.denseSize > 1) ranges.push_back({start + 1, system.denseSize - 1});
    start += system.denseSize;
  }
  for (const int size : system.eliminatedBlocks) {
    ranges.push_back({start, size});
    start += size;
  }
  for (const auto& [row, rows] : ranges) {
    for (const auto& [col, cols] : ranges) {
      const Eigen::MatrixXd block = system.h.block(row, col, rows, cols);
      if (block.isZero(0.0)) continue;
      if (row == col) {
        // Two halves that sum to the block show that addBlock accumulates; if it overwrote, the
        // diagonal blocks would come out halved.
        const Eigen::MatrixXd half = 0.5 * block;
        linear.addBlock(row, col, Eigen::MatrixXd(half));
        linear.addBlock(row, col, Eigen::MatrixXd(block - half));
      } else {
        linear.addBlock(row, col, block);
      }
    }
  }
}

Eigen::MatrixXd damped(const Eigen::MatrixXd& h, double lambda) {
  Eigen::MatrixXd result = h;
  result.diagonal() *= 1 + lambda;
  return result;
}

// Keeps the lower triangle and rebuilds the upper one from it. The source is a separate matrix, so
// nothing is read after being overwritten.
Eigen::MatrixXd mirroredLower(const Eigen::MatrixXd& full) {
  Eigen::MatrixXd result = full;
  result.triangularView<Eigen::StrictlyUpper>() = full.transpose();
  return result;
}

template <class T>
class SchurLinearSystemPrecision : public ::testing::Test {
 protected:
  static constexpr bool kSingle = std::is_same<T, float>::value;
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;
  using Matrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

  std::unique_ptr<slam::SchurLinearSystem> linear = slam::createSchurLinearSystem(kSingle);
  double tolerance = kSingle ? 1e-4 : 1e-9;
};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SchurLinearSystemPrecision, Precisions);

TYPED_TEST(SchurLinearSystemPrecision, SolveEqualsADenseFactorizationOfTheExportedSystem) {
  using Vector = typename TestFixture::Vector;
  // Small and large eliminated blocks, with and without a dense part.
  const std::vector<StructuredSystem> systems = {
      makeSystem(4, 9, {3, 3, 6, 3, 4}, 1),
      makeSystem(2, 0, {3, 1, 2, 5}, 2),
      makeSystem(3, 2, {3}, 3),
      makeSystem(5, 0, {}, 4),
      makeSystem(0, 9, {3, 3}, 5),
  };
  // One object takes all five systems in turn, so feed must leave nothing behind from the one
  // before. The list includes systems with no dense part, no eliminated block and no reduced
  // variable.
  for (const StructuredSystem& system : systems) {
    feed(system, *this->linear);
    Eigen::MatrixXd full;
    this->linear->exportSystem(false, system.g, &full, nullptr, nullptr);
    ASSERT_LT((mirroredLower(full) - system.h).norm(), 1e-5 * system.h.norm());

    for (const double lambda : {0.0, 0.01, 1.0}) {
      // The blocks are fed once and solved for three values of λ, so damping must replace the
      // former value and leave the stored diagonal undamped.
      this->linear->setDamping(lambda);
      const Vector g = system.g.cast<TypeParam>();
      Vector x(system.totalSize());
      ASSERT_TRUE(this->linear->solve(x, g));
      // The reference uses the exported matrix instead of system.h, so rounding of the stored
      // entries to float does not count as an error of the solve.
      const Eigen::VectorXd expected = damped(mirroredLower(full), lambda).ldlt().solve(system.g);
      EXPECT_LT((x.template cast<double>() - expected).norm(), this->tolerance * expected.norm())
          << "lambda " << lambda << ", size " << system.totalSize();
      // The mixed form: double solution of a single-precision right-hand side.
      Eigen::VectorXd xd(system.totalSize());
      // The right-hand side is rounded to float, so the tolerance is 1e-4 even when the system
      // works in double.
      ASSERT_TRUE(this->linear->solve(xd, Eigen::VectorXf(system.g.cast<float>())));
      EXPECT_LT((xd - expected).norm(), 1e-4 * expected.norm());
    }
  }
}

TYPED_TEST(SchurLinearSystemPrecision, MarginalizeEqualsTheDenseSchurComplement) {
  using Vector = typename TestFixture::Vector;
  using Matrix = typename TestFixture::Matrix;
  const StructuredSystem system = makeSystem(4, 9, {3, 6, 3}, 7);
  const int nc = system.reducedSize;
  const double lambda = 0.1;
  feed(system, *this->linear);
  this->linear->setDamping(lambda);
  const Eigen::MatrixXd h = damped(system.h, lambda);
  // Keeps the first two reduced variables, then all four. With 33 unknowns that removes 27 and 21,
  // so in the first case reduced unknowns are eliminated as well. The second call works on the
  // blocks fed before the first one.
  for (const int count : {6, nc}) {
    const int rest = system.totalSize() - count;
    const Eigen::MatrixXd hrr = h.bottomRightCorner(rest, rest);
    const Eigen::MatrixXd hrk = h.bottomLeftCorner(rest, count);
    const Eigen::MatrixXd expectedMatrix =
        h.topLeftCorner(count, count) - hrk.transpose() * hrr.ldlt().solve(hrk);
    const Eigen::VectorXd expectedVector =
        system.g.head(count) - hrk.transpose() * hrr.ldlt().solve(system.g.tail(rest));

    Matrix matrix;
    Vector vector;
    ASSERT_TRUE(
        this->linear->marginalize(Vector(system.g.cast<TypeParam>()), 0, count, matrix, vector));
    EXPECT_LT((matrix.template cast<double>() - expectedMatrix).norm(),
              this->tolerance * expectedMatrix.norm())
        << count;
    EXPECT_LT((vector.template cast<double>() - expectedVector).norm(),
              this->tolerance * expectedVector.norm())
        << count;
  }
}

TEST(SchurLinearSystem, DampingMultipliesOnlyTheDiagonalsOfDiagonalBlocks) {
  // One reduced variable of 2 unknowns and one eliminated unknown: H = [[4, 1, 2], [1, 5, 0],
  // [2, 0, 3]], with λ = 1 its damped form doubles 4, 5 and 3 only.
  const auto linear = slam::createSchurLinearSystem(false);
  linear->resize(3, 2, 0);
  linear->setZero();
  linear->addBlock(0, 0, Eigen::MatrixXd((Eigen::Matrix2d() << 4, 1, 1, 5).finished()));
  linear->addBlock(2, 0, Eigen::MatrixXd((Eigen::RowVector2d() << 2, 0).finished()));
  linear->addBlock(0, 2, Eigen::MatrixXd((Eigen::Vector2d() << 9, 9).finished()));  // ignored
  linear->addBlock(2, 2, Eigen::MatrixXd::Constant(1, 1, 3.0));
  const Eigen::Vector3d g(1, -2, 0.5);
  Eigen::Matrix3d expected;
  expected << 8, 1, 2, 1, 10, 0, 2, 0, 6;
  linear->setDamping(1.0);
  Eigen::VectorXd x(3);
  ASSERT_TRUE(linear->solve(x, Eigen::VectorXd(g)));
  EXPECT_LT((x - expected.ldlt().solve(g)).norm(), 1e-14);

  // The undamped Schur matrix, the damping kept for the next solve.
  Eigen::MatrixXd schur;
  linear->exportSystem(false, g, nullptr, &schur, nullptr);
  Eigen::Matrix2d undamped;
  // The eliminated unknown couples only to the first one, so only entry (0, 0) changes: 4 - 2 · 2
  // / 3 ≈ 2.67. Damped, it is 8 - 2 · 2 / 6 ≈ 7.33.
  undamped << 4 - 4.0 / 3, 1, 1, 5;
  EXPECT_LT((schur - undamped).norm(), 1e-14);
  Eigen::VectorXd again(3);
  ASSERT_TRUE(linear->solve(again, Eigen::VectorXd(g)));
  // Exact equality: an export without damping must not disturb the λ or the blocks used by the
  // next solve.
  EXPECT_EQ(again, x);
  linear->exportSystem(true, g, nullptr, &schur, nullptr);
  EXPECT_NEAR(schur(0, 0), 8 - 4.0 / 6, 1e-14);
  // resize and setZero keep the damping.
  linear->resize(1, 0, 0);
  linear->setZero();
  linear->addBlock(0, 0, Eigen::MatrixXd::Constant(1, 1, 2.0));
  Eigen::VectorXd single(1);
  ASSERT_TRUE(linear->solve(single, Eigen::VectorXd(Eigen::VectorXd::Constant(1, 8.0))));
  // λ is still 1, so the diagonal 2 counts as 4 and x is 2.
  EXPECT_EQ(single[0], 8.0 / (2.0 * 2.0));
}

TEST(SchurLinearSystem, RefusesUnsoundFactorsAndHugeOrNanSolutions) {
  const auto linear = slam::createSchurLinearSystem(false);
  linear->resize(2, 2, 0);
  linear->setZero();
  // Symmetric but indefinite, with eigenvalues 1 and -1, so no Cholesky factor exists and solve
  // must report false.
  linear->addBlock(0, 0, Eigen::MatrixXd((Eigen::Matrix2d() << 1, 0, 0, -1).finished()));
  Eigen::VectorXd x(2);
  EXPECT_FALSE(linear->solve(x, Eigen::VectorXd(Eigen::VectorXd::Ones(2))));

  linear->resize(1, 1, 0);
  linear->setZero();
  linear->addBlock(0, 0, Eigen::MatrixXd::Constant(1, 1, 1.0));
  Eigen::VectorXd single(1);
  // With a matrix of 1 the solution equals the right-hand side: 1e100 is still accepted and 1e101
  // is not.
  EXPECT_TRUE(linear->solve(single, Eigen::VectorXd(Eigen::VectorXd::Constant(1, 1e100))));
  EXPECT_FALSE(linear->solve(single, Eigen::VectorXd(Eigen::VectorXd::Constant(1, 1e101))));
  EXPECT_FALSE(linear->solve(single, Eigen::VectorXd(Eigen::VectorXd::Constant(
                                         1, std::numeric_limits<double>::quiet_NaN()))));
  // In single precision only infinities are beyond the limit.
  const auto singlePrecision = slam::createSchurLinearSystem(true);
  singlePrecision->resize(1, 1, 0);
  singlePrecision->setZero();
  // 1e10 / 1e-30 = 1e40 is beyond the largest float, about 3.4e38, so the solution becomes
  // infinite.
  singlePrecision->addBlock(0, 0, Eigen::MatrixXf::Constant(1, 1, 1e-30f));
  Eigen::VectorXf singleX(1);
  EXPECT_FALSE(
      singlePrecision->solve(singleX, Eigen::VectorXf(Eigen::VectorXf::Constant(1, 1e10f))));
}

TEST(SchurLinearSystem, OneEliminatedUnknownIsDividedByItsDampedDiagonal) {
  const auto linear = slam::createSchurLinearSystem(false);
  // Neither a reduced nor a dense part: the one unknown is an eliminated block, and x = 3 / 6 =
  // 0.5.
  linear->resize(1, 0, 0);
  linear->setZero();
  linear->addBlock(0, 0, Eigen::MatrixXd::Constant(1, 1, 4.0));
  linear->setDamping(0.5);
  Eigen::VectorXd x(1);
  ASSERT_TRUE(linear->solve(x, Eigen::VectorXd(Eigen::VectorXd::Constant(1, 3.0))));
  EXPECT_DOUBLE_EQ(x[0], 3.0 / (4.0 * 1.5));
}

TEST(SchurLinearSystem, ExportPlacesEveryKindOfBlock) {
  // Reduced [0, 3), dense [3, 5), block-diagonal [5, 6).
  const auto linear = slam::createSchurLinearSystem(false);
  linear->resize(6, 3, 2);
  linear->setZero();
  linear->addBlock(0, 0, Eigen::MatrixXd::Constant(1, 1, 1.0));   // reduced diagonal block
  linear->addBlock(1, 1, Eigen::MatrixXd::Constant(2, 2, 2.0));   // reduced diagonal block
  linear->addBlock(1, 0, Eigen::MatrixXd::Constant(2, 1, 3.0));   // reduced, below the diagonal
  linear->addBlock(3, 3, Eigen::MatrixXd::Constant(2, 2, 4.0));   // dense diagonal block
  linear->addBlock(3, 0, Eigen::MatrixXd::Constant(2, 1, 5.0));   // dense to reduced: coupling
  linear->addBlock(5, 5, Eigen::MatrixXd::Constant(1, 1, 6.0));   // eliminated diagonal block
  linear->addBlock(5, 1, Eigen::MatrixXd::Constant(1, 2, 7.0));   // eliminated to reduced
  linear->addBlock(0, 5, Eigen::MatrixXd::Constant(1, 1, 99.0));  // above: ignored
  Eigen::MatrixXd full;
  // Damped export, but setDamping was not called and the diagonal comes out as fed, so λ starts at
  // zero.
  linear->exportSystem(true, Eigen::VectorXd::Zero(6), &full, nullptr, nullptr);
  Eigen::MatrixXd expected(6, 6);
  // The export fills both triangles: the 5s in the first row mirror the block fed at (3, 0), while
  // the 99 at (0, 5) leaves a zero.
  expected << 1, 3, 3, 5, 5, 0,  //
      3, 2, 2, 0, 0, 7,          //
      3, 2, 2, 0, 0, 7,          //
      5, 0, 0, 4, 4, 0,          //
      5, 0, 0, 4, 4, 0,          //
      0, 7, 7, 0, 0, 6;
  EXPECT_EQ(full, expected);
}

}  // namespace
