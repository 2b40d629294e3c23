#ifndef QUORLIS_SLAM_OPTIMIZATION_EVALUATION_CONTEXT_H
#define QUORLIS_SLAM_OPTIMIZATION_EVALUATION_CONTEXT_H

#include <cstdint>

#include <Eigen/Core>

namespace slam {

// One registered parameter block of a built-in problem.
struct VariableBlock {
  // First index of the values in the packed state vector; -1 until the layout is computed.
  std::int32_t ambientOffset = -1;
  // First column of the variable's Jacobian blocks; -1 until the layout is computed.
  std::int32_t tangentOffset = -1;
  std::int32_t ambientSize = 0;
  // 3 for a rotation, else ambientSize.
  std::int32_t tangentSize = 0;
  // For a rotation the 4x3 slam::quaternionPlusJacobian of the current value, refreshed before
  // every evaluation; 1x1 zero otherwise. Column-major.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor, 4, 4>
      parameterizationJacobian = Eigen::Matrix<double, 1, 1>::Zero();
  bool isRotation = false;
  // The caller's values when the variable is fixed, else null.
  double* fixedValues = nullptr;

  bool isFixed() const { return fixedValues != nullptr; }
  // The current values: the caller's for a fixed variable, else the packed state's.
  const double* values(const double* state) const {
    return fixedValues ? fixedValues : state + ambientOffset;
  }
};

// Selects the list and the evaluator of a residual block; the numbers are stable.
enum class ResidualBlockType : std::int32_t {
  REPROJECTION_ERROR = 0,
  REPROJECTION_ERROR_WITH_DEPTH = 1,
  POSE_GRAPH_CONSTRAINT = 4,
  ROBUST_POSE_GRAPH_CONSTRAINT = 5,
  VECTOR3_PRIOR = 6,
  VECTOR4_PRIOR = 7,
  POSE_PRIOR = 8,
  ABSOLUTE_POSITION_PRIOR = 9,
  IMU_FACTOR = 10,
  RECOVERED_IMU_FACTOR = 11,
  VIO_FACTOR = 12,
  VELOCITY_AND_BIASES_PRIOR = 13,
  GRAVITY_PRIOR = 14,
  GAUGE_FIX_CONSTRAINT = 16,
  LINEAR_PRIOR = 17,
};

// The residual of one block: `size` values, the block's rows starting at `firstRow` of the
// problem's stacked residual.
template <class Scalar>
struct ResidualView {
  const Scalar* values;
  std::int64_t size;
  std::int32_t firstRow;
};

// The Jacobian of the current residual by one free variable, row-major (row i, column j at
// values[i * cols + j]), for the tangent columns starting at `firstColumn`.
template <class Scalar>
struct JacobianBlockView {
  const Scalar* values;
  std::int64_t rows;
  std::int64_t cols;
  std::int32_t firstColumn;
};

// Receives the residuals and Jacobian blocks of an evaluation. A residual evaluator calls
// beginResidual, then addJacobianBlock once per free variable in block order, then endResidual.
// Information-form priors instead hand their matrix blocks and right-hand-side segments
// directly, between two residual blocks.
template <class Scalar>
class EvaluationContext {
 public:
  virtual void beginResidual(const ResidualView<Scalar>& residual) = 0;
  virtual void addJacobianBlock(const JacobianBlockView<Scalar>& block) = 0;
  virtual void endResidual() = 0;
  // Adds the row-major `rows` x `cols` block at (rowColumn, colColumn) of the normal matrix.
  virtual void addHessianBlock(int rowColumn, int colColumn, const Scalar* values, int rows,
                               int cols) = 0;
  // Adds `size` values to the right-hand side (-Jᵀr convention) starting at `column`.
  virtual void addGradientSegment(int column, const Scalar* values, int size) = 0;
  virtual ~EvaluationContext() = default;
};

}  // namespace slam

#endif
