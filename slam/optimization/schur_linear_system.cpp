/*
 * Solves a symmetric block system by eliminating the trailing unknowns through a Schur complement,
 * and can also reduce the system to a kept range of unknowns. The caller sizes the system, zeroes
 * it, adds lower-triangle blocks and sets the damping before solving. Both solving and
 * marginalizing first build the damped reduced matrix S and its right-hand side; solving then
 * factors S and back-substitutes the eliminated part. The accumulated blocks stay undamped and
 * unmodified throughout, so the same system can be solved again with another damping without
 * adding the blocks anew.
 */
#include "slam/optimization/schur_linear_system.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "slam/optimization/internal/diagonal_block_store.h"

namespace slam {
namespace {

// The largest magnitude of an acceptable solution entry.
constexpr double kLargestSolutionEntry = 1e100;
// Bytes of one packed operand panel of a matrix product that stay well inside the product's
// stack allowance (beyond it the packing buffers come from the heap).
constexpr std::size_t kProductPanelBytes = EIGEN_STACK_ALLOCATION_LIMIT / 2;

// Accepts a factor whose pivots are non-negative: D = (4, -1) is rejected as indefinite, while a
// zero pivot does not fail the sign test. An empty factor passes, which lets a system without a
// reduced part go through solveFor.
template <class T>
bool isSound(const Eigen::LDLT<T>& factor) {
  if (factor.rows() == 0) return true;
  return factor.info() == Eigen::Success && !(factor.vectorD().array() < 0).any();
}

// The empty case returns early because maxCoeff needs at least one entry, and NaN is tested first
// because comparisons with it would make the maximum unreliable. Infinity fails the limit; for
// single-precision vectors it is the one value that can.
template <class Derived>
bool isUsableSolution(const Eigen::MatrixBase<Derived>& x) {
  if (x.size() == 0) return true;
  if (x.hasNaN()) return false;
  return static_cast<double>(x.cwiseAbs().maxCoeff()) <= kLargestSolutionEntry;
}

// target -= leftᵀ right, summed over slices of the shared inner dimension so that the product's
// packing buffers stay on the stack: no allocation per solve.
template <class Target, class Left, class Right>
void subtractTransposedProduct(Target& target, const Left& left, const Right& right) {
  using Scalar = typename Target::Scalar;
  // The 1 avoids a division by zero when both operands have no columns. If the panel budget is
  // 65536 bytes, 60 columns of double give 65536 / 480 = 136 rows per slice; very wide operands
  // are held at 8 rows.
  const Eigen::Index width = std::max<Eigen::Index>({1, left.cols(), right.cols()});
  const auto slice = std::max<Eigen::Index>(
      8, static_cast<Eigen::Index>(kProductPanelBytes / (sizeof(Scalar) * width)));
  for (Eigen::Index start = 0; start < left.rows(); start += slice) {
    const Eigen::Index rows = std::min(slice, left.rows() - start);
    // noalias skips the temporary for the product, so target must not share memory with left or
    // right.
    target.noalias() -= left.middleRows(start, rows).transpose() * right.middleRows(start, rows);
  }
}

// T is the precision of storage and factorization; vectors and blocks of the other precision are
// cast on the way in and out. The work buffers are members, so one object cannot run two solves at
// the same time.
template <class T>
class SchurLinearSystemImpl : public SchurLinearSystem {
 public:
  using Matrix = DynamicMatrix<T>;
  using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;

  // Unknowns 0 to reducedSize - 1 form the reduced part and the rest are eliminated: sizes 100 and
  // 30 give a 70 x 30 coupling. Eigen's resize does not clear values, so setZero has to follow
  // before blocks are added. The damping is kept.
  void resize(int totalSize, int reducedSize, int denseSize) override {
    reducedSize_ = reducedSize;
    const int eliminatedSize = totalSize - reducedSize;
    reducedOffDiagonal_.resize(reducedSize, reducedSize);
    schurMatrix_.resize(reducedSize, reducedSize);
    eliminatedVector_.resize(eliminatedSize);
    reducedVector_.resize(reducedSize);
    blockStore_.resize(reducedSize, denseSize);
    scaledCoupling_.resize(eliminatedSize, reducedSize);
    coupling_.resize(eliminatedSize, reducedSize);
    eliminatedScratch_.resize(eliminatedSize);
  }

  // Clears just what addBlock accumulates into; S, the vectors and the scratch buffers are rebuilt
  // by each solve.
  void setZero() override {
    blockStore_.clear();
    reducedOffDiagonal_.setZero();
    coupling_.setZero();
  }

  void addBlock(int row, int col, const Eigen::Ref<const Eigen::MatrixXd>& block) override {
    add(row, col, block);
  }
  void addBlock(int row, int col, const Eigen::Ref<const Eigen::MatrixXf>& block) override {
    add(row, col, block);
  }

  // Takes effect at the next solve, since the factor is applied to copies of the stored diagonal
  // blocks.
  void setDamping(double lambda) override { damping_ = lambda; }

  // x must already have the full system size, because solveFor fills its head and tail in place
  // and does not resize it.
  bool solve(Eigen::VectorXf& x, const Eigen::VectorXf& g) override { return solveFor(x, g); }
  bool solve(Eigen::VectorXd& x, const Eigen::VectorXd& g) override { return solveFor(x, g); }
  bool solve(Eigen::VectorXd& x, const Eigen::VectorXf& g) override { return solveFor(x, g); }

  bool marginalize(const Eigen::VectorXf& g, int first, int count, Eigen::MatrixXf& matrix,
                   Eigen::VectorXf& vector) override {
    return marginalizeInto(g, first, count, matrix, vector);
  }
  bool marginalize(const Eigen::VectorXd& g, int first, int count, Eigen::MatrixXd& matrix,
                   Eigen::VectorXd& vector) override {
    return marginalizeInto(g, first, count, matrix, vector);
  }
  bool marginalize(const Eigen::VectorXf& g, int first, int count, Eigen::MatrixXd& matrix,
                   Eigen::VectorXd& vector) override {
    return marginalizeInto(g, first, count, matrix, vector);
  }

  // full receives the undamped matrix whatever `damped` says; the flag governs schur and
  // reducedSolution. If the factor of S is not sound, reducedSolution holds the reduced right-hand
  // side as it stands.
  void exportSystem(bool damped, const Eigen::VectorXd& g, Eigen::MatrixXd* full,
                    Eigen::MatrixXd* schur, Eigen::VectorXd* reducedSolution) override {
    if (full) exportFull(*full);
    if (!schur && !reducedSolution) return;
    // The elimination reads the damping from the member, so it is overridden for this call and
    // restored at the end.
    const double savedDamping = damping_;
    if (!damped) damping_ = 0.0;
    if (prepareReducedSystem(g)) {
      schurFactor_.compute(schurMatrix_);
      if (isSound(schurFactor_)) reducedVector_ = schurFactor_.solve(reducedVector_);
    }
    if (schur) *schur = schurMatrix_.template cast<double>();
    if (reducedSolution) *reducedSolution = reducedVector_.template cast<double>();
    damping_ = savedDamping;
  }

 private:
  // Routes a block by position, with row and col as scalar indices into the whole system. With
  // reducedSize_ 30, (0, 0) and (36, 36) go to the block store, (12, 6) to the reduced
  // off-diagonal part, and (36, 6) to row 6 of the coupling. (6, 12) is dropped, because the upper
  // triangle is obtained by mirroring. Repeated blocks inside the reduced off-diagonal part or the
  // coupling add up.
  template <class Derived>
  void add(int row, int col, const Eigen::MatrixBase<Derived>& block) {
    if (row < col) return;
    const auto converted = block.template cast<T>();
    if (col >= reducedSize_ || row == col) {
      blockStore_.add(row, col, converted);
    } else if (row < reducedSize_) {
      reducedOffDiagonal_.block(row, col, block.rows(), block.cols()) += converted;
    } else {
      coupling_.block(row - reducedSize_, col, block.rows(), block.cols()) += converted;
    }
  }

  // Damping is multiplicative: with λ = 0.01 a diagonal entry of 200 becomes 202, and a zero entry
  // stays zero.
  T dampingScale() const { return T(1) + static_cast<T>(damping_); }

  // Factors the damped copy of an eliminated block into the workspace and applies `solveWith` to
  // the factor.
  template <class Solve>
  static void withDampedFactor(const Eigen::Ref<const Matrix>& block, T scale,
                               BlockWorkspace<T>& workspace, Solve&& solveWith) {
    // Blocks up to and including kSmallBlockSize use the small copy and factor. Either way the
    // scaling acts on the copy, so the stored block stays undamped. The factor lives in the
    // workspace and is overwritten by the next block of the same kind, so solveWith must finish
    // with it before returning.
    workspace.smallUsed = block.rows() <= kSmallBlockSize;
    if (workspace.smallUsed) {
      workspace.smallCopy = block;
      workspace.smallCopy.diagonal() *= scale;
      workspace.smallFactor.compute(workspace.smallCopy);
      solveWith(workspace.smallFactor);
    } else {
      workspace.largeCopy = block;
      workspace.largeCopy.diagonal() *= scale;
      workspace.largeFactor.compute(workspace.largeCopy);
      solveWith(workspace.largeFactor);
    }
  }

  // For a reduced block, writes the damped block onto the diagonal of S. For an eliminated block D
  // with coupling rows W and right-hand side g, stores D⁻¹ W and D⁻¹ g in that block's own rows,
  // which the later subtraction in eliminate combines.
  bool eliminateBlock(int start, const Eigen::Ref<const Matrix>& block,
                      BlockWorkspace<T>& workspace) {
    const Eigen::Index size = block.rows();
    if (start < reducedSize_) {
      // target is a view, so these assignments write into S. They replace its contents, which is
      // why they have to come before the Schur subtraction.
      auto target = schurMatrix_.block(start, start, size, size);
      target = block;
      target.diagonal() *= dampingScale();
      return true;
    }
    const int local = start - reducedSize_;
    withDampedFactor(block, dampingScale(), workspace, [&](const auto& factor) {
      // Without a reduced part there is no coupling to solve for.
      if (reducedSize_ > 0) {
        scaledCoupling_.middleRows(local, size) = factor.solve(coupling_.middleRows(local, size));
      }
      eliminatedScratch_.segment(local, size) =
          factor.solve(eliminatedVector_.segment(local, size));
    });
    return true;
  }

  // Factors the same damped block a second time, since the factor from the elimination pass is not
  // kept. The damping must therefore be unchanged between the two passes.
  bool backSubstituteBlock(int start, const Eigen::Ref<const Matrix>& block,
                           BlockWorkspace<T>& workspace) {
    if (start < reducedSize_) return true;
    const int local = start - reducedSize_;
    const Eigen::Index size = block.rows();
    withDampedFactor(block, dampingScale(), workspace, [&](const auto& factor) {
      auto segment = eliminatedScratch_.segment(local, size);
      segment = factor.solve(segment);
    });
    return true;
  }

  // Forms S - Wᵀ V and g_r - Wᵀ y, where V and y are the per-block solutions. Both subtractions
  // wait until the block pass is complete, as they use the rows of the whole eliminated part.
  bool eliminate() {
    // Rows that no block covers stay zero and so take nothing away from S.
    scaledCoupling_.setZero();
    eliminatedScratch_.setZero();
    const bool ok = blockStore_.forEachBlock(
        [this](int start, const Eigen::Ref<const Matrix>& block, BlockWorkspace<T>& workspace) {
          return eliminateBlock(start, block, workspace);
        });
    if (!ok) return false;
    if (reducedSize_ > 0) {
      subtractTransposedProduct(schurMatrix_, coupling_, scaledCoupling_);
      reducedVector_.noalias() -= coupling_.transpose() * eliminatedScratch_;
    }
    // y has served its purpose, so the buffer is reloaded with the eliminated right-hand side from
    // which backSubstitute starts.
    eliminatedScratch_ = eliminatedVector_;
    return true;
  }

  // Needs reducedVector_ to hold the reduced solution x_r already: it solves D x_e = g_e - W x_r
  // block by block.
  bool backSubstitute() {
    if (reducedSize_ > 0) eliminatedScratch_.noalias() -= coupling_ * reducedVector_;
    const bool ok = blockStore_.forEachBlock(
        [this](int start, const Eigen::Ref<const Matrix>& block, BlockWorkspace<T>& workspace) {
          return backSubstituteBlock(start, block, workspace);
        });
    if (!ok) return false;
    eliminatedVector_ = eliminatedScratch_;
    return true;
  }

  // S = the mirrored off-diagonal part, the vectors = g; then the elimination fills the damped
  // diagonal blocks of S and subtracts the eliminated part.
  template <class G>
  bool prepareReducedSystem(const G& g) {
    // S is rebuilt from the stored part because the elimination subtracts from it in place. Its
    // diagonal blocks are filled afterwards by eliminateBlock.
    schurMatrix_.template triangularView<Eigen::Lower>() = reducedOffDiagonal_;
    schurMatrix_.template triangularView<Eigen::StrictlyUpper>() = reducedOffDiagonal_.transpose();
    reducedVector_ = g.head(reducedSize_).template cast<T>();
    eliminatedVector_ = g.tail(g.size() - reducedSize_).template cast<T>();
    return eliminate();
  }

  // Example without damping: the matrix [[4, 2], [2, 2]] with g = (8, 6) and one reduced unknown
  // gives V = 1, y = 3, S = 4 - 2 = 2 and a reduced right-hand side of 8 - 6 = 2, so x_r = 1; then
  // x_e = (6 - 2) / 2 = 2. x is untouched when S has no sound factor, but holds the rejected
  // values when the final check fails.
  template <class X, class G>
  bool solveFor(X& x, const G& g) {
    if (!prepareReducedSystem(g)) return false;
    schurFactor_.compute(schurMatrix_);
    if (!isSound(schurFactor_)) return false;
    reducedVector_ = schurFactor_.solve(reducedVector_);
    x.head(reducedSize_) = reducedVector_.template cast<typename X::Scalar>();
    if (!backSubstitute()) return false;
    x.tail(x.size() - reducedSize_) = eliminatedVector_.template cast<typename X::Scalar>();
    return isUsableSolution(x);
  }

  // Keeps unknowns first to first + count - 1 of the reduced part and eliminates those after them
  // with a second Schur complement on S. With 30 reduced unknowns, first 0 and count 12, the last
  // 18 are eliminated and the result is 12 x 12. The damping in force is part of the result.
  template <class G, class OutMatrix, class OutVector>
  bool marginalizeInto(const G& g, int first, int count, OutMatrix& matrix, OutVector& vector) {
    using OutScalar = typename OutMatrix::Scalar;
    if (!prepareReducedSystem(g)) return false;
    const int kept = first + count;
    const int tail = reducedSize_ - kept;
    // Nothing follows the kept range, so no second elimination is needed.
    if (tail <= 0) {
      matrix = schurMatrix_.template cast<OutScalar>();
      vector = reducedVector_.template cast<OutScalar>();
      return true;
    }
    tailFactor_.compute(schurMatrix_.block(kept, kept, tail, tail));
    if (!isSound(tailFactor_)) return false;
    // A view into S, which therefore has to stay unmodified until both products below are done.
    const auto tailCoupling = schurMatrix_.block(kept, first, tail, count);
    tailSolution_ = tailFactor_.solve(tailCoupling);
    // The subtraction runs on a copy in the working precision; the cast to the output type comes
    // last.
    keptMatrix_ = schurMatrix_.block(first, first, count, count);
    keptMatrix_.noalias() -= tailCoupling.transpose() * tailSolution_;
    tailVector_ = tailFactor_.solve(reducedVector_.segment(kept, tail));
    keptVector_ = reducedVector_.segment(first, count);
    keptVector_.noalias() -= tailCoupling.transpose() * tailVector_;
    matrix = keptMatrix_.template cast<OutScalar>();
    vector = keptVector_.template cast<OutScalar>();
    return true;
  }

  // Rebuilds the whole symmetric matrix from its lower-triangle parts. The off-diagonal part holds
  // no diagonal blocks, so adding its transpose counts nothing twice; the diagonal blocks are then
  // written from the store.
  void exportFull(Eigen::MatrixXd& full) {
    const int eliminatedSize = static_cast<int>(coupling_.rows());
    full.setZero(reducedSize_ + eliminatedSize, reducedSize_ + eliminatedSize);
    full.topLeftCorner(reducedSize_, reducedSize_) =
        (reducedOffDiagonal_ + reducedOffDiagonal_.transpose()).template cast<double>();
    full.bottomLeftCorner(eliminatedSize, reducedSize_) = coupling_.template cast<double>();
    full.topRightCorner(reducedSize_, eliminatedSize) =
        coupling_.transpose().template cast<double>();
    blockStore_.forEachBlock(
        [&full](int start, const Eigen::Ref<const Matrix>& block, BlockWorkspace<T>&) {
          full.block(start, start, block.rows(), block.cols()) = block.template cast<double>();
          return true;
        });
  }

  // Index of the first eliminated unknown; subtracting it turns a system index into a row of the
  // coupling.
  int reducedSize_ = 0;
  DiagonalBlockStore<T> blockStore_;
  // R: the blocks below the diagonal blocks inside the reduced part.
  Matrix reducedOffDiagonal_;
  // S: the reduced Schur-complement matrix, rebuilt by every solve.
  Matrix schurMatrix_;
  // Reduced right-hand side, overwritten by the reduced solution.
  Vector reducedVector_;
  double damping_ = 0.0;
  // Eliminated right-hand side, overwritten by the eliminated solution.
  Vector eliminatedVector_;
  // Work buffers of marginalizeInto, kept as members so that repeated calls of the same size can
  // reuse their memory.
  Vector tailVector_;
  Vector keptVector_;
  Matrix tailSolution_;
  Matrix keptMatrix_;
  Eigen::LDLT<Matrix> schurFactor_;
  Eigen::LDLT<Matrix> tailFactor_;
  // V: the damped eliminated blocks, inverted, applied to the coupling.
  Matrix scaledCoupling_;
  // W: the blocks with their row in the eliminated part and their column in the reduced part.
  Matrix coupling_;
  // y: per-block solutions of the eliminated part.
  Vector eliminatedScratch_;
};

}  // namespace

// The precision chosen here fixes how the blocks are stored and factored; callers may still pass
// vectors in either precision.
std::unique_ptr<SchurLinearSystem> createSchurLinearSystem(bool singlePrecision) {
  if (singlePrecision) return std::make_unique<SchurLinearSystemImpl<float>>();
  return std::make_unique<SchurLinearSystemImpl<double>>();
}

}  // namespace slam
