/*
 * Refines rig poses, camera extrinsics and intrinsics by damped Gauss-Newton steps over one
 * stacked parameter vector. resetCalib builds the calibration, init gives each block its offset
 * and points common_data at the members, and lmStep then linearises once and tries increments
 * until one is accepted or the rejections count as convergence. init must follow resetCalib and
 * any change to the set of poses, because the steps find their blocks through those offsets and
 * pointers.
 */
#include "wrappers/calibration/optimization/poses_optimization.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "util/so3.h"
#include "wrappers/calibration/core/assertions.h"
#include "wrappers/calibration/optimization/camera_poses_linearizer.h"

namespace rigcal {
namespace {

constexpr int kMaxAttemptsPerStep = 10;
// More rejections than this in a row count as converged.
constexpr std::size_t kRejectionsToConverge = 9;

// T · (Exp(ω), υ) for the 6-block δ = (υ, ω) at `offset`.
void applyBlock(util::SE3& T, const Eigen::VectorXd& inc, std::size_t offset) {
  // With T = (R, t) the product is (R Exp(ω), t + R υ), so the translation moves by R υ whatever ω
  // is.
  const Eigen::Matrix<double, 6, 1> delta = inc.segment<6>(static_cast<Eigen::Index>(offset));
  T = T * util::SE3(util::SO3::exp(delta.tail<3>()), delta.head<3>());
}

}  // namespace

void PosesOptimization::resetCalib(std::size_t num_cams,
                                   const std::vector<std::string>& cam_types) {
  RIGCAL_ASSERT(cam_types.size() == num_cams);
  // This replaces the object, so common_data.calib_record keeps the previous address until init
  // runs again.
  calib = std::make_shared<Calibration<double>>();
  for (std::string name : cam_types) calib->camera_models.push_back(makeCameraModel(name));
  calib->T_i_c.assign(num_cams, util::SE3());
}

void PosesOptimization::init() {
  offset_poses.clear();
  offset_T_i_c.clear();
  offset_intrinsics.clear();
  prev_mean_reproj_error = 0;
  consecutive_rejections = 0;

  // Poses come first, then extrinsics, then intrinsics. Three poses and two cameras with 4 and 8
  // parameters give pose offsets 0, 6, 12, offset_T_i_c {18, 24, 30}, offset_intrinsics {30, 34,
  // 42} and opt_size 42.
  std::size_t offset = 0;
  for (const auto& [timestamp, pose] : poses_by_time) {
    offset_poses[timestamp] = offset;
    offset += 6;
  }
  offset_T_i_c.push_back(offset);
  for (std::size_t k = 0; k < calib->T_i_c.size(); ++k) {
    offset_T_i_c.push_back(offset_T_i_c.back() + 6);
  }
  offset_intrinsics.push_back(offset_T_i_c.back());
  for (const AnyCameraModel& model : calib->camera_models) {
    offset_intrinsics.push_back(offset_intrinsics.back() +
                                static_cast<std::size_t>(model.paramCount()));
  }
  opt_size = offset_intrinsics.back();

  common_data.calib_record = calib.get();
  common_data.calib_corner_pos_3d = &pattern_corners_3d;
  common_data.offset_T_i_c = &offset_T_i_c;
  common_data.offset_intrinsics = &offset_intrinsics;
  common_data.offset_poses = &offset_poses;
}

void PosesOptimization::applyIncrement(const Eigen::VectorXd& inc) {
  for (auto& [timestamp, pose] : poses_by_time) applyBlock(pose, inc, offset_poses.at(timestamp));
  for (std::size_t k = 0; k < calib->T_i_c.size(); ++k) {
    applyBlock(calib->T_i_c[k], inc, offset_T_i_c.at(k));
  }
  for (std::size_t k = 0; k < calib->camera_models.size(); ++k) {
    AnyCameraModel& model = calib->camera_models[k];
    model.addIncrement(inc.segment(static_cast<Eigen::Index>(offset_intrinsics.at(k)),
                                   model.paramCount()));
  }
}

bool PosesOptimization::lmStep(double huber_thresh, double stop_thresh, bool print_info,
                               double& error, int& num_points, double& reprojection_error) {
  error = 0;
  num_points = 0;
  common_data.huber_thresh = huber_thresh;

  CameraPosesLinearizer lopt(common_data, opt_size, &poses_by_time);
  for (const FrameCornerData& frame : frame_corners) {
    calib->camera_models.at(frame.cam_id).visit(
        [&](const auto& cam) { lopt.linearizeFrame(frame, cam); });
  }
  error = lopt.error;
  num_points = lopt.num_points;
  reprojection_error = lopt.reprojection_error;
  if (print_info) {
    std::cout << "[LINEARIZE] Error: " << error << " num points " << num_points << std::endl;
  }

  // Assembled once per call: a rejected attempt restores the state linearised here, so the next
  // one solves the same system with other damping.
  lopt.accum.collectTriplets();
  const Eigen::VectorXd h = lopt.accum.systemDiagonal();
  const Eigen::VectorXd& b = lopt.accum.rhs();

  bool converged = false;
  for (int attempt = 0; attempt < kMaxAttemptsPerStep; ++attempt) {
    const PosesByTime poses_backup = poses_by_time;
    const Calibration<double> calib_backup = *calib;

    // The floor matters for a parameter no corner touches: its diagonal is almost zero, and
    // min_lambda keeps its pivot usable.
    const Eigen::VectorXd d = (lambda * h).cwiseMax(min_lambda);
    const std::optional<Eigen::VectorXd> solution = lopt.accum.solveLinearSystem(&d);
    bool usable = solution.has_value() && solution->allFinite();
    double max_inc = std::numeric_limits<double>::quiet_NaN();
    double step_quality = std::numeric_limits<double>::quiet_NaN();
    CameraPosesErrorEvaluator eopt(common_data, opt_size, &poses_by_time);
    if (usable) {
      // The solve uses +b, the gradient side of the normal equations, so the descent step is the
      // negated solution.
      const Eigen::VectorXd inc = -*solution;
      max_inc = inc.cwiseAbs().maxCoeff();
      applyIncrement(inc);
      for (const FrameCornerData& frame : frame_corners) {
        calib->camera_models.at(frame.cam_id).visit(
            [&](const auto& cam) { eopt.evaluateFrame(frame, cam); });
      }
      // Positive when the error fell. If b is zero the increment is zero too, the quotient below
      // is not finite and the attempt is rejected.
      const double f_diff = error - eopt.error;
      const double l_diff = 0.5 * inc.dot(lambda * inc - b);
      step_quality = f_diff / l_diff;
      // A step that is not a number tells nothing about the error, and one after which fewer
      // corners project (none, or some beyond a model's valid region) lowers the error sum by
      // leaving their residuals out: neither is kept.
      usable = std::isfinite(step_quality) && std::isfinite(eopt.error) &&
               std::isfinite(eopt.reprojection_error) && eopt.num_points > 0 &&
               eopt.num_points >= num_points;
    }

    if (usable && step_quality >= 0) {
      if (print_info) {
        std::cout << "\t[ACCEPTED] lambda:" << lambda << " step_quality: " << step_quality
                  << " max_inc: " << max_inc << " Error: " << eopt.error << " num points "
                  << eopt.num_points << std::endl;
      }
      // Quality 1 gives the factor 1/3, 0.5 leaves lambda unchanged and 0 doubles it; the lower
      // bound of 1/3 also holds for qualities above 1.
      lambda = std::max(min_lambda,
                        lambda * std::max(1.0 / 3, 1 - std::pow(2 * step_quality - 1, 3)));
      lambda_nu = 2.0;
      error = eopt.error;
      num_points = eopt.num_points;
      reprojection_error = eopt.reprojection_error;
      consecutive_rejections = 0;
      const double mean = reprojection_error / static_cast<double>(num_points);
      converged = stop_thresh > std::abs(mean - prev_mean_reproj_error);
      prev_mean_reproj_error = mean;
      break;
    }

    if (print_info) {
      std::cout << "\t[REJECTED] lambda:" << lambda << " step_quality: " << step_quality
                << " max_inc: " << max_inc << " Error: " << eopt.error << " num points "
                << eopt.num_points << std::endl;
    }
    // The factor itself doubles, so rejections multiply lambda by 2, 4, 8 and so on: from 1e-6,
    // three in a row give 6.4e-5.
    lambda = std::min(max_lambda, lambda * lambda_nu);
    lambda_nu *= 2;
    // Both are assigned in place, which keeps the pointers in common_data and the evaluators
    // valid.
    poses_by_time = poses_backup;
    *calib = calib_backup;
    ++consecutive_rejections;
    // The count survives between calls and only an acceptance or init clears it. Ten rejections
    // reach 10 > 9 even from zero, so a call ends either accepted or converged.
    converged = consecutive_rejections > kRejectionsToConverge;
    if (converged) break;
  }

  if (print_info && converged) std::cout << "[CONVERGED]" << std::endl;
  return converged;
}

}  // namespace rigcal
