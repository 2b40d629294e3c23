#ifndef QUORLIS_SLAM_ENTRY_SYNC_SLAM_H
#define QUORLIS_SLAM_ENTRY_SYNC_SLAM_H

#include <memory>

#include "slam/slam.h"

namespace odometry {
class MapperOutputSink;
struct Parameters;
}  // namespace odometry

namespace slam {

class DebugSink;

// The synchronous SLAM core: the back end (parameter copy, map, bundle adjuster) and the modules
// that build, track, relocalise and close loops, driven one request at a time. Its destruction
// ends the SLAM run: the final adjustment rounds, the online calibration's result file, the
// trimming of the newest key frames, the map file, the final mapper output and the key-frame JSON.
class SyncSlam {
 public:
  virtual ~SyncSlam() = default;
  // One SLAM step: the request becomes a key frame (or is discarded when SLAM cannot place it),
  // and `result` is cleared and filled. Returns 1.
  virtual int process(const Slam::Input& request, Slam::Result& result) = 0;
};

// Builds the core from the first request, whose frame set fixes the camera layout. `parameters`
// must outlive the core; `mapperOutputs` (may be null: no mapper outputs) and `debugSink` (may be
// null) too. Loads `mapLoadPath` when set (needs `fixedMap`).
std::unique_ptr<SyncSlam> createSyncSlam(const odometry::Parameters& parameters,
                                         const Slam::Input& request,
                                         odometry::MapperOutputSink* mapperOutputs,
                                         DebugSink* debugSink);

}  // namespace slam

#endif
