/*
 * Converts a prior from normal equations to a residual and its Jacobian, reusing the prior's own
 * matrix and vector as working storage.
 */
#include "slam/optimization/linear_prior.h"

#include <cmath>

#include <Eigen/Cholesky>

namespace slam {
namespace {

// Largest magnitude of a usable coefficient.
constexpr double kLargestCoefficient = 1e20;

template <class Derived>
bool usable(const Eigen::MatrixBase<Derived>& values) {
  // maxCoeff needs at least one coefficient.
  if (values.size() == 0) return true;
  if (values.hasNaN()) return false;
  return !(values.cwiseAbs().maxCoeff() > kLargestCoefficient);
}

}  // namespace

bool LinearPrior::toSquareRootForm() {
  const Eigen::Index n = matrix.rows();
  if (kind != kInformationForm || matrix.cols() != n || vector.size() != n) return false;

  // H = L Lᵀ, computed in place in the lower triangle.
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> cholesky(matrix);
  if (cholesky.info() != Eigen::Success) return false;

  const auto lower = matrix.triangularView<Eigen::Lower>();
  // Solves L y = b in place; negated, y becomes the residual. For H = 4, b = 2: L = 2, residual
  // -1, cost (2Δ - 1)².
  lower.solveInPlace(vector);
  vector = -vector;

  // The factorisation left H's values above the diagonal, so they are overwritten with Lᵀ before
  // the lower part is cleared.
  for (Eigen::Index column = 0; column < n; ++column) {
    for (Eigen::Index row = column + 1; row < n; ++row) {
      matrix(column, row) = matrix(row, column);
      matrix(row, column) = 0.0;
    }
  }

  if (!usable(matrix) || !usable(vector)) return false;
  kind = kSquareRootForm;
  return true;
}

}  // namespace slam
