#ifndef QUORLIS_ODOMETRY_EKF_INTERNAL_PIVOTED_LDLT_H
#define QUORLIS_ODOMETRY_EKF_INTERNAL_PIVOTED_LDLT_H

// The filter's factorisation of an innovation covariance S: S = Tᵀ L D Lᵀ T, root-free Cholesky
// with symmetric pivoting as Eigen::LDLT (lower) computes it, with the same pivots and the same
// solve, but in blocks whose trailing updates go through the tiled products of
// odometry/ekf/internal/dense_products.h: only the summation order differs. Eigen's factorisation
// picks, at each step, the largest magnitude among the diagonal entries not yet used as they
// stand in S (its left-looking steps leave them untouched), so the pivots are known before the
// factorisation starts.

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>

namespace odometry {

class PivotedLdlt {
 public:
  using Transpositions = Eigen::Transpositions<Eigen::Dynamic, Eigen::Dynamic, int>;

  // Storage for matrices of up to `size` rows, so that the first factorisations need not grow it.
  explicit PivotedLdlt(Eigen::Index size);

  // Factorises the lower triangle of the square S.
  void compute(const Eigen::MatrixXd& S);
  // The same for S + addend I, with the sums formed as the factorisation reads the diagonal: the
  // bits of compute on that sum, without forming it.
  void compute(const Eigen::MatrixXd& S, double addend);

  // X := S⁺ X, with the entries of D not above the smallest normal number taken as zero, as in
  // Eigen.
  template <typename Derived>
  void solveInPlace(Eigen::MatrixBase<Derived>& X) const {
    X = transpositions_ * X;
    matrix_.triangularView<Eigen::UnitLower>().solveInPlace(X);
    const double tolerance = std::numeric_limits<double>::min();
    for (Eigen::Index i = 0; i < matrix_.rows(); ++i) {
      const double d = matrix_(i, i);
      if (std::abs(d) > tolerance) {
        X.row(i) /= d;
      } else {
        X.row(i).setZero();
      }
    }
    matrix_.transpose().triangularView<Eigen::UnitUpper>().solveInPlace(X);
    X = transpositions_.transpose() * X;
  }

  const Transpositions& transpositionsP() const { return transpositions_; }
  // Row k of T A is row rowOrder()[k] of A.
  const std::vector<int>& rowOrder() const { return order_; }
  // L below the diagonal, D on it.
  const Eigen::MatrixXd& matrixLDLT() const { return matrix_; }
  auto vectorD() const { return matrix_.diagonal(); }
  auto matrixL() const { return matrix_.triangularView<Eigen::UnitLower>(); }

 private:
  template <bool kAddend>
  void computeWith(const Eigen::MatrixXd& S, double addend);
  // The first index of the largest of magnitude_[k ..).
  Eigen::Index largestFrom(Eigen::Index k) const;
  // Unpivoted factorisation of the permuted matrix in matrix_.
  void factor();

  Eigen::MatrixXd matrix_;
  Transpositions transpositions_;
  Eigen::VectorXd magnitude_;    // pivot search: |diagonal| in the order of the steps
  Eigen::VectorXd scaled_;       // D times a row of L
  Eigen::MatrixXd scaledPanel_;  // a panel of L times D
  std::vector<int> order_;
};

}  // namespace odometry

#endif
