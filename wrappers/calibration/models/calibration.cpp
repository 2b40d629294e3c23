/*
 * Computes a vignetting spline's inverse-spacing powers once, at construction, and leaves its
 * knots empty.
 */
#include "wrappers/calibration/models/calibration.h"

namespace rigcal {
namespace {

constexpr double kNanosecondsPerSecond = 1e9;

}  // namespace

VignetteSpline::VignetteSpline(std::int64_t spacing_ns, std::int64_t start_ns)
    : spacing_ns(spacing_ns), start_ns(start_ns) {
  // A spacing of 500,000,000 ns gives 2, so the powers are 1, 2, 4, 8.
  const double inverseSpacing = kNanosecondsPerSecond / static_cast<double>(spacing_ns);
  inverse_spacing_powers = {1.0, inverseSpacing, inverseSpacing * inverseSpacing,
                            inverseSpacing * inverseSpacing * inverseSpacing};
}

}  // namespace rigcal
