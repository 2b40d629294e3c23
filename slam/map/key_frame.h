#ifndef QUORLIS_SLAM_MAP_KEY_FRAME_H
#define QUORLIS_SLAM_MAP_KEY_FRAME_H

#include <array>
#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "tracker/descriptors/keypoint_descriptors.h"
#include "tracker/frames/point_cloud_data.h"
#include "util/transform.h"

namespace slam {

// The point cloud of a key frame, shared between the copies of the key frame. `points` are in the
// key frame's body frame (its `pose` maps them into the world); `normals` and `colors` are empty
// or one per point; `mean` is the cloud's reference point in the body frame, which the
// nearest-key-frame query measures distances between.
using KeyFramePointCloud = ::PointCloudData;

// The tracker keypoints and descriptors of a key frame: `kind` 0 as the map makes it, the
// keypoint sets per camera id in `descriptorSets`, the import list of the pose-trail module in
// `payload` (kind 2).
using KeyFrameDescriptorIndex = tracker::DescriptorIndex;

// A key frame of the map, and the map's pending key frame.
//
// Records that hold a util::Transform need 16-byte alignment, which operator new and the standard
// allocators give on this platform, so the map's tables hold them directly.
struct KeyFrame {
  // The map's key.
  std::int32_t id = 0;
  // Number of the input frame the key frame was made from; -1 while none is attached.
  std::int32_t frameNumber = -1;
  // Seconds.
  double time = 0.0;
  // Body to world as the odometry reported it when the key frame was made. Bundle adjustment does
  // not change it; map alignment compares it with `pose`.
  util::Transform odometryPose = util::Transform::identity();
  // Body to the map's world frame, optimised in place by bundle adjustment.
  util::Transform pose = util::Transform::identity();
  // The committed key frame before this one in the chain, or null. Set by the map's link
  // operation and repaired by its removals.
  KeyFrame* previous = nullptr;
  // Shared by every copy of the key frame; null when it has none.
  std::shared_ptr<KeyFramePointCloud> pointCloud;

  // Copies every field, sharing the other key frame's point cloud.
  void assign(const KeyFrame& other) { *this = other; }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The velocity-and-biases state of a key frame: velocity in world coordinates, gyroscope bias,
// accelerometer bias. An optimisation variable of the IMU-factor and pose-trail residuals.
struct InertialState {
  std::array<double, 9> values{};

  Eigen::Map<Eigen::Vector3d> velocity() { return Eigen::Map<Eigen::Vector3d>(values.data()); }
  Eigen::Map<const Eigen::Vector3d> velocity() const {
    return Eigen::Map<const Eigen::Vector3d>(values.data());
  }
};

// The rolling-shutter information of a key frame.
struct KeyFrameMotion {
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();
  // First value of the pinhole approximation of camera 0's model; 0 without rolling shutter.
  float scale = 0.0f;
  // Readout time of camera 0 × the second value of that approximation / the image height; 0
  // without rolling shutter. The key frame's reprojection terms use the record only when it is
  // not 0.
  float timeScale = 0.0f;
};

}  // namespace slam

#endif
