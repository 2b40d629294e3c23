#ifndef QUORLIS_SLAM_OPTIMIZATION_BLOCK_SPARSE_SYSTEM_H
#define QUORLIS_SLAM_OPTIMIZATION_BLOCK_SPARSE_SYSTEM_H

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/optimization/evaluation_context.h"
#include "slam/optimization/linearized_system.h"
#include "slam/optimization/schur_linear_system.h"

namespace slam {

// Turns the evaluation of a problem into block-sparse Gauss-Newton normal equations and solves
// them. As the evaluation context it accumulates the blocks JᵢᵀJⱼ on and below the block diagonal
// into its Schur linear system and -Jᵀr into the right-hand side; information-form priors hand
// their blocks and segments directly. The column partition comes from the problem's layout: the
// reduced part, the dense part (the last segment of kind DENSE) and the block-diagonal rest.
template <class Scalar>
class BlockSparseSystem : public LinearizedSystem<Scalar>, public EvaluationContext<Scalar> {
 public:
  using typename LinearizedSystem<Scalar>::Step;
  using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;

  BlockSparseSystem();

  void setDamping(double damping) override;
  // Does nothing: the damping applies only inside a solve.
  void onStepRejected(double previousDamping, double cost) override;
  bool solveStep(Step& step) override;
  Scalar evaluateProblem(LeastSquaresProblem<Scalar>* problem, Eigen::VectorXd& state,
                         bool linearize) override;
  bool marginalize(LeastSquaresProblem<Scalar>* problem, int first, int count,
                   Eigen::MatrixXd& matrix, Eigen::VectorXd& vector, Eigen::VectorXd& state,
                   double damping) override;
  bool computeGradient(Eigen::VectorXd& state, Eigen::VectorXd& gradient,
                       LeastSquaresProblem<Scalar>* problem, Eigen::MatrixXd* schurMatrix) override;

  void beginResidual(const ResidualView<Scalar>& residual) override;
  void addJacobianBlock(const JacobianBlockView<Scalar>& block) override;
  void endResidual() override;
  // Ignored above the diagonal (rowColumn < colColumn).
  void addHessianBlock(int rowColumn, int colColumn, const Scalar* values, int rows,
                       int cols) override;
  // Added unchanged: the caller passes -g for a gradient g.
  void addGradientSegment(int column, const Scalar* values, int size) override;

  SchurLinearSystem& linearSystem() { return *linearSystem_; }
  // The accumulated -Jᵀr plus the information-form segments.
  const Vector& rightHandSide() const { return rightHandSide_; }

 private:
  struct JacobianEntry {
    std::int32_t firstColumn;  // the variable's first tangent column
    std::int32_t cols;
    std::int32_t stackedColumn;  // first column in stackedJacobian
  };

  // Sizes and clears the normal equations for `problem`.
  void prepare(const LeastSquaresProblem<Scalar>& problem);
  void addProduct(const JacobianEntry& left, const JacobianEntry& right);

  const Scalar* residualValues_ = nullptr;
  std::int64_t residualSize_ = 0;
  std::int32_t residualFirstRow_ = -1;
  std::int32_t widestBlock_ = 0;
  std::int32_t narrowestBlock_ = 0;
  std::vector<JacobianEntry> entries_;
  // The current residual's Jacobian blocks side by side; grows, never shrinks.
  Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> stackedJacobian_;
  Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> wideProduct_;
  Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> hessianBlock_;
  Eigen::VectorXd gradient_;
  Eigen::VectorXd reducedSolution_;
  std::unique_ptr<SchurLinearSystem> linearSystem_;
  Vector rightHandSide_;
};

extern template class BlockSparseSystem<float>;
extern template class BlockSparseSystem<double>;

template <class Scalar>
std::unique_ptr<BlockSparseSystem<Scalar>> createBlockSparseSystem();

}  // namespace slam

#endif
