// The stereo track triangulation: the per-frame stereo points of a track, moved into one reference
// camera in inverse-depth form and averaged with their information matrices as weights.
//
// Notation for pair k with first observation i: X_c = X(s) is the Cartesian stereo point of
// inverse-depth form s in camera i, J_c = ∂X_c/∂s; the world point is P_k = c_i + M_iᵀ X_c; in the
// reference camera X_r = M_ref (P_k - c_ref) with inverse-depth form q_k and J_q = ∂q_k/∂X_r. With
// G = J_q M_ref M_iᵀ J_c and C_i the stereo covariance, W_k = (G C_i Gᵀ)⁻¹. The fused point is
// q* = W⁻¹ y with W = Σ W_k and y = Σ W_k q_k, so dq* = W⁻¹ (dy - dW q*).

#include <Eigen/LU>

#include "odometry/visual_update/internal/triangulation_workspace.h"
#include "odometry/visual_update/track_triangulator.h"
#include "odometry/visual_update/two_view_triangulation.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

// A stereo point nearer than this (squared, m²) to its camera is dropped.
constexpr double kMinSquaredStereoDistance = 1e-5;
// A stereo point less deep than this (m) in the reference camera is dropped.
constexpr double kMinReferenceDepth = 0.01;
// Covariances and information sums of a smaller Frobenius norm carry no usable information.
constexpr double kMinNorm = 1e-10;

// The change of the Jacobian of the inverse-depth map at X for a change dX, from its Hessians.
Eigen::Matrix3d jacobianChange(const std::array<Eigen::Matrix3d, 3>& hessians,
                               const Eigen::Vector3d& dX) {
  Eigen::Matrix3d d;
  for (int m = 0; m < 3; ++m) d.row(m) = (hessians[m] * dX).transpose();
  return d;
}

}  // namespace

TriangulationStatus TrackTriangulator::triangulateStereo(const TriangulationInput& input,
                                                         TriangulationResult& result) {
  Workspace& work = *workspace_;
  const std::vector<FrameCamera>& observations = input.observations;
  const std::vector<ObservationPose>& poses = input.poses;

  // Observations that share a frame, in order; a frame pairs only once.
  std::vector<std::pair<int, int>>& pairs = work.stereoPairs;
  pairs.clear();
  const int count = static_cast<int>(observations.size());
  for (int i = 0; i < count; ++i) {
    const int frame = observations[i].frameIndex;
    bool paired = false;
    for (const auto& pair : pairs) paired = paired || observations[pair.first].frameIndex == frame;
    if (paired) continue;
    for (int j = i + 1; j < count; ++j) {
      if (observations[j].frameIndex == frame) {
        pairs.emplace_back(i, j);
        break;
      }
    }
  }
  if (pairs.empty()) return TriangulationStatus::NO_INFORMATION;

  const ObservationPose& reference = poses.at(pairs[0].first);
  const Eigen::Matrix3d& Mref = reference.rotation;
  const Eigen::Vector3d& cref = reference.centre;
  const bool timeShift = parameters_.odometry.estimateTimeShift;
  const int pairCount = static_cast<int>(pairs.size());
  const int columns = Workspace::columnCount(pairCount);
  const int timeColumn = columns - 1;
  work.reserveColumns(columns);
  auto dW = work.informationDerivative.leftCols(columns);
  auto dy = work.vectorDerivative.leftCols(columns);
  dW.setZero();
  dy.setZero();
  Eigen::Matrix3d W = Eigen::Matrix3d::Zero();
  Eigen::Vector3d y = Eigen::Vector3d::Zero();

  std::array<Eigen::Matrix3d, 3> stereoHessians, referenceHessians;
  for (int k = 0; k < pairCount; ++k) {
    const ObservationPose& pose = poses.at(pairs[k].first);
    if (!pose.stereo) continue;
    Eigen::Vector3d Xc;
    Eigen::Matrix3d Jc;
    toInverseDepth(pose.stereoPoint, Xc, &Jc, &stereoHessians);
    if (Xc.squaredNorm() < kMinSquaredStereoDistance) continue;
    const Eigen::Vector3d P = pose.centre + pose.rotation.transpose() * Xc;
    const Eigen::Vector3d Xr = Mref * (P - cref);
    if (Xr.z() < kMinReferenceDepth) continue;
    Eigen::Vector3d q;
    Eigen::Matrix3d Jq;
    toInverseDepth(Xr, q, &Jq, &referenceHessians);
    const Eigen::Matrix3d cameraToReference = Mref * pose.rotation.transpose();
    // The products every column below shares.
    const Eigen::Matrix3d stereoToReference = cameraToReference * Jc;
    const Eigen::Matrix3d G = Jq * stereoToReference;
    const Eigen::Matrix3d& C = pose.stereoCovariance;
    const Eigen::Matrix3d CGt = C * G.transpose();
    const Eigen::Matrix3d S = G * CGt;
    if (S.norm() < kMinNorm) continue;
    const Eigen::Matrix3d Wk = S.inverse();
    if (!Wk.allFinite()) continue;
    W += Wk;
    y += Wk * q;

    // Records the change of W_k and W_k q_k in `column` for a change dXr of X_r and a change dG0
    // of G besides the one through J_q.
    const auto record = [&](int column, const Eigen::Vector3d& dXr, const Eigen::Matrix3d& dG0) {
      const Eigen::Matrix3d dG = jacobianChange(referenceHessians, dXr) * stereoToReference + dG0;
      const Eigen::Matrix3d dGCGt = dG * CGt;
      const Eigen::Matrix3d dWk = -Wk * (dGCGt + dGCGt.transpose()) * Wk;
      dW.col(column) += Eigen::Map<const Eigen::Matrix<double, 9, 1>>(dWk.data());
      dy.col(column) += dWk * q + Wk * (Jq * dXr);
    };
    const Eigen::Matrix3d noChange = Eigen::Matrix3d::Zero();
    // Pair k's pose: ∂P/∂p = I, ∂P/∂q_m = D_mᵀ (X_c - t); M_i changes G through D_m.
    const int poseColumn = 7 * k;
    for (int m = 0; m < 3; ++m) record(poseColumn + m, Mref.col(m), noChange);
    const Eigen::Matrix3d JqMref = Jq * Mref;
    for (int m = 0; m < 4; ++m) {
      const Eigen::Matrix3d& D = pose.rotationDerivatives[m];
      record(poseColumn + 3 + m, Mref * (D.transpose() * (Xc - pose.imuToCameraTranslation)),
             (JqMref * D.transpose()) * Jc);
    }
    // The reference camera (the first pair's pose): X_r = M_ref (P - c_ref).
    for (int m = 0; m < 3; ++m) record(m, -Mref.col(m), noChange);
    const Eigen::Matrix3d stereoToWorld = pose.rotation.transpose() * Jc;
    for (int m = 0; m < 4; ++m) {
      const Eigen::Matrix3d& D = reference.rotationDerivatives[m];
      record(3 + m, D * (P - cref) + Mref * (D.transpose() * reference.imuToCameraTranslation),
             Jq * (D * stereoToWorld));
    }
    // The time shift moves the stereo point along its Jacobian by the pair's velocities.
    if (timeShift) {
      Eigen::Vector4d velocity;
      velocity << input.velocities.at(pairs[k].first), input.velocities.at(pairs[k].second);
      const Eigen::Vector3d ds = pose.stereoJacobian * velocity;
      record(timeColumn, cameraToReference * (Jc * ds),
             Jq * cameraToReference * jacobianChange(stereoHessians, ds));
    }
  }
  if (W.norm() < kMinNorm) return TriangulationStatus::NO_INFORMATION;

  const Eigen::Matrix3d Winverse = W.inverse();
  const Eigen::Vector3d fused = Winverse * y;
  Eigen::Vector3d Xref;
  Eigen::Matrix3d Jref;
  toInverseDepth(fused, Xref, &Jref);
  result.point = cref + Mref.transpose() * Xref;
  if (!isInFrontOfAllCameras(result.point, poses)) return TriangulationStatus::BEHIND_CAMERA;

  // point = c_ref + M_refᵀ X(q*): through q* for every column, directly through the reference.
  const Eigen::Matrix3d fusedToWorld = Mref.transpose() * Jref * Winverse;
  const auto pointChange = [&](int column) {
    const Eigen::Map<const Eigen::Matrix3d> dWcolumn(dW.col(column).data());
    // Fixed-size operands, so that no temporary is allocated.
    const Eigen::Map<const Eigen::Vector3d> dyColumn(dy.col(column).data());
    return Eigen::Vector3d(fusedToWorld * (dyColumn - dWcolumn * fused));
  };
  result.positionJacobians.assign(count, Eigen::Matrix3d::Zero());
  result.orientationJacobians.assign(count, Eigen::Matrix<double, 3, 4>::Zero());
  for (int k = 0; k < pairCount; ++k) {
    Eigen::Matrix3d& position = result.positionJacobians[pairs[k].first];
    Eigen::Matrix<double, 3, 4>& orientation = result.orientationJacobians[pairs[k].first];
    for (int m = 0; m < 3; ++m) position.col(m) = pointChange(7 * k + m);
    for (int m = 0; m < 4; ++m) orientation.col(m) = pointChange(7 * k + 3 + m);
  }
  Eigen::Matrix3d& referencePosition = result.positionJacobians[pairs[0].first];
  Eigen::Matrix<double, 3, 4>& referenceOrientation = result.orientationJacobians[pairs[0].first];
  referencePosition += Eigen::Matrix3d::Identity();
  for (int m = 0; m < 4; ++m) {
    referenceOrientation.col(m) +=
        reference.rotationDerivatives[m].transpose() * (Xref - reference.imuToCameraTranslation);
  }
  result.timeShiftJacobian = pointChange(timeColumn);
  return TriangulationStatus::SUCCESS;
}

}  // namespace odometry
