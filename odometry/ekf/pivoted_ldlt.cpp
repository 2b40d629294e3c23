#include "odometry/ekf/internal/pivoted_ldlt.h"

#include <algorithm>
#include <cmath>
#include <utility>

// SSE2 is part of every x86-64 processor, the engine's platform.
#include <emmintrin.h>

#include "odometry/ekf/internal/dense_products.h"

namespace odometry {
namespace {

// Columns factorised one by one before the rest of the matrix takes their terms in one product.
constexpr Eigen::Index kPanelColumns = 16;

}  // namespace

PivotedLdlt::PivotedLdlt(Eigen::Index size)
    : matrix_(size, size),
      transpositions_(size),
      magnitude_(size),
      scaled_(kPanelColumns),
      scaledPanel_(size, kPanelColumns) {
  order_.reserve(size);
}

void PivotedLdlt::compute(const Eigen::MatrixXd& S) { computeWith<false>(S, 0.0); }

void PivotedLdlt::compute(const Eigen::MatrixXd& S, double addend) { computeWith<true>(S, addend); }

Eigen::Index PivotedLdlt::largestFrom(Eigen::Index k) const {
  // A NaN first entry is never exceeded; past it NaNs never win. Otherwise the first of the
  // largest, from four interleaved searches (each keeps its first) merged by value, then index.
  const Eigen::Index n = magnitude_.size();
  const double* m = magnitude_.data();
  if (std::isnan(m[k])) return k;
  // The searches run without branches in two vectors of two lanes; the indices ride along as
  // doubles (exact far beyond any size here), chosen by the same comparison masks.
  constexpr int kLanes = 4;
  __m128d largestLow = _mm_set1_pd(-1), largestHigh = largestLow;
  __m128d indexLow = _mm_setr_pd(static_cast<double>(k), static_cast<double>(k + 1));
  __m128d indexHigh = _mm_add_pd(indexLow, _mm_set1_pd(2));
  __m128d bestLow = _mm_set1_pd(static_cast<double>(k)), bestHigh = bestLow;
  const __m128d step = _mm_set1_pd(kLanes);
  const auto keepGreater = [](__m128d values, __m128d indices, __m128d& largest, __m128d& best) {
    // Not greater (NaN included): the lane keeps its value.
    const __m128d greater = _mm_cmpgt_pd(values, largest);
    largest = _mm_or_pd(_mm_and_pd(greater, values), _mm_andnot_pd(greater, largest));
    best = _mm_or_pd(_mm_and_pd(greater, indices), _mm_andnot_pd(greater, best));
  };
  Eigen::Index i = k;
  for (; i + kLanes <= n; i += kLanes) {
    keepGreater(_mm_loadu_pd(m + i), indexLow, largestLow, bestLow);
    keepGreater(_mm_loadu_pd(m + i + 2), indexHigh, largestHigh, bestHigh);
    indexLow = _mm_add_pd(indexLow, step);
    indexHigh = _mm_add_pd(indexHigh, step);
  }
  double largest[kLanes], bestValue[kLanes];
  _mm_storeu_pd(largest, largestLow);
  _mm_storeu_pd(largest + 2, largestHigh);
  _mm_storeu_pd(bestValue, bestLow);
  _mm_storeu_pd(bestValue + 2, bestHigh);
  Eigen::Index best[kLanes];
  for (int l = 0; l < kLanes; ++l) best[l] = static_cast<Eigen::Index>(bestValue[l]);
  for (int l = 0; i < n; ++i, ++l) {
    if (m[i] > largest[l]) {
      largest[l] = m[i];
      best[l] = i;
    }
  }
  Eigen::Index result = best[0];
  double value = largest[0];
  for (int l = 1; l < kLanes; ++l) {
    if (largest[l] > value || (largest[l] == value && best[l] < result)) {
      value = largest[l];
      result = best[l];
    }
  }
  return result;
}

template <bool kAddend>
void PivotedLdlt::computeWith(const Eigen::MatrixXd& S, double addend) {
  const Eigen::Index n = S.rows();
  transpositions_.resize(n);
  // Eigen's choice: the first of the largest magnitudes among the remaining diagonal entries.
  magnitude_.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    magnitude_(i) = std::abs(kAddend ? S(i, i) + addend : S(i, i));
  }
  for (Eigen::Index k = 0; k < n; ++k) {
    const Eigen::Index best = largestFrom(k);
    transpositions_.indices()(k) = static_cast<int>(best);
    std::swap(magnitude_(k), magnitude_(best));
  }
  order_.resize(n);
  for (Eigen::Index k = 0; k < n; ++k) order_[k] = static_cast<int>(k);
  for (Eigen::Index k = 0; k < n; ++k) std::swap(order_[k], order_[transpositions_.indices()(k)]);

  // A first pivot of zero (or NaN) means a zero diagonal: Eigen then keeps S as it is, with no
  // transpositions.
  if (n > 0 && !(magnitude_(0) > 0)) {
    matrix_ = S;
    if (kAddend) matrix_.diagonal().array() += addend;
    transpositions_.setIdentity();
    for (Eigen::Index k = 0; k < n; ++k) order_[k] = static_cast<int>(k);
    return;
  }
  // T S Tᵀ from S's lower triangle.
  matrix_.resize(n, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    const int b = order_[j];
    matrix_(j, j) = kAddend ? S(b, b) + addend : S(b, b);
    for (Eigen::Index i = j + 1; i < n; ++i) {
      const int a = order_[i];
      matrix_(i, j) = S(std::max(a, b), std::min(a, b));
    }
  }
  factor();
}

void PivotedLdlt::factor() {
  const Eigen::Index n = matrix_.rows();
  for (Eigen::Index p = 0; p < n; p += kPanelColumns) {
    const Eigen::Index width = std::min(kPanelColumns, n - p);
    // The panel's columns as Eigen's steps form them, from the panel's own earlier columns (the
    // earlier panels' terms are in already).
    for (Eigen::Index k = p; k < p + width; ++k) {
      const Eigen::Index below = n - k - 1;
      const Eigen::Index done = k - p;
      if (done > 0) {
        double sum = 0;
        for (Eigen::Index j = 0; j < done; ++j) {
          scaled_(j) = matrix_(p + j, p + j) * matrix_(k, p + j);
          sum += matrix_(k, p + j) * scaled_(j);
        }
        matrix_(k, k) -= sum;
        if (below > 0) {
          subtractProduct(matrix_.block(k + 1, k, below, 1), matrix_.block(k + 1, p, below, done),
                          Eigen::Map<const Eigen::MatrixXd>(scaled_.data(), 1, done));
        }
      }
      const double pivot = matrix_(k, k);
      if (below > 0 && std::abs(pivot) > 0) matrix_.col(k).tail(below) /= pivot;
    }
    // The rest of the lower triangle minus L21 D L21ᵀ of the panel.
    const Eigen::Index rest = n - p - width;
    if (rest == 0) continue;
    if (scaledPanel_.rows() < rest) scaledPanel_.resize(rest, kPanelColumns);
    auto scaled = scaledPanel_.topLeftCorner(rest, width);
    for (Eigen::Index j = 0; j < width; ++j) {
      scaled.col(j) = matrix_.col(p + j).tail(rest) * matrix_(p + j, p + j);
    }
    subtractProductLower(matrix_.bottomRightCorner(rest, rest),
                         matrix_.block(p + width, p, rest, width), scaled);
  }
}

}  // namespace odometry
