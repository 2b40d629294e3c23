#ifndef QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_CAMERA_POSES_LINEARIZER_H
#define QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_CAMERA_POSES_LINEARIZER_H

// The Gauss-Newton normal equations of the camera phase over rig poses, camera extrinsics and
// intrinsics, built image by image: the corners of one image are summed in a fixed-size record,
// then placed into the sparse system at the offsets of the image's pose, its camera's extrinsic
// and its camera's intrinsics.

#include <cstddef>

#include "wrappers/calibration/optimization/camera_poses_error_evaluator.h"
#include "wrappers/calibration/optimization/frame_corner_data.h"
#include "wrappers/calibration/optimization/linearize_base.h"
#include "wrappers/calibration/optimization/sparse_hash_accumulator.h"

namespace rigcal {

class CameraPosesLinearizer : public LinearizeBase<double> {
 public:
  // A system of `opt_size` unknowns with no blocks, a zero right-hand side and zero sums.
  CameraPosesLinearizer(const CalibCommonData& common_data, std::size_t opt_size,
                        const PosesByTime* poses_by_time);

  // Adds one image seen by `cam`, the model of frame.cam_id. The camera motion of each corner
  // maps onto the rig pose through A = −Ad(T_i_c⁻¹) and onto the extrinsic as its negative;
  // camera 0 gets no extrinsic terms, so its extrinsic stays fixed. Intrinsic parameters at or
  // past the camera's active_param_count (when it is 1..N−1) get zero rows. A timestamp without
  // pose or offset, or a camera without offsets, throws std::out_of_range.
  template <class CamT>
  void linearizeFrame(const FrameCornerData& frame, const CamT& cam);

  SparseHashAccumulator<double> accum;
  double error = 0;
  double reprojection_error = 0;
  int num_points = 0;
  std::size_t opt_size;
  const PosesByTime* poses_by_time;
};

}  // namespace rigcal

#endif
