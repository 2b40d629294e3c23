/*
 * Scores one corner: the target point is moved into the camera, projected and compared with the
 * detected pixel, and the result is added to the caller's sums. Given a record, it also adds the
 * corner's Gauss-Newton terms. CameraPosesLinearizer takes that path and CameraPosesErrorEvaluator
 * passes null, yet both skip and weight corners by the same rules, so their totals can be
 * compared.
 */
#include "wrappers/calibration/optimization/linearize_base.h"

#include <cmath>
#include <iostream>
#include <limits>

#include "util/so3.h"

namespace rigcal {

template <class CamT>
void LinearizeBase<double>::linearize_point(const Eigen::Vector2d& corner_pos, int corner_id,
                                            const Eigen::Matrix4d& T_c_w, const CamT& cam,
                                            PoseCalibH<CamT::N>* cph, double& error,
                                            int& num_points, double& reprojection_error) const {
  const Vec4dList& corners = *common_data.calib_corner_pos_3d;
  // Only a corner list of another target can hold such an id; the corner is left out.
  if (corner_id >= static_cast<int>(corners.size())) {
    std::cerr << "corner_id " << corner_id << " / " << corners.size() << std::endl;
    return;
  }
  const Eigen::Vector4d p_c = T_c_w * corners.at(static_cast<std::size_t>(corner_id));

  Eigen::Vector2d proj;
  typename CamT::Mat24 d_proj_d_p3d;
  typename CamT::Mat2N d_proj_d_param;
  const bool valid = cph != nullptr ? cam.project(p_c, proj, &d_proj_d_p3d, &d_proj_d_param)
                                    : cam.project(p_c, proj);
  if (!valid) return;
  constexpr double kLargest = std::numeric_limits<double>::max();
  // Written as a negated <= so that NaN, which fails every comparison, is dropped along with
  // infinities; a single one would spoil all the sums.
  if (!(std::abs(proj[0]) <= kLargest && std::abs(proj[1]) <= kLargest)) return;

  const Eigen::Vector2d residual = proj - corner_pos;
  const double e = residual.norm();
  const double huber = common_data.huber_thresh;
  const double weight = huber > e ? 1.0 : huber / e;

  if (cph != nullptr) {
    // The point under a left motion exp(ξ) T_c_w, ξ = (translation, rotation).
    Eigen::Matrix<double, 4, 6> d_p_d_xi = Eigen::Matrix<double, 4, 6>::Zero();
    d_p_d_xi.topLeftCorner<3, 3>().setIdentity();
    // A small rotation ω moves the point by ω × p = −hat(p) ω, taken at p_c because the motion
    // acts after T_c_w.
    d_p_d_xi.topRightCorner<3, 3>() = -util::SO3::hat(p_c.head<3>());
    const Eigen::Matrix<double, 2, 6> J_xi = d_proj_d_p3d * d_p_d_xi;
    const auto& J_k = d_proj_d_param;
    // The weight is held constant here. The b terms are Jᵀ times (proj − corner), the uphill
    // direction, so a descent step is −H⁻¹ b.
    cph->H_pose += weight * J_xi.transpose() * J_xi;
    cph->b_pose += weight * J_xi.transpose() * residual;
    cph->H_intr_pose += weight * J_k.transpose() * J_xi;
    cph->H_intr += weight * J_k.transpose() * J_k;
    cph->b_intr += weight * J_k.transpose() * residual;
  }

  // Huber cost: e² inside the threshold, 2 h e − h² beyond it. For h = 1 and e = 4 the weight is
  // 0.25 and the cost 0.25 · 16 · 1.75 = 7.
  error += weight * e * e * (2 - weight);
  reprojection_error += e;
  num_points += 1;
}

#define RIGCAL_INSTANTIATE_LINEARIZE_POINT(Model)                                \
  template void LinearizeBase<double>::linearize_point<Model<double>>(           \
      const Eigen::Vector2d&, int, const Eigen::Matrix4d&, const Model<double>&, \
      PoseCalibH<Model<double>::N>*, double&, int&, double&) const;
RIGCAL_FOR_EACH_CAMERA_MODEL(RIGCAL_INSTANTIATE_LINEARIZE_POINT)
#undef RIGCAL_INSTANTIATE_LINEARIZE_POINT

}  // namespace rigcal
