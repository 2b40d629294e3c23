// The Kalman update core of the filter and the stacked isotropic-noise test and update.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// SSE2 is part of every x86-64 processor, the engine's platform.
#include <emmintrin.h>

#include "odometry/ekf/internal/dense_products.h"
#include "odometry/ekf/internal/ekf_impl.h"
#include "odometry/ekf/internal/kalman_update.h"
#include "parameters/parameters.h"
#include "util/chi_square.h"

namespace odometry {

void josephCovarianceUpdate(Eigen::MatrixXd& P, const Eigen::MatrixXd& K,
                            const Eigen::Ref<const Eigen::MatrixXd>& H,
                            const Eigen::Ref<const Eigen::MatrixXd>& R, Eigen::MatrixXd& W1,
                            Eigen::MatrixXd& W2) {
  const Eigen::Index dim = P.rows(), m = H.rows(), k = H.cols();
  W2.setIdentity(dim, dim);
  W2.leftCols(k).noalias() -= K * H;
  W1.resize(dim, dim);
  W1.noalias() = W2 * P;
  P.noalias() = W1 * W2.transpose();
  // R Kᵀ goes into the leading rows of W1, so that W1 keeps its storage.
  if (W1.rows() < m) W1.resize(m, dim);
  W1.topRows(m).noalias() = R * K.transpose();
  P.noalias() += K * W1.topRows(m);
}

void mirrorLowerTriangle(Eigen::MatrixXd& M) {
  // Square tiles of the lower triangle, each copied as a whole, so that the rows written land on
  // few cache lines at a time.
  constexpr Eigen::Index kTile = 8;
  const Eigen::Index n = M.rows();
  for (Eigen::Index column = 0; column < n; column += kTile) {
    const Eigen::Index width = std::min(kTile, n - column);
    // The tile on the diagonal.
    for (Eigen::Index j = column; j < column + width; ++j) {
      for (Eigen::Index i = j + 1; i < column + width; ++i) M(j, i) = M(i, j);
    }
    Eigen::Index row = column + width;
    if (width == kTile) {
      for (; row + kTile <= n; row += kTile) {
        M.block<kTile, kTile>(column, row) = M.block<kTile, kTile>(row, column).transpose();
      }
    }
    if (row < n) {
      M.block(column, row, width, n - row) = M.block(row, column, n - row, width).transpose();
    }
  }
}

double chiSquare95Threshold(int degrees) {
  if (degrees < static_cast<int>(chiSquare95Quantiles.size())) {
    return chiSquare95Quantiles.at(degrees);
  }
  const double k = degrees;
  const double z = 1.6448536269514722;  // the standard normal 0.95 quantile
  const double a = 2 / (9 * k);
  const double root = 1 - a + z * std::sqrt(a);
  return k * root * root * root;
}

namespace {

// Columns of the forward substitution handled by one matrix product (see substituteColumns).
constexpr Eigen::Index kSubstitutionBlock = 16;

// W := W L⁻ᵀ for the unit lower triangle L whose strict lower part `factor` holds: column i
// becomes W(:, i) - Σ_{k<i} L(i, k) W(:, k), the forward substitution L⁻¹ Wᵀ done on the rows of
// Wᵀ. Blocks of columns take the earlier columns' terms in one product and their own column by
// column, instead of a product a few columns deep per column.
void substituteColumns(const Eigen::MatrixXd& factor, Eigen::MatrixXd& W) {
  const Eigen::Index m = W.cols();
  for (Eigen::Index b = 0; b < m; b += kSubstitutionBlock) {
    const Eigen::Index n = std::min(kSubstitutionBlock, m - b);
    if (b > 0) subtractProduct(W.middleCols(b, n), W.leftCols(b), factor.block(b, 0, n, b));
    for (Eigen::Index i = 1; i < n; ++i) {
      subtractProduct(W.col(b + i), W.middleCols(b, i), factor.block(b + i, b, 1, i));
    }
  }
}

// S(r, j) and S(r + 1, j) += Σ_k values(:, k) source(k, j), added term by term, for the kWidth
// columns j = first .. of S: a block's two rows of H (values, 2 x columns) times rows `column` ..
// of the columns P Hᵀ, as pairs of S's entries. The columns' sums are under way at once.
template <int kWidth>
void addBlockColumns(const FactoredRows::Block& block, const Eigen::MatrixXd& source,
                     Eigen::Index first, Eigen::MatrixXd& S) {
  const double* values = block.values.data();
  __m128d sum[kWidth];
#pragma GCC unroll 4
  for (int c = 0; c < kWidth; ++c) sum[c] = _mm_loadu_pd(S.col(first + c).data() + block.row);
  for (int k = 0; k < block.columns; ++k) {
    const __m128d v = _mm_loadu_pd(values + FactoredRows::kBlockRows * k);
#pragma GCC unroll 4
    for (int c = 0; c < kWidth; ++c) {
      sum[c] = _mm_add_pd(sum[c], _mm_mul_pd(v, _mm_set1_pd(source(block.column + k, first + c))));
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < kWidth; ++c) _mm_storeu_pd(S.col(first + c).data() + block.row, sum[c]);
}

// The block's share of S's columns j < count.
void addBlockProjection(const FactoredRows::Block& block, const Eigen::MatrixXd& source,
                        Eigen::Index count, Eigen::MatrixXd& S) {
  constexpr int kWidth = 4;
  Eigen::Index j = 0;
  for (; j + kWidth <= count; j += kWidth) addBlockColumns<kWidth>(block, source, j, S);
  for (; j < count; ++j) addBlockColumns<1>(block, source, j, S);
}

}  // namespace

void EkfImpl::findNonzeroColumns(const MatrixRef& H) {
  nonzeroColumns_.clear();
  for (Eigen::Index j = 0; j < H.cols(); ++j) {
    // NaN compares unequal to zero, so a NaN column is kept and spreads as before.
    if (!(H.col(j).array() != 0.0).any()) continue;
    if (!nonzeroColumns_.empty() && nonzeroColumns_.back().end == j) {
      ++nonzeroColumns_.back().end;
    } else {
      nonzeroColumns_.push_back({j, j + 1});
    }
  }
}

void EkfImpl::projectCovariance(const MatrixRef& H, Eigen::MatrixXd& projection) {
  // The zero columns of H contribute exact zeros to both products: only the summation order of
  // the remaining terms differs from the dense products. A = H P is formed as its transpose
  // P Hᵀ (P is kept exactly symmetric), column by column of P.
  findNonzeroColumns(H);
  const Eigen::Index m = H.rows();
  if (nonzeroColumns_.empty()) {
    covarianceColumns_.setZero(dimension_, m);
    projection.setZero(m, m);
    return;
  }
  covarianceColumns_.resize(dimension_, m);
  bool first = true;
  for (const ColumnRange& r : nonzeroColumns_) {
    const Eigen::Index n = r.end - r.begin;
    if (first) {
      covarianceColumns_.noalias() =
          P_.read().middleCols(r.begin, n) * H.middleCols(r.begin, n).transpose();
    } else {
      covarianceColumns_.noalias() +=
          P_.read().middleCols(r.begin, n) * H.middleCols(r.begin, n).transpose();
    }
    first = false;
  }
  // H P Hᵀ is symmetric and the factorisation reads its lower triangle alone: only that is formed.
  projection.setZero(m, m);
  for (const ColumnRange& r : nonzeroColumns_) {
    const Eigen::Index n = r.end - r.begin;
    projection.triangularView<Eigen::Lower>() +=
        H.middleCols(r.begin, n) * covarianceColumns_.middleRows(r.begin, n);
  }
}

void EkfImpl::projectCovariance(const FactoredRows& H, Eigen::MatrixXd& projection) {
  // P Hᵀ from the blocks' columns of P, then the point part as (P pointJacobianᵀ) pointRowsᵀ:
  // only the summation order differs from the dense products of H (P is kept exactly
  // symmetric). The products subtract; negated factors make them add, exactly.
  const Eigen::Index m = H.rows;
  covarianceColumns_.setZero(dimension_, m);
  Eigen::Matrix<double, FactoredRows::kBlockRows, FactoredRows::kMaxBlockColumns> negated;
  for (const FactoredRows::Block& b : H.blocks) {
    negated.leftCols(b.columns) = -b.values.leftCols(b.columns);
    subtractProduct(covarianceColumns_.middleCols<FactoredRows::kBlockRows>(b.row),
                    P_.read().middleCols(b.column, b.columns), negated.leftCols(b.columns));
  }
  if (H.hasPoint()) {
    findNonzeroColumns(H.pointJacobian);
    pointCovarianceColumns_.setZero(dimension_, 3);
    for (const ColumnRange& r : nonzeroColumns_) {
      const Eigen::Index n = r.end - r.begin;
      subtractProduct(pointCovarianceColumns_, P_.read().middleCols(r.begin, n),
                      H.pointJacobian.middleCols(r.begin, n));
    }
    subtractProduct(covarianceColumns_, pointCovarianceColumns_, H.pointRows);
  }
  // The lower triangle of H P Hᵀ = blocks (P Hᵀ) + pointRows (pointJacobian P Hᵀ), all that the
  // factorisation reads.
  projection.setZero(m, m);
  for (const FactoredRows::Block& b : H.blocks) {
    addBlockProjection(b, covarianceColumns_, b.row + FactoredRows::kBlockRows, projection);
  }
  if (H.hasPoint()) {
    // (pointJacobian P Hᵀ)ᵀ = H (P pointJacobianᵀ): the blocks and the point rows times the
    // three columns, far fewer terms than pointJacobian times P Hᵀ.
    pointProjection_.setZero(m, 3);
    for (const FactoredRows::Block& b : H.blocks) {
      pointProjection_.middleRows<FactoredRows::kBlockRows>(b.row).noalias() +=
          b.values.leftCols(b.columns) * pointCovarianceColumns_.middleRows(b.column, b.columns);
    }
    pointSquare_.setZero();
    for (const ColumnRange& r : nonzeroColumns_) {
      const Eigen::Index n = r.end - r.begin;
      pointSquare_.noalias() +=
          H.pointJacobian.middleCols(r.begin, n) * pointCovarianceColumns_.middleRows(r.begin, n);
    }
    pointProjection_.noalias() += H.pointRows * pointSquare_;
    subtractProductLower(projection, H.pointRows, pointProjection_);
  }
}

void EkfImpl::factorInnovationCovariance(const MatrixRef& R) {
  innovationCovariance_ += R;
  if (innovationCovariance_.rows() > 0) ldlt_.compute(innovationCovariance_);
}

void EkfImpl::factorInnovationCovariance(const Eigen::MatrixXd& projection, double variance) {
  if (projection.rows() > 0) ldlt_.compute(projection, variance);
}

void EkfImpl::computeInnovationCovariance(const MatrixRef& H, const MatrixRef& R) {
  productsKept_ = false;
  projectCovariance(H, innovationCovariance_);
  factorInnovationCovariance(R);
}

void EkfImpl::keepProducts(double variance) {
  factorInnovationCovariance(keptProjection_, variance);
  // The columns are not read again before the update that reuses them: exchanged, not copied.
  keptColumns_.swap(covarianceColumns_);
  keptChanges_ = P_.changes();
  productsKept_ = true;
}

void EkfImpl::keepRows(const MatrixRef& H) {
  keptH_ = H;
  keptRowsFactored_ = false;
}

void EkfImpl::keepRows(const FactoredRows& H) {
  keptFactoredRows_ = H;
  keptRowsFactored_ = true;
}

bool EkfImpl::keptRowsMatch(const MatrixRef& H) const {
  if (keptRowsFactored_ || H.rows() != keptH_.rows() || H.cols() != keptH_.cols()) return false;
  for (Eigen::Index j = 0; j < H.cols(); ++j) {
    if (std::memcmp(H.col(j).data(), keptH_.col(j).data(), sizeof(double) * H.rows()) != 0) {
      return false;
    }
  }
  return true;
}

bool EkfImpl::keptRowsMatch(const FactoredRows& H) const {
  return keptRowsFactored_ && keptFactoredRows_.identical(H);
}

template <typename Rows>
bool EkfImpl::keptProductsMatch(const Rows& H) const {
  // An exact comparison of the rows and an unchanged P: a kept product is reused only where
  // recomputing it would give the same bits. Comparing costs far less than the products.
  return productsKept_ && keptChanges_ == P_.changes() && keptRowsMatch(H);
}

double EkfImpl::chiSquareStatistic(const VectorRef& innovation) {
  if (innovation.size() == 0) return 0.0;
  solvedInnovation_ = innovation;
  ldlt_.solveInPlace(solvedInnovation_);
  return covarianceScale_ * solvedInnovation_.dot(innovation);
}

template <typename Rows>
void EkfImpl::correct(const VectorRef& innovation, const Rows& H, const MatrixRef& R) {
  if (rowCount(H) == 0) return;
  // With S = Tᵀ L D Lᵀ T the factorisation and A = H P: K = Aᵀ S⁺ = Cᵀ D⁺ L⁻¹ T and
  // K A = Cᵀ D⁺ C for the whitened rows C = L⁻¹ T A. D⁺ inverts the entries of D above the
  // smallest normal number and zeroes the others, as the factorisation's own solve does.
  // C is formed as its transpose Cᵀ = Aᵀ Tᵀ L⁻ᵀ, whose columns are contiguous.
  const Eigen::Index m = rowCount(H);
  const auto& d = ldlt_.vectorD();
  const double tolerance = std::numeric_limits<double>::min();
  const std::vector<int>& order = ldlt_.rowOrder();
  whitenedColumns_.resize(dimension_, m);
  for (Eigen::Index k = 0; k < m; ++k) whitenedColumns_.col(k) = covarianceColumns_.col(order[k]);
  substituteColumns(ldlt_.matrixLDLT(), whitenedColumns_);
  whitenedInnovation_ = ldlt_.transpositionsP() * innovation;
  ldlt_.matrixL().solveInPlace(whitenedInnovation_);
  scaledColumns_.resize(dimension_, m);
  for (Eigen::Index i = 0; i < m; ++i) {
    if (std::abs(d(i)) > tolerance) {
      scaledColumns_.col(i) = whitenedColumns_.col(i) / d(i);
      whitenedInnovation_(i) /= d(i);
    } else {
      scaledColumns_.col(i).setZero();
      whitenedInnovation_(i) = 0;
    }
  }
  // Additive everywhere, the quaternion entries included.
  x_.noalias() += whitenedColumns_ * whitenedInnovation_;
  if (parameters_->odometry.useJosephForm) {
    gainTransposed_ = covarianceColumns_.transpose();
    ldlt_.solveInPlace(gainTransposed_);
    gain_ = gainTransposed_.transpose();
    josephCovarianceUpdate(P_.write(), gain_, denseRows(H), R, josephWork1_, josephWork2_);
  } else {
    // P - K A is symmetric: one triangle is formed and mirrored, which halves the work and leaves
    // P exactly symmetric.
    subtractProductLower(P_.write(), whitenedColumns_, scaledColumns_);
    mirrorLowerTriangle(P_.write());
  }
}

UpdateTestResult EkfImpl::chiSquareTest(const VectorRef& innovation, const MatrixRef& H,
                                        const MatrixRef& R) {
  // The table covers up to 200 rows; more rows throw std::out_of_range here.
  const double threshold = chiSquare95Quantiles.at(H.rows());
  computeInnovationCovariance(H, R);
  return chiSquareStatistic(innovation) > threshold ? UpdateTestResult::CHI_SQUARE_OUTLIER
                                                    : UpdateTestResult::PASSED;
}

void EkfImpl::updateLinear(const VectorRef& z, const MatrixRef& H, const MatrixRef& R) {
  innovation_ = z;
  innovation_.noalias() -= H * x_.head(H.cols());
  computeInnovationCovariance(H, R);
  correct(innovation_, H, R);
  normalizeQuaternionAt(layout_.ORI);
}

void EkfImpl::updateWithInnovation(const VectorRef& innovation, const MatrixRef& H,
                                   const MatrixRef& R) {
  computeInnovationCovariance(H, R);
  correct(innovation, H, R);
  normalizeQuaternionAt(layout_.ORI);
}

void EkfImpl::normalizeQuaternionAt(int index) {
  auto q = x_.segment<4>(index);
  const double squaredNorm = q.squaredNorm();
  if (squaredNorm > 0) q /= std::sqrt(squaredNorm);
}

void EkfImpl::normalizeQuaternions(bool currentOnly) {
  normalizeQuaternionAt(layout_.ORI);
  if (currentOnly) return;
  for (int k = 0; k < camPoseCount_; ++k) normalizeQuaternionAt(layout_.orientationIndex(k));
}

Eigen::Index EkfImpl::rowCount(const MatrixRef& H) { return H.rows(); }

Eigen::Index EkfImpl::rowCount(const FactoredRows& H) { return H.rows; }

EkfImpl::MatrixRef EkfImpl::denseRows(const MatrixRef& H) { return H; }

EkfImpl::MatrixRef EkfImpl::denseRows(const FactoredRows& H) {
  jacobian_.resize(H.rows, H.width);
  H.writeDense(jacobian_);
  return jacobian_;
}

template <typename Rows>
UpdateTestResult EkfImpl::testIsotropic(const Rows& H, const VectorRef& predicted,
                                        const VectorRef& observed, double sigma, double maxRms) {
  productsKept_ = false;
  const int m = static_cast<int>(rowCount(H));
  innovation_ = observed - predicted;
  // An empty block has an undefined (NaN) RMS, which exceeds no limit.
  if (maxRms >= 0 && std::sqrt(innovation_.squaredNorm() / m) > maxRms) {
    return UpdateTestResult::RMS_TOO_LARGE;
  }
  if (sigma < 0) return UpdateTestResult::PASSED;
  projectCovariance(H, keptProjection_);
  keepProducts(sigma * sigma * covarianceScale_);
  keepRows(H);
  return chiSquareStatistic(innovation_) > chiSquare95Threshold(m)
             ? UpdateTestResult::CHI_SQUARE_OUTLIER
             : UpdateTestResult::PASSED;
}

template <typename Rows>
void EkfImpl::updateIsotropic(const Rows& H, const VectorRef& predicted, const VectorRef& observed,
                              double sigma) {
  const Eigen::Index m = rowCount(H);
  const double variance = sigma * sigma * covarianceScale_;
  if (keptProductsMatch(H)) {
    // The test just formed P Hᵀ and H P Hᵀ for this H and this P.
    covarianceColumns_.swap(keptColumns_);
    factorInnovationCovariance(keptProjection_, variance);
  } else {
    projectCovariance(H, innovationCovariance_);
    factorInnovationCovariance(innovationCovariance_, variance);
  }
  productsKept_ = false;
  innovation_ = observed - predicted;
  // The noise matrix itself only for the Joseph form, its one reader.
  if (parameters_->odometry.useJosephForm) noise_ = variance * Eigen::MatrixXd::Identity(m, m);
  correct(innovation_, H, noise_);
  normalizeQuaternions(false);
}

UpdateTestResult EkfImpl::testWithIsotropicNoise(const MatrixRef& H, const VectorRef& predicted,
                                                 const VectorRef& observed, double sigma,
                                                 double maxRms) {
  return testIsotropic(H, predicted, observed, sigma, maxRms);
}

void EkfImpl::updateWithIsotropicNoise(const MatrixRef& H, const VectorRef& predicted,
                                       const VectorRef& observed, double sigma) {
  updateIsotropic(H, predicted, observed, sigma);
}

UpdateTestResult EkfImpl::testWithIsotropicNoise(const FactoredRows& H, const VectorRef& predicted,
                                                 const VectorRef& observed, double sigma,
                                                 double maxRms) {
  return testIsotropic(H, predicted, observed, sigma, maxRms);
}

void EkfImpl::updateWithIsotropicNoise(const FactoredRows& H, const VectorRef& predicted,
                                       const VectorRef& observed, double sigma) {
  updateIsotropic(H, predicted, observed, sigma);
}

}  // namespace odometry
