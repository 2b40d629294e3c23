/*
 * Evaluates a linear prior stored either as residual rows or as an information matrix with a
 * vector, and passes its derivatives to the evaluation context when there is one. Both forms start
 * from the same helper, which computes the differences Δ from the linearization point and records
 * which prior columns belong to which variable. The square-root form then hands over one residual
 * row at a time, while the information form adds gradient and Hessian blocks directly. Δ is
 * computed in double in both; the scalar type decides the precision of what is returned and handed
 * over.
 */
#include "slam/optimization/residuals/linear_prior_residual.h"

#include <vector>

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/residuals/internal/block_evaluation.h"
#include "util/errors.h"

namespace slam {
namespace {

// The id of the consistency check that refuses a prior of an unknown kind.
constexpr int kUnknownPriorKindCheck = 878;

// Where each listed variable sits in the prior and in the problem, with its Δ and ∂Δ/∂δ.
struct PriorVariable {
  // Borrowed from the caller's list; an entry lives no longer than one evaluation.
  const VariableBlock* variable;
  // First column of the variable in the prior.
  int column;
  // Tangent size, which is also the number of prior columns the variable takes: 3 for an
  // orientation, although it stores 4 values.
  int size;
  // ∂Δ/∂δ by the variable's tangent coordinates; the identity for a vector.
  Eigen::MatrixXd jacobian;
};

// Δ of every variable in list order, and the per-variable layout; ∂Δ/∂δ when `withJacobians`.
Eigen::VectorXd differences(const LinearPrior& prior, const double* state,
                            const VariableBlock* const* variables, int count, bool withJacobians,
                            std::vector<PriorVariable>& layout) {
  // The prior's columns count tangent coordinates, while its linearization point is packed by
  // stored values, so two offsets run side by side. After a leading orientation, the next variable
  // starts at column 3 but at stored value 4.
  int columns = 0;
  for (int k = 0; k < count; ++k) columns += variables[k]->tangentSize;
  Eigen::VectorXd delta(columns);
  layout.clear();
  int column = 0;
  int ambient = 0;
  for (int k = 0; k < count; ++k) {
    const VariableBlock& variable = *variables[k];
    const double* x = variable.values(state);
    const double* linearization = prior.linearizationPoint.data() + ambient;
    PriorVariable entry{&variable, column, variable.tangentSize, {}};
    if (variable.isRotation) {
      double logJacobian[12];
      relativeRotationLog(delta.data() + column, x, linearization,
                          withJacobians ? logJacobian : nullptr);
      // Chain rule from tangent increment to quaternion to Δ: 3x4 times 4x3 gives 3x3. A fixed
      // orientation keeps an empty matrix here, so users of the layout must skip fixed variables
      // before reading it.
      if (withJacobians && !variable.isFixed()) {
        entry.jacobian =
            Eigen::Map<const Eigen::Matrix<double, 3, 4>>(logJacobian) *
            Eigen::Map<const Eigen::Matrix<double, 4, 3>>(variable.parameterizationJacobian.data());
      }
    } else {
      // The loop runs over stored values but the column advances by the tangent size, so a vector
      // variable needs both sizes to be equal.
      for (int i = 0; i < variable.ambientSize; ++i) delta[column + i] = x[i] - linearization[i];
      if (withJacobians) entry.jacobian = Eigen::MatrixXd::Identity(entry.size, entry.size);
    }
    layout.push_back(std::move(entry));
    column += variable.tangentSize;
    ambient += variable.ambientSize;
  }
  return delta;
}

template <class Scalar>
Scalar evaluateSquareRootForm(const LinearPrior& prior, int firstRow, const double* state,
                              const VariableBlock* const* variables, int count,
                              EvaluationContext<Scalar>* context) {
  const Eigen::MatrixXd& m = prior.matrix;
  // A prior without rows costs nothing and returns before the state or the variables are read.
  if (m.rows() == 0) return Scalar(0);
  std::vector<PriorVariable> layout;
  const Eigen::VectorXd delta =
      differences(prior, state, variables, count, context != nullptr, layout);
  // Subtracting in double before rounding keeps small offsets of large coordinates: 1000000.01 -
  // 1000000 stays about 0.01, whereas in float both values would round to 1000000 and give 0.
  const Eigen::Matrix<Scalar, Eigen::Dynamic, 1> deltaRounded = delta.template cast<Scalar>();
  // One buffer serves all rows. The blocks handed to the context point into it and are overwritten
  // by the next row.
  Eigen::Matrix<Scalar, Eigen::Dynamic, 1> row(delta.size());
  Scalar cost(0);
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    Scalar r = static_cast<Scalar>(prior.vector[i]);
    for (Eigen::Index j = 0; j < m.cols(); ++j) r += static_cast<Scalar>(m(i, j)) * deltaRounded[j];
    cost += r * r;
    if (!context) continue;
    handResidual(*context, &r, 1, firstRow + static_cast<int>(i), [&] {
      for (const PriorVariable& entry : layout) {
        // The variable's Δ has already entered r, so a fixed variable still shifts the residual
        // and the cost; it just gets no Jacobian block.
        if (entry.variable->isFixed()) continue;
        Scalar* block = row.data() + entry.column;
        if (entry.variable->isRotation) {
          // Row i of M times ∂Δ/∂δ, multiplied in double and rounded only when copied into the
          // block.
          const Eigen::RowVectorXd product =
              m.row(i).segment(entry.column, entry.size) * entry.jacobian;
          for (int c = 0; c < entry.size; ++c) block[c] = static_cast<Scalar>(product[c]);
        } else {
          // ∂Δ/∂δ is the identity for a vector, so the row's entries are taken as they are.
          for (int c = 0; c < entry.size; ++c)
            block[c] = static_cast<Scalar>(m(i, entry.column + c));
        }
        context->addJacobianBlock({block, 1, entry.size, entry.variable->tangentOffset});
      }
    });
  }
  return cost;
}

template <class Scalar>
Scalar evaluateInformationForm(const LinearPrior& prior, const double* state,
                               const VariableBlock* const* variables, int count,
                               EvaluationContext<Scalar>* context) {
  if (count == 0) return Scalar(0);
  const Eigen::MatrixXd& h = prior.matrix;
  const Eigen::VectorXd& b = prior.vector;
  std::vector<PriorVariable> layout;
  const Eigen::VectorXd delta =
      differences(prior, state, variables, count, context != nullptr, layout);
  const Eigen::VectorXd hDelta = h * delta;
  // The constant term of the square is left out, so the cost can be negative. With H = 4, b = 2
  // and Δ = 0.5 it is 1 - 2 = -1, while the full square (2Δ - 1)² would be 0.
  const auto cost = static_cast<Scalar>(delta.dot(hDelta) - 2.0 * b.dot(delta));
  if (!context) return cost;

  // At the linearization point the stored blocks themselves, else those of the square-root
  // equivalent moved to Δ.
  const bool atLinearizationPoint = (delta.array() == 0.0).all();
  // The test for Δ = 0 is exact and covers all components, so one nonzero entry sends every block
  // down the general path. The explicit VectorXd gives both branches of the conditional the same
  // type.
  const Eigen::VectorXd rightHandSide = atLinearizationPoint ? b : Eigen::VectorXd(b - hDelta);
  Eigen::Matrix<Scalar, Eigen::Dynamic, 1> segment;
  Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> block;
  for (const PriorVariable& rowEntry : layout) {
    if (rowEntry.variable->isFixed()) continue;
    const auto rows = rightHandSide.segment(rowEntry.column, rowEntry.size);
    if (atLinearizationPoint) {
      segment = rows.template cast<Scalar>();
    } else {
      segment = (rowEntry.jacobian.transpose() * rows).template cast<Scalar>();
    }
    // The segment is b - HΔ in tangent coordinates, which is minus half the gradient of the
    // returned cost; it vanishes where HΔ = b.
    context->addGradientSegment(rowEntry.variable->tangentOffset, segment.data(), rowEntry.size);
    // Runs over ordered pairs, so (i, j) and (j, i) are both handed over and both triangles of H
    // are read. Two free variables give four blocks.
    for (const PriorVariable& colEntry : layout) {
      if (colEntry.variable->isFixed()) continue;
      const auto stored = h.block(rowEntry.column, colEntry.column, rowEntry.size, colEntry.size);
      if (atLinearizationPoint) {
        block = stored.template cast<Scalar>();
      } else {
        block =
            (rowEntry.jacobian.transpose() * stored * colEntry.jacobian).template cast<Scalar>();
      }
      context->addHessianBlock(rowEntry.variable->tangentOffset, colEntry.variable->tangentOffset,
                               block.data(), rowEntry.size, colEntry.size);
    }
  }
  return cost;
}

}  // namespace

template <class Scalar>
Scalar evaluateLinearPrior(const LinearPrior& prior, int firstRow, const double* state,
                           const VariableBlock* const* variables, int count,
                           EvaluationContext<Scalar>* context) {
  switch (prior.kind) {
    case LinearPrior::kSquareRootForm:
      return evaluateSquareRootForm(prior, firstRow, state, variables, count, context);
    case LinearPrior::kInformationForm:
      return evaluateInformationForm(prior, state, variables, count, context);
    default:
      // No return statement follows, so this call must not come back.
      util::failConsistencyCheck(kUnknownPriorKindCheck);
  }
}

// The template's body is visible only in this source file, so callers link against these two
// instantiations; a further scalar type needs its own.
template float evaluateLinearPrior(const LinearPrior&, int, const double*,
                                   const VariableBlock* const*, int, EvaluationContext<float>*);
template double evaluateLinearPrior(const LinearPrior&, int, const double*,
                                    const VariableBlock* const*, int, EvaluationContext<double>*);

}  // namespace slam
