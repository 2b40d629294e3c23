#ifndef QUORLIS_SLAM_BUILDING_VIO_CONSTRAINT_MODULE_H
#define QUORLIS_SLAM_BUILDING_VIO_CONSTRAINT_MODULE_H

#include <cstdint>
#include <memory>

#include "slam/slam.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace slam {

class DebugSink;
class SlamMap;

// Turns each SLAM request into the map's pending key frame: placed from the odometry's pose trail
// through a smoothed odometry-to-map correction, linked to the previous key frame by the relative
// pose the odometry measured (the VIO constraint), with pose sources, the cameras, the motion
// record, the odometry's feature tracks as map points, observations and descriptors, and the track
// module's keypoints and map points.
//
// Reads the SLAM group at each call: useAbsolutePosePrior, noOdometryPosePrior, planarMotion,
// motionRollingShutter, useSecondTrackCamera, importTracks, odometryCorrectionSmoothing. Not
// thread-safe.
class VioConstraintModule {
 public:
  // Key-frame ids start at 1; map-point ids come from `nextMapPointId`, shared with the track
  // module, which is made from `frameSet` unless that uses the positional camera layout. The
  // counter, the parameters and the sink (may be null) must outlive the module.
  static std::unique_ptr<VioConstraintModule> create(std::int32_t* nextMapPointId,
                                                     const tracker::FrameSet& frameSet,
                                                     const odometry::Parameters& parameters,
                                                     DebugSink* debugSink);
  virtual ~VioConstraintModule() = default;

  // Begins the request's key frame as the map's pending one. With `noConstraint` (the odometry's
  // trail does not continue from the previous key frame) it gets no predecessor. A request whose
  // trail is empty, or whose newest trail pose, velocities or a track's pixel or depth is not
  // finite, is refused before anything changes, naming the field and the frame number.
  virtual void addKeyFrame(SlamMap& map, const Slam::Input& request, bool noConstraint) = 0;
  // Forgets the motion carried into the next constraint.
  virtual void resetCarriedMotion() = 0;
  // The next key frame's id; must be positive and not below the current one (x:2301, x:2302).
  virtual void setNextKeyFrameId(std::int32_t id) = 0;
  // Folds the optimised pose of the newest key frame into the correction: all of the way with
  // `jump`, else by the smoothing factor.
  virtual void updateOdometryCorrection(const util::Transform& pose, bool jump) = 0;
  virtual bool isTrackedMapPoint(std::int32_t mapPointId) const = 0;
  // The feature track a map point was made from, -1 when none.
  virtual std::int32_t trackOfMapPoint(std::int32_t mapPointId) const = 0;
};

}  // namespace slam

#endif
