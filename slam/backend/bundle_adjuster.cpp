/*
 * Selects a set of map variables, has the builder solve them and then prunes the map, in one cycle
 * shared by the runs. A run resets its report with startRun, fills `selection_`, exports it into
 * `problem_` and hands over to solveStep, which solves, optionally writes back and ends in
 * cleanUp. A run whose selection is too small returns before the export, so `selection_` then
 * describes the new attempt while `problem_` still holds an earlier one. The VIO run also carries
 * its solver damping from call to call in `vioDamping_`.
 */
#include "slam/backend/bundle_adjuster.h"

#include <algorithm>

#include "parameters/parameters.h"
#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"

namespace slam {
namespace {

constexpr char kLocalRun[] = "local BA";
constexpr char kGlobalRun[] = "global BA";
constexpr char kVioRun[] = "VIO BA";
constexpr char kLoopClosureRun[] = "loop closure BA post";

// The VIO run keeps map points that at least this many of its key frames see, whatever the
// setting.
constexpr std::uint32_t kVioMinObservingKeyFrames = 2;

// The solver's own factor per accepted or rejected step, and a bound that keeps the carried
// damping finite through any run of rejections.
constexpr double kVioDampingFactor = 10.0;
constexpr double kMaxVioDamping = 1e6;

// Subtracts in the poses' own precision and narrows only the result, so that key frames far from
// the origin keep small differences. The square is enough because callers only compare distances.
float squaredDistance(const KeyFrame& a, const KeyFrame& b) {
  return static_cast<float>((a.pose.translation - b.pose.translation).squaredNorm());
}

}  // namespace

std::unique_ptr<BundleAdjuster> BundleAdjuster::create(const odometry::Parameters& parameters) {
  // The constructor is private, which std::make_unique could not reach, hence the plain `new`.
  return std::unique_ptr<BundleAdjuster>(new BundleAdjuster(parameters));
}

// The distance limit is stored squared so that cleanUp can compare it with squaredNorm() and needs
// no square root per observation.
BundleAdjuster::BundleAdjuster(const odometry::Parameters& parameters)
    : parameters_(&parameters.slam),
      maxPointDistanceSquared_(parameters.odometry.triangulationMaxDistance *
                               parameters.odometry.triangulationMaxDistance),
      builder_(BaProblemBuilder::create(parameters, BA_BUILDER_DEFAULT)),
      queries_(MapQueries::create()),
      selection_(BaProblemSelection::create()) {
  writeBack_.rigid = true;
}

BundleAdjuster::~BundleAdjuster() = default;

// Comes before a run's first early return, so that a run that stops there reports BA_NOT_RUN and
// zero removals instead of the previous run's figures. `problem_` is left as it was.
void BundleAdjuster::startRun(const char* name) {
  runName_ = name;
  status_ = BA_NOT_RUN;
  removedMapPoints_ = 0;
  removedObservations_ = 0;
}

// Expects a selection that was just reset. With cameraFixKeyFrameCount at 10, a map of 9 key
// frames holds every camera fixed, and from 10 on the list decides. A list that starts with -1
// counts as empty and frees the cameras; only the first entry is tested for it.
void BundleAdjuster::cameraStep(SlamMap& map) {
  const std::vector<std::int32_t>& fixedIds = parameters_->fixedCameraIds;
  if (map.keyFrameCount() < parameters_->cameraFixKeyFrameCount) {
    selection_->addFixedCameras();
  } else if (fixedIds.empty() || fixedIds.front() == -1) {
    selection_->addFreeCameras();
  } else {
    selection_->addCamerasFixingListed(fixedIds);
  }
}

// Counts what the selection holds now, so it belongs after the weak map points have been dropped.
// Counts equal to the minimums are enough.
bool BundleAdjuster::tooSmall() const {
  return selection_->keyFrameCount() < parameters_->baMinKeyFrames ||
         static_cast<double>(selection_->mapPointCount()) <
             static_cast<double>(parameters_->baMinMapPoints);
}

std::uint32_t BundleAdjuster::localBa(SlamMap& map, std::int32_t lowerIdBound,
                                      const ScoreFunction& score) {
  startRun(kLocalRun);
  if (!parameters_->localBaEnabled) return BA_NOT_RUN;
  const std::uint32_t window = parameters_->localBaWindowSize;
  // Beyond this test the map holds at least window + 1 key frames. The dereference of the newest
  // one below is therefore valid, and the walk always reaches a key frame to fix.
  if (map.keyFrameCount() <= window) return runGlobal(map, nullptr, true);

  selection_->reset(map);
  cameraStep(map);
  const KeyFrame& newest = map.keyFramesReversed().begin()->second;
  covisibleKeyFrames_.clear();
  problemKeyFrames_.clear();
  queries_->covisibleKeyFrames(
      map, newest, [this](std::int32_t id) { covisibleKeyFrames_.insert(id); }, 1);

  std::uint32_t fixedCount = 0;
  std::uint32_t k = 0;
  for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
    // A key frame placed by this walk must not be offered again as an extra fixed one.
    covisibleKeyFrames_.erase(id);
    problemKeyFrames_.push_back(&keyFrame);
    // With a window of 3 and key frames 9, 8, 7, 6, the first three are free and 6 is fixed; with
    // lowerIdBound 8, 9 and 8 are free and 7 is fixed. The test on k keeps the newest key frame
    // free even when it lies below the bound. The fixed key frame adds no map points of its own.
    if (k >= window || (k > 0 && id < lowerIdBound)) {
      selection_->addFixedKeyFrame(id);
      fixedCount = 1;
      break;
    }
    selection_->addKeyFrame(id);
    selection_->addObservedMapPoints(id);
    ++k;
  }

  const std::uint32_t maxFixed = parameters_->localBaMaxFixedKeyFrames;
  // The key frame fixed by the walk already counts towards the maximum. Each choice also enters
  // `problemKeyFrames_`, because the next farthest choice is measured against it.
  while (fixedCount < maxFixed && !covisibleKeyFrames_.empty()) {
    const std::int32_t choice = chooseExtraFixedKeyFrame(map, newest, fixedCount, maxFixed);
    selection_->addFixedKeyFrame(choice);
    covisibleKeyFrames_.erase(choice);
    problemKeyFrames_.push_back(&map.keyFrame(choice, true));
    ++fixedCount;
  }

  if (score) selection_->keepBestMapPoints(parameters_->localBaMaxMapPoints, score);
  // An early exit before the observer filter; tooSmall counts again afterwards, since the filter
  // can take the selection below the minimum.
  if (static_cast<double>(selection_->mapPointCount()) <
      static_cast<double>(parameters_->baMinMapPoints)) {
    return BA_NOT_RUN;
  }
  selection_->dropWeakMapPoints(parameters_->baMinObservingKeyFrames);
  if (tooSmall()) return BA_NOT_RUN;
  selection_->exportVariables(problem_);
  return solveStep(map, true, nullptr);
}

// Needs at least one covisible key frame left. Ties go to the smallest id, as the set is walked in
// ascending order and only a strictly better distance replaces the choice.
std::int32_t BundleAdjuster::chooseExtraFixedKeyFrame(SlamMap& map, const KeyFrame& newest,
                                                      std::uint32_t fixedCount,
                                                      std::uint32_t maxFixed) const {
  // When all remaining candidates fit, their order does not matter and the smallest id is taken.
  // Each round of the caller raises fixedCount by one and shrinks the set by one, so the sum stays
  // the same and this test gives one answer for the whole run.
  if (maxFixed >= fixedCount + covisibleKeyFrames_.size()) return *covisibleKeyFrames_.begin();
  std::int32_t choice = -1;
  // The count starts at 1, so the picks alternate between nearest and farthest, beginning with the
  // nearest.
  if (fixedCount % 2 == 1) {
    // Nearest to the newest key frame.
    float best = 0.0f;
    for (const std::int32_t id : covisibleKeyFrames_) {
      const float distance = squaredDistance(map.keyFrame(id, true), newest);
      if (choice == -1 || distance < best) {
        choice = id;
        best = distance;
      }
    }
    return choice;
  }
  // Farthest from every key frame placed so far.
  float best = -1.0f;
  // Each candidate is rated by its nearest placed key frame, and the highest rating wins. With key
  // frames placed at 0 and 10 on a line, a candidate at 4 rates 16 and one at 12 rates 4, so 4 is
  // chosen. The start value -1 can mean "none yet" because squared distances are not negative.
  for (const std::int32_t id : covisibleKeyFrames_) {
    const KeyFrame& candidate = map.keyFrame(id, true);
    float nearest = -1.0f;
    for (const KeyFrame* placed : problemKeyFrames_) {
      const float distance = squaredDistance(candidate, *placed);
      if (nearest < 0.0f || distance < nearest) nearest = distance;
    }
    if (choice == -1 || nearest > best) {
      choice = id;
      best = nearest;
    }
  }
  return choice;
}

std::int32_t BundleAdjuster::selectGlobal(SlamMap& map) {
  const bool fixFirst = !gaugeFree_ && !map.hasPriorVariables() && map.markerCount() == 0;
  selection_->reset(map);
  cameraStep(map);
  std::int32_t gauge = -1;
  bool first = true;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    selection_->addKeyFrame(id);
    if (first && fixFirst) {
      // The key frame with an inertial state stays a free variable here; its id is returned and
      // exportGlobal records it as the gauge. globalBaNeverGauge has it fixed like one without
      // such a state.
      if (map.hasInertialState(id) && !parameters_->globalBaNeverGauge) {
        gauge = id;
      } else {
        selection_->setKeyFrameFixed(id, true);
      }
    }
    first = false;
  }
  MapPointFilter filter;
  filter.minObservations = parameters_->baMinObservingKeyFrames;
  selection_->addWellObservedMapPoints(filter);
  return gauge;
}

// On false `problem_` keeps its previous content, gauge included.
bool BundleAdjuster::exportGlobal(std::int32_t gauge) {
  if (tooSmall()) return false;
  selection_->exportVariables(problem_);
  problem_.gaugeKeyFrameId = gauge;
  problem_.fixGaugeOrientation = false;
  return true;
}

// Also serves localBa on a small map and vioBa without fixed key frames; calling startRun again
// makes those runs report the global name.
std::uint32_t BundleAdjuster::runGlobal(SlamMap& map, double* carriedDamping, bool judgeOutliers) {
  startRun(kGlobalRun);
  if (!exportGlobal(selectGlobal(map))) return BA_NOT_RUN;
  return solveStep(map, true, carriedDamping, judgeOutliers);
}

std::uint32_t BundleAdjuster::globalBa(SlamMap& map) { return runGlobal(map, nullptr, true); }

// Returns a reference to the member, which the next run that exports overwrites.
const BaProblemVariables& BundleAdjuster::prepareGlobalProblem(SlamMap& map) {
  startRun(kGlobalRun);
  exportGlobal(selectGlobal(map));
  return problem_;
}

std::uint32_t BundleAdjuster::vioBa(SlamMap& map, const std::vector<std::int32_t>& fixedIds,
                                    const ScoreFunction& score) {
  if (fixedIds.empty() && !map.hasPriorVariables()) {
    return runGlobal(map, &vioDamping_, map.keyFrameCount() >= parameters_->localBaWindowSize);
  }
  startRun(kVioRun);
  placedKeyFrames_.clear();
  selection_->reset(map);
  cameraStep(map);
  // The listed key frames anchor the window at their poses. Their velocities and biases stay
  // free: held too, a recent key frame's would freeze the window's inertial estimate at an early
  // one until the list changes.
  for (const std::int32_t id : fixedIds) {
    selection_->addKeyFrameWithFixedPose(id);
    placedKeyFrames_.insert(id);
  }
  std::int32_t oldest = -1;
  for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
    if (placedKeyFrames_.contains(id)) continue;
    selection_->addKeyFrame(id);
    selection_->addObservedMapPoints(id);
    placedKeyFrames_.insert(id);
    // The walk goes from the newest key frame back, so the last assignment leaves the oldest free
    // one.
    oldest = id;
  }
  if (score) selection_->keepBestMapPoints(parameters_->localBaMaxMapPoints, score);
  selection_->dropWeakMapPoints(kVioMinObservingKeyFrames);
  if (tooSmall()) return BA_NOT_RUN;
  selection_->exportVariables(problem_);
  // Reached only for a map with prior variables, because an empty list without them went to
  // runGlobal above.
  if (fixedIds.empty()) {
    problem_.gaugeKeyFrameId = oldest;
    problem_.fixGaugeOrientation = false;
  }
  return solveStep(map, false, &vioDamping_);
}

std::uint32_t BundleAdjuster::loopClosureBaPost(SlamMap& map, const std::int32_t* keyFrameId) {
  startRun(kLoopClosureRun);
  selection_->reset(map);
  selection_->addFixedCameras();
  for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
    // Precedes the test for the last key frame, so that the fixed one contributes its map points
    // too, unlike the fixed key frame of localBa.
    selection_->addObservedMapPoints(id);
    if (keyFrameId != nullptr && id == *keyFrameId) {
      selection_->addFixedKeyFrame(id);
      break;
    }
    selection_->addKeyFrame(id);
  }
  selection_->dropWeakMapPoints(parameters_->baMinObservingKeyFrames);
  if (tooSmall()) return BA_NOT_RUN;
  selection_->exportVariables(problem_);
  return solveStep(map, true, nullptr);
}

std::uint32_t BundleAdjuster::solveStep(SlamMap& map, bool writeBack, double* carriedDamping,
                                        bool judgeOutliers) {
  const auto initialDamping = static_cast<double>(parameters_->baInitialDamping);
  // With an initial damping of 0.001 and 0.1 carried over, the solve starts at 0.1; an improvement
  // leaves 0.01 for the next run, no accepted step leaves 1. The maximum also covers the first
  // run, whose carried value is 0.
  const double damping =
      carriedDamping != nullptr ? std::max(initialDamping, *carriedDamping) : initialDamping;
  const int result = builder_->solve(map, problem_, damping);
  if (carriedDamping != nullptr && result != BA_FAILED) {
    *carriedDamping = result == BA_IMPROVED ? std::max(initialDamping, damping / kVioDampingFactor)
                                            : std::min(kMaxVioDamping, damping * kVioDampingFactor);
  }
  // A failed solve leaves the carried damping and the map's observations and points alone.
  if (result == BA_FAILED) {
    status_ = BA_FAILED;
    return BA_FAILED;
  }
  status_ = static_cast<std::uint32_t>(result);
  // Has to precede cleanUp, which measures points against the poses stored in the map.
  if (writeBack) {
    writeBack_.source = &map;
    writeBack_.destination = &map;
    writeBack_.rigid = false;
    problem_.applySolution(writeBack_);
  }
  cleanUp(map, judgeOutliers);
  return status_;
}

// Works in two passes, reprojection outliers and then geometry, and collects ids in
// `touchedMapPoints_`. Points are removed only at the end, so the passes do not erase what they
// are iterating over.
void BundleAdjuster::cleanUp(SlamMap& map, bool judgeOutliers) {
  touchedMapPoints_.clear();
  badGeometryMapPoints_.clear();
  if (judgeOutliers) {
    builder_->reportReprojectionOutliers(
        map, [&](std::int32_t keyFrameId, std::int32_t mapPointId, std::int32_t, bool outlier) {
          if (!outlier) return;
          map.removeObservation(keyFrameId, mapPointId);
          touchedMapPoints_.insert(mapPointId);
          ++removedObservations_;
        });
  }

  for (const VariableKey& key : problem_.variables) {
    // Dropping outlier observations may already have taken the point out of the map.
    if (key.kind != VariableKind::MAP_POINT || !map.hasMapPoint(key.id)) continue;
    const Eigen::Vector3d& position = map.mapPoint(key.id).position;
    for (const std::int32_t keyFrameId : map.observers(key.id)) {
      Observation& observation = map.observation(keyFrameId, key.id);
      const util::Transform worldToBody =
          util::Transform::inverse(map.keyFrame(keyFrameId, true).pose);
      for (std::size_t e = 0; e < observation.entries.size(); ++e) {
        const util::Transform& bodyToCamera = map.camera(observation.entries[e].cameraId).transform;
        const util::Transform worldToCamera = util::Transform::compose(bodyToCamera, worldToBody);
        const Eigen::Vector3d p = worldToCamera.translation + worldToCamera.rotation * position;
        // Behind the camera or too far away. With a limit of 10, p = (0, 6, 9) has the squared
        // norm 117 > 100 and is rejected. One such camera entry condemns the point, however well
        // the others see it.
        if (p.z() < 0.0 || p.squaredNorm() > maxPointDistanceSquared_) {
          badGeometryMapPoints_.insert(key.id);
          touchedMapPoints_.insert(key.id);
          continue;
        }
        // Only the first entry refreshes the stored distance, which is the length of the ray and
        // not the depth: p = (3, 0, 4) gives 5.
        if (e == 0 && !observation.distanceFixed) observation.distance = static_cast<float>(p.norm());
      }
    }
  }

  const auto removalObservers = static_cast<std::int64_t>(parameters_->baRemovalObserverCount);
  for (const std::int32_t id : touchedMapPoints_) {
    // A point that vanished along with its observations still counts as removed.
    if (!map.hasMapPoint(id)) {
      ++removedMapPoints_;
    } else if (static_cast<std::int64_t>(map.observerCount(id)) >= removalObservers ||
               badGeometryMapPoints_.contains(id)) {
      map.removeMapPoint(id);
      ++removedMapPoints_;
    }
  }
}

// Nothing sets the flag back. Only selectGlobal reads it, so it also affects the local and VIO
// runs that fall through to the global one.
void BundleAdjuster::disableGaugeFix() { gaugeFree_ = true; }

bool BundleAdjuster::selectionHasMapPoint(std::int32_t id) const {
  return selection_->containsMapPoint(id);
}

bool BundleAdjuster::isMapPointFixed(std::int32_t id) const {
  return problem_.fixed.contains({VariableKind::MAP_POINT, id});
}

bool BundleAdjuster::selectionHasKeyFrame(std::int32_t id) const {
  return selection_->containsKeyFrame(id);
}

// Also true for a key frame of which only the pose is held.
bool BundleAdjuster::isKeyFrameFixed(std::int32_t id) const {
  const VariableKey key{VariableKind::KEY_FRAME, id};
  return problem_.fixed.contains(key) || problem_.fixedPoses.contains(key);
}

bool BundleAdjuster::isGaugeKeyFrame(std::int32_t id) const {
  return id == problem_.gaugeKeyFrameId;
}

void BundleAdjuster::endRun(const char*) {}

BaProblemBuilder& BundleAdjuster::problemBuilder() { return *builder_; }

}  // namespace slam
