/*
 * Keeps the map small by replacing stretches of key frames with single VIO factors and then
 * thinning out what is left. A window start moves forward through the chain: each step picks a
 * later target, condenses everything between the two into a prior and removes the inner key
 * frames. When no target remains, descriptor indices are stripped, redundant key frames are merged
 * away and the key-frame count is limited, each of the last two only if its setting asks for it.
 * The window start and the novelty cursor persist between calls, so later calls continue where
 * earlier ones stopped.
 */
#include "slam/marginalization/marginalization_runner.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_selection.h"
#include "slam/backend/ba_problem_variables.h"
#include "slam/map/slam_map.h"
#include "slam/marginalization/key_frame_novelty.h"
#include "slam/marginalization/marginalization_module.h"
#include "slam/marginalization/marginalization_prior.h"
#include "util/transform.h"

namespace slam {
namespace {

// The key frames of a stretch that must see a map point for it to stay in the problem.
constexpr std::uint32_t kMinObservingKeyFrames = 2;

// What one sequential marginalization step did.
enum class StepResult {
  // Nothing to do: no target beyond the window start.
  NONE,
  // The window start moved on (with or without a new prior).
  ADVANCED,
  // The chain did not reach the window start or no prior could be made; the map's key frames and
  // constraints are untouched.
  FAILED,
};

class MarginalizationRunnerImpl : public MarginalizationRunner {
 public:
  // The module is created without permanent marginalization, so it has neither a chain-start
  // marginalizer nor a sync.
  MarginalizationRunnerImpl(const odometry::Parameters& parameters,
                            const VariableSet& protectedVariables)
      : slam_(parameters.slam),
        protected_(protectedVariables),
        module_(createMarginalizationModule(parameters, false)),
        prior_(createMarginalizationPrior(parameters)),
        selection_(BaProblemSelection::create()) {}

  bool reduce(SlamMap& map) override {
    if (map.keyFrameCount() == 0) return true;
    StepResult step;
    // The loop ends because each advancing step leaves the window start at a key frame with a
    // higher id than before.
    while ((step = marginalizeStep(map)) == StepResult::ADVANCED) {
    }
    if (step == StepResult::FAILED) return false;
    stripTrackRecords(map);
    if (slam_.removeRedundantKeyFrames && !removeRedundantKeyFrames(map)) return false;
    // A maximum of 0 switches the count limit off.
    return slam_.marginalizationMaxKeyFrames == 0 || limitKeyFrameCount(map);
  }

  void cullMapPoints(SlamMap& map, bool includeNewest) override {
    if (map.keyFrameCount() == 0) return;
    points_.clear();
    if (includeNewest) {
      for (const std::int32_t id : map.mapPointIdList(map.keyFramesReversed().begin()->first)) {
        map.mapPoint(id);  // A listed point the map lacks is an error of the caller's map.
        // One observer or none means that at most the newest key frame sees the point. Ids are
        // gathered first, so that the list is not changed while it is being walked.
        if (map.observerCount(id) <= 1 && map.hasDescriptors(id)) points_.insert(id);
      }
      map.removeMapPoints(points_);
    }
    // The key frame that has just left the recent window.
    const std::uint64_t depth = static_cast<std::uint64_t>(slam_.marginalizationMinStep) +
                                slam_.marginalizationKeepRecent;
    // With a minimum step of 3 and 5 recent key frames the depth is 8, which picks the ninth
    // newest; fewer than nine key frames leave nothing to cull.
    if (map.keyFrameCount() <= depth) return;
    auto keyFrame = map.keyFramesReversed().begin();
    std::advance(keyFrame, depth);
    points_.clear();
    for (const std::int32_t id : map.mapPointIdList(keyFrame->first)) {
      if (map.observerCount(id) < slam_.marginalizationMinPointObservers &&
          map.hasDescriptors(id)) {
        points_.insert(id);
      }
    }
    map.removeMapPoints(points_);
  }

  void publishPrior(MapViewSink& sink) override { prior_->publish(sink); }

 private:
  bool isProtected(std::int32_t keyFrameId) const {
    return protected_.contains(VariableKey{VariableKind::KEY_FRAME, keyFrameId});
  }

  float noveltyDistance() const { return slam_.novelKeyFrameDistance; }
  float noveltyAngle() const { return slam_.novelKeyFrameAngle; }

  // The target of the next step: the oldest key frame with an absolute-pose source from the
  // window's minimum index on (when asked), else the newest key frame at least
  // marginalizationKeepRecent frames older than the newest one, or null.
  KeyFrame* chooseTarget(SlamMap& map, std::int64_t minIndex) {
    if (slam_.marginalizationAtPoseSources) {
      // Walking from new to old and overwriting leaves the oldest match. Such a target may lie
      // within the recent frames that the fallback below keeps out.
      KeyFrame* target = nullptr;
      for (auto& [id, keyFrame] : map.keyFramesReversed()) {
        if (keyFrame.frameNumber < minIndex) break;
        if (map.findPoseSource(id, PoseSource::ABSOLUTE_POSE) != nullptr) target = &keyFrame;
      }
      if (target != nullptr) return target;
    }
    const std::int64_t maxIndex =
        static_cast<std::int64_t>(map.keyFramesReversed().begin()->second.frameNumber) -
        slam_.marginalizationKeepRecent;
    for (auto& [id, keyFrame] : map.keyFramesReversed()) {
      // This test comes first, so a key frame too close to the window start is never chosen. With
      // a minimum of 12 and a maximum of 15, frames 20, 17, 14 give 14, while 20, 17, 11 give
      // null.
      if (keyFrame.frameNumber < minIndex) return nullptr;
      if (keyFrame.frameNumber <= maxIndex) return &keyFrame;
    }
    return nullptr;
  }

  StepResult marginalizeStep(SlamMap& map) {
    // The window start may have gone with a removal of the count limit.
    if (windowStartId_ == -1 || map.findKeyFrame(windowStartId_, true) == nullptr) {
      windowStartId_ = map.keyFrames().begin()->first;
    }
    const KeyFrame& windowStart = map.keyFrame(windowStartId_, true);
    // The first step may be one frame shorter: from frame 10 with a minimum step of 5 it accepts
    // frame 14, later steps need 15.
    const std::int64_t minIndex = static_cast<std::int64_t>(windowStart.frameNumber) +
                                  slam_.marginalizationMinStep - (firstStep_ ? 1 : 0);
    KeyFrame* target = chooseTarget(map, minIndex);
    if (target == nullptr) return StepResult::NONE;
    // Cleared only once a target was found, so calls without one do not use up the shorter first
    // step.
    firstStep_ = false;
    if (windowStartId_ >= target->id) return StepResult::NONE;

    if (windowStart.previous != nullptr) {
      const std::int32_t previousId = windowStart.previous->id;
      // With redundancy removal on, only key frames from the predecessor's id onwards are
      // compared; -1 lets the search run through all earlier ones.
      const std::int32_t minId = slam_.removeRedundantKeyFrames ? previousId : -1;
      if (!isNovelKeyFrame(map, windowStart, minId, noveltyDistance(), noveltyAngle())) {
        // Stepping back turns the old window start into an inner key frame, so this step removes
        // it as well. For a chain p - w - t, the new prior then joins p and t directly.
        windowStartId_ = previousId;
      }
    }
    // Looked up again, because the window start may just have moved back and windowStart still
    // refers to the old one.
    const std::int32_t startId = map.keyFrame(windowStartId_, true).id;
    const std::int32_t targetId = target->id;

    const MapPointFilter everyPoint;
    selection_->reset(map)
        .addFixedCameras()
        .addKeyFrame(startId)
        .addKeyFrame(targetId)
        .addObservedMapPointsFiltered(targetId, everyPoint)
        .addObservedMapPointsFiltered(startId, everyPoint);
    // Neighbours have nothing between them to condense, so only the window start moves and their
    // existing constraint stays.
    if (target->previous != nullptr && target->previous->id == startId) {
      windowStartId_ = targetId;
      return StepResult::ADVANCED;
    }
    const KeyFrame* inner = target->previous;
    for (; inner != nullptr && inner->id > startId; inner = inner->previous) {
      selection_->addKeyFrame(inner->id).addObservedMapPointsFiltered(inner->id, everyPoint);
    }
    // The walk ended at null or at an id below the start. The removal loop further down follows
    // the same links and stops only at the start, so it depends on this check.
    if (inner == nullptr || inner->id != startId) {
      std::fprintf(stderr,
                   "Quorlis WARN: the chain from key frame %d does not reach the window start "
                   "%d; the stretch is not marginalized\n",
                   targetId, startId);
      return StepResult::FAILED;
    }
    // Weak points can be dropped only after the whole stretch is selected, since an inner key
    // frame may supply the second observation.
    selection_->dropWeakMapPoints(kMinObservingKeyFrames).exportVariables(variables_);

    const bool inertial = !slam_.imuFactorsDisabled;
    // Starts as the target's own value, so that writing it back changes nothing when IMU factors
    // are disabled and no prior is made.
    util::Transform referencePose = target->odometryPose;
    if (inertial && !prior_->update(map, variables_, startId, targetId, factor_, &referencePose,
                                    slam_.marginalizationRefine)) {
      return StepResult::FAILED;
    }
    // The pose the new prior was made at, written once the step cannot fail any more.
    target->odometryPose = referencePose;

    windowStartId_ = targetId;
    // Every constraint between the two goes first, so that the removals never meet a key frame
    // with both chain links constrained.
    for (KeyFrame* keyFrame = target; keyFrame->id != startId;) {
      // The predecessor is read before its successor is removed. For a chain 3 - 5 - 8 - 9 from
      // start 3 to target 9, this drops (8, 9), (5, 8), key frame 8, (3, 5) and key frame 5. The
      // target stays.
      KeyFrame* previous = keyFrame->previous;
      map.removeConstraint(previous->id, keyFrame->id);
      if (keyFrame != target) map.removeKeyFrame(keyFrame->id, false);
      keyFrame = previous;
    }
    if (inertial) {
      KeyFrameConstraint constraint;
      constraint.setPriorPayload(factor_);
      // Added last, when the inner key frames are gone and start and target are neighbours.
      KeyFrameConstraint::swap(map.addConstraint(startId, targetId), constraint);
    }
    return StepResult::ADVANCED;
  }

  // From the second newest key frame back, up to the first without a record.
  void stripTrackRecords(SlamMap& map) {
    auto keyFrames = map.keyFramesReversed();
    auto keyFrame = keyFrames.begin();
    if (keyFrame == keyFrames.end()) return;
    for (++keyFrame; keyFrame != keyFrames.end(); ++keyFrame) {
      // A key frame without an index ends the walk, so older ones are not looked at.
      if (!map.hasDescriptorIndex(keyFrame->first)) break;
      map.removeDescriptorIndex(keyFrame->first);
    }
  }

  // False when a removal failed.
  bool removeRedundantKeyFrames(SlamMap& map) {
    // The candidate is the predecessor of newer, hence the minus one: protecting 4 puts newer on
    // the fourth newest and the first candidate on the fifth. Values 0 and 1 both spare just the
    // newest.
    const std::uint64_t newestProtected =
        slam_.marginalizationProtectRecent <= 1 ? 0 : slam_.marginalizationProtectRecent - 1;
    for (;;) {
      if (map.keyFrameCount() <= newestProtected) return true;
      auto keyFrames = map.keyFramesReversed();
      auto newer = keyFrames.begin();
      std::advance(newer, newestProtected);
      // The oldest key frame not examined yet, and the one after it.
      KeyFrame* candidate;
      for (;;) {
        // Moves back until the candidate's predecessor is at or below the cursor. With key frames
        // 1 to 6, a cursor of 2 and only the newest spared, it passes 5 and 4 and stops at
        // candidate 3 with newer at 4.
        candidate = newer->second.previous;
        if (candidate == nullptr || candidate->id == noveltyCursorId_) return true;
        if (candidate->previous == nullptr || candidate->previous->id <= noveltyCursorId_) break;
        if (++newer == keyFrames.end()) return true;
      }
      // The cursor has not moved yet, so a protected key frame is considered again on the next
      // call.
      if (isProtected(candidate->id)) return true;
      noveltyCursorId_ = candidate->id;
      // The oldest key frame has nothing before it to compare with; it only sets the cursor.
      if (candidate->previous == nullptr) return true;
      // A novel key frame ends the call with the cursor on it, while a removal lets the loop go on
      // to the next one.
      if (isNovelKeyFrame(map, *candidate, 0, noveltyDistance(), noveltyAngle())) return true;
      if (!module_->removeKeyFrame(map, *candidate, newer->first, -1)) return false;
    }
  }

  // False when a removal through the module failed.
  bool limitKeyFrameCount(SlamMap& map) {
    bool removedOldest = false;
    while (map.keyFrameCount() > slam_.marginalizationMaxKeyFrames) {
      KeyFrame* best = nullptr;
      std::int32_t bestNewerId = -1;
      float bestScore = 0.0f;
      float bestSum = std::numeric_limits<float>::infinity();
      const KeyFrame* newer = nullptr;
      std::uint64_t k = 0;
      for (auto& [id, keyFrame] : map.keyFramesReversed()) {
        // The newest and the oldest key frame are never scored, because the score needs a
        // neighbour on both sides.
        if (k >= slam_.marginalizationProtectRecent && newer != nullptr &&
            keyFrame.previous != nullptr && !isProtected(id)) {
          const float sum = static_cast<float>(
              (newer->pose.translation - keyFrame.pose.translation).norm() +
              (keyFrame.pose.translation - keyFrame.previous->pose.translation).norm());
          // Lowest score goes first, and dividing by the root of the age favours old key frames. A
          // sum of 2 at k = 2 scores 1.0, while a sum of 3 at k = 14 scores 0.75 and is preferred.
          const float score = static_cast<float>(static_cast<double>(sum) /
                                                 std::sqrt(static_cast<double>(k + 2)));
          if (bestScore == 0.0f || bestScore > score) {
            best = &keyFrame;
            bestNewerId = newer->id;
            bestScore = score;
            bestSum = sum;
          }
        }
        newer = &keyFrame;
        ++k;
      }
      // The chosen key frame must also have close neighbours and must not be the window start;
      // otherwise the oldest key frame goes instead.
      if (best != nullptr && slam_.maxRemovalDistance > bestSum && best->id != windowStartId_) {
        if (!module_->removeKeyFrame(map, *best, bestNewerId, -1)) return false;
        // One removal of this sort ends the loop, whatever the count is then.
        break;
      }
      const std::int32_t oldestId = map.keyFrames().begin()->first;
      // A protected oldest key frame stops the trimming, even if the count stays above the limit.
      if (isProtected(oldestId)) break;
      map.removeKeyFrame(oldestId, false);
      removedOldest = true;
    }
    // Done once after the loop, since only the key frame that ends up first needs its odometry
    // pose reset.
    if (removedOldest) resetFirstReferencePose(map);
    return true;
  }

  // Both references point at the caller's objects, which must outlive the runner. Later changes to
  // them take effect here, while prior_ works on its own copy of the parameters.
  const odometry::SlamParameters& slam_;
  const VariableSet& protected_;
  std::unique_ptr<MarginalizationModule> module_;
  std::unique_ptr<MarginalizationPrior> prior_;
  // -1 means not set yet; the next step then begins at the oldest key frame.
  std::int32_t windowStartId_ = -1;
  std::int32_t noveltyCursorId_ = -1;
  bool firstStep_ = true;
  BaProblemVariables variables_;
  std::unique_ptr<BaProblemSelection> selection_;
  IdSet points_;
  VioFactorData factor_{};
};

}  // namespace

std::unique_ptr<MarginalizationRunner> createMarginalizationRunner(
    const odometry::Parameters& parameters, const VariableSet& protectedVariables) {
  return std::make_unique<MarginalizationRunnerImpl>(parameters, protectedVariables);
}

}  // namespace slam
