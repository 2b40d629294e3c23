/*
 * Evaluates camera observations of map points, with or without a measured inverse depth, under a
 * robust loss. Both evaluators go through evaluateWithLoss, which reads the block values, runs the
 * matching residual kernel and returns the loss of the raw squared norm. With a context it also
 * hands over the scaled residual and the corrected Jacobian blocks. The kernels know nothing of
 * the loss, and a null Jacobian pointer tells them to leave that block out. The correction needs
 * the raw residual, so the scaled one is kept apart from it.
 */
#include "slam/optimization/residuals/reprojection_residuals.h"

#include <type_traits>

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/residuals/internal/block_evaluation.h"
#include "slam/optimization/residuals/internal/camera_observation.h"

namespace slam {
namespace {

template <class Scalar>
using Vector3 = Eigen::Matrix<Scalar, 3, 1>;
template <class Scalar>
using Matrix3 = Eigen::Matrix<Scalar, 3, 3>;

// Where g₂ is at most this the depth residual divides by it instead (rounded to single precision
// in both forms).
constexpr float kSmallestDepth = 0.001f;

// s is the squared norm |r|², not the norm, while threshold applies to the norm. A threshold of
// zero or below selects the squared loss: r = (3, 4) gives s = 25 and a cost of 12.5. The loss
// functions exist separately per scalar type, hence the compile-time branch.
template <class Scalar>
LossValue<Scalar> robustLoss(bool withDerivatives, Scalar s, float threshold) {
  if constexpr (std::is_same<Scalar, float>::value) {
    return threshold > 0.0f ? huberLossFloat(withDerivatives, s, threshold)
                            : squaredLossFloat(withDerivatives, s);
  } else {
    return threshold > 0.0f ? huberLossDouble(withDerivatives, s, static_cast<double>(threshold))
                            : squaredLossDouble(withDerivatives, s);
  }
}

// The evaluation of both kinds: the raw residual and Jacobians from the kernel, then the loss.
template <class Scalar, int Rows, int... Sizes, class Kernel>
Scalar evaluateWithLoss(const VariableBlock* const* variables, int firstRow, const double* state,
                        const NoiseWeights& weights, EvaluationContext<Scalar>* context,
                        Kernel&& kernel) {
  constexpr std::size_t kCount = sizeof...(Sizes);
  std::array<const double*, kCount> values;
  // The values are pointers found through the state array, so state must stay unchanged while the
  // kernel runs.
  for (std::size_t k = 0; k < kCount; ++k) values[k] = variables[k]->values(state);
  Eigen::Matrix<Scalar, Rows, 1> residual;
  // The braces set the pointers to null. The cost-only call below depends on that to make the
  // kernel stop after the residual.
  std::array<Scalar*, kCount> jacobians{};
  if (!context) {
    kernel(values, residual.data(), jacobians);
    return robustLoss(false, residual.squaredNorm(), weights.robustLossThreshold).rho;
  }
  constexpr std::array<int, kCount> kSizes = {Sizes...};
  // One buffer on the stack holds the raw blocks one after another: 2 * 17 = 34 values for the
  // plain kind and 3 * 10 = 30 for the kind with depth. It starts uninitialized, and the parts of
  // fixed variables are not read.
  std::array<Scalar, Rows*(Sizes + ...)> storage;
  Scalar* next = storage.data();
  for (std::size_t k = 0; k < kCount; ++k) {
    // A fixed variable keeps its null pointer, so its derivative is neither computed nor handed
    // over.
    if (!variables[k]->isFixed()) jacobians[k] = next;
    // The position advances for fixed variables too, which keeps the offsets independent of what
    // is fixed: 0, 6, 14, 20 and 26 for two rows and sizes 3, 4, 3, 3, 4.
    next += Rows * kSizes[k];
  }
  kernel(values, residual.data(), jacobians);
  // The loss is taken from the raw residual, before any scaling.
  const LossValue<Scalar> loss =
      robustLoss(true, residual.squaredNorm(), weights.robustLossThreshold);
  const Eigen::Matrix<Scalar, Rows, 1> scaled = loss.residualScaling * residual;
  // The lambda captures locals by reference, so it may be run only while this call lasts.
  handResidual(*context, scaled.data(), Rows, firstRow, [&] {
    for (std::size_t k = 0; k < kCount; ++k) {
      if (!jacobians[k]) continue;
      // Sizes are told apart at run time, and anything but 4 is treated as 3. A variable of
      // another size would need its own branch and instantiation.
      if (kSizes[k] == 4) {
        addCorrectedJacobianBlock<Scalar, Rows, 4>(*context, loss, residual.data(), *variables[k],
                                                   jacobians[k]);
      } else {
        addCorrectedJacobianBlock<Scalar, Rows, 3>(*context, loss, residual.data(), *variables[k],
                                                   jacobians[k]);
      }
    }
  });
  // The cost is the loss value itself, not the squared norm of the scaled residual.
  return loss.rho;
}

}  // namespace

template <class Scalar>
void reprojectionErrorResidual(const ProblemAdapter::ResidualBlock::ReprojectionError& record,
                               const std::array<const double*, 5>& values, Scalar residual[2],
                               const std::array<Scalar*, 5>& jacobians) {
  const CameraPoint<Scalar> camera(values[0], values[1], values[2], vectorAt<Scalar, 3>(values[3]),
                                   quaternionAt<Scalar>(values[4]), record.timeOffset,
                                   record.motion);
  const Vector3<Scalar>& x = camera.x;
  // The division by depth puts the point in normalized image coordinates, so the observation must
  // be in them as well. For x = (0.2, -0.1, 2) the point is (0.1, -0.05); against an observation
  // of (0.11, -0.05) the error before weighting is (-0.01, 0).
  const Scalar z = x[2];
  const Eigen::Matrix<Scalar, 2, 1> normalized(x[0] / z, x[1] / z);
  const Eigen::Matrix<Scalar, 2, 1> observation(static_cast<Scalar>(record.observation[0]),
                                                static_cast<Scalar>(record.observation[1]));
  const Eigen::Matrix<Scalar, 2, 2> w =
      Eigen::Map<const Eigen::Matrix2f>(record.weight.data()).template cast<Scalar>();
  Eigen::Map<Eigen::Matrix<Scalar, 2, 1>>{residual} = w * (normalized - observation);

  bool anyJacobian = false;
  for (const Scalar* jacobian : jacobians) anyJacobian = anyJacobian || jacobian;
  if (!anyJacobian) return;

  Eigen::Matrix<Scalar, 2, 3> projection;
  // The derivative of x₀/z by z is -x₀/z², written here as -(x₀/z)/z. With x₀ = 0.2 and z = 2 this
  // is -0.1/2 = -0.05.
  projection << Scalar(1) / z, Scalar(0), -normalized[0] / z, Scalar(0), Scalar(1) / z,
      -normalized[1] / z;
  // The weight is applied once here, and the body and camera blocks share the product.
  const Eigen::Matrix<Scalar, 2, 3> weighted = w * projection;
  camera.bodyJacobians(weighted, jacobians[0], jacobians[1], jacobians[2]);
  camera.cameraJacobians(weighted, jacobians[3], jacobians[4]);
}

template <class Scalar>
void reprojectionErrorWithDepthResidual(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth& record,
    const std::array<const double*, 3>& values, Scalar residual[3],
    const std::array<Scalar*, 3>& jacobians) {
  // The body-to-camera transform comes from the record instead of the state, so this kind has
  // three blocks and asks for no camera Jacobians.
  const auto& coefficients = record.bodyToCamera.rotation.coeffs();
  const std::array<Scalar, 4> cameraRotation = {
      static_cast<Scalar>(coefficients[0]), static_cast<Scalar>(coefficients[1]),
      static_cast<Scalar>(coefficients[2]), static_cast<Scalar>(coefficients[3])};
  // A zero time offset and no motion switch the rolling-shutter correction off for this kind.
  const CameraPoint<Scalar> camera(values[0], values[1], values[2],
                                   record.bodyToCamera.translation.template cast<Scalar>(),
                                   cameraRotation, 0.0f, nullptr);

  const Matrix3<Scalar> ray =
      Eigen::Map<const Eigen::Matrix3f>(record.rayRotation.data()).template cast<Scalar>();
  // The rotated z component g₂ serves as the depth, not the camera's own z.
  const Vector3<Scalar> g = ray * camera.x;
  const auto smallest = static_cast<Scalar>(kSmallestDepth);
  // Also a g₂ that is not a number takes the smallest depth.
  const Scalar depth = g[2] > smallest ? g[2] : smallest;
  // The third error compares inverse depths. For g = (1, 2, 4) and a recorded inverse depth of 0.2
  // the error is (0.25, 0.5, 0.05).
  const Scalar inverseDepth = Scalar(1) / depth;
  const Vector3<Scalar> error(g[0] / depth, g[1] / depth,
                              inverseDepth - static_cast<Scalar>(record.inverseDepth));
  const Matrix3<Scalar> w =
      Eigen::Map<const Eigen::Matrix3f>(record.weight.data()).template cast<Scalar>();
  Eigen::Map<Vector3<Scalar>>{residual} = w * error;

  if (!jacobians[0] && !jacobians[1] && !jacobians[2]) return;
  // The unclamped derivatives; only an exact zero is replaced, as the residual replaces it.
  const Scalar g2 = g[2] == Scalar(0) ? smallest : g[2];
  Matrix3<Scalar> projection;
  // The rows are the gradients of g₀/g₂, g₁/g₂ and 1/g₂ by g. At g₂ = 4 the last entry is -1/16.
  projection << Scalar(1) / g2, Scalar(0), -g[0] / (g2 * g2), Scalar(0), Scalar(1) / g2,
      -g[1] / (g2 * g2), Scalar(0), Scalar(0), Scalar(-1) / (g2 * g2);
  // The factor ray converts the derivative by g into one by the camera point, which is what
  // bodyJacobians takes in the other kernel too.
  camera.bodyJacobians(Matrix3<Scalar>(w * projection * ray), jacobians[0], jacobians[1],
                       jacobians[2]);
}

template <class Scalar>
Scalar evaluateReprojectionError(const ProblemAdapter::ResidualBlock::ReprojectionError& record,
                                 int firstRow, const double* state,
                                 const VariableBlock* const* variables, const NoiseWeights& weights,
                                 EvaluationContext<Scalar>* context) {
  // Two rows, then the block sizes of t_b, q_b, p, t_c and q_c. The variables array must follow
  // the same order, since values are matched by position.
  return evaluateWithLoss<Scalar, 2, 3, 4, 3, 3, 4>(
      variables, firstRow, state, weights, context,
      [&](const std::array<const double*, 5>& values, Scalar* residual,
          const std::array<Scalar*, 5>& jacobians) {
        reprojectionErrorResidual(record, values, residual, jacobians);
      });
}

template <class Scalar>
Scalar evaluateReprojectionErrorWithDepth(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth& record, int firstRow,
    const double* state, const VariableBlock* const* variables, const NoiseWeights& weights,
    EvaluationContext<Scalar>* context) {
  // Three rows, then the sizes of t_b, q_b and p.
  return evaluateWithLoss<Scalar, 3, 3, 4, 3>(
      variables, firstRow, state, weights, context,
      [&](const std::array<const double*, 3>& values, Scalar* residual,
          const std::array<Scalar*, 3>& jacobians) {
        reprojectionErrorWithDepthResidual(record, values, residual, jacobians);
      });
}

// The tangent mapping comes before the loss correction. The two act on opposite sides of the
// matrix, so the order does not alter the result.
template <class Scalar, int Rows, int Cols>
void addCorrectedJacobianBlock(EvaluationContext<Scalar>& context, const LossValue<Scalar>& loss,
                               const Scalar* residual, const VariableBlock& variable,
                               const Scalar* jacobian) {
  using Block = Eigen::Matrix<Scalar, Rows, Eigen::Dynamic, Eigen::RowMajor, Rows, 4>;
  const Eigen::Map<const ContextMatrix<Scalar, Rows, Cols>> raw(jacobian);
  // The column count is set at run time but capped at 4, so Eigen keeps the block in place without
  // a heap allocation.
  Block block;
  if (variable.isRotation) {
    // The product turns derivatives by the stored quaternion into derivatives by the tangent step.
    // It requires Cols to equal the row count of the parameterization Jacobian.
    block = raw * variable.parameterizationJacobian.template cast<Scalar>();
  } else {
    block = raw;
  }
  // Without a second-order term the correction is a plain scaling, which saves the products with
  // r.
  if (loss.alphaSqNorm <= Scalar(0)) {
    block *= loss.sqrtRho1;
  } else {
    const Eigen::Map<const Eigen::Matrix<Scalar, Rows, 1>> r(residual);
    for (Eigen::Index j = 0; j < block.cols(); ++j) {
      // t must be computed before the column is overwritten. With r = (3, 4), column (1, 0),
      // alphaSqNorm = 0.1 and sqrtRho1 = 0.5, t is 3 and the column becomes 0.5 * ((1, 0) - 0.3 *
      // (3, 4)) = (0.05, -0.6).
      const Scalar t = r.dot(block.col(j));
      block.col(j) = loss.sqrtRho1 * (block.col(j) - loss.alphaSqNorm * t * r);
    }
  }
  // The descriptor points into the local block, so that pointer is valid only until this function
  // returns. It gives the column offset but no row; firstRow goes to handResidual instead.
  context.addJacobianBlock({block.data(), Rows, block.cols(), variable.tangentOffset});
}

// The correction is instantiated for 2 or 3 rows by 3 or 4 columns, the shapes evaluateWithLoss
// uses. A kind with another row count needs further entries.
#define QUORLIS_INSTANTIATE_REPROJECTION_RESIDUALS(Scalar)                                         \
  template void reprojectionErrorResidual(const ProblemAdapter::ResidualBlock::ReprojectionError&, \
                                          const std::array<const double*, 5>&, Scalar*,            \
                                          const std::array<Scalar*, 5>&);                          \
  template void reprojectionErrorWithDepthResidual(                                                \
      const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth&,                            \
      const std::array<const double*, 3>&, Scalar*, const std::array<Scalar*, 3>&);                \
  template Scalar evaluateReprojectionError(                                                       \
      const ProblemAdapter::ResidualBlock::ReprojectionError&, int, const double*,                 \
      const VariableBlock* const*, const NoiseWeights&, EvaluationContext<Scalar>*);               \
  template Scalar evaluateReprojectionErrorWithDepth(                                              \
      const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth&, int, const double*,        \
      const VariableBlock* const*, const NoiseWeights&, EvaluationContext<Scalar>*);               \
  template void addCorrectedJacobianBlock<Scalar, 2, 3>(EvaluationContext<Scalar>&,                \
                                                        const LossValue<Scalar>&, const Scalar*,   \
                                                        const VariableBlock&, const Scalar*);      \
  template void addCorrectedJacobianBlock<Scalar, 2, 4>(EvaluationContext<Scalar>&,                \
                                                        const LossValue<Scalar>&, const Scalar*,   \
                                                        const VariableBlock&, const Scalar*);      \
  template void addCorrectedJacobianBlock<Scalar, 3, 3>(EvaluationContext<Scalar>&,                \
                                                        const LossValue<Scalar>&, const Scalar*,   \
                                                        const VariableBlock&, const Scalar*);      \
  template void addCorrectedJacobianBlock<Scalar, 3, 4>(EvaluationContext<Scalar>&,                \
                                                        const LossValue<Scalar>&, const Scalar*,   \
                                                        const VariableBlock&, const Scalar*);

QUORLIS_INSTANTIATE_REPROJECTION_RESIDUALS(float)
QUORLIS_INSTANTIATE_REPROJECTION_RESIDUALS(double)

#undef QUORLIS_INSTANTIATE_REPROJECTION_RESIDUALS

}  // namespace slam
