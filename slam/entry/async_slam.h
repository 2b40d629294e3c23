#ifndef QUORLIS_SLAM_ENTRY_ASYNC_SLAM_H
#define QUORLIS_SLAM_ENTRY_ASYNC_SLAM_H

#include <functional>
#include <memory>

#include "slam/entry/sync_slam.h"
#include "slam/slam.h"

namespace slam {

// Makes the synchronous core from the first request (createSyncSlam's arguments).
using SyncSlamFactory = std::function<std::unique_ptr<SyncSlam>(
    const odometry::Parameters&, const Slam::Input&, odometry::MapperOutputSink*, DebugSink*)>;

// The SLAM object: an unbounded request queue, the pools "SLAM async result store" (completions)
// and "SLAM result store" (results), 100 records each, and the synchronous core, made by the first
// processed request.
//
// With slamWorkerThread (SLAM group, default on) one worker thread, pinned to
// slamThreadCpuAffinity, runs the requests in submission order; without it `submit` runs the step
// on the caller's thread and returns a ready completion. A step's error reaches the caller through
// the completion's future (with the worker) or out of `submit` (without it); the worker keeps
// serving.
//
// Destruction stops the worker after the request in progress (queued requests are dropped, their
// futures never become ready), then destroys the core on the destroying thread, which ends the
// SLAM run. `parameters` and `mapperOutputs` (may be null) must outlive the object.
std::unique_ptr<Slam> createAsyncSlam(const odometry::Parameters& parameters,
                                      odometry::MapperOutputSink* mapperOutputs,
                                      SyncSlamFactory makeCore = createSyncSlam);

}  // namespace slam

#endif
