#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_INTERNAL_MODEL_HELPERS_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_INTERNAL_MODEL_HELPERS_H

#include <Eigen/Core>

namespace rigcal {
namespace internal {

// Nearest depth the pinhole-type projections accept.
constexpr double kMinDepth = 1e-5;

// The columns of fx, fy, cx and cy that open every model's parameter Jacobian: a pixel is
// (fx mx + cx, fy my + cy) for the model's normalised coordinates (mx, my). The remaining columns
// are zeroed.
template <int N>
void setPinholeColumns(Eigen::Matrix<double, 2, N>& d_proj_d_param, double mx, double my) {
  d_proj_d_param.setZero();
  d_proj_d_param(0, 0) = mx;
  d_proj_d_param(1, 1) = my;
  d_proj_d_param(0, 2) = 1;
  d_proj_d_param(1, 3) = 1;
}

// The unified models' bound on the point directions they accept: z > −w ρ with
// w = (1 − α)/α for α > 0.5 and α/(1 − α) otherwise.
inline double unifiedValidityFactor(double alpha) {
  return alpha > 0.5 ? (1 - alpha) / alpha : alpha / (1 - alpha);
}

}  // namespace internal
}  // namespace rigcal

#endif
