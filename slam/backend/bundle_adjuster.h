#ifndef QUORLIS_SLAM_BACKEND_BUNDLE_ADJUSTER_H
#define QUORLIS_SLAM_BACKEND_BUNDLE_ADJUSTER_H

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "slam/backend/ba_problem_builder.h"
#include "slam/backend/ba_problem_selection.h"
#include "slam/backend/ba_problem_variables.h"
#include "slam/map/id_set.h"

namespace odometry {
struct Parameters;
struct SlamParameters;
}  // namespace odometry

namespace slam {

class MapQueries;
class SlamMap;
struct KeyFrame;

// Runs the bundle adjustments that refine a SLAM map in place: the windowed local run after a new
// key frame, the global run over every key frame, the VIO run of the VIO-mode mapper and the run
// after a loop closure. Each selects its variables, lets the problem builder (of the default
// kind) solve them, writes the solution back (map points outside the problem are placed again
// from their observations) and then removes the observations the solution shows to be outliers
// and the map points left with bad geometry. The settings are read from the SLAM group of the given
// parameter record at every run; the record must outlive the adjuster.
//
// One thread at a time; the map is the caller's for the duration of a run.
class BundleAdjuster {
 public:
  using ScoreFunction = BaProblemSelection::ScoreFunction;

  static std::unique_ptr<BundleAdjuster> create(const odometry::Parameters& parameters);
  virtual ~BundleAdjuster();

  // The newest key frames (slam.localBaWindowSize of them, down to the first one below
  // lowerIdBound) free, the next one and up to slam.localBaMaxFixedKeyFrames - 1 covisible key
  // frames fixed, the free key frames' map points (the best slam.localBaMaxMapPoints by `score`
  // when it is not empty). A map with no more key frames than the window gets the global run.
  virtual std::uint32_t localBa(SlamMap& map, std::int32_t lowerIdBound, const ScoreFunction& score);
  // The listed key frames held at their poses (velocities and biases free), every other one free
  // with its map points; the solution stays in the map without the write-back. An empty list on a
  // map without prior variables runs globalBa, but judges no observation an outlier until the map
  // holds slam.localBaWindowSize key frames: those runs are the first steps of a start whose key
  // frames may still be far from their solution (one iteration each by default), and an
  // observation removed there is lost for good. Successive VIO runs carry the solver's damping:
  // each starts where the last one's steps left it (divided by 10 after an improvement,
  // multiplied by 10 when no step was accepted), never below slam.baInitialDamping, so that a
  // run limited to one iteration whose step overshoots does not repeat that step at every frame.
  virtual std::uint32_t vioBa(SlamMap& map, const std::vector<std::int32_t>& fixedIds,
                              const ScoreFunction& score);
  // Every key frame and every map point seen by slam.baMinObservingKeyFrames key frames; the first
  // key frame anchors the gauge (fixed, or with an inertial state the gauge key frame) unless
  // disableGaugeFix was called, the map has prior variables or AprilTag markers.
  virtual std::uint32_t globalBa(SlamMap& map);
  // The key frames from the newest down to `keyFrameId` (fixed; every one free when it is null or
  // not in the map) with their map points, cameras fixed.
  virtual std::uint32_t loopClosureBaPost(SlamMap& map, const std::int32_t* keyFrameId);
  // From now on the global run fixes no key frame.
  virtual void disableGaugeFix();

  // Of the last run that reached the solver (the selection's sets: of the last selection).
  virtual bool selectionHasMapPoint(std::int32_t id) const;
  virtual bool isMapPointFixed(std::int32_t id) const;
  virtual bool selectionHasKeyFrame(std::int32_t id) const;
  virtual bool isKeyFrameFixed(std::int32_t id) const;
  virtual bool isGaugeKeyFrame(std::int32_t id) const;
  // Called by the back end after every run with its name; has no effect.
  virtual void endRun(const char* backendName);
  virtual BaProblemBuilder& problemBuilder();
  // The global run's selection without solving: the problem exported when it is large enough.
  virtual const BaProblemVariables& prepareGlobalProblem(SlamMap& map);

  // "local BA", "global BA", "VIO BA" or "loop closure BA post".
  const char* runName() const { return runName_; }
  std::uint32_t status() const { return status_; }
  std::uint32_t removedMapPoints() const { return removedMapPoints_; }
  std::uint32_t removedObservations() const { return removedObservations_; }
  const BaProblemVariables& problem() const { return problem_; }

 private:
  explicit BundleAdjuster(const odometry::Parameters& parameters);

  void startRun(const char* name);
  void cameraStep(SlamMap& map);
  // Steps 2 to 5 of the global run: the selection and the gauge key frame (-1 for none).
  std::int32_t selectGlobal(SlamMap& map);
  // True when the selection is large enough: then exported into `problem_` with the gauge.
  bool exportGlobal(std::int32_t gauge);
  // With `carriedDamping` the solve starts from it (at least slam.baInitialDamping) and leaves
  // the next run's start there; without it, from slam.baInitialDamping.
  // `judgeOutliers` false keeps every observation of the problem.
  std::uint32_t runGlobal(SlamMap& map, double* carriedDamping, bool judgeOutliers);
  bool tooSmall() const;
  std::uint32_t solveStep(SlamMap& map, bool writeBack, double* carriedDamping,
                          bool judgeOutliers = true);
  void cleanUp(SlamMap& map, bool judgeOutliers);
  std::int32_t chooseExtraFixedKeyFrame(SlamMap& map, const KeyFrame& newest,
                                        std::uint32_t fixedCount, std::uint32_t maxFixed) const;

  const odometry::SlamParameters* parameters_;
  double maxPointDistanceSquared_;
  std::unique_ptr<BaProblemBuilder> builder_;
  std::unique_ptr<MapQueries> queries_;
  bool gaugeFree_ = false;
  BaProblemVariables problem_;
  std::unique_ptr<BaProblemSelection> selection_;
  IdSet touchedMapPoints_;
  IdSet badGeometryMapPoints_;
  IdSet placedKeyFrames_;
  std::set<std::int32_t> covisibleKeyFrames_;
  std::vector<const KeyFrame*> problemKeyFrames_;
  SolutionTransfer writeBack_;
  const char* runName_ = "";
  std::uint32_t status_ = BA_NOT_RUN;
  std::uint32_t removedMapPoints_ = 0;
  std::uint32_t removedObservations_ = 0;
  // The next VIO run's initial damping (0 before the first VIO run).
  double vioDamping_ = 0.0;
};

}  // namespace slam

#endif
