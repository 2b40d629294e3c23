#ifndef QUORLIS_SLAM_VIO_MAPPING_JOB_H
#define QUORLIS_SLAM_VIO_MAPPING_JOB_H

#include <cstdint>
#include <functional>
#include <memory>

#include "slam/backend/mapper_job_runner.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugSink;
class TrailBackend;

// The asynchronous mapping job of the VIO mapper: a second back end in SLAM mode (its own map,
// bundle adjuster, pose-trail module, online calibration and global alignment) that grows its map
// from the snapshots the mapper submits, closes loops and aligns it, and hands back the window of
// key frames around the newest one.
//
// A job (MapperJob::run): merges the slot's map delta into its map; runs the track module again
// on the newest key frame when the slot carries its frame set; adds the slot's pairs to the
// protected key frames and thins the map with its marginalization runner (a failure sets
// `failed`); every mappingLoopClosureInterval-th job after a retracking, place recognition on the
// newest key frame (mappingRelocalize) and loop closing with a largest id gap of
// loopCloserLimit × mappingInterval; the runner's map-point culling; the global alignment once it
// succeeds (`aligned`, `alignment`); after a closed loop or with localBaEnabled, the vertical
// alignment (while more than mappingSkippedSubmissions key frames and fewer than
// maxAlignmentKeyFrames attempts) and the loop-closure or local bundle adjustment (a numerical
// failure sets `failed`); then the window selector fills the result from the protected key frames,
// whose window the job protects from then on; the debug map last. Errors of the modules propagate.
//
// Destroying the job finishes the run (finishMappingRun with the back end's global adjustment).
// `parameters` is copied; `debugSink` (may be null) must outlive the job.
std::unique_ptr<MapperJob> createMappingJob(const odometry::Parameters& parameters,
                                            DebugSink* debugSink);

// The end of a mapping run: with finalGlobalBa, finalBaIterations runs of `globalAdjustment`
// (BA_FAILED ends the run with "Quorlis ERROR: final BA failed, skipping serialization\n" and
// nothing written); the online calibration's result file (SlamBackend::finishOnlineCalibration);
// the map to mapSavePath; the key frames to keyFrameJsonPath (with imuToOutput). An error of a
// step is reported as one "Quorlis ERROR: " line naming its path instead of thrown; a failing
// adjustment skips the rest.
void finishMappingRun(TrailBackend& backend,
                      const std::function<std::uint32_t()>& globalAdjustment);

}  // namespace slam

#endif
