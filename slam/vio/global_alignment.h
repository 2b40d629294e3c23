#ifndef QUORLIS_SLAM_VIO_GLOBAL_ALIGNMENT_H
#define QUORLIS_SLAM_VIO_GLOBAL_ALIGNMENT_H

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/vio/vio_records.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class SlamMap;

// Records the step's global pose sample (with useAbsolutePosePrior) as an absolute-pose prior of
// the committed key frame that follows the sample: the first key frame, walking down from the
// newest, whose time is at or after the sample's while its predecessor's is before it. With the
// sample's orientation (absolutePosePriorUseOrientation, and not all four components zero) the
// pose is carried along the map's own motion to that key frame's time; without it the prior has
// the sample position, identity orientation and infinite orientation variance. Covariances are
// scaled by the squared noise scales of the sample's source. A sample that no pair of key frames
// brackets is dropped; a later sample for the same key frame overwrites the record.
void addPendingGlobalPose(const SlamMap& map, const VioFrameInput& frameInput,
                          PendingGlobalPoses& pendingPoses, const odometry::Parameters& parameters);

// Finds the rigid transform (yaw about z and translation) that takes the map frame into the frame
// of the absolute-pose sources (kind 1) of the map. With absolutePosePriorUseOrientation it uses
// the first source alone, once it has an orientation; a first source without orientation switches
// to the trajectory alignment for good, which waits until a source lies farther than
// globalAlignmentMinSpread from the first one and then aligns the centred positions by their mean
// complex ratio. The owner applies the transform once update answers ALIGNED and then drops the
// module.
class GlobalAlignmentModule {
 public:
  enum State : std::int32_t {
    NO_GLOBAL_POSE = 0,
    COLLECTING = 1,
    ALIGNED = 2,
  };

  // `parameters` must outlive the module.
  static std::unique_ptr<GlobalAlignmentModule> create(const odometry::Parameters& parameters);
  virtual ~GlobalAlignmentModule() = default;

  // The new state; once ALIGNED the map is not read again.
  virtual std::int32_t update(const SlamMap& map) = 0;
  // Map frame to the global-pose frame; meaningful after update answered ALIGNED.
  virtual util::Transform alignment() const = 0;
};

}  // namespace slam

#endif
