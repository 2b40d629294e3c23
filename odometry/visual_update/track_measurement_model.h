#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_TRACK_MEASUREMENT_MODEL_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_TRACK_MEASUREMENT_MODEL_H

// The measurement model of a feature track: the normalised coordinates at which every observing
// camera sees the triangulated point, and their Jacobian with respect to the filter state. The
// Jacobian includes the point's own dependence on the poses (the triangulator's derivatives)
// instead of projecting it out; it is given in its sparse form (odometry/ekf/factored_rows.h):
// each observation's own pose as two-row blocks, the point's dependence on all the track's poses
// as the 3-row point Jacobian shared by every row.

#include <vector>

#include <Eigen/Core>

#include "odometry/ekf/factored_rows.h"
#include "odometry/visual_update/observation_pose.h"
#include "odometry/visual_update/track_triangulator.h"

namespace odometry {

class EkfStateLayout;

// Result of TrackMeasurementModel::linearize.
enum class ProjectionStatus : int {
  SUCCESS = 0,
  // The point lies exactly in a camera's image plane.
  ZERO_DEPTH = 1,
  // The point lies behind a camera.
  BEHIND_CAMERA = 2,
};

struct TrackMeasurementModel {
  const TriangulationResult& result;
  // Coordinate velocities, parallel to `poses`; read for the time-shift column.
  const std::vector<Eigen::Vector2d>& velocities;
  const std::vector<ObservationPose>& poses;
  const std::vector<FrameCamera>& observations;
  // Columns of H when autoWidth is false.
  int width = 0;
  // Derive the width from the state columns that the track touches.
  bool autoWidth = true;
  // First state column of the point when the point is part of the state; 0 or below: it is not.
  int pointColumn = 0;
  // Fill the camera-IMU time-shift column (only when the state has one).
  bool timeShift = false;

  // Resizes and zeroes `predicted` (2N, N = poses.size(); entries 2i, 2i + 1 are observation i)
  // and H (2N x width), then fills them (for FactoredRows: its parts). With autoWidth the width is
  // the last position or orientation column of the poses used, or pointColumn + 3 when
  // pointColumn > 0, widened to cover the time-shift column when that is written. Stops at the
  // first camera in which the point has no positive depth (H and `predicted` are then unusable).
  // A column beyond the width is an internal consistency failure.
  static ProjectionStatus linearize(const TrackMeasurementModel& model, FactoredRows& H,
                                    Eigen::VectorXd& predicted, const EkfStateLayout& layout);
  // The same, giving H as a dense matrix.
  static ProjectionStatus linearize(const TrackMeasurementModel& model, Eigen::MatrixXd& H,
                                    Eigen::VectorXd& predicted, const EkfStateLayout& layout);
};

}  // namespace odometry

#endif
