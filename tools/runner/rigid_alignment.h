#ifndef QUORLIS_TOOLS_RUNNER_RIGID_ALIGNMENT_H
#define QUORLIS_TOOLS_RUNNER_RIGID_ALIGNMENT_H

// Trajectory accuracy as the tests and tools report it: estimated positions against the true
// ones of the same times, after the rigid motion that best aligns the two (the estimate's world
// frame is its own).

#include <vector>

#include <Eigen/Core>

namespace tools {

// The points as the columns of a matrix, in order.
Eigen::Matrix3Xd pointColumns(const std::vector<Eigen::Vector3d>& points);

// The rotation and translation (no scale, as a 4x4 transform) that best align `estimated` onto
// `truth` in the least-squares sense. Needs as many columns in each, at least three.
Eigen::Matrix4d rigidAlignment(const Eigen::Matrix3Xd& estimated, const Eigen::Matrix3Xd& truth);

// Column by column, `estimated` minus `truth` after the rotation and translation (no scale) that
// best align `estimated` onto `truth` in the least-squares sense. Needs as many columns in each,
// at least three.
Eigen::Matrix3Xd rigidAlignmentResiduals(const Eigen::Matrix3Xd& estimated,
                                         const Eigen::Matrix3Xd& truth);

// The rotation about the vertical (z) axis and the translation (as a 4x4 transform) that best
// align `estimated` onto `truth` in the least-squares sense: for estimates whose vertical is
// gravity's but whose heading and origin are their own. Needs as many columns in each, at least
// two.
Eigen::Matrix4d yawAlignment(const Eigen::Matrix3Xd& estimated, const Eigen::Matrix3Xd& truth);

// Column by column, `estimated` minus `truth` after the rotation about the vertical (z) axis and
// the translation that best align `estimated` onto `truth` in the least-squares sense: for
// estimates whose vertical is gravity's but whose heading and origin are their own. Needs as many
// columns in each, at least two.
Eigen::Matrix3Xd yawAlignmentResiduals(const Eigen::Matrix3Xd& estimated,
                                       const Eigen::Matrix3Xd& truth);

}  // namespace tools

#endif
