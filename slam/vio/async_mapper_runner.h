#ifndef QUORLIS_SLAM_VIO_ASYNC_MAPPER_RUNNER_H
#define QUORLIS_SLAM_VIO_ASYNC_MAPPER_RUNNER_H

#include <memory>
#include <vector>

#include "slam/map/variable_key.h"
#include "slam/vio/vio_records.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugSink;
class MapperJob;
class SlamMap;

// The VIO mapper's side of asynchronous mapping: hands the key frames made since the last
// submission to the mapping job (createMappingJob) through a job runner (createMapperJobRunner:
// threaded with slamWorkerThread) and merges the job's results back into the mapper's map.
//
// `submit` copies the cameras, the key frames from the last submitted one on and the map points
// of the new ones into a job slot, with the pending global poses (as absolute-pose sources; the
// record is emptied), the newest key frame's frame set when it is the map's newest, and the newest
// key frame as the job's protected key frame (with mappingPermanentMarginalization also the older
// merged key frames that share more than mappingSharedMapPoints map points with it, up to
// cameraTrailLength - mappingInterval - 1 key frames). The first mappingSkippedSubmissions calls
// that find key frames post nothing; the first job gives its oldest key frame an initial-state
// prior (kind 4) unless globalBaNeverGauge holds it fixed. `collect` takes the job's result, when
// due (or whenever one is ready with slamJobSlotsSet, which never waits), and merges it: the
// alignment, the poses and inertial states of the result's key frames (with
// mappingDropDetachedKeyFrames also new key frames and the pose sources), and the window's
// marginalization prior. The merged variables (the window plus the newest submitted key frame)
// are what the mapper's window must keep.
//
// Runs on the mapper's thread; the parameters are copied.
class AsyncMapperRunner {
 public:
  static std::unique_ptr<AsyncMapperRunner> create(const odometry::Parameters& parameters,
                                                   DebugSink* debugSink);
  // With another job.
  static std::unique_ptr<AsyncMapperRunner> create(const odometry::Parameters& parameters,
                                                   std::unique_ptr<MapperJob> job);
  virtual ~AsyncMapperRunner() = default;

  // True when a result was merged into `map`; `failed` when the collected job reported a failure
  // (once for a job runner that stopped, which is not waited for again). A result that names a
  // key frame the map no longer has is not merged ("Quorlis WARN: unexpected missing
  // variable\n" when collection blocks).
  virtual bool collect(SlamMap& map, bool due, bool& failed) = 0;
  // True when a job was posted now or, when none was, an earlier one was.
  virtual bool submit(SlamMap& map, const VioFrameInput& frameInput,
                      PendingGlobalPoses& pendingGlobalPoses) = 0;
  virtual const VariableSet& mergedVariables() const = 0;
  // The key frames the last merge updated, as (KEY_FRAME, id).
  virtual const std::vector<VariableKey>& mergedKeyFrames() const = 0;
};

}  // namespace slam

#endif
