/*
 * Checks the sums and solves of a block-sparse least-squares system against dense Eigen
 * arithmetic. Scripted problems hand out ready-made residuals and Jacobian blocks; the system
 * accumulates them, and the expected results are built separately, as JᵀJ and −Jᵀr of the same
 * blocks or written out by hand. The usual path is attach, evaluate with true, then reading the
 * equations back or solving them, while marginalize is handed the problem directly, without
 * attach. The typed tests run in float and double on a random problem; the rest use double.
 */
#include "slam/optimization/block_sparse_system.h"

#include <limits>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <gtest/gtest.h>

#include "tests/slam/optimization/scripted_problem.h"

namespace {

template <class Scalar>
using Problem = test_support::ScriptedProblem<Scalar>;

// Draws in double and rounds to Scalar afterwards, so one seed gives the float and double tests
// the same problem up to rounding. Changing the order of the draws changes everything drawn later.
template <class Scalar>
typename Problem<Scalar>::RowMajor randomBlock(std::mt19937& random, int rows, int cols) {
  std::uniform_real_distribution<double> uniform(-1, 1);
  typename Problem<Scalar>::RowMajor block(rows, cols);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) block(i, j) = static_cast<Scalar>(uniform(random));
  }
  return block;
}

// Each pair in variables is a first column and a column count. The Jacobian blocks keep the order
// of the list, which need not be ascending.
template <class Scalar>
typename Problem<Scalar>::Block randomResidual(std::mt19937& random,
                                               const std::vector<std::pair<int, int>>& variables,
                                               int rows) {
  typename Problem<Scalar>::Block block;
  block.residual = randomBlock<Scalar>(random, rows, 1);
  for (const auto& [column, cols] : variables) {
    block.jacobians.push_back({column, randomBlock<Scalar>(random, rows, cols)});
  }
  return block;
}

// A problem shaped like a visual-inertial bundle adjustment. Reduced part: two poses of
// position and orientation (3 + 3 unknowns each) [0, 12); dense part: two velocity-and-biases
// blocks [12, 30); block-diagonal part: four points [30, 42). Its residual kinds have 1, 2, 3, 6,
// 9, 15 and 26 rows.
template <class Scalar>
std::unique_ptr<Problem<Scalar>> inertialProblem(unsigned seed) {
  std::mt19937 random(seed);
  auto problem = std::make_unique<Problem<Scalar>>(46, 42);
  problem->variableLayout.firstColumn = 0;
  problem->variableLayout.reducedSize = 12;
  // First column 12 and 18 columns, so the segment ends at 30, where the points begin.
  problem->variableLayout.segments.push_back({12, 18, slam::VariableLayout::SegmentKind::DENSE});
  const std::pair<int, int> p0{0, 3}, q0{3, 3}, p1{6, 3}, q1{9, 3}, v0{12, 9}, v1{21, 9};
  for (int point = 0; point < 4; ++point) {
    const std::pair<int, int> x{30 + 3 * point, 3};
    problem->blocks.push_back(randomResidual<Scalar>(random, {p0, q0, x}, 2));
    // The point comes first here, so for point 0 the columns run 30, 6, 9: products must land in
    // the right triangle whatever the order of a block's variables.
    problem->blocks.push_back(randomResidual<Scalar>(random, {x, p1, q1}, 3));
  }
  problem->blocks.push_back(randomResidual<Scalar>(random, {p0, q0, p1, q1}, 6));
  problem->blocks.push_back(randomResidual<Scalar>(random, {v1}, 9));
  problem->blocks.push_back(randomResidual<Scalar>(random, {v0, q1}, 1));
  problem->blocks.push_back(randomResidual<Scalar>(random, {p0, q0, v0, p1, q1, v1}, 15));
  problem->blocks.push_back(randomResidual<Scalar>(random, {p0, q0, v0, p1, q1, v1}, 26));
  // Priors that keep every unknown observed.
  for (int column = 0; column < 42; column += 3) {
    // Fourteen 3 × 3 blocks at columns 0, 3, ..., 39. With random draws they give J full column
    // rank, which makes JᵀJ positive definite and the reference factorizations well defined.
    problem->blocks.push_back(randomResidual<Scalar>(random, {{column, 3}}, 3));
  }
  return problem;
}

// Keeps the lower triangle and overwrites the strict upper one with its transpose, so entry (5, 2)
// also lands at (2, 5). Whatever the export left above the diagonal has no influence on the
// comparisons.
Eigen::MatrixXd mirroredLower(const Eigen::MatrixXd& full) {
  Eigen::MatrixXd result = full;
  result.triangularView<Eigen::StrictlyUpper>() = full.transpose();
  return result;
}

template <class Scalar>
Eigen::MatrixXd exportedMatrix(slam::BlockSparseSystem<Scalar>& system, int size) {
  Eigen::MatrixXd full;
  // The null pointers stand for outputs not wanted here. With a zero vector the result is compared
  // with the undamped JᵀJ, even after setDamping.
  system.linearSystem().exportSystem(false, Eigen::VectorXd::Zero(size), &full, nullptr, nullptr);
  return mirroredLower(full);
}

template <class Scalar>
class BlockSparseSystemPrecision : public ::testing::Test {
 protected:
  std::unique_ptr<slam::BlockSparseSystem<Scalar>> system = slam::createBlockSparseSystem<Scalar>();
  // Relative to the norm of the expected value: about 84 float epsilons or 4500 double epsilons,
  // to allow for rounding summed over many blocks.
  double tolerance = std::is_same<Scalar, float>::value ? 1e-5 : 1e-12;
};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BlockSparseSystemPrecision, Precisions);

TYPED_TEST(BlockSparseSystemPrecision, AccumulatesTheNormalEquationsAndSolvesTheDampedSystem) {
  const auto problem = inertialProblem<TypeParam>(11);
  this->system->attach(problem.get());
  Eigen::VectorXd state(problem->ambientSize());
  this->system->evaluate(state, true);

  const Eigen::MatrixXd jacobian = problem->denseJacobian();
  const Eigen::MatrixXd h = jacobian.transpose() * jacobian;
  // The minus sign makes this the right-hand side of H · step = g, whose solution lowers the
  // linearized cost. The reference is computed in double for both precisions.
  const Eigen::VectorXd g = -jacobian.transpose() * problem->denseResidual();
  EXPECT_LT((exportedMatrix(*this->system, 42) - h).norm(), this->tolerance * h.norm());
  EXPECT_LT((this->system->rightHandSide().template cast<double>() - g).norm(),
            this->tolerance * g.norm());

  this->system->setDamping(0.5);
  typename slam::LinearizedSystem<TypeParam>::Step step(42);
  ASSERT_TRUE(this->system->solveStep(step));
  Eigen::MatrixXd dampedH = h;
  // Damping λ scales the diagonal by 1 + λ instead of adding λ: with 0.5 an entry of 4 becomes 6,
  // and off-diagonal entries stay.
  dampedH.diagonal() *= 1.5;
  const Eigen::VectorXd expected = dampedH.ldlt().solve(g);
  // Solving magnifies rounding by the conditioning of the matrix, hence a bound a hundred times
  // wider than for the sums.
  EXPECT_LT((step.template cast<double>() - expected).norm(),
            100 * this->tolerance * expected.norm());

  // A cost-only evaluation leaves the equations as they were.
  problem->blocks.clear();
  // With the blocks gone, an evaluation that rebuilt the equations would lose h and g, so
  // agreement with both shows that they were left alone.
  this->system->evaluate(state, false);
  EXPECT_LT((exportedMatrix(*this->system, 42) - h).norm(), this->tolerance * h.norm());
  EXPECT_LT((this->system->rightHandSide().template cast<double>() - g).norm(),
            this->tolerance * g.norm());
}

TYPED_TEST(BlockSparseSystemPrecision, ComputeGradientGivesTheRightHandSideAndTheSchurMatrix) {
  const auto problem = inertialProblem<TypeParam>(12);
  using Vector = typename Problem<TypeParam>::Vector;
  problem->information.gradientSegments.push_back({3, Vector::Constant(3, 2)});
  this->system->attach(problem.get());
  Eigen::VectorXd state(problem->ambientSize()), gradient;
  Eigen::MatrixXd schur;
  ASSERT_TRUE(this->system->computeGradient(state, gradient, problem.get(), &schur));
  const Eigen::MatrixXd jacobian = problem->denseJacobian();
  Eigen::VectorXd expected = -jacobian.transpose() * problem->denseResidual();
  // An information segment enters the right-hand side with a plus sign, unlike Jᵀr: entries 3 to 5
  // each grow by 2.
  expected.segment(3, 3) += Eigen::Vector3d::Constant(2);
  EXPECT_LT((gradient - expected).norm(), this->tolerance * expected.norm());

  // The Schur complement of the points and velocities, with the damping given last (0 here).
  const Eigen::MatrixXd h = jacobian.transpose() * jacobian;
  // Columns 12 to 41 are the 30 eliminated unknowns; the 12 pose columns remain.
  const Eigen::MatrixXd hee = h.bottomRightCorner(30, 30);
  const Eigen::MatrixXd hec = h.bottomLeftCorner(30, 12);
  const Eigen::MatrixXd expectedSchur =
      h.topLeftCorner(12, 12) - hec.transpose() * hee.ldlt().solve(hec);
  EXPECT_LT((schur - expectedSchur).norm(), 100 * this->tolerance * expectedSchur.norm());
}

TEST(BlockSparseSystem, AddsEachProductOnceAndSumsSharedColumns) {
  auto system = slam::createBlockSparseSystem<double>();
  Problem<double> problem(6, 9);  // no layout: everything is reduced
  Problem<double>::RowMajor a(2, 3), b(2, 3), c(2, 3);
  a << 1, 2, 3, 4, 5, 6;
  b << -1, 0, 2, 1, 1, 1;
  c << 0.5, 0.25, 1, 2, -3, 1;
  // Blocks at 6 then 0, and two blocks sharing column 3.
  problem.blocks.push_back({Eigen::Vector2d(1, -1), {{6, a}, {0, b}}});
  // Both blocks act on columns 3 to 5, so the effective Jacobian is b + c and the cross products
  // bᵀc and cᵀb count too. Entry (3, 3) is (−0.5)² + 3² = 9.25; the squares of b and c alone would
  // give 6.25.
  problem.blocks.push_back({Eigen::Vector2d(0.5, 2), {{3, b}, {3, c}}});
  // A block whose variables are all fixed adds nothing.
  problem.blocks.push_back({Eigen::Vector2d(7, 7), {}});
  system->attach(&problem);
  Eigen::VectorXd state(6);
  system->evaluate(state, true);
  const Eigen::MatrixXd jacobian = problem.denseJacobian();
  const Eigen::MatrixXd expected = jacobian.transpose() * jacobian;
  EXPECT_LT((exportedMatrix(*system, 9) - expected).norm(), 1e-13);
  // The right-hand side is −Jᵀr, so adding Jᵀr must leave nearly zero.
  EXPECT_LT((system->rightHandSide() + jacobian.transpose() * problem.denseResidual()).norm(),
            1e-13);
}

TEST(BlockSparseSystem, TakesInformationBlocksOnlyOnOrBelowTheDiagonal) {
  auto system = slam::createBlockSparseSystem<double>();
  Problem<double> problem(0, 9);
  Problem<double>::RowMajor block(3, 3);
  // Not symmetric, so that a transposed copy would be noticed.
  block << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  problem.information.hessianBlocks.push_back({3, 6, block});  // above: ignored
  problem.information.hessianBlocks.push_back({6, 3, block});
  problem.information.gradientSegments.push_back({6, Eigen::Vector3d(1, 2, 3)});
  system->attach(&problem);
  Eigen::VectorXd state(0);
  system->evaluate(state, true);
  Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(9, 9);
  // The first index is the row: {6, 3} fills rows 6 to 8 and columns 3 to 5. Its transpose above
  // the diagonal comes from the mirroring in exportedMatrix.
  expected.block(6, 3, 3, 3) = block;
  expected.block(3, 6, 3, 3) = block.transpose();
  EXPECT_EQ(exportedMatrix(*system, 9), expected);
  Eigen::VectorXd rightHandSide = Eigen::VectorXd::Zero(9);
  rightHandSide.tail(3) << 1, 2, 3;
  EXPECT_EQ(system->rightHandSide(), rightHandSide);
}

TEST(BlockSparseSystem, MarginalizesAtTheCurrentValuesAndRefusesABadCost) {
  const auto problem = inertialProblem<double>(13);
  auto system = slam::createBlockSparseSystem<double>();
  problem->values = Eigen::VectorXd::LinSpaced(46, 0, 1);
  Eigen::MatrixXd matrix;
  Eigen::VectorXd vector, state;
  // Keeps columns 0 to 5 and eliminates the other 36. This cuts across the layout's own partition,
  // as the second pose belongs to the reduced part.
  ASSERT_TRUE(system->marginalize(problem.get(), 0, 6, matrix, vector, state, 0.0));
  EXPECT_EQ(state, problem->values);
  const Eigen::MatrixXd jacobian = problem->denseJacobian();
  const Eigen::MatrixXd h = jacobian.transpose() * jacobian;
  const Eigen::VectorXd g = -jacobian.transpose() * problem->denseResidual();
  const Eigen::MatrixXd hrr = h.bottomRightCorner(36, 36);
  const Eigen::MatrixXd hrk = h.bottomLeftCorner(36, 6);
  const Eigen::MatrixXd expected = h.topLeftCorner(6, 6) - hrk.transpose() * hrr.ldlt().solve(hrk);
  EXPECT_LT((matrix - expected).norm(), 1e-10 * expected.norm());
  // The vector is reduced along with the matrix, so the small system has the same first six
  // unknowns as the full one.
  const Eigen::VectorXd expectedVector = g.head(6) - hrk.transpose() * hrr.ldlt().solve(g.tail(36));
  EXPECT_LT((vector - expectedVector).norm(), 1e-10 * expectedVector.norm());

  problem->costs = {-1.0};
  EXPECT_FALSE(system->marginalize(problem.get(), 0, 6, matrix, vector, state, 0.0));
  // NaN compares false with every number, so a check for a negative cost alone would let it
  // through.
  problem->costs = {std::numeric_limits<double>::quiet_NaN()};
  EXPECT_FALSE(system->marginalize(problem.get(), 0, 6, matrix, vector, state, 0.0));
}

TEST(BlockSparseSystem, WithoutALayoutNothingIsEliminated) {
  auto system = slam::createBlockSparseSystem<double>();
  Problem<double> problem(3, 3);
  problem.blocks.push_back(
      {Eigen::Vector3d(1, 2, 3), {{0, Problem<double>::RowMajor::Identity(3, 3)}}});
  system->attach(&problem);
  Eigen::VectorXd state(3);
  // 1 + 4 + 9: evaluate returns the squared norm without a factor of one half.
  EXPECT_EQ(system->evaluate(state, true), 14.0);
  Eigen::MatrixXd schur;
  system->linearSystem().exportSystem(false, Eigen::VectorXd::Zero(3), nullptr, &schur, nullptr);
  // The Jacobian is the identity and no unknown is eliminated, so the Schur matrix is JᵀJ itself.
  EXPECT_EQ(schur, Eigen::MatrixXd::Identity(3, 3));
  EXPECT_EQ(system->linearSolverKind(), 1);
}

}  // namespace
