#ifndef QUORLIS_SLAM_MAP_REGISTRATION_RESULT_H
#define QUORLIS_SLAM_MAP_REGISTRATION_RESULT_H

#include <array>

#include "util/transform.h"

namespace slam {

// The outcome of registering the point clouds of two key frames ("first" and "second"). The
// back end keeps such results in its own records, so the type lives with the map.
struct RegistrationResult {
  // False unless the registration was accepted.
  bool success = false;
  // After success: the refined pose of the second key frame in the frame of the first (it maps
  // second-key-frame coordinates to first-key-frame coordinates), with a unit quaternion.
  util::Transform relativePose = util::Transform::identity();
  // The weight block of the key-frame constraint the registration refines, copied unchanged.
  std::array<float, 18> weighting{};
  // The relative pose from the stored key-frame poses before refinement, first⁻¹ ∘ second.
  util::Transform priorRelativePose = util::Transform::identity();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace slam

#endif  // QUORLIS_SLAM_MAP_REGISTRATION_RESULT_H
