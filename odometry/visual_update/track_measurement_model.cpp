/*
 * Projects a track's triangulated point into each observing camera and differentiates the result
 * with respect to the filter state. A first pass over the observations finds the state columns
 * they touch, which sizes and checks H before anything is written. The triangulator's derivatives
 * are then gathered into one point Jacobian, and each camera adds its direct pose blocks plus the
 * 2x3 factor that multiplies that Jacobian. The dense overload runs the factored one and expands
 * its rows.
 */
#include "odometry/visual_update/track_measurement_model.h"

#include <algorithm>

#include "odometry/ekf/ekf_state_layout.h"
#include "util/errors.h"

namespace odometry {
namespace {

// The state columns of an observation's filter pose.
struct PoseColumns {
  int position;
  int orientation;
};

// Frame 1 has pose index 0 and frame 0 has -1, so the layout must accept -1.
PoseColumns poseColumns(const EkfStateLayout& layout, const FrameCamera& observation) {
  const int poseIndex = observation.frameIndex - 1;
  return {layout.positionIndex(poseIndex), layout.orientationIndex(poseIndex)};
}

}  // namespace

ProjectionStatus TrackMeasurementModel::linearize(const TrackMeasurementModel& model,
                                                  FactoredRows& H, Eigen::VectorXd& predicted,
                                                  const EkfStateLayout& layout) {
  const std::vector<ObservationPose>& poses = model.poses;
  const TriangulationResult& result = model.result;
  const int count = static_cast<int>(poses.size());
  const bool chainTerms = !result.positionJacobians.empty();
  // Without the triangulator's derivatives the point counts as constant, and the time-shift column
  // is left out too.
  const bool timeShiftColumn = chainTerms && model.timeShift && layout.SFT >= 0;

  // The columns the track writes, and the width of H.
  int lastPoseColumn = 0;
  for (int i = 0; i < count; ++i) {
    const FrameCamera& observation = model.observations.at(i);
    util::checkConsistency(observation.frameIndex >= 0, 1602);
    const PoseColumns columns = poseColumns(layout, observation);
    lastPoseColumn = std::max({lastPoseColumn, columns.position + 3, columns.orientation + 4});
  }
  int width = model.width;
  if (model.autoWidth) {
    width = model.pointColumn > 0 ? model.pointColumn + 3 : lastPoseColumn;
    if (timeShiftColumn) width = std::max(width, layout.SFT + 1);
  }
  // This can fail with autoWidth as well: pointColumn = 20 gives width 23, too narrow for a pose
  // whose columns end at 27.
  util::checkConsistency(lastPoseColumn <= width, 1603);
  util::checkConsistency(model.pointColumn <= 0 || model.pointColumn + 3 <= width, 1604);
  util::checkConsistency(!timeShiftColumn || layout.SFT < width, 1605);

  H.reset(2 * count, width, chainTerms);
  predicted.setZero(2 * count);
  const Eigen::Vector3d& X = result.point;
  // The point's dependence on every pose of the track, and on the time shift: shared by all rows.
  if (chainTerms) {
    for (int j = 0; j < count; ++j) {
      const PoseColumns other = poseColumns(layout, model.observations[j]);
      // Added, not assigned, because two cameras of one frame share these columns.
      // triangulateStereo leaves the second camera's Jacobians zero, so assigning would erase the
      // first camera's.
      H.pointJacobian.middleCols<3>(other.position) += result.positionJacobians.at(j);
      H.pointJacobian.middleCols<4>(other.orientation) += result.orientationJacobians.at(j);
    }
    if (timeShiftColumn) H.pointJacobian.col(layout.SFT) = result.timeShiftJacobian;
  }
  for (int i = 0; i < count; ++i) {
    const ObservationPose& pose = poses[i];
    const Eigen::Vector3d offset = X - pose.centre;
    const Eigen::Vector3d cameraPoint = pose.rotation * offset;
    const double z = cameraPoint.z();
    if (z == 0) return ProjectionStatus::ZERO_DEPTH;
    if (z < 0) return ProjectionStatus::BEHIND_CAMERA;
    const double inverseZ = 1.0 / z;
    predicted.segment<2>(2 * i) = cameraPoint.head<2>() * inverseZ;
    Eigen::Matrix<double, 2, 3> P;
    P << inverseZ, 0, -cameraPoint.x() * inverseZ * inverseZ,  //
        0, inverseZ, -cameraPoint.y() * inverseZ * inverseZ;
    const Eigen::Matrix<double, 2, 3> PM = P * pose.rotation;

    // The observing pose itself.
    const PoseColumns columns = poseColumns(layout, model.observations[i]);
    // The camera point is rotation * (X - centre), so moving the pose one way moves the point the
    // other way, hence the minus sign.
    H.addBlock(2 * i, columns.position, -PM);
    Eigen::Matrix<double, 2, 4> orientation;
    for (int k = 0; k < 4; ++k) {
      const Eigen::Matrix3d& D = pose.rotationDerivatives[k];
      // The second term arises because the camera centre also moves with the orientation, by -Dᵀ *
      // imuToCameraTranslation.
      orientation.col(k) =
          P * (D * offset + pose.rotation * (D.transpose() * pose.imuToCameraTranslation));
    }
    H.addBlock(2 * i, columns.orientation, orientation);
    if (chainTerms) H.pointRows.middleRows<2>(2 * i) = PM;
    // The measured coordinates themselves move with the time shift; their velocity enters here
    // with a minus sign, while the point's own motion is in pointJacobian.
    if (timeShiftColumn) H.addBlock(2 * i, layout.SFT, -model.velocities.at(i));
    if (model.pointColumn > 0) H.addBlock(2 * i, model.pointColumn, PM);
  }
  return ProjectionStatus::SUCCESS;
}

ProjectionStatus TrackMeasurementModel::linearize(const TrackMeasurementModel& model,
                                                  Eigen::MatrixXd& H, Eigen::VectorXd& predicted,
                                                  const EkfStateLayout& layout) {
  FactoredRows rows;
  const ProjectionStatus status = linearize(model, rows, predicted, layout);
  H = rows.dense();
  return status;
}

}  // namespace odometry
