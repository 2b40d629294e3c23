#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_INTERNAL_TRIANGULATION_WORKSPACE_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_INTERNAL_TRIANGULATION_WORKSPACE_H

// The reusable storage of odometry::TrackTriangulator. Matrices are kept at their largest size so
// far and used through their leading columns, so that a track allocates only when it needs more
// room than every track before it.

#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/track_triangulator.h"

namespace odometry {

struct TrackTriangulator::Workspace {
  // Derivative columns of a track: 7 per observation (or stereo pair) and one time-shift column.
  static int columnCount(int poseCount) { return 7 * poseCount + 1; }

  // Grows every matrix to at least `columns` columns; contents are not kept.
  void reserveColumns(int columns) {
    if (columns <= thetaDerivative.cols()) return;
    thetaDerivative.resize(3, columns);
    directTerms.resize(3, columns);
    informationDerivative.resize(9, columns);
    vectorDerivative.resize(3, columns);
  }

  // Iterative method: ∂θ/∂(column) and the direct terms of one iteration.
  Eigen::MatrixXd thetaDerivative;
  Eigen::MatrixXd directTerms;
  // Stereo method: ∂W/∂(column) (3x3, column-major in 9 rows) and ∂y/∂(column).
  Eigen::MatrixXd informationDerivative;
  Eigen::MatrixXd vectorDerivative;

  // Per observation of one iteration: the point in the camera, its residual, ∂r/∂θ and the
  // camera rotation composed with ∂X/∂θ.
  struct Projection {
    Eigen::Vector3d cameraPoint;
    Eigen::Vector2d residual;
    Eigen::Matrix<double, 2, 3> projectionDerivative;
    Eigen::Matrix3d thetaToCamera;
    Eigen::Matrix<double, 2, 3> jacobian;
  };
  std::vector<Projection> projections;

  // Stereo method: observation pairs that share a frame.
  std::vector<std::pair<int, int>> stereoPairs;
};

}  // namespace odometry

#endif
