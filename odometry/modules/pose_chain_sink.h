#ifndef QUORLIS_ODOMETRY_MODULES_POSE_CHAIN_SINK_H
#define QUORLIS_ODOMETRY_MODULES_POSE_CHAIN_SINK_H

// The part of the host's visualisation sink (odometry/modules/visualization_sink.h, which derives
// from this) that the visual update draws into: the pose chain of a SLAM result.

#include <Eigen/Core>

namespace odometry {

class PoseChainSink {
 public:
  virtual ~PoseChainSink() = default;
  // Column-major camera-to-world pose.
  virtual void addChainPose(const Eigen::Matrix4f& cameraToWorld) = 0;
  virtual void clear() = 0;
};

}  // namespace odometry

#endif
