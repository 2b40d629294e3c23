#ifndef QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_POSES_OPTIMIZATION_H
#define QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_POSES_OPTIMIZATION_H

// The optimiser of the camera phase: one rig pose per image timestamp, one extrinsic per camera
// and every camera's intrinsics, refined together by damped Gauss-Newton (Levenberg-Marquardt)
// steps on the robust reprojection error of all detected corners.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/models/calibration.h"
#include "wrappers/calibration/optimization/camera_poses_error_evaluator.h"
#include "wrappers/calibration/optimization/frame_corner_data.h"
#include "wrappers/calibration/optimization/linearize_base.h"

namespace rigcal {

class PosesOptimization {
 public:
  PosesOptimization() = default;
  // common_data points into the optimiser itself.
  PosesOptimization(const PosesOptimization&) = delete;
  PosesOptimization& operator=(const PosesOptimization&) = delete;

  // A fresh calibration: one model per name (makeCameraModel) and num_cams identity extrinsics.
  // The names must be one per camera (a programming error otherwise).
  void resetCalib(std::size_t num_cams, const std::vector<std::string>& cam_types);

  // Lays out the parameter vector over the filled poses_by_time, the calibration's cameras and
  // their models, and points common_data at the optimiser's members. Resets the convergence
  // history; the damping carries over.
  void init();

  // One linearisation and at most ten damped attempts. An attempt is kept when the error fell
  // (step quality ≥ 0); otherwise the state is restored and the damping raised. An attempt whose
  // solve failed, whose increment, new error or step quality is not finite, or after which no
  // corner projects validly is rejected as well. Returns true when converged: the mean
  // reprojection error changed by less than stop_thresh, or ten attempts in a row were rejected.
  // error, num_points and reprojection_error describe the state left behind. print_info writes
  // the progress lines to standard output.
  bool lmStep(double huber_thresh, double stop_thresh, bool print_info, double& error,
              int& num_points, double& reprojection_error);

  std::shared_ptr<Calibration<double>> calib;
  LinearizeBase<double>::CalibCommonData common_data;

  double lambda = 1e-6;
  double min_lambda = 1e-12;
  double max_lambda = 100.0;
  double lambda_nu = 2.0;
  double prev_mean_reproj_error = 0.0;
  std::size_t consecutive_rejections = 0;

  std::size_t opt_size = 0;
  std::unordered_map<std::int64_t, std::size_t> offset_poses;
  std::vector<std::size_t> offset_intrinsics;
  std::vector<std::size_t> offset_T_i_c;

  PosesByTime poses_by_time;
  std::vector<FrameCornerData> frame_corners;
  Vec4dList pattern_corners_3d;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 private:
  // T ← T · (Exp(ω), υ) for every pose, extrinsic and model, from the increment's blocks.
  void applyIncrement(const Eigen::VectorXd& inc);
};

}  // namespace rigcal

#endif
