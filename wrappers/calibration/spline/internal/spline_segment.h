#ifndef QUORLIS_WRAPPERS_CALIBRATION_SPLINE_INTERNAL_SPLINE_SEGMENT_H
#define QUORLIS_WRAPPERS_CALIBRATION_SPLINE_INTERNAL_SPLINE_SEGMENT_H

// What the uniform B-splines of order 5 share: the blending tables and the search of the segment
// of a time.

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

namespace rigcal {
namespace spline_internal {

// Order of the trajectory splines: every segment blends five consecutive knots.
constexpr int kOrder = 5;
using Matrix5d = Eigen::Matrix<double, kOrder, kOrder>;
using Vector5d = Eigen::Matrix<double, kOrder, 1>;

// The uniform blending matrix, rows = knot offset 0..4, columns = power of u 0..4, built once on
// first use. The cumulative form sums each row with the rows after it (the rotation spline
// blends knot differences).
const Matrix5d& plainBlendingMatrix();
const Matrix5d& cumulativeBlendingMatrix();
// Row d, column i: the factor of u^(i−d) in the d-th derivative of u^i.
const Matrix5d& baseCoefficients();

// (B(d, i) u^(i−d))_i: the powers of u differentiated d times.
Vector5d powerBasis(int d, double u);

// The segment of a time: first knot s and normalised time u in [0, 1).
struct Segment {
  std::int64_t s;
  double u;
};

// Finds the segment of time_ns for a spline starting at start_t_ns with knots every dt_ns. A time
// before the start or a segment without five knots is a programming error: the values go to
// standard error, then the process stops through rigcal::abortOnAssertion naming `function`.
Segment locateSegment(std::int64_t time_ns, std::int64_t start_t_ns, std::int64_t dt_ns,
                      std::size_t knot_count, const char* function);

// (1e9 / dt_ns)^k for k = 0 .. count − 1.
template <std::size_t Count>
void fillInversePowers(std::int64_t dt_ns, double (&powers)[Count]) {
  const double inverse = 1e9 / static_cast<double>(dt_ns);
  powers[0] = 1;
  for (std::size_t k = 1; k < Count; ++k) powers[k] = powers[k - 1] * inverse;
}

}  // namespace spline_internal
}  // namespace rigcal

#endif
