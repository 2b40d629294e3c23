/*
 * Builds the Gauss-Newton normal equations around the current trajectory and calibration: a
 * residual r with Jacobian J and weight W adds Jᵀ W J to the matrix in accum, Jᵀ W r to its
 * right-hand side and its weighted square to error. A term touches only the kKnots knots that
 * shape the spline at its time, plus calibration blocks placed by the offsets in common_data.
 * Corners are first linearised in T_c_w by linearize_point and then carried over to the unknowns
 * by the chain rule. The right-hand side has the sign of the gradient, so the solution is the
 * negated descent step.
 */
#include "wrappers/calibration/imu_phase/spline_linearize.h"

#include "util/so3_jacobians.h"
#include "wrappers/calibration/core/assertions.h"
#include "wrappers/calibration/imu_phase/internal/spline_terms.h"

namespace rigcal {

using Linearizer = LinearizeSplineOpt<5, double, SparseHashAccumulator<double>>;
using namespace spline_terms;

namespace {

using Mat3 = Eigen::Matrix3d;
using Mat6 = Eigen::Matrix<double, 6, 6>;
using Vec3 = Eigen::Vector3d;
// Knots that one spline evaluation depends on; they are consecutive from the Jacobian's start_idx.
constexpr int kKnots = Spline::N;

int toIndex(std::size_t offset) { return static_cast<int>(offset); }

}  // namespace

Linearizer::LinearizeSplineOpt(std::size_t opt_size, const SplineT* spline,
                               const CalibCommonData& common_data)
    : LinearizeBase<double>(common_data), opt_size(opt_size), spline(spline) {
  RIGCAL_ASSERT(spline);
  accum.cgTolerance = 1e-4;
  accum.useIterativeSolver = false;
  accum.printSolveTime = false;
  // The system is set up once, here; the accumulate members only add, so all kinds of measurement
  // end up in the same equations.
  accum.clearSystem(opt_size);
}

void Linearizer::accumulate_poses(const AlignedDeque<PoseData>& measurements) {
  const double w = common_data.pose_var_inv;
  for (const PoseData& pm : measurements) {
    SplineT::PosSpline::JacobianStruct J_pos;
    SplineT::RotSpline::JacobianStruct J_rot;
    const Vec6 r = poseResidual(*spline, pm, &J_pos, &J_rot, __PRETTY_FUNCTION__);
    const Vec3 r_p = r.head<3>();
    const Vec3 r_r = r.tail<3>();
    Mat3 L;
    util::leftJacobianSO3(r_r, L);
    std::array<Mat3, kKnots> E;
    for (int k = 0; k < kKnots; ++k) E[k] = L * J_rot.knot_jacobians[k];
    error += w * (r_p.squaredNorm() + r_r.squaredNorm());

    const std::size_t s = J_pos.start_idx;
    // Knot n owns six unknowns from 6n, position first and rotation from 6n + 3: s = 2 and k = 3
    // give 30 and 33. The position residual does not depend on the rotation knots nor the reverse,
    // so a knot pair gets two 3x3 blocks and no mixed one.
    for (int k = 0; k < kKnots; ++k) {
      const std::size_t start_i = 6 * (s + k);
      RIGCAL_ASSERT(start_i < opt_size);
      const double beta_k = J_pos.knot_jacobians[k];
      // Stopping at k adds each knot pair once, with the later knot as the row: 15 pairs for five
      // knots instead of 25.
      for (int j = 0; j <= k; ++j) {
        const std::size_t start_j = 6 * (s + j);
        RIGCAL_ASSERT(start_j < opt_size);
        accum.addBlock(toIndex(start_i), toIndex(start_j),
                       (w * beta_k * J_pos.knot_jacobians[j]) * Mat3::Identity());
        accum.addBlock(toIndex(start_i + 3), toIndex(start_j + 3),
                       (w * E[k].transpose()) * E[j]);
      }
      accum.addToRhs(toIndex(start_i), w * beta_k * r_p);
      accum.addToRhs(toIndex(start_i + 3), (w * E[k].transpose()) * r_r);
    }
  }
}

void Linearizer::accumulate_accel(const AlignedDeque<AccelData>& measurements) {
  const Eigen::DiagonalMatrix<double, 3> W(common_data.accel_var_inv);
  // The bias block holds nine accelerometer parameters, twelve gyroscope parameters from o + 9 and
  // gravity from o + 21. With o = 60 they start at 60, 69 and 81.
  const int o = toIndex(common_data.bias_block_offset);
  const CalibAccelBias& bias = common_data.calib_record->accelerometer_calibration_bias;
  for (const AccelData& am : measurements) {
    const std::int64_t t = am.time_ns;
    checkAccelTime(*spline, t, __PRETTY_FUNCTION__);
    SplineT::AccelPosSO3JacobianStruct J;
    SplineT::Mat39 J_bias;
    Mat3 J_g;
    const Vec3 r = spline->accelResidual(t, am.value, bias, *common_data.g, &J, &J_bias, &J_g);
    // Without opt_imu_scale only the first three parameters keep derivatives. The block stays nine
    // wide, so the offsets behind it do not move, but the other six get nothing from these terms.
    if (!common_data.opt_imu_scale) J_bias.rightCols<6>().setZero();
    error += weightedSquaredNorm(r, common_data.accel_var_inv);

    const std::size_t s = J.start_idx;
    // An acceleration depends on both position and orientation, so each knot has a full 3x6
    // Jacobian and knot pairs fill whole 6x6 blocks.
    for (int k = 0; k < kKnots; ++k) {
      const std::size_t start_i = 6 * (s + k);
      RIGCAL_ASSERT(start_i < opt_size);
      const SplineT::Mat36& A_k = J.knot_jacobians[k];
      for (int j = 0; j <= k; ++j) {
        const std::size_t start_j = 6 * (s + j);
        RIGCAL_ASSERT(start_j < opt_size);
        accum.addBlock(toIndex(start_i), toIndex(start_j),
                       (A_k.transpose() * W) * J.knot_jacobians[j]);
      }
      accum.addBlock(o, toIndex(start_i), (J_bias.transpose() * W) * A_k);
      if (common_data.opt_g) accum.addBlock(o + 21, toIndex(start_i), (J_g.transpose() * W) * A_k);
      accum.addToRhs(toIndex(start_i), (A_k.transpose() * W) * r);
    }
    accum.addBlock(o, o, (J_bias.transpose() * W) * J_bias);
    if (common_data.opt_g) {
      accum.addBlock(o + 21, o, (J_g.transpose() * W) * J_bias);
      accum.addBlock(o + 21, o + 21, (J_g.transpose() * W) * J_g);
    }
    accum.addToRhs(o, (J_bias.transpose() * W) * r);
    if (common_data.opt_g) accum.addToRhs(o + 21, (J_g.transpose() * W) * r);
  }
}

void Linearizer::accumulate_gyro(const AlignedDeque<GyroData>& measurements) {
  const Eigen::DiagonalMatrix<double, 3> W(common_data.gyro_var_inv);
  const int o = toIndex(common_data.bias_block_offset);
  const CalibGyroBias& bias = common_data.calib_record->gyroscope_calibration_bias;
  for (const GyroData& gm : measurements) {
    const std::int64_t t = gm.time_ns;
    checkGyroTime(*spline, t, __PRETTY_FUNCTION__);
    SplineT::RotSpline::JacobianStruct J;
    SplineT::Mat312 J_bias;
    const Vec3 r = spline->gyroResidual(t, gm.value, bias, &J, &J_bias);
    // Same rule as for the accelerometer: three of the twelve parameters keep derivatives, and the
    // zeroed nine still hold their places.
    if (!common_data.opt_imu_scale) J_bias.rightCols<9>().setZero();
    error += weightedSquaredNorm(r, common_data.gyro_var_inv);

    const std::size_t s = J.start_idx;
    for (int k = 0; k < kKnots; ++k) {
      // Angular velocity depends on the rotation knots only, hence the + 3: knot 3 starts at 21,
      // and its position rows from 18 are left alone.
      const std::size_t start_i = 6 * (s + k) + 3;
      RIGCAL_ASSERT(start_i < opt_size);
      const Mat3& G_k = J.knot_jacobians[k];
      for (int j = 0; j <= k; ++j) {
        accum.addBlock(toIndex(start_i), toIndex(6 * (s + j) + 3),
                       (G_k.transpose() * W) * J.knot_jacobians[j]);
      }
      accum.addBlock(o + 9, toIndex(start_i), (J_bias.transpose() * W) * G_k);
      accum.addToRhs(toIndex(start_i), (G_k.transpose() * W) * r);
    }
    accum.addBlock(o + 9, o + 9, (J_bias.transpose() * W) * J_bias);
    accum.addToRhs(o + 9, (J_bias.transpose() * W) * r);
  }
}

template <class CamT>
void Linearizer::accumulate_corners(const PatternCornersData& record, const CamT& cam) {
  constexpr int N = CamT::N;
  const Calibration<double>& calib = *common_data.calib_record;
  const std::int64_t t = record.timestamp_ns + calib.camera_time_offset_ns;
  if (!insideShiftedRange(*spline, t)) return;

  SplineT::PoseJacobianStruct J;
  const util::SE3 T_w_i = spline->pose(t, &J);
  Vec6 v;
  // The body velocity is the derivative of the pose with respect to time as a right increment,
  // which the camera time offset needs below.
  spline->velocityBody(t, v);
  const util::SE3& T_i_c = calib.T_i_c.at(static_cast<std::size_t>(record.cam_id));
  const Eigen::Matrix4d T_c_w = (T_w_i * T_i_c).inverse().matrix();

  // Gathers the Hessian and gradient of all corners of the image with respect to one left
  // increment of T_c_w and the intrinsics. The corners share that pose, so the chain rule to the
  // knots runs once per image, not once per corner.
  PoseCalibH<N> cph;
  double image_error = 0;
  double image_reprojection_error = 0;
  int image_points = 0;
  for (std::size_t i = 0; i < record.corner_pos.size(); ++i) {
    linearize_point(record.corner_pos[i], record.corner_id[i], T_c_w, cam, &cph, image_error,
                    image_points, image_reprojection_error);
  }
  error += image_error;
  reprojection_error += image_reprojection_error;
  num_points += image_points;

  // A right increment of T_w_i is the left increment D δ of T_c_w.
  const Mat6 D = -T_i_c.inverse().adjoint();
  // H_pp_D is kept because the extrinsics-knot blocks need the product with D on one side only;
  // H_w has it on both sides and is the Hessian for a right increment of T_w_i.
  const Mat6 H_pp_D = cph.H_pose * D;
  const Mat6 H_w = D.transpose() * H_pp_D;
  const int o_X = toIndex(common_data.offset_T_i_c->at(static_cast<std::size_t>(record.cam_id)));
  const int o_I =
      toIndex(common_data.offset_intrinsics->at(static_cast<std::size_t>(record.cam_id)));
  // The camera time offset lives in the motion-capture block, behind two six-wide poses and the
  // motion-capture time offset at + 12.
  const int o_t = toIndex(common_data.mocap_block_offset + 13);
  const Vec6 H_w_v = H_w * v;

  const std::size_t s = J.start_idx;
  for (int j = 0; j < kKnots; ++j) {
    const int row_j = toIndex(6 * (s + j));
    const Mat6& J_j = J.knot_jacobians[j];
    const Mat6 K_j = J_j.transpose() * H_w;
    for (int i = 0; i <= j; ++i) {
      accum.addBlock(row_j, toIndex(6 * (s + i)), K_j * J.knot_jacobians[i]);
    }
    // A right increment δ of T_i_c is the left increment -δ of T_c_w. The minus sign therefore
    // stays in the blocks coupling T_i_c to other unknowns and in its right-hand side, but cancels
    // in its own diagonal block.
    accum.addBlock(o_X, row_j, -H_pp_D * J_j);
    if (common_data.opt_intrinsics) accum.addBlock(o_I, row_j, cph.H_intr_pose * D * J_j);
    if (common_data.opt_cam_time_offset) accum.addBlock(o_t, row_j, H_w_v.transpose() * J_j);
    accum.addToRhs(row_j, J_j.transpose() * (D.transpose() * cph.b_pose));
  }
  accum.addBlock6x6(o_X, o_X, cph.H_pose);
  accum.subtractFromRhs6(o_X, cph.b_pose);
  if (common_data.opt_intrinsics) {
    accum.addBlock(o_I, o_X, Eigen::Matrix<double, N, 6>(-cph.H_intr_pose));
    accum.addBlock(o_I, o_I, cph.H_intr);
    accum.addToRhs(o_I, cph.b_intr);
  }
  if (common_data.opt_cam_time_offset) {
    // A time shift dt moves T_w_i by v dt and so T_c_w by u dt; u acts as the one-column Jacobian
    // of the time offset.
    const Vec6 u = D * v;
    accum.addBlock(o_t, o_X, Eigen::Matrix<double, 1, 6>(-u.transpose() * cph.H_pose));
    if (common_data.opt_intrinsics) {
      accum.addBlock(o_t, o_I, Eigen::Matrix<double, 1, N>(u.transpose() * cph.H_intr_pose.transpose()));
    }
    accum.addBlock(o_t, o_t, Eigen::Matrix<double, 1, 1>(v.dot(H_w_v)));
    accum.addToRhs(o_t, Eigen::Matrix<double, 1, 1>(u.dot(cph.b_pose)));
  }
}

void Linearizer::accumulate_corners(const PatternCornersData& record, const AnyCameraModel& cam) {
  // The lambda receives the concrete model, so the call resolves to the template and not back to
  // this overload.
  cam.visit([&](const auto& model) { accumulate_corners(record, model); });
}

#define RIGCAL_INSTANTIATE_SPLINE_CORNERS(Model)                             \
  template void Linearizer::accumulate_corners<Model<double>>(const PatternCornersData&, \
                                                              const Model<double>&);
RIGCAL_FOR_EACH_CAMERA_MODEL(RIGCAL_INSTANTIATE_SPLINE_CORNERS)
#undef RIGCAL_INSTANTIATE_SPLINE_CORNERS

void Linearizer::accumulate_mocap(const AlignedDeque<MocapPoseData>& measurements) {
  const MocapCalibration<double>& mocap = *common_data.mocap_calibration;
  const double w = common_data.mocap_var_inv;
  // Layout from a: T_moc_w (6), T_i_mark (6), motion-capture time offset (1).
  const int a = toIndex(common_data.mocap_block_offset);
  for (const MocapPoseData& mm : measurements) {
    const std::int64_t t = mm.timestamp_ns + mocap.mocap_time_offset_ns;
    if (!insideShiftedRange(*spline, t)) continue;

    SplineT::PoseJacobianStruct J_pose;
    const util::SE3 T_w_i = spline->pose(t, &J_pose);
    util::SE3 T_err;
    const Vec6 r = mocapResidual(mm, mocap, T_w_i, &T_err);
    const Vec3 phi = r.tail<3>();

    // Derivative of the residual for a right increment of T_err: the translation part moves by the
    // rotation of T_err, which is exp(phi), and the rotation part by the inverse right Jacobian at
    // phi.
    Mat6 J_e = Mat6::Zero();
    util::rightJacobianInvSO3(phi, J_e.bottomRightCorner<3, 3>());
    J_e.topLeftCorner<3, 3>() = util::SO3::exp(phi).matrix();
    // An increment in the middle of the product is moved to its right end by the adjoint of the
    // inverse of what follows it: T_i_mark for the IMU pose, T_w_i T_i_mark for T_moc_w. T_i_mark
    // is already last, so J_mark is J_e unchanged.
    const Mat6 J_T = J_e * mocap.T_i_mark.inverse().adjoint();
    const Mat6 J_moc = J_e * (T_w_i * mocap.T_i_mark).inverse().adjoint();
    const Mat6& J_mark = J_e;
    Vec6 xi;
    spline->velocityBody(t, xi);
    const Vec6 j_t = J_T * xi;

    error += w * r.squaredNorm();
    // Common to all knot pairs of this record, so it is formed once before the loops.
    const Mat6 JTJ = J_T.transpose() * J_T;
    const std::size_t s = J_pose.start_idx;
    for (int i = 0; i < kKnots; ++i) {
      const std::size_t start_i = 6 * (s + i);
      RIGCAL_ASSERT(start_i < opt_size);
      const Mat6& P_i = J_pose.knot_jacobians[i];
      const Mat6 M_i = P_i.transpose() * JTJ;
      for (int j = 0; j <= i; ++j) {
        const std::size_t start_j = 6 * (s + j);
        RIGCAL_ASSERT(start_j < opt_size);
        accum.addBlock(toIndex(start_i), toIndex(start_j), (w * M_i) * J_pose.knot_jacobians[j]);
      }
      accum.addToRhs(toIndex(start_i), ((w * P_i).transpose() * J_T.transpose()) * r);
      accum.addBlock(a, toIndex(start_i), ((w * J_moc).transpose() * J_T) * P_i);
      accum.addBlock(a + 6, toIndex(start_i), ((w * J_mark).transpose() * J_T) * P_i);
      accum.addBlock(a + 12, toIndex(start_i),
                     Eigen::Matrix<double, 1, 6>(((w * j_t).transpose() * J_T) * P_i));
    }
    // Blocks among the calibration unknowns do not involve the knots, so they are added once per
    // record, outside the knot loop.
    accum.addBlock(a, a, (w * J_moc).transpose() * J_moc);
    accum.addBlock(a + 6, a, (w * J_mark).transpose() * J_moc);
    accum.addBlock(a + 6, a + 6, (w * J_mark).transpose() * J_mark);
    accum.addBlock(a + 12, a, Eigen::Matrix<double, 1, 6>((w * j_t).transpose() * J_moc));
    accum.addBlock(a + 12, a + 6, Eigen::Matrix<double, 1, 6>((w * j_t).transpose() * J_mark));
    accum.addBlock(a + 12, a + 12, Eigen::Matrix<double, 1, 1>(w * j_t.dot(j_t)));
    accum.addToRhs(a, w * J_moc.transpose() * r);
    accum.addToRhs(a + 6, w * J_mark.transpose() * r);
    accum.addToRhs(a + 12, Eigen::Matrix<double, 1, 1>(w * j_t.dot(r)));
  }
}

}  // namespace rigcal
