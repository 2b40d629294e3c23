/*
 * Accumulates normal equations residual by residual and hands them to a Schur linear system. A
 * linearizing evaluation first sizes and zeroes the system, then passes this object to the problem
 * as the context that receives callbacks. For each residual, beginResidual resets the per-residual
 * state, addJacobianBlock stacks the blocks and updates the right-hand side, and endResidual
 * multiplies the stacked blocks pairwise. Prior blocks and segments bypass the stacking. Solving,
 * marginalizing and exporting then read the accumulated sums, so they depend on a preceding
 * linearization.
 */
#include "slam/optimization/block_sparse_system.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace slam {
namespace {

// Jacobian blocks at most this wide multiply into fixed-capacity storage.
constexpr int kNarrowBlock = 9;

template <class Scalar>
using RowMajorMatrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Accepts zero and positive finite costs; NaN and infinity fail the first test.
template <class Scalar>
bool isUsableCost(Scalar cost) {
  return std::isfinite(cost) && !(cost < Scalar(0));
}

}  // namespace

template <class Scalar>
BlockSparseSystem<Scalar>::BlockSparseSystem()
    : linearSystem_(createSchurLinearSystem(std::is_same<Scalar, float>::value)) {}

template <class Scalar>
void BlockSparseSystem<Scalar>::setDamping(double damping) {
  linearSystem_->setDamping(damping);
}

template <class Scalar>
void BlockSparseSystem<Scalar>::onStepRejected(double, double) {}

// Uses the right-hand side and blocks left by the last linearizing evaluation, so evaluateProblem
// with linearize set must come first.
template <class Scalar>
bool BlockSparseSystem<Scalar>::solveStep(Step& step) {
  return linearSystem_->solve(step, rightHandSide_);
}

template <class Scalar>
void BlockSparseSystem<Scalar>::prepare(const LeastSquaresProblem<Scalar>& problem) {
  const VariableLayout& layout = *problem.layout();
  const int tangentSize = problem.tangentSize();
  // A first column of -1 means the layout sets no separate reduced part, so the whole tangent
  // space counts as reduced.
  const int reducedSize = layout.firstColumn != -1 ? layout.reducedSize : tangentSize;
  int denseSize = 0;
  for (const VariableLayout::Segment& segment : layout.segments) {
    if (segment.kind == VariableLayout::SegmentKind::DENSE) denseSize = segment.size;
  }
  linearSystem_->resize(tangentSize, reducedSize, denseSize);
  // Blocks and right-hand side are only ever added to during evaluation, so both must start from
  // zero or the previous linearization would leak in.
  linearSystem_->setZero();
  rightHandSide_.setZero(tangentSize);
}

template <class Scalar>
Scalar BlockSparseSystem<Scalar>::evaluateProblem(LeastSquaresProblem<Scalar>* problem,
                                                  Eigen::VectorXd& state, bool linearize) {
  // With no context passed, the accumulated equations stay untouched and a trial state can be
  // costed without losing them.
  if (!linearize) return problem->evaluate(state, nullptr);
  prepare(*problem);
  return problem->evaluate(state, this);
}

template <class Scalar>
bool BlockSparseSystem<Scalar>::marginalize(LeastSquaresProblem<Scalar>* problem, int first,
                                            int count, Eigen::MatrixXd& matrix,
                                            Eigen::VectorXd& vector, Eigen::VectorXd& state,
                                            double damping) {
  state.resize(problem->ambientSize());
  // Replaces any damping set earlier; nothing in this method puts the old value back.
  linearSystem_->setDamping(damping);
  prepare(*problem);
  if (!isUsableCost(problem->evaluate(state, this))) return false;
  return linearSystem_->marginalize(rightHandSide_, first, count, matrix, vector);
}

template <class Scalar>
bool BlockSparseSystem<Scalar>::computeGradient(Eigen::VectorXd& state, Eigen::VectorXd& gradient,
                                                LeastSquaresProblem<Scalar>* problem,
                                                Eigen::MatrixXd* schurMatrix) {
  prepare(*problem);
  problem->evaluate(state, this);
  // The export works on a double vector, so a float right-hand side is widened first.
  gradient_ = rightHandSide_.template cast<double>();
  linearSystem_->exportSystem(true, gradient_, nullptr, schurMatrix, &reducedSolution_);
  gradient = gradient_;
  return true;
}

template <class Scalar>
void BlockSparseSystem<Scalar>::beginResidual(const ResidualView<Scalar>& residual) {
  // Only the pointer is kept, so the residual values must stay alive until the last
  // addJacobianBlock of this residual.
  residualValues_ = residual.values;
  residualSize_ = residual.size;
  residualFirstRow_ = residual.firstRow;
  widestBlock_ = 0;
  // -1 marks that no block has arrived; starting at 0 would keep any real width from becoming the
  // minimum.
  narrowestBlock_ = -1;
  entries_.clear();
}

template <class Scalar>
void BlockSparseSystem<Scalar>::addJacobianBlock(const JacobianBlockView<Scalar>& block) {
  // Must equal the residual's size: addProduct reads that many rows of the stack, and shorter
  // blocks would leave rows of an earlier residual in the product.
  const auto rows = static_cast<Eigen::Index>(block.rows);
  const auto cols = static_cast<std::int32_t>(block.cols);
  widestBlock_ = std::max(widestBlock_, cols);
  if (narrowestBlock_ == -1 || cols < narrowestBlock_) narrowestBlock_ = cols;
  // Blocks of widths 6, 6 and 3 land at stacked columns 0, 6 and 12.
  const std::int32_t stackedColumn =
      entries_.empty() ? 0 : entries_.back().stackedColumn + entries_.back().cols;
  entries_.push_back({block.firstColumn, cols, stackedColumn});
  if (stackedJacobian_.rows() < rows || stackedJacobian_.cols() < stackedColumn + cols) {
    // The conservative resize keeps the blocks of this residual that are already stacked.
    stackedJacobian_.conservativeResize(
        std::max(rows, stackedJacobian_.rows()),
        std::max<Eigen::Index>(stackedColumn + cols, stackedJacobian_.cols()));
  }
  const Eigen::Map<const RowMajorMatrix<Scalar>> jacobian(block.values, rows, cols);
  stackedJacobian_.block(0, stackedColumn, rows, cols) = jacobian;
  const Eigen::Map<const Vector> residual(residualValues_, rows);
  rightHandSide_.segment(block.firstColumn, cols).noalias() -= jacobian.transpose() * residual;
}

template <class Scalar>
void BlockSparseSystem<Scalar>::addProduct(const JacobianEntry& left, const JacobianEntry& right) {
  const auto rows = static_cast<Eigen::Index>(residualSize_);
  const auto leftBlock = stackedJacobian_.block(0, left.stackedColumn, rows, left.cols);
  const auto rightBlock = stackedJacobian_.block(0, right.stackedColumn, rows, right.cols);
  // The widths cover the whole residual, so one 6-column block among 3-column ones sends every
  // pair to the next branch.
  if (widestBlock_ == 3 && narrowestBlock_ == 3) {
    // Point-sized blocks: each entry one column dot product.
    Eigen::Matrix<Scalar, 3, 3> product;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) product(i, j) = leftBlock.col(i).dot(rightBlock.col(j));
    }
    linearSystem_->addBlock(left.firstColumn, right.firstColumn, product);
  } else if (widestBlock_ <= kNarrowBlock) {
    // Capacity is fixed at compile time, so the product needs no heap allocation; both widths must
    // fit it.
    Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, kNarrowBlock,
                  kNarrowBlock>
        product(left.cols, right.cols);
    product.noalias() = leftBlock.transpose() * rightBlock;
    linearSystem_->addBlock(left.firstColumn, right.firstColumn, product);
  } else {
    wideProduct_.noalias() = leftBlock.transpose() * rightBlock;
    linearSystem_->addBlock(left.firstColumn, right.firstColumn, wideProduct_);
  }
}

template <class Scalar>
void BlockSparseSystem<Scalar>::endResidual() {
  for (const JacobianEntry& left : entries_) {
    for (const JacobianEntry& right : entries_) {
      // Blocks at columns 0, 6 and 12 give six products instead of nine. Equality keeps the
      // diagonal, and if a variable occurs twice, both cross products are added as the full sum
      // requires.
      if (left.firstColumn >= right.firstColumn) addProduct(left, right);
    }
  }
}

template <class Scalar>
void BlockSparseSystem<Scalar>::addHessianBlock(int rowColumn, int colColumn, const Scalar* values,
                                                int rows, int cols) {
  if (rowColumn < colColumn) return;
  // The incoming values are row-major; the assignment reorders them into the column-major member.
  hessianBlock_ = Eigen::Map<const RowMajorMatrix<Scalar>>(values, rows, cols);
  linearSystem_->addBlock(rowColumn, colColumn, hessianBlock_);
}

template <class Scalar>
void BlockSparseSystem<Scalar>::addGradientSegment(int column, const Scalar* values, int size) {
  rightHandSide_.segment(column, size) += Eigen::Map<const Vector>(values, size);
}

// The member definitions live in this source file, so only these two scalar types can be linked
// from elsewhere.
template class BlockSparseSystem<float>;
template class BlockSparseSystem<double>;

template <class Scalar>
std::unique_ptr<BlockSparseSystem<Scalar>> createBlockSparseSystem() {
  return std::make_unique<BlockSparseSystem<Scalar>>();
}

template std::unique_ptr<BlockSparseSystem<float>> createBlockSparseSystem<float>();
template std::unique_ptr<BlockSparseSystem<double>> createBlockSparseSystem<double>();

}  // namespace slam
