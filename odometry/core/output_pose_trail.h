#ifndef QUORLIS_ODOMETRY_CORE_OUTPUT_POSE_TRAIL_H
#define QUORLIS_ODOMETRY_CORE_OUTPUT_POSE_TRAIL_H

#include <map>
#include <memory>

#include "odometry/core/output.h"
#include "odometry/modules/pose_trail.h"

namespace odometry {

struct Parameters;

// A pose trail over the last output of a back end that has no filter trail of its own: index -1
// (and every index while the output has no trail) is the output's pose, 0 .. count() - 1 its
// trail entries. Feature positions are those of the output's features. Valid while the output
// reports tracking.
class OutputPoseTrail : public PoseTrail {
 public:
  static std::unique_ptr<OutputPoseTrail> create(const Parameters& parameters);

  // Keeps a copy of the output (sharing its lists) and indexes its features of id >= 0.
  virtual void setOutput(const Output& output) = 0;
  // Moves the output's pose to the given one at time t; the trail then holds one entry, the pose
  // before the call.
  virtual void setPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                       double time) = 0;
};

}  // namespace odometry

#endif
