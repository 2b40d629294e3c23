#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_RIGID_TRANSFORMATION_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_RIGID_TRANSFORMATION_H

#include <Eigen/Core>

#include "slam/registration/internal/point_set.h"

namespace slam {

// Moves clouds by homogeneous 4 x 4 matrices: positions by the whole matrix, normals and view
// directions by its rotation. Every operation throws TransformationError for a matrix with a
// non-finite entry.
class RigidTransformation {
 public:
  // Largest entry of |RᵀR − I| that still counts as orthonormal.
  static constexpr float kOrthonormalTolerance = 1e-4f;

  // True when the rotation block is orthonormal with determinant +1.
  bool checkParameters(const Eigen::Matrix4f& matrix) const;
  // The nearest rotation (by SVD) in place of the rotation block; the translation is kept.
  Eigen::Matrix4f correctParameters(const Eigen::Matrix4f& matrix) const;
  PointSet compute(const PointSet& cloud, const Eigen::Matrix4f& matrix) const;
  // In place, for the clouds the caller owns.
  void apply(PointSet& cloud, const Eigen::Matrix4f& matrix) const;
};

}  // namespace slam

#endif
