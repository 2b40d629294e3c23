#ifndef QUORLIS_SLAM_BACKEND_MAPPER_JOB_RUNNER_H
#define QUORLIS_SLAM_BACKEND_MAPPER_JOB_RUNNER_H

#include <functional>
#include <memory>
#include <vector>

#include "slam/map/slam_map.h"
#include "slam/map/variable_key.h"
#include "slam/optimization/core/linear_prior.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace slam {

// What one job of the asynchronous mapper works on. The runner never looks inside: the caller's
// fill function writes it and the job reads it.
struct MapperJobSlot {
  // The part of the map made since the previous job.
  std::unique_ptr<SlamMap> mapDelta;
  // The key frames (and other variables) to work on.
  VariableSet pairs;
  // The frame set of the newest key frame.
  std::shared_ptr<const tracker::FrameSet> frameSet;
};

// What one job of the asynchronous mapper hands back. The threaded runner keeps two records and
// swaps them after every job, so a job may find the fields of an older result in its record and
// must overwrite what it means to deliver (the window selector reuses `submap`).
struct MapperJobResult {
  // The window was chosen by marginalising around it (`windowPrior` is then valid).
  bool marginalWindow = false;
  // Written by the problem builder in the marginal-window strategy: `matrix` is the dense square
  // information matrix over the window.
  LinearPrior windowPrior;
  // The window's part of the map.
  std::unique_ptr<SlamMap> submap;
  // The window's key frames, newest first.
  std::vector<VariableKey> window;
  // Set by the job on an unrecoverable failure: the runner then takes no more work.
  bool stop = false;
  // The job failed (its marginalization or bundle adjustment); the runner goes on.
  bool failed = false;
  // The job moved its whole map by `alignment` (map frame to the global-pose frame).
  bool aligned = false;
  util::Transform alignment = util::Transform::identity();
};

// The asynchronous mapper back end as the runner sees it.
class MapperJob {
 public:
  virtual ~MapperJob() = default;
  virtual void run(MapperJobSlot& slot, MapperJobResult& result) = 0;
};

// Runs the mapper's jobs one at a time, on a worker thread or inline on the caller's thread, and
// hands the newest finished result back on request. submit and poll are called from one thread.
class MapperJobRunner {
 public:
  using FillFunction = std::function<void(MapperJobSlot&)>;
  using ConsumeFunction = std::function<void(MapperJobResult&)>;

  virtual ~MapperJobRunner() = default;
  // Calls `fill` with a free job slot and queues the job; waits (2 ms steps) while every slot is
  // in use. Once the runner has stopped, returns without calling `fill`. Always true.
  virtual bool submit(const FillFunction& fill) = 0;
  // Calls `consume` with the newest finished result and returns true; a result is delivered once.
  // Without a result: waits for one (2 ms steps) when `wait`, else returns false.
  virtual bool poll(const ConsumeFunction& consume, bool wait) = 0;
};

// With slamWorkerThread on, a runner with its own worker thread and slamJobSlots job slots (one
// when slamJobSlotsSet is off or the count is 0), pinned to the CPUs of slamThreadCpuAffinity;
// otherwise a runner that runs each job inside submit. Takes ownership of the job, which is
// destroyed last, on the destroying thread; destroying a threaded runner drops the queued jobs and
// waits for the running one. The parameters must outlive the runner.
std::unique_ptr<MapperJobRunner> createMapperJobRunner(std::unique_ptr<MapperJob> job,
                                                       const odometry::Parameters& parameters);

}  // namespace slam

#endif
