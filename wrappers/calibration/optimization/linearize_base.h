#ifndef QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_LINEARIZE_BASE_H
#define QUORLIS_WRAPPERS_CALIBRATION_OPTIMIZATION_LINEARIZE_BASE_H

// The innermost kernel of both calibration optimisations: one detected target corner in one
// image gives a reprojection residual, its Huber weight and cost and, on request, the weighted
// Gauss-Newton blocks with respect to a small motion of the camera and to the camera's
// intrinsics.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/models/calibration.h"

namespace rigcal {

// The motion-capture calibration of the camera-IMU phase.
template <typename Scalar>
struct MocapCalibration;

template <typename Scalar>
class LinearizeBase;

template <>
class LinearizeBase<double> {
 public:
  // What every lineariser and error evaluator of the two phases reads: pointers into the
  // optimiser that owns the data, offsets of its parameter vector and the settings of a step.
  // Each phase sets the members it uses; the others keep these defaults.
  struct CalibCommonData {
    // Extrinsics T_i_c and camera models being optimised.
    const Calibration<double>* calib_record = nullptr;
    // Camera-IMU phase: the motion-capture calibration.
    const MocapCalibration<double>* mocap_calibration = nullptr;
    // Target corners in the target frame as homogeneous 4-vectors, indexed by corner id.
    const Vec4dList* calib_corner_pos_3d = nullptr;
    // Parameter-vector index of each camera's extrinsic and of its intrinsics, plus an end entry.
    const std::vector<std::size_t>* offset_T_i_c = nullptr;
    const std::vector<std::size_t>* offset_intrinsics = nullptr;
    // Camera-IMU phase: where the motion-capture and the bias blocks start.
    std::size_t mocap_block_offset = 0;
    std::size_t bias_block_offset = 0;
    // Camera phase: parameter-vector index of each frame pose by timestamp (nanoseconds).
    const std::unordered_map<std::int64_t, std::size_t>* offset_poses = nullptr;
    // Camera-IMU phase: gravity, which parts are optimised and the measurement weights.
    const Eigen::Vector3d* g = nullptr;
    bool opt_intrinsics = false;
    bool opt_cam_time_offset = false;
    bool opt_g = false;
    bool opt_imu_scale = false;
    double pose_var_inv = 0;
    Eigen::Vector3d gyro_var_inv = Eigen::Vector3d::Zero();
    Eigen::Vector3d accel_var_inv = Eigen::Vector3d::Zero();
    double mocap_var_inv = 0;
    // Huber threshold of the reprojection residuals, pixels.
    double huber_thresh = 0;

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  // The Gauss-Newton sums of one image for a camera model with N intrinsic parameters, over its
  // valid corners: J_xi the 2x6 Jacobian with respect to a left motion of the camera
  // (translation first), J_k the 2xN Jacobian with respect to the intrinsics, w the Huber weight
  // and r the residual. Zero when constructed.
  template <int N>
  struct PoseCalibH {
    // Σ w J_xiᵀ J_xi and Σ w J_xiᵀ r.
    Eigen::Matrix<double, 6, 6> H_pose = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> b_pose = Eigen::Matrix<double, 6, 1>::Zero();
    // Σ w J_kᵀ J_xi, Σ w J_kᵀ J_k and Σ w J_kᵀ r.
    Eigen::Matrix<double, N, 6> H_intr_pose = Eigen::Matrix<double, N, 6>::Zero();
    Eigen::Matrix<double, N, N> H_intr = Eigen::Matrix<double, N, N>::Zero();
    Eigen::Matrix<double, N, 1> b_intr = Eigen::Matrix<double, N, 1>::Zero();

    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };

  LinearizeBase() = default;
  explicit LinearizeBase(const CalibCommonData& common_data) : common_data(common_data) {}

  // Adds one corner observation: corner_pos the detected corner (pixels), corner_id its index into
  // calib_corner_pos_3d, T_c_w the transform from the target frame into the camera frame. The
  // residual is projection − corner_pos with norm e; the Huber weight w is 1 below huber_thresh
  // and huber_thresh / e from there on. A valid, finite projection adds w e² (2 − w) to error, e
  // to reprojection_error, 1 to num_points and, when cph is given, its blocks to *cph. An invalid
  // or non-finite projection adds nothing. A corner id at or past the end of the corner list is
  // reported on standard error ("corner_id <id> / <count>") and adds nothing; a negative id
  // throws std::out_of_range.
  template <class CamT>
  void linearize_point(const Eigen::Vector2d& corner_pos, int corner_id,
                       const Eigen::Matrix4d& T_c_w, const CamT& cam, PoseCalibH<CamT::N>* cph,
                       double& error, int& num_points, double& reprojection_error) const;

  CalibCommonData common_data;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace rigcal

#endif
