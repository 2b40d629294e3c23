#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_INTERNAL_BLOCK_EVALUATION_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_INTERNAL_BLOCK_EVALUATION_H

// What the residual evaluators share: reading a block's variables, handing a residual and its
// Jacobian blocks to an evaluation context, and the evaluation of a kind whose residual and raw
// Jacobians come from one kernel.

#include <array>
#include <cstddef>
#include <type_traits>

#include <Eigen/Core>

#include "slam/optimization/core/evaluation_context.h"

namespace slam {

// A row-major matrix as the context takes it (a one-column matrix is a plain vector).
template <class Scalar, int Rows, int Cols>
using ContextMatrix =
    Eigen::Matrix<Scalar, Rows, Cols, (Cols == 1 && Rows != 1) ? Eigen::ColMajor : Eigen::RowMajor>;

// Tells the context of one residual: beginResidual, the Jacobian blocks `addBlocks` hands over,
// then endResidual, which also runs when `addBlocks` throws.
template <class Scalar, class AddBlocks>
void handResidual(EvaluationContext<Scalar>& context, const Scalar* residual, int rows,
                  int firstRow, AddBlocks&& addBlocks) {
  context.beginResidual({residual, rows, firstRow});
  try {
    addBlocks();
  } catch (...) {
    context.endResidual();
    throw;
  }
  context.endResidual();
}

// Hands the row-major Rows x `ambientSize` Jacobian of the current residual by a free variable's
// stored values to the context; a rotation's 4 columns first go through its 4x3 parameterization
// Jacobian (rounded to Scalar), so that it arrives with 3 columns.
template <class Scalar, int Rows>
void addVariableJacobian(EvaluationContext<Scalar>& context, const Scalar* jacobian,
                         int ambientSize, const VariableBlock& variable) {
  if (variable.isRotation && ambientSize == 4) {
    const Eigen::Map<const ContextMatrix<Scalar, Rows, 4>> raw(jacobian);
    const Eigen::Map<const Eigen::Matrix<double, 4, 3>> plus(
        variable.parameterizationJacobian.data());
    const ContextMatrix<Scalar, Rows, 3> reduced = raw * plus.template cast<Scalar>();
    context.addJacobianBlock({reduced.data(), Rows, 3, variable.tangentOffset});
    return;
  }
  context.addJacobianBlock({jacobian, Rows, ambientSize, variable.tangentOffset});
}

// Evaluates a kind with `Rows` residual rows over variables of the given stored sizes through
// its kernel, kernel(values, residual, jacobians): values[k] the current values of variable k;
// jacobians[k] a row-major Rows x Sizes[k] output, or null when none is wanted (no context, or a
// fixed variable). With a context, the residual and every free variable's block are handed over
// in block order. Returns |r|², the plain sum of squares.
template <class Scalar, int Rows, int... Sizes, class Kernel>
Scalar evaluateByKernel(const VariableBlock* const* variables, int firstRow, const double* state,
                        EvaluationContext<Scalar>* context, Kernel&& kernel) {
  constexpr std::size_t kCount = sizeof...(Sizes);
  constexpr std::array<int, kCount> kSizes = {Sizes...};
  std::array<const double*, kCount> values;
  for (std::size_t k = 0; k < kCount; ++k) values[k] = variables[k]->values(state);

  Eigen::Matrix<Scalar, Rows, 1> residual;
  std::array<Scalar*, kCount> jacobians{};
  if (!context) {
    kernel(values, residual.data(), jacobians);
    return residual.squaredNorm();
  }
  std::array<Scalar, Rows*(Sizes + ...)> storage;
  Scalar* next = storage.data();
  for (std::size_t k = 0; k < kCount; ++k) {
    if (!variables[k]->isFixed()) jacobians[k] = next;
    next += Rows * kSizes[k];
  }
  kernel(values, residual.data(), jacobians);
  handResidual(*context, residual.data(), Rows, firstRow, [&] {
    for (std::size_t k = 0; k < kCount; ++k) {
      if (jacobians[k])
        addVariableJacobian<Scalar, Rows>(*context, jacobians[k], kSizes[k], *variables[k]);
    }
  });
  return residual.squaredNorm();
}

// The quaternion stored at `values`, rounded to Scalar.
template <class Scalar>
std::array<Scalar, 4> quaternionAt(const double* values) {
  return {static_cast<Scalar>(values[0]), static_cast<Scalar>(values[1]),
          static_cast<Scalar>(values[2]), static_cast<Scalar>(values[3])};
}

template <class Scalar>
std::array<Scalar, 4> conjugateOf(const std::array<Scalar, 4>& q) {
  return {-q[0], -q[1], -q[2], q[3]};
}

// a - b for 3 values formed in double precision, then rounded to Scalar.
template <class Scalar>
Eigen::Matrix<Scalar, 3, 1> differenceOf(const double* a, const double* b) {
  return {static_cast<Scalar>(a[0] - b[0]), static_cast<Scalar>(a[1] - b[1]),
          static_cast<Scalar>(a[2] - b[2])};
}

// `count` values rounded to Scalar.
template <class Scalar, int Count>
Eigen::Matrix<Scalar, Count, 1> vectorAt(const double* values) {
  return Eigen::Map<const Eigen::Matrix<double, Count, 1>>(values).template cast<Scalar>();
}

// A column-major matrix of doubles in the evaluator's precision: used in place in double
// precision, a rounded copy in single precision.
template <class Scalar, int Rows, int Cols>
using StoredMatrix = std::conditional_t<std::is_same<Scalar, double>::value,
                                        Eigen::Map<const Eigen::Matrix<double, Rows, Cols>>,
                                        Eigen::Matrix<Scalar, Rows, Cols>>;

template <class Scalar, int Rows, int Cols>
StoredMatrix<Scalar, Rows, Cols> storedMatrix(const double* values) {
  const Eigen::Map<const Eigen::Matrix<double, Rows, Cols>> stored(values);
  if constexpr (std::is_same<Scalar, double>::value) {
    return stored;
  } else {
    return stored.template cast<Scalar>();
  }
}

}  // namespace slam

#endif
