/*
 * Turns each image into blocks of one sparse system. linearize_point sums the corners' terms for a
 * motion of the camera and for its intrinsics; linearizeFrame then carries those sums to the rig
 * pose and extrinsic by the chain rule. The system and the error totals keep growing from call to
 * call.
 */
#include "wrappers/calibration/optimization/camera_poses_linearizer.h"

namespace rigcal {

CameraPosesLinearizer::CameraPosesLinearizer(const CalibCommonData& common_data,
                                             std::size_t opt_size,
                                             const PosesByTime* poses_by_time)
    : LinearizeBase<double>(common_data), opt_size(opt_size), poses_by_time(poses_by_time) {
  accum.clearSystem(opt_size);
}

template <class CamT>
void CameraPosesLinearizer::linearizeFrame(const FrameCornerData& frame, const CamT& cam) {
  constexpr int N = CamT::N;
  PoseCalibH<N> cph;

  const util::SE3& T_w_i = poses_by_time->at(frame.timestamp_ns);
  const util::SE3& T_i_c = common_data.calib_record->T_i_c.at(frame.cam_id);
  const Eigen::Matrix4d T_c_w = (T_w_i * T_i_c).inverse().matrix();

  double frameError = 0, frameReprojectionError = 0;
  int frameNumPoints = 0;
  for (std::size_t j = 0; j < frame.corners.size(); ++j) {
    linearize_point(frame.corners[j], frame.corner_ids.at(j), T_c_w, cam, &cph, frameError,
                    frameNumPoints, frameReprojectionError);
  }
  num_points += frameNumPoints;
  error += frameError;
  reprojection_error += frameReprojectionError;

  // An increment on the right, T_w_i exp(δ), turns T_c_w into exp(−Ad(T_i_c⁻¹) δ) T_c_w, the left
  // motion that linearize_point differentiates by; hence the minus sign.
  const Eigen::Matrix<double, 6, 6> A = -T_i_c.inverse().adjoint();

  const int p = static_cast<int>(common_data.offset_poses->at(frame.timestamp_ns));
  const int e_c = static_cast<int>(common_data.offset_T_i_c->at(frame.cam_id));
  const int i_c = static_cast<int>(common_data.offset_intrinsics->at(frame.cam_id));

  accum.addBlock(p, p, A.transpose() * cph.H_pose * A);
  accum.addToRhs(p, A.transpose() * cph.b_pose);
  if (frame.cam_id > 0) {
    // The extrinsic's Jacobian is −I: the sign survives in the cross block and the right-hand side
    // but cancels in the diagonal block. Each off-diagonal pair is added once, with the
    // later-named unknowns (extrinsic, intrinsics) as rows.
    accum.addBlock6x6(e_c, p, -cph.H_pose * A);
    accum.addBlock6x6(e_c, e_c, cph.H_pose);
    accum.subtractFromRhs6(e_c, cph.b_pose);
  }

  Eigen::Matrix<double, N, N> H_intr = cph.H_intr;
  Eigen::Matrix<double, N, 6> H_intr_pose = cph.H_intr_pose;
  Eigen::Matrix<double, N, 1> b_intr = cph.b_intr;
  const int active = common_data.calib_record->camera_models.at(frame.cam_id).active_param_count;
  // With N = 8 and 4 active parameters, the last 4 rows and columns are cleared, so k1..k4 of a
  // kb4 camera get no gradient and no coupling. Counts outside 1..N−1 leave all parameters free.
  // H_intr_pose loses rows only, since its columns belong to the pose.
  if (active >= 1 && active <= N - 1) {
    const int frozen = N - active;
    H_intr.bottomRows(frozen).setZero();
    H_intr.rightCols(frozen).setZero();
    H_intr_pose.bottomRows(frozen).setZero();
    b_intr.tail(frozen).setZero();
  }

  accum.addBlock(i_c, p, H_intr_pose * A);
  if (frame.cam_id > 0) accum.addBlock(i_c, e_c, -H_intr_pose);
  accum.addBlock(i_c, i_c, H_intr);
  accum.addToRhs(i_c, b_intr);
}

#define RIGCAL_INSTANTIATE_LINEARIZE_FRAME(Model)                                              \
  template void CameraPosesLinearizer::linearizeFrame<Model<double>>(const FrameCornerData&, \
                                                                     const Model<double>&);
RIGCAL_FOR_EACH_CAMERA_MODEL(RIGCAL_INSTANTIATE_LINEARIZE_FRAME)
#undef RIGCAL_INSTANTIATE_LINEARIZE_FRAME

}  // namespace rigcal
