/*
 * Turns the residuals, Jacobian blocks and information-form blocks of a problem evaluation into
 * the normal equations H x = g, which a Schur linear system then solves, marginalizes or exports.
 * A linearization starts with prepare, which sizes and clears both sides; the problem then reports
 * its residuals through the callbacks. The blocks of one residual are stacked side by side and
 * their pairwise products enter H at endResidual, while g, which holds -Jᵀr, is updated as each
 * block arrives. The stack and product buffers are shared by all residuals, so an object serves
 * one evaluation at a time.
 */
#include "slam/optimization/solver/block_sparse_system.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace slam {
namespace {

// Jacobian blocks at most this wide multiply into fixed-capacity storage.
constexpr int kNarrowBlock = 9;

template <class Scalar>
using RowMajorMatrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The maximum sizes let Eigen keep the product inside the object, so a pair of blocks costs no
// heap allocation; neither dimension may exceed the bound.
template <class Scalar>
using NarrowProduct = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor,
                                    kNarrowBlock, kNarrowBlock>;

// Columns of the stacked Jacobian with a compile-time row count.
template <class Scalar, int Rows>
using StackedColumns =
    Eigen::Map<const Eigen::Matrix<Scalar, Rows, Eigen::Dynamic>, 0, Eigen::OuterStride<>>;

template <class Scalar, int Rows>
StackedColumns<Scalar, Rows> stackedColumns(
    const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& stacked, Eigen::Index rows,
    Eigen::Index first, Eigen::Index cols) {
  // The stride is the allocated row count, which can exceed `rows` after a taller residual: with 6
  // allocated rows, column 3 starts at scalar 18 even when only 2 rows are read. The map dangles
  // once the stack is reallocated.
  return StackedColumns<Scalar, Rows>(stacked.data() + first * stacked.outerStride(), rows, cols,
                                      Eigen::OuterStride<>(stacked.outerStride()));
}

// leftᵀ right of two point-sized blocks (3 columns) of a residual with `Rows` rows: all sizes
// fixed.
template <class Scalar, int Rows>
Eigen::Matrix<Scalar, 3, 3> pointSizedProduct(
    const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& stacked, Eigen::Index leftColumn,
    Eigen::Index rightColumn) {
  using Block = Eigen::Map<const Eigen::Matrix<Scalar, Rows, 3>, 0, Eigen::OuterStride<>>;
  const Eigen::OuterStride<> stride(stacked.outerStride());
  const Block left(stacked.data() + leftColumn * stacked.outerStride(), stride);
  const Block right(stacked.data() + rightColumn * stacked.outerStride(), stride);
  return left.transpose().lazyProduct(right);
}

// leftᵀ right of two narrow blocks of the current residual, coefficient by coefficient: small
// residuals (the reprojections' 2 and 3 rows) with their row count fixed.
template <class Scalar, int Rows>
void narrowProduct(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& stacked,
                   Eigen::Index rows, Eigen::Index leftColumn, Eigen::Index leftCols,
                   Eigen::Index rightColumn, Eigen::Index rightCols, NarrowProduct<Scalar>& out) {
  const auto left = stackedColumns<Scalar, Rows>(stacked, rows, leftColumn, leftCols);
  const auto right = stackedColumns<Scalar, Rows>(stacked, rows, rightColumn, rightCols);
  out.resize(leftCols, rightCols);
  out.noalias() = left.transpose().lazyProduct(right);
}

// Zero passes; NaN and infinity fail the first test, negative costs the second.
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

// Nothing to undo: damping leaves the stored blocks unchanged, so a retry needs only setDamping
// and solveStep.
template <class Scalar>
void BlockSparseSystem<Scalar>::onStepRejected(double, double) {}

template <class Scalar>
bool BlockSparseSystem<Scalar>::solveStep(Step& step) {
  return linearSystem_->solve(step, rightHandSide_);
}

// Must run before each linearization, because the callbacks only accumulate into H and g. A layout
// whose firstColumn is -1 eliminates nothing, so the reduced part takes all unknowns. With 100
// unknowns, a reduced size of 30 and a dense segment of 10, the ranges are [0, 30), [30, 40) and
// [40, 100).
template <class Scalar>
void BlockSparseSystem<Scalar>::prepare(const LeastSquaresProblem<Scalar>& problem) {
  const VariableLayout& layout = *problem.layout();
  const int tangentSize = problem.tangentSize();
  const int reducedSize = layout.firstColumn != -1 ? layout.reducedSize : tangentSize;
  int denseSize = 0;
  for (const VariableLayout::Segment& segment : layout.segments) {
    if (segment.kind == VariableLayout::SegmentKind::DENSE) denseSize = segment.size;
  }
  linearSystem_->resize(tangentSize, reducedSize, denseSize);
  linearSystem_->setZero();
  rightHandSide_.setZero(tangentSize);
}

template <class Scalar>
Scalar BlockSparseSystem<Scalar>::evaluateProblem(LeastSquaresProblem<Scalar>* problem,
                                                  Eigen::VectorXd& state, bool linearize) {
  // A cost-only evaluation passes no context, so H and g keep the last linearization and can be
  // solved again after a rejected step.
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
  // This damping stays set in the linear system after the call.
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
  gradient_ = rightHandSide_.template cast<double>();
  linearSystem_->exportSystem(true, gradient_, nullptr, schurMatrix, &reducedSolution_);
  gradient = gradient_;
  return true;
}

template <class Scalar>
void BlockSparseSystem<Scalar>::beginResidual(const ResidualView<Scalar>& residual) {
  // Only the pointer is kept: the values must stay valid until the last addJacobianBlock of this
  // residual.
  residualValues_ = residual.values;
  residualSize_ = residual.size;
  residualFirstRow_ = residual.firstRow;
  widestBlock_ = 0;
  entries_.clear();
}

template <class Scalar>
void BlockSparseSystem<Scalar>::addJacobianBlock(const JacobianBlockView<Scalar>& block) {
  const auto rows = static_cast<Eigen::Index>(block.rows);
  const auto cols = static_cast<std::int32_t>(block.cols);
  widestBlock_ = std::max(widestBlock_, cols);
  // Blocks are packed left to right: widths 6, 3 and 3 start at stacked columns 0, 6 and 9.
  const std::int32_t stackedColumn =
      entries_.empty() ? 0 : entries_.back().stackedColumn + entries_.back().cols;
  entries_.push_back({block.firstColumn, cols, stackedColumn});
  // The stack only grows, and conservativeResize keeps the blocks already copied for this
  // residual. Rows below the current residual may hold old values, so products must read the
  // residual's row count and not the full height.
  if (stackedJacobian_.rows() < rows || stackedJacobian_.cols() < stackedColumn + cols) {
    stackedJacobian_.conservativeResize(
        std::max(rows, stackedJacobian_.rows()),
        std::max<Eigen::Index>(stackedColumn + cols, stackedJacobian_.cols()));
  }
  if (rows == 2 && cols == 3) {
    // The reprojection's point-sized blocks, with every size fixed.
    const Eigen::Map<const Eigen::Matrix<Scalar, 2, 3, Eigen::RowMajor>> jacobian(block.values);
    stackedJacobian_.template block<2, 3>(0, stackedColumn) = jacobian;
    const Eigen::Map<const Eigen::Matrix<Scalar, 2, 1>> residual(residualValues_);
    // Subtracting builds -Jᵀr: a Jacobian column (1, 2) with residual (3, 4) lowers its entry of g
    // by 11.
    rightHandSide_.template segment<3>(block.firstColumn).noalias() -=
        jacobian.transpose().lazyProduct(residual);
    return;
  }
  const Eigen::Map<const RowMajorMatrix<Scalar>> jacobian(block.values, rows, cols);
  stackedJacobian_.block(0, stackedColumn, rows, cols) = jacobian;
  const Eigen::Map<const Vector> residual(residualValues_, rows);
  rightHandSide_.segment(block.firstColumn, cols).noalias() -=
      jacobian.transpose().lazyProduct(residual);
}

template <class Scalar>
void BlockSparseSystem<Scalar>::addProduct(const JacobianEntry& left, const JacobianEntry& right) {
  const auto rows = static_cast<Eigen::Index>(residualSize_);
  if (left.cols == 3 && right.cols == 3 && (rows == 2 || rows == 3)) {
    const Eigen::Matrix<Scalar, 3, 3> product =
        rows == 2 ? pointSizedProduct<Scalar, 2>(stackedJacobian_, left.stackedColumn,
                                                 right.stackedColumn)
                  : pointSizedProduct<Scalar, 3>(stackedJacobian_, left.stackedColumn,
                                                 right.stackedColumn);
    linearSystem_->addBlock(left.firstColumn, right.firstColumn, product);
    return;
  }
  // The test looks at the widest block of the whole residual, not of this pair, so one 12-column
  // block sends the other pairs to the general product too, except those handled above.
  if (widestBlock_ <= kNarrowBlock) {
    NarrowProduct<Scalar> product;
    switch (rows) {
      case 2:
        narrowProduct<Scalar, 2>(stackedJacobian_, rows, left.stackedColumn, left.cols,
                                 right.stackedColumn, right.cols, product);
        break;
      case 3:
        narrowProduct<Scalar, 3>(stackedJacobian_, rows, left.stackedColumn, left.cols,
                                 right.stackedColumn, right.cols, product);
        break;
      default:
        narrowProduct<Scalar, Eigen::Dynamic>(stackedJacobian_, rows, left.stackedColumn, left.cols,
                                              right.stackedColumn, right.cols, product);
    }
    linearSystem_->addBlock(left.firstColumn, right.firstColumn, product);
    return;
  }
  const auto leftBlock = stackedJacobian_.block(0, left.stackedColumn, rows, left.cols);
  const auto rightBlock = stackedJacobian_.block(0, right.stackedColumn, rows, right.cols);
  wideProduct_.noalias() = leftBlock.transpose() * rightBlock;
  linearSystem_->addBlock(left.firstColumn, right.firstColumn, wideProduct_);
}

template <class Scalar>
void BlockSparseSystem<Scalar>::endResidual() {
  for (const JacobianEntry& left : entries_) {
    for (const JacobianEntry& right : entries_) {
      // Keeps the lower triangle: for blocks at columns 0 and 6, the pairs (0, 0), (6, 0) and (6,
      // 6) are added and (0, 6) is skipped. When two blocks A and B share a first column, >=
      // admits both orders, which (A + B)ᵀ(A + B) needs for its two cross terms.
      if (left.firstColumn >= right.firstColumn) addProduct(left, right);
    }
  }
}

// The values are read row by row and added to H as given, with no sign change; a block above the
// diagonal is dropped before the copy.
template <class Scalar>
void BlockSparseSystem<Scalar>::addHessianBlock(int rowColumn, int colColumn, const Scalar* values,
                                                int rows, int cols) {
  if (rowColumn < colColumn) return;
  hessianBlock_ = Eigen::Map<const RowMajorMatrix<Scalar>>(values, rows, cols);
  linearSystem_->addBlock(rowColumn, colColumn, hessianBlock_);
}

template <class Scalar>
void BlockSparseSystem<Scalar>::addGradientSegment(int column, const Scalar* values, int size) {
  // Added, not subtracted, so the values must already carry the sign of -Jᵀr.
  rightHandSide_.segment(column, size) += Eigen::Map<const Vector>(values, size);
}

// The member definitions live in this source file, so each precision used elsewhere needs its
// instantiation here.
template class BlockSparseSystem<float>;
template class BlockSparseSystem<double>;

template <class Scalar>
std::unique_ptr<BlockSparseSystem<Scalar>> createBlockSparseSystem() {
  return std::make_unique<BlockSparseSystem<Scalar>>();
}

template std::unique_ptr<BlockSparseSystem<float>> createBlockSparseSystem<float>();
template std::unique_ptr<BlockSparseSystem<double>> createBlockSparseSystem<double>();

}  // namespace slam
