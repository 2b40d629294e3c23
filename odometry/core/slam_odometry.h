#ifndef QUORLIS_ODOMETRY_CORE_SLAM_ODOMETRY_H
#define QUORLIS_ODOMETRY_CORE_SLAM_ODOMETRY_H

// The SLAM-based odometry back end: instead of the inertial EKF it drives the SLAM back end in its
// VIO mode (slam::VioMapper). Every synchronised IMU sample goes to the mapper's IMU step; a
// sample that begins a key frame has its frame set tracked by the feature-tracking stage and,
// with the tracks, the global pose sample kept for it and a motion-compensated lidar scan, handed
// to the mapper's update, which fills the output. The back end adds the tracking status, a pose
// trail over its last output and the visualisation calls.
//
// It makes no outputs at trigger times, ignores initial-pose input, and hands global pose samples
// only to the mapper: the global pose fusion module merely keeps them for the frames.
//
// The mapper is made at the first sample, on the processing thread, by the factory given to
// `create` (the API hands down slam::createVioMapper): the odometry reaches SLAM only through
// slam/vio_mapper.h.

#include <functional>
#include <memory>

#include "odometry/core/odometry.h"

namespace slam {
class DebugHub;
class VioMapper;
}  // namespace slam

namespace odometry {

class MapperOutputSink;
struct Parameters;

using VioMapperFactory = std::function<std::unique_ptr<slam::VioMapper>(
    const Parameters& parameters, MapperOutputSink* outputSink, slam::DebugHub* debugHub)>;

class SlamOdometry : public Odometry {
 public:
  // The parameter record must outlive the back end and its successors; `outputSink` (may be
  // null) is handed to the mapper factory. Without a factory, or when it makes no mapper, the
  // first `process` throws "Quorlis error: unsupported in the build".
  static std::unique_ptr<SlamOdometry> create(const Parameters& parameters,
                                              MapperOutputSink* outputSink,
                                              VioMapperFactory mapperFactory);
  // A new back end over the state of `old`, which is destroyed: the prior pose, the last output,
  // the queued lidar scans and the sink survive; the modules are new and the mapper is made again
  // by the next `process`.
  static std::unique_ptr<SlamOdometry> recreate(std::unique_ptr<SlamOdometry> old);
};

}  // namespace odometry

#endif
