#ifndef QUORLIS_ODOMETRY_EKF_INTERNAL_DENSE_PRODUCTS_H
#define QUORLIS_ODOMETRY_EKF_INTERNAL_DENSE_PRODUCTS_H

// The products that dominate a visual update of the filter, C -= X Yᵀ, over all of C or over the
// lower triangle of a square C. Every entry is formed as C(i, j) - s with
// s = fma(X(i, K-1), Y(j, K-1), ... fma(X(i, 1), Y(j, 1), fma(X(i, 0), Y(j, 0), 0))), the terms
// fused (one rounding each) in the order of k, so the result is the same to the bit whatever
// vector width computes it: 512-bit vectors where the processor has AVX-512, 256-bit ones where
// it has AVX and FMA, 128-bit ones where it has FMA, and scalar fused multiply-adds elsewhere.

#include <Eigen/Core>

namespace odometry {

using MatrixBlock = Eigen::Ref<Eigen::MatrixXd>;
using ConstMatrixBlock = Eigen::Ref<const Eigen::MatrixXd>;

// Which vectors the products use at most; narrower ones where the processor lacks them.
enum class ProductVectors {
  WIDEST,
  AT_MOST_256_BITS,
  BITS_128,
  // No vectors: what processors without fused multiply-add run.
  SCALAR,
};

// C (rows x cols) -= X (rows x K) Yᵀ (Y: cols x K).
void subtractProduct(MatrixBlock C, const ConstMatrixBlock& X, const ConstMatrixBlock& Y,
                     ProductVectors vectors = ProductVectors::WIDEST);

// The same for a square C (n x n, X and Y n x K) on its lower triangle: every entry (i, j) with
// j <= i; entries up to 7 places above the diagonal may change too.
void subtractProductLower(MatrixBlock C, const ConstMatrixBlock& X, const ConstMatrixBlock& Y,
                          ProductVectors vectors = ProductVectors::WIDEST);

}  // namespace odometry

#endif
