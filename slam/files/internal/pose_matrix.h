#ifndef QUORLIS_SLAM_FILES_INTERNAL_POSE_MATRIX_H
#define QUORLIS_SLAM_FILES_INTERNAL_POSE_MATRIX_H

// Pose matrices of map files that come back bit for bit. A pose is stored as the matrix of its
// rotation quaternion, and read back through the quaternion of that matrix; the two conversions
// are not exact inverses in the last bits, so a map read from a file and saved again would
// change some of its pose matrices. Both sides therefore look a few units in the last place
// around the quaternion for one that reproduces the matrix.

#include "util/transform.h"

namespace slam {
namespace map_files {

// The matrix written for a pose: util::Transform::toMatrix of it when poseOfStoredMatrix gives
// that matrix back, else the matrix of a rotation at most one unit in the last place away in each
// quaternion component that it gives back (almost always there is one), else toMatrix.
util::Transform::Matrix4 storedMatrixOf(const util::Transform& pose);

// The pose of a stored matrix: util::Transform::fromMatrix, unless the matrix of that quaternion
// differs from the stored one; then the first quaternion found within two units in the last
// place of each component whose matrix is the stored one, if any.
util::Transform poseOfStoredMatrix(const util::Transform::Matrix4& matrix);

}  // namespace map_files
}  // namespace slam

#endif
