#ifndef QUORLIS_SLAM_VIO_TRAIL_BACKEND_H
#define QUORLIS_SLAM_VIO_TRAIL_BACKEND_H

#include <cstdint>
#include <memory>

#include "slam/backend/slam_backend.h"

namespace slam {

class DebugSink;
class GlobalAlignmentModule;
class PoseTrailModule;

// The back end of the SLAM-based odometry's mappers: the back-end core (map, bundle adjuster,
// parameter copy) with the debug sink, the map-point id counter, the pose-trail module and, with
// useAbsolutePosePrior, the global alignment. In VIO mode (the VIO mapper) map-point ids start at
// 1 and the adjustments are labelled "VIO"; in SLAM mode (a mapping job) ids start at 1000000000,
// so that the two maps never share one, and the label is "SLAM". One thread at a time.
class TrailBackend {
 public:
  // Copies the parameters. Refuses, naming the parameter, useLandmarks, a mapLoadPath and
  // icpEnabled.
  static std::unique_ptr<TrailBackend> initWithMode(const odometry::Parameters& parameters,
                                                    DebugSink* debugSink, bool vioMode);
  ~TrailBackend();

  SlamBackend& core() { return core_; }
  SlamMap& map() { return core_.map(); }
  const odometry::Parameters& parameters() const { return core_.parameters(); }
  DebugSink* debugSink() const { return debugSink_; }
  PoseTrailModule& poseTrail() { return *poseTrail_; }
  // Null without useAbsolutePosePrior and once its alignment was applied.
  std::unique_ptr<GlobalAlignmentModule>& globalAlignment() { return globalAlignment_; }
  std::int32_t nextMapPointId() const { return nextMapPointId_; }

 private:
  TrailBackend(const odometry::Parameters& parameters, DebugSink* debugSink, bool vioMode);

  SlamBackend core_;
  DebugSink* debugSink_;
  std::int32_t nextMapPointId_ = 1;
  std::unique_ptr<PoseTrailModule> poseTrail_;
  std::unique_ptr<GlobalAlignmentModule> globalAlignment_;
};

}  // namespace slam

#endif
