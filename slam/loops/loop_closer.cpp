/*
 * Checks a loop closure on a private copy of part of the map and touches the real map once the
 * solution has passed. closeLoop gathers the path of key frames, turns it into a selection of free
 * and fixed variables, copies that subset into workMap_, adds the matches and solves; closeLoopAll
 * does the same with every key frame and no matches. Both share solveAndCheck and then run
 * remember, write-back and carry in that order. The path, problem, selection and work map are
 * members reused from call to call, so a step relies on what the one before it left there.
 */
#include "slam/loops/loop_closer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_builder.h"
#include "slam/backend/ba_problem_selection.h"
#include "slam/backend/ba_problem_variables.h"
#include "slam/loops/internal/odometry_pose_carry.h"
#include "slam/loops/loop_candidate.h"
#include "slam/map/map_point_merger.h"
#include "slam/map/slam_map.h"
#include "util/errors.h"
#include "util/transform.h"

namespace slam {
namespace {

// The down direction of a body whose attitude is `rotation`, in its own frame.
Eigen::Vector3f downInBody(const Eigen::Quaterniond& rotation) {
  // The conjugate takes the world's down vector into the body frame. A turn about the world's
  // vertical leaves the result unchanged, so comparing two of these vectors measures tilt and
  // ignores heading.
  return rotation.cast<float>().conjugate() * Eigen::Vector3f(0.0f, 0.0f, -1.0f);
}

class LoopCloserImpl : public LoopCloser {
 public:
  LoopCloserImpl(MapPointMerger& merger, const odometry::Parameters& parameters,
                 DebugSink* debugSink)
      : parameters_(parameters.slam),
        builder_(BaProblemBuilder::create(parameters, BA_BUILDER_CERES)),
        merger_(merger),
        debugSink_(debugSink),
        workMap_(SlamMap::create()),
        selection_(BaProblemSelection::create()) {
    writeBack_.rigid = true;
  }

  bool closeLoop(SlamMap& map, const KeyFrame& current, std::int32_t loopId,
                 const util::Transform* icpPose, const std::vector<DescriptorMatch>& matches,
                 bool apply, std::int32_t maxIdGap, LoopDiagnostics& result) override {
    if (debugSink_ != nullptr) result.attempted = true;
    findPath(map, current, loopId, icpPose != nullptr ? "ICP:    " : "Sparse: ", maxIdGap);
    const std::size_t count = path_.size();
    if (debugSink_ != nullptr) result.pathLength = count;
    // A path of one means that the very first link was unconstrained. Passing this test also
    // ensures that path_ still holds the current key frame after the far end is popped. With
    // loopMinPathKeyFrames at 3, a path of two goes on only when `apply` is false.
    if (count <= 1 || (apply && count < parameters_.loopMinPathKeyFrames)) return false;
    const KeyFrame* last = path_.back();
    path_.pop_back();

    selection_->reset(map).addFixedCameras();
    // Fixed key frames are selected before the path is added: addKeyFrameIfAbsent then leaves the
    // current key frame fixed in an ICP closure, while in a sparse one it enters as free.
    if (icpPose != nullptr) selection_->addFixedKeyFrame(current.id);
    selection_->addFixedKeyFrame(loopId);
    // The far end differs from the loop key frame when the path stopped at an unconstrained link
    // or a wide id gap; then both are held fixed.
    if (last->id != loopId) selection_->addFixedKeyFrame(last->id);
    for (const KeyFrame* keyFrame : path_) selection_->addKeyFrameIfAbsent(keyFrame->id);
    for (const KeyFrame* keyFrame : path_) {
      for (const auto& [otherId, closure] : map.loopClosuresOf(keyFrame->id)) {
        // Anchors the other ends of earlier closures. Those already selected are skipped, so a
        // path key frame stays free.
        if (!selection_->containsKeyFrame(closure.toId)) selection_->addFixedKeyFrame(closure.toId);
      }
    }
    selection_->exportVariables(problem_);
    problem_.copyMapSubset(map, *workMap_);

    for (const DescriptorMatch& match : matches) addMatch(map, current, icpPose != nullptr, match);
    // Set in the work map only, so a refused solution leaves the real key frame's pose alone.
    if (icpPose != nullptr) workMap_->keyFrame(current.id, true).pose = *icpPose;
    if (!solveAndCheck(map, result)) return false;

    // Must run before the write-back, while the map still holds the old poses; carry follows once
    // they have changed.
    odometryPoses_.remember(map, problem_);
    if (!parameters_.loopSkipWriteBack && apply) writeBackSolution(map);
    // Does not depend on loopSkipWriteBack: an applied ICP closure moves the current key frame
    // even when the solution is not written back.
    if (icpPose != nullptr && apply) map.keyFrame(current.id, true).pose = *icpPose;
    odometryPoses_.carry(map);
    if (!matches.empty()) merger_.merge(map, matches);
    return true;
  }

  bool closeLoopAll(SlamMap& map, const KeyFrame& /*keyFrame*/,
                    LoopDiagnostics& result) override {
    selection_->reset(map).addFixedCameras().addAllKeyFrames(true).exportVariables(problem_);
    problem_.copyMapSubset(map, *workMap_);
    if (!solveAndCheck(map, result)) return false;
    odometryPoses_.remember(map, problem_);
    if (!parameters_.loopSkipWriteBack) writeBackSolution(map);
    odometryPoses_.carry(map);
    return true;
  }

 private:
  // The key frames from `current` back along constrained predecessor links, ending at the loop
  // key frame, before an unconstrained link, or after a link whose id gap exceeds `maxIdGap`.
  void findPath(SlamMap& map, const KeyFrame& current, std::int32_t loopId, const char* prefix,
                std::int32_t maxIdGap) {
    path_.clear();
    const KeyFrame* e = &current;
    while (true) {
      const KeyFrame* n = e->previous;
      path_.push_back(e);
      if (n == nullptr) {
        throw std::runtime_error(
            util::formatMessage("Quorlis error: %sdetached loop closure", prefix));
      }
      if (!map.hasConstraint(n->id, e->id)) return;
      // With maxIdGap 10, a link from 50 to 38 ends the path because 48 < 50, while one to 40 does
      // not. Zero or a negative value turns the gap test off. The key frame beyond the link is
      // still added, as the far end.
      if (n->id == loopId || (maxIdGap > 0 && n->id + maxIdGap < e->id)) {
        path_.push_back(n);
        return;
      }
      e = n;
    }
  }

  bool isFixedKeyFrame(std::int32_t id) const {
    return problem_.fixed.contains({VariableKind::KEY_FRAME, id});
  }

  // Puts the loop's map point of `match` into the problem, fixed, observed by the free path key
  // frames that observe it and, in the current key frame's measurement, by the current key frame.
  void addMatch(SlamMap& map, const KeyFrame& current, bool withIcpPose,
                const DescriptorMatch& match) {
    // Both lookups come before the ICP return, so unknown ids throw in either kind of closure.
    const Observation& measured = map.observation(current.id, match.query);
    const MapPoint& loopPoint = map.mapPoint(match.mapPointId);
    if (withIcpPose) return;
    // Several matches may name the same loop point; it is added and fixed once.
    if (!workMap_->hasMapPoint(loopPoint.id)) {
      workMap_->addMapPoint(loopPoint.id).assign(loopPoint);
      const VariableKey key{VariableKind::MAP_POINT, loopPoint.id};
      problem_.fixed.insert(key);
      problem_.variables.push_back(key);
    }
    for (const KeyFrame* keyFrame : path_) {
      if (keyFrame->id == current.id || isFixedKeyFrame(keyFrame->id)) continue;
      if (!map.hasObservation(keyFrame->id, match.mapPointId)) continue;
      copyObservation(map.observation(keyFrame->id, match.mapPointId), keyFrame->id,
                      loopPoint.id);
    }
    // The current key frame is free in a sparse closure: its measurement of the duplicate, taken
    // as a measurement of the loop's point, is what pulls the path onto the old map.
    if (!isFixedKeyFrame(current.id)) copyObservation(measured, current.id, loopPoint.id);
  }

  void copyObservation(const Observation& observation, std::int32_t keyFrameId,
                       std::int32_t mapPointId) {
    scratch_.assign(observation);
    // The measurement may come from the duplicate point, so its id is rewritten to the loop's
    // point before it is stored.
    scratch_.mapPointId = mapPointId;
    workMap_->addObservation(keyFrameId, mapPointId).assign(scratch_);
  }

  // Solves the work map and runs the acceptance tests on the solution.
  bool solveAndCheck(const SlamMap& map, LoopDiagnostics& result) {
    dropOdometryPosePriors(*workMap_);
    if (builder_->solve(*workMap_, problem_) == BA_FAILED) {
      if (debugSink_ != nullptr) result.solverFailed = true;
      return false;
    }
    if (!tiltAccepted(map, result)) return false;

    std::uint64_t rejected = 0;
    builder_->reportRelativePoseInliers(
        *workMap_, [&](std::int32_t, std::int32_t, bool inlier) { rejected += inlier ? 0 : 1; });
    // A single outlying constraint is enough to refuse the solution.
    if (rejected > 0) {
      if (debugSink_ != nullptr) result.constraintsRejected = true;
      return false;
    }
    if (parameters_.loopAprilTagCheck) {
      std::uint64_t consistent = 0;
      builder_->reportMarkerOutliers(
          *workMap_, [&](std::int32_t, std::int32_t, std::int32_t, bool outlier) {
            consistent += outlier ? 0 : 1;
          });
      // Counts consistent detections, not outliers, so a solution with no marker detections is
      // refused too whenever the minimum is above zero.
      if (consistent < parameters_.loopMinAprilTagDetections) return false;
    }
    return true;
  }

  // The largest angle by which the solution turns a free key frame's down direction away from
  // its odometry attitude's.
  bool tiltAccepted(const SlamMap& map, LoopDiagnostics& result) const {
    // The smallest cosine belongs to the largest angle, so one acos at the end suffices. Starting
    // at 1 gives 0 degrees when no key frame is free and keeps rounding from pushing the argument
    // above 1. A smallest cosine of 0.9986 gives about 3.03 degrees, which a limit of 3 refuses.
    float smallestCosine = 1.0f;
    for (const auto& [id, keyFrame] : workMap_->keyFrames()) {
      if (isFixedKeyFrame(id)) continue;
      const Eigen::Vector3f odometryDown =
          downInBody(map.keyFrame(id, true).odometryPose.rotation);
      const Eigen::Vector3f solvedDown = downInBody(keyFrame.pose.rotation);
      smallestCosine = std::min(smallestCosine, odometryDown.dot(solvedDown));
    }
    result.maxTiltChange = std::acos(static_cast<double>(smallestCosine)) * 180.0 / M_PI;
    return result.maxTiltChange <= static_cast<double>(parameters_.loopMaxTiltChange);
  }

  void writeBackSolution(SlamMap& map) {
    writeBack_.source = workMap_.get();
    writeBack_.destination = &map;
    problem_.applySolution(writeBack_);
  }

  const odometry::SlamParameters& parameters_;
  std::unique_ptr<BaProblemBuilder> builder_;
  MapPointMerger& merger_;
  DebugSink* debugSink_;
  // Runs from the current key frame backwards; closeLoop removes the far end, leaving the key
  // frames to be re-solved.
  std::vector<const KeyFrame*> path_;
  BaProblemVariables problem_;
  std::unique_ptr<SlamMap> workMap_;
  // Both thresholds 0: every key frame carries its unselected map points along.
  SolutionTransfer writeBack_;
  std::unique_ptr<BaProblemSelection> selection_;
  Observation scratch_;
  OdometryPoseCarry odometryPoses_;
};

}  // namespace

std::unique_ptr<LoopCloser> LoopCloser::create(MapPointMerger& merger,
                                               const odometry::Parameters& parameters,
                                               DebugSink* debugSink) {
  return std::make_unique<LoopCloserImpl>(merger, parameters, debugSink);
}

}  // namespace slam
