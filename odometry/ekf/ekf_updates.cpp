// The Kalman update core of the filter and the stacked isotropic-noise test and update.

#include <cmath>
#include <cstring>
#include <limits>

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
  const Eigen::Index n = M.rows();
  for (Eigen::Index j = 0; j + 1 < n; ++j) {
    M.row(j).tail(n - j - 1) = M.col(j).tail(n - j - 1).transpose();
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

// out += columns · valuesᵀ for a block's two rows of values: the products are only a few columns
// deep, so each column is scaled and added in one contiguous pass instead of going through a
// general matrix product, which would pack both operands first.
template <typename Columns, typename Out>
void addBlockProduct(const Columns& columns, const FactoredRows::Block& block, Out out) {
  for (int k = 0; k < block.columns; ++k) {
    out.col(0) += block.values(0, k) * columns.col(k);
    out.col(1) += block.values(1, k) * columns.col(k);
  }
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
  // the remaining terms differs from the dense products.
  findNonzeroColumns(H);
  const Eigen::Index m = H.rows();
  if (nonzeroColumns_.empty()) {
    covarianceRows_.setZero(m, dimension_);
    projection.setZero(m, m);
    return;
  }
  covarianceRows_.resize(m, dimension_);
  projection.resize(m, m);
  bool first = true;
  for (const ColumnRange& r : nonzeroColumns_) {
    const Eigen::Index n = r.end - r.begin;
    if (first) {
      covarianceRows_.noalias() = H.middleCols(r.begin, n) * P_.middleRows(r.begin, n);
    } else {
      covarianceRows_.noalias() += H.middleCols(r.begin, n) * P_.middleRows(r.begin, n);
    }
    first = false;
  }
  // H P Hᵀ is symmetric: its lower triangle is formed and mirrored.
  projection.setZero();
  for (const ColumnRange& r : nonzeroColumns_) {
    const Eigen::Index n = r.end - r.begin;
    projection.triangularView<Eigen::Lower>() +=
        covarianceRows_.middleCols(r.begin, n) * H.middleCols(r.begin, n).transpose();
  }
  mirrorLowerTriangle(projection);
}

void EkfImpl::projectCovariance(const FactoredRows& H, Eigen::MatrixXd& projection) {
  // The blocks' terms, then the point part as pointRows (pointJacobian P): only the summation
  // order differs from the dense products of H.dense (P is kept exactly symmetric).
  // The blocks' terms are formed as columns of P Hᵀ, P being symmetric: contiguous reads and
  // writes.
  const Eigen::Index m = H.rows;
  blockCovarianceColumns_.setZero(dimension_, m);
  for (const FactoredRows::Block& b : H.blocks) {
    addBlockProduct(P_.middleCols(b.column, b.columns), b,
                    blockCovarianceColumns_.middleCols<FactoredRows::kBlockRows>(b.row));
  }
  covarianceRows_ = blockCovarianceColumns_.transpose();
  if (H.hasPoint()) {
    findNonzeroColumns(H.pointJacobian);
    pointCovarianceRows_.setZero(3, dimension_);
    for (const ColumnRange& r : nonzeroColumns_) {
      const Eigen::Index n = r.end - r.begin;
      pointCovarianceRows_.noalias() +=
          H.pointJacobian.middleCols(r.begin, n) * P_.middleRows(r.begin, n);
    }
    covarianceRows_.noalias() += H.pointRows * pointCovarianceRows_;
  }
  // H P Hᵀ: the lower triangle is mirrored so that it is exactly symmetric.
  projection.setZero(m, m);
  for (const FactoredRows::Block& b : H.blocks) {
    addBlockProduct(covarianceRows_.middleCols(b.column, b.columns), b,
                    projection.middleCols<FactoredRows::kBlockRows>(b.row));
  }
  if (H.hasPoint()) {
    pointProjection_.setZero(m, 3);
    for (const ColumnRange& r : nonzeroColumns_) {
      const Eigen::Index n = r.end - r.begin;
      pointProjection_.noalias() += covarianceRows_.middleCols(r.begin, n) *
                                    H.pointJacobian.middleCols(r.begin, n).transpose();
    }
    projection.noalias() += pointProjection_ * H.pointRows.transpose();
  }
  mirrorLowerTriangle(projection);
}

void EkfImpl::factorInnovationCovariance(const MatrixRef& R) {
  innovationCovariance_ += R;
  if (innovationCovariance_.rows() > 0) ldlt_.compute(innovationCovariance_);
}

void EkfImpl::computeInnovationCovariance(const MatrixRef& H, const MatrixRef& R) {
  productsKept_ = false;
  projectCovariance(H, innovationCovariance_);
  factorInnovationCovariance(R);
}

void EkfImpl::keepProducts(const MatrixRef& H, const MatrixRef& R) {
  innovationCovariance_ = keptProjection_;
  factorInnovationCovariance(R);
  // The rows are not read again before the update that reuses them: exchanged, not copied.
  keptRows_.swap(covarianceRows_);
  keptH_ = H;
  keptP_ = P_;
  productsKept_ = true;
}

bool EkfImpl::keptProductsMatch(const MatrixRef& H) const {
  // Exact comparisons: a kept product is reused only where recomputing it would give the same
  // bits. Comparing costs far less than the products.
  if (!productsKept_ || H.rows() != keptH_.rows() || H.cols() != keptH_.cols()) return false;
  for (Eigen::Index j = 0; j < H.cols(); ++j) {
    if (std::memcmp(H.col(j).data(), keptH_.col(j).data(), sizeof(double) * H.rows()) != 0) {
      return false;
    }
  }
  return std::memcmp(P_.data(), keptP_.data(), sizeof(double) * P_.size()) == 0;
}

double EkfImpl::chiSquareStatistic(const VectorRef& innovation) {
  if (innovation.size() == 0) return 0.0;
  solvedInnovation_ = ldlt_.solve(innovation);
  return covarianceScale_ * solvedInnovation_.dot(innovation);
}

void EkfImpl::correct(const VectorRef& innovation, const MatrixRef& H, const MatrixRef& R) {
  if (H.rows() == 0) return;
  // With S = Tᵀ L D Lᵀ T the factorisation and A = H P: K = Aᵀ S⁺ = Cᵀ D⁺ L⁻¹ T and
  // K A = Cᵀ D⁺ C for the whitened rows C = L⁻¹ T A. D⁺ inverts the entries of D above the
  // smallest normal number and zeroes the others, as the factorisation's own solve does.
  const auto& d = ldlt_.vectorD();
  const double tolerance = std::numeric_limits<double>::min();
  whitenedRows_ = ldlt_.transpositionsP() * covarianceRows_;
  ldlt_.matrixL().solveInPlace(whitenedRows_);
  whitenedInnovation_ = ldlt_.transpositionsP() * innovation;
  ldlt_.matrixL().solveInPlace(whitenedInnovation_);
  scaledRows_.resize(whitenedRows_.rows(), whitenedRows_.cols());
  for (Eigen::Index i = 0; i < d.size(); ++i) {
    if (std::abs(d(i)) > tolerance) {
      scaledRows_.row(i) = whitenedRows_.row(i) / d(i);
      whitenedInnovation_(i) /= d(i);
    } else {
      scaledRows_.row(i).setZero();
      whitenedInnovation_(i) = 0;
    }
  }
  // Additive everywhere, the quaternion entries included.
  x_.noalias() += whitenedRows_.transpose() * whitenedInnovation_;
  if (parameters_->odometry.useJosephForm) {
    gainTransposed_ = ldlt_.solve(covarianceRows_);
    gain_ = gainTransposed_.transpose();
    josephCovarianceUpdate(P_, gain_, H, R, josephWork1_, josephWork2_);
  } else {
    // P - K A is symmetric: one triangle is formed and mirrored, which halves the work and leaves
    // P exactly symmetric.
    P_.triangularView<Eigen::Lower>() -= whitenedRows_.transpose() * scaledRows_;
    mirrorLowerTriangle(P_);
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

template <typename Rows>
UpdateTestResult EkfImpl::testIsotropic(const Rows& H, const MatrixRef& dense,
                                        const VectorRef& predicted, const VectorRef& observed,
                                        double sigma, double maxRms) {
  productsKept_ = false;
  const int m = static_cast<int>(dense.rows());
  innovation_ = observed - predicted;
  // An empty block has an undefined (NaN) RMS, which exceeds no limit.
  if (maxRms >= 0 && std::sqrt(innovation_.squaredNorm() / m) > maxRms) {
    return UpdateTestResult::RMS_TOO_LARGE;
  }
  if (sigma < 0) return UpdateTestResult::PASSED;
  noise_ = sigma * sigma * covarianceScale_ * Eigen::MatrixXd::Identity(m, m);
  projectCovariance(H, keptProjection_);
  keepProducts(dense, noise_);
  return chiSquareStatistic(innovation_) > chiSquare95Threshold(m)
             ? UpdateTestResult::CHI_SQUARE_OUTLIER
             : UpdateTestResult::PASSED;
}

template <typename Rows>
void EkfImpl::updateIsotropic(const Rows& H, const MatrixRef& dense, const VectorRef& predicted,
                              const VectorRef& observed, double sigma) {
  const Eigen::Index m = dense.rows();
  noise_ = sigma * sigma * covarianceScale_ * Eigen::MatrixXd::Identity(m, m);
  if (keptProductsMatch(dense)) {
    // The test just formed H P and H P Hᵀ for this H and this P.
    covarianceRows_.swap(keptRows_);
    innovationCovariance_ = keptProjection_;
    factorInnovationCovariance(noise_);
  } else {
    projectCovariance(H, innovationCovariance_);
    factorInnovationCovariance(noise_);
  }
  productsKept_ = false;
  innovation_ = observed - predicted;
  correct(innovation_, dense, noise_);
  normalizeQuaternions(false);
}

UpdateTestResult EkfImpl::testWithIsotropicNoise(const MatrixRef& H, const VectorRef& predicted,
                                                 const VectorRef& observed, double sigma,
                                                 double maxRms) {
  return testIsotropic(H, H, predicted, observed, sigma, maxRms);
}

void EkfImpl::updateWithIsotropicNoise(const MatrixRef& H, const VectorRef& predicted,
                                       const VectorRef& observed, double sigma) {
  updateIsotropic(H, H, predicted, observed, sigma);
}

UpdateTestResult EkfImpl::testWithIsotropicNoise(const FactoredRows& H,
                                                 const VectorRef& predicted,
                                                 const VectorRef& observed, double sigma,
                                                 double maxRms) {
  return testIsotropic(H, H.dense, predicted, observed, sigma, maxRms);
}

void EkfImpl::updateWithIsotropicNoise(const FactoredRows& H, const VectorRef& predicted,
                                       const VectorRef& observed, double sigma) {
  updateIsotropic(H, H.dense, predicted, observed, sigma);
}

}  // namespace odometry
