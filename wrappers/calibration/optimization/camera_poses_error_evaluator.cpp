/*
 * Adds up the cost of one image's corners at the stored poses, passing linearize_point a null
 * record so that it skips the derivatives.
 */
#include "wrappers/calibration/optimization/camera_poses_error_evaluator.h"

namespace rigcal {

template <class CamT>
void CameraPosesErrorEvaluator::evaluateFrame(const FrameCornerData& frame, const CamT& cam) {
  const util::SE3& T_w_i = poses_by_time->at(frame.timestamp_ns);
  const util::SE3& T_i_c = common_data.calib_record->T_i_c.at(frame.cam_id);
  const Eigen::Matrix4d T_c_w = (T_w_i * T_i_c).inverse().matrix();

  double frameError = 0, frameReprojectionError = 0;
  int frameNumPoints = 0;
  for (std::size_t k = 0; k < frame.corners.size(); ++k) {
    linearize_point(frame.corners[k], frame.corner_ids.at(k), T_c_w, cam, nullptr, frameError,
                    frameNumPoints, frameReprojectionError);
  }
  // The totals change only after the whole image is done, so an exception from a lookup above
  // leaves them as they were.
  error += frameError;
  reprojection_error += frameReprojectionError;
  num_points += frameNumPoints;
}

// The template's body is in this source file, so other sources can link only to the models
// instantiated here.
#define RIGCAL_INSTANTIATE_EVALUATE_FRAME(Model)                                                \
  template void CameraPosesErrorEvaluator::evaluateFrame<Model<double>>(const FrameCornerData&, \
                                                                        const Model<double>&);
RIGCAL_FOR_EACH_CAMERA_MODEL(RIGCAL_INSTANTIATE_EVALUATE_FRAME)
#undef RIGCAL_INSTANTIATE_EVALUATE_FRAME

}  // namespace rigcal
