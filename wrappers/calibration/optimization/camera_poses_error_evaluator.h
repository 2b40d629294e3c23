#ifndef QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_CAMERA_POSES_ERROR_EVALUATOR_H
#define QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_CAMERA_POSES_ERROR_EVALUATOR_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include <Eigen/Core>

#include "util/se3.h"
#include "wrappers/calibration/optimization/frame_corner_data.h"
#include "wrappers/calibration/optimization/linearize_base.h"

namespace rigcal {

// The rig body's pose in the target frame (T_w_i) per image timestamp, nanoseconds.
using PosesByTime =
    std::unordered_map<std::int64_t, util::SE3, std::hash<std::int64_t>,
                       std::equal_to<std::int64_t>,
                       Eigen::aligned_allocator<std::pair<const std::int64_t, util::SE3>>>;

// The error of the camera phase's state without derivatives: sums of the robust costs, of the
// residual norms and the count of valid corners over the frames it is given.
class CameraPosesErrorEvaluator : public LinearizeBase<double> {
 public:
  CameraPosesErrorEvaluator(const CalibCommonData& common_data, std::size_t opt_size,
                            const PosesByTime* poses_by_time)
      : LinearizeBase<double>(common_data), opt_size(opt_size), poses_by_time(poses_by_time) {}

  // Adds one image's corners, seen by camera `cam` (the model of frame.cam_id) from
  // T_c_w = (T_w_i T_i_c)⁻¹. A timestamp without a pose and a camera index without an extrinsic
  // throw std::out_of_range.
  template <class CamT>
  void evaluateFrame(const FrameCornerData& frame, const CamT& cam);

  double error = 0;
  double reprojection_error = 0;
  int num_points = 0;
  // Length of the optimiser's parameter vector.
  std::size_t opt_size;
  const PosesByTime* poses_by_time;
};

}  // namespace rigcal

#endif
