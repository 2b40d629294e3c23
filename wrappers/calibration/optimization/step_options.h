#ifndef QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_STEP_OPTIONS_H
#define QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_STEP_OPTIONS_H

namespace rigcal {

// What one optimisation step of either phase changes and how it weights and stops. The camera
// phase reads only the two thresholds.
struct StepOptions {
  // Optimise the camera intrinsics.
  bool opt_intrinsics = false;
  // Use the pose terms.
  bool use_poses = false;
  // Use the corner reprojection terms.
  bool use_corners = false;
  bool opt_cam_time_offset = false;
  bool opt_imu_scale = false;
  bool opt_mocap = false;
  // Huber threshold of the reprojection residuals, pixels.
  double huber_threshold = 4.0;
  // Converged when the mean reprojection error changes by less than this, pixels.
  double stop_threshold = 1e-8;
};

}  // namespace rigcal

#endif
