#ifndef QUORLIS_SLAM_OPTIMIZATION_SCHUR_LINEAR_SYSTEM_H
#define QUORLIS_SLAM_OPTIMIZATION_SCHUR_LINEAR_SYSTEM_H

#include <memory>

#include <Eigen/Core>

namespace slam {

// The normal equations H x = g of one linearization, solved with Levenberg-Marquardt damping by
// eliminating most unknowns through the Schur complement. The N unknowns lie in three ranges,
// fixed by resize(N, nc, D):
//   [0, nc)        the reduced part, kept and solved by a dense factorization;
//   [nc, nc + D)   the dense part, eliminated as one dense block;
//   [nc + D, N)    the block-diagonal part, eliminated block by block.
// Only blocks on or below the diagonal are stored (each block names the indices of its first row
// and column; blocks above the diagonal are ignored). The caller guarantees the structure: a
// block-diagonal unknown couples only to its own block and to the reduced part, all additions to
// one diagonal block have the same shape, and the dense part couples only to itself and the
// reduced part.
//
// The damping λ multiplies every diagonal entry of every diagonal block (those of the reduced part
// included) by 1 + λ at a solve; stored blocks never change, so a step can be retried with
// another damping. The single-precision system keeps everything in float; arguments of the other
// precision are converted at the boundary.
class SchurLinearSystem {
 public:
  // Sizes the system; follow with setZero before adding blocks. Keeps the damping.
  virtual void resize(int totalSize, int reducedSize, int denseSize) = 0;
  // Clears every block; keeps the damping.
  virtual void setZero() = 0;
  // Adds `block` at H(row.., col..); ignored when row < col.
  virtual void addBlock(int row, int col, const Eigen::Ref<const Eigen::MatrixXd>& block) = 0;
  virtual void addBlock(int row, int col, const Eigen::Ref<const Eigen::MatrixXf>& block) = 0;
  // Takes effect at the next solve, marginalization or export.
  virtual void setDamping(double lambda) = 0;

  // Solves the damped system for x (sized N by the caller). False when the reduced factor is not
  // sound (failed, or with a negative pivot) or x has a NaN or an entry above 1e100 in magnitude;
  // x may then hold a partial result.
  virtual bool solve(Eigen::VectorXf& x, const Eigen::VectorXf& g) = 0;
  virtual bool solve(Eigen::VectorXd& x, const Eigen::VectorXd& g) = 0;
  virtual bool solve(Eigen::VectorXd& x, const Eigen::VectorXf& g) = 0;

  // The information matrix and vector of the range [first, first + count) of the reduced part
  // after the damped elimination of the eliminated part and of the reduced range after it; the
  // range before `first` takes no part. Outputs are resized, and untouched on failure.
  virtual bool marginalize(const Eigen::VectorXf& g, int first, int count, Eigen::MatrixXf& matrix,
                           Eigen::VectorXf& vector) = 0;
  virtual bool marginalize(const Eigen::VectorXd& g, int first, int count, Eigen::MatrixXd& matrix,
                           Eigen::VectorXd& vector) = 0;
  virtual bool marginalize(const Eigen::VectorXf& g, int first, int count, Eigen::MatrixXd& matrix,
                           Eigen::VectorXd& vector) = 0;

  // Dense copies, each optional: `full` receives the stored system undamped (the reduced part and
  // the coupling symmetric, every stored diagonal block at its place, the dense part as stored:
  // its diagonal blocks and its lower off-diagonal blocks); `schur` the reduced Schur matrix and
  // `reducedSolution` the reduced solution (the reduced right-hand side when the factor is not
  // sound), damped or not.
  virtual void exportSystem(bool damped, const Eigen::VectorXd& g, Eigen::MatrixXd* full,
                            Eigen::MatrixXd* schur, Eigen::VectorXd* reducedSolution) = 0;

  virtual ~SchurLinearSystem() = default;
};

std::unique_ptr<SchurLinearSystem> createSchurLinearSystem(bool singlePrecision);

}  // namespace slam

#endif
