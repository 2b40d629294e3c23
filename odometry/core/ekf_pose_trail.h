#ifndef QUORLIS_ODOMETRY_CORE_EKF_POSE_TRAIL_H
#define QUORLIS_ODOMETRY_CORE_EKF_POSE_TRAIL_H

#include <memory>

#include "odometry/modules/pose_trail.h"
#include "odometry/visual_update/observation_pose.h"

namespace odometry {

class Ekf;
class FrameTrail;
struct Parameters;

// The pose trail of the EKF odometry, read from its filter and frame trail. Trail index i is frame
// i + 1 of the frame trail and camera pose i of the filter; index -1 is frame 0, the frame being
// processed, at the filter's current pose. Feature positions come from the frame trail's stereo
// points or, when allowed, from the newest and oldest views of the track, with the camera poses
// that updateObservationPoses built for the current frame.
class EkfPoseTrail : public PoseTrail {
 public:
  // Reads (never owns) the filter and the frame trail, which must outlive the trail.
  static std::unique_ptr<EkfPoseTrail> create(const Ekf& filter, const FrameTrail& frameTrail,
                                              const Parameters& parameters);

  // Rebuilds the world poses of every camera at every trail frame.
  virtual void updateObservationPoses(const CameraFrameList& cameras) = 0;
};

}  // namespace odometry

#endif
