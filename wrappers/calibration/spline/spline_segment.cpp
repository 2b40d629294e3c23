/*
 * Supplies the spline classes with their shared arithmetic: blending matrices, the powers of u
 * with their derivatives, and the mapping from a time to a segment and fraction u. A matrix times
 * a power vector gives one weight per knot. The tables are built on first use and then reused.
 */
#include "wrappers/calibration/spline/internal/spline_segment.h"

#include <cmath>
#include <iostream>

#include "wrappers/calibration/core/assertions.h"

namespace rigcal {
namespace spline_internal {
namespace {

// The division is exact in every step, since the partial result is itself a binomial coefficient:
// for (5, 2) it goes 1, 4, 10.
long long binomial(int n, int k) {
  long long result = 1;
  for (int i = 1; i <= k; ++i) result = result * (n - k + i) / i;
  return result;
}

Matrix5d buildBlendingMatrix(bool cumulative) {
  constexpr int N = kOrder;
  Matrix5d m;
  for (int c = 0; c < N; ++c) {
    for (int j = 0; j < N; ++j) {
      double sum = 0;
      for (int s = j; s < N; ++s) {
        const double sign = (s - j) % 2 == 0 ? 1.0 : -1.0;
        // For j = 0, c = 0 the terms are 256 - 405 + 160 - 10 + 0 = 1, giving 1/24 after the final
        // division. The last column relies on std::pow(0, 0) being 1.
        sum += sign * binomial(N, s - j) * std::pow(N - 1 - s, N - 1 - c);
      }
      m(j, c) = binomial(N - 1, c) * sum;
    }
  }
  if (cumulative) {
    // Rows go upwards from 0 so that the rows below r still hold plain weights when they are
    // summed.
    for (int r = 0; r + 1 < N; ++r) m.row(r) = m.middleRows(r, N - r).colwise().sum();
  }
  double factorial = 1;
  for (int i = 2; i < N; ++i) factorial *= i;
  return m / factorial;
}

Matrix5d buildBaseCoefficients() {
  Matrix5d b = Matrix5d::Zero();
  for (int d = 0; d < kOrder; ++d) {
    for (int i = d; i < kOrder; ++i) {
      double factor = 1;
      // The product is i! / (i - d)!, for example 3 · 4 = 12 for the second derivative of u⁴.
      for (int k = i - d + 1; k <= i; ++k) factor *= k;
      b(d, i) = factor;
    }
  }
  return b;
}

}  // namespace

const Matrix5d& plainBlendingMatrix() {
  static const Matrix5d matrix = buildBlendingMatrix(false);
  return matrix;
}

const Matrix5d& cumulativeBlendingMatrix() {
  static const Matrix5d matrix = buildBlendingMatrix(true);
  return matrix;
}

const Matrix5d& baseCoefficients() {
  static const Matrix5d table = buildBaseCoefficients();
  return table;
}

// Entries below d vanish; d = 1 gives (0, 1, 2u, 3u², 4u³). The derivative is by u, so callers
// scale it to seconds.
Vector5d powerBasis(int d, double u) {
  const Matrix5d& b = baseCoefficients();
  Vector5d p = Vector5d::Zero();
  double power = 1;
  for (int i = d; i < kOrder; ++i) {
    p[i] = b(d, i) * power;
    power *= u;
  }
  return p;
}

Segment locateSegment(std::int64_t time_ns, std::int64_t start_t_ns, std::int64_t dt_ns,
                      std::size_t knot_count, const char* function) {
  const std::int64_t st_ns = time_ns - start_t_ns;
  // Must come before the division, which truncates towards zero: -1 / 10 is 0 and would pass as
  // segment 0.
  if (!(st_ns >= 0)) {
    std::cerr << "st_ns " << st_ns << " time_ns " << time_ns << " start_t_ns " << start_t_ns
              << std::endl;
    abortOnAssertion("st_ns >= 0", function, __FILE__, __LINE__);
  }
  const std::int64_t s = st_ns / dt_ns;
  if (!(s >= 0)) {
    std::cerr << "s " << s << std::endl;
    abortOnAssertion("s >= 0", function, __FILE__, __LINE__);
  }
  if (!(static_cast<std::size_t>(s + kOrder) <= knot_count)) {
    std::cerr << "s " << s << " N " << kOrder << " knots.size() " << knot_count << std::endl;
    abortOnAssertion("size_t(s + N) <= knots_.size()", function, __FILE__, __LINE__);
  }
  // With start 0, interval 10 and six knots, time 19 gives s = 1 and u = 0.9, while time 20 needs
  // a seventh knot and stops above. The integer remainder keeps u below 1.
  return {s, static_cast<double>(st_ns % dt_ns) / static_cast<double>(dt_ns)};
}

}  // namespace spline_internal
}  // namespace rigcal
