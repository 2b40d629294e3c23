/*
 * Turns verified marker detections of the pending key frame into a rigid placement of the map,
 * followed by a re-solve through the loop closer. relocalize drives it: it counts detections,
 * calls anchorAt while anchored_ is false, and the verdict of closeLoopAll then either sets
 * anchored_ or raises failures_. shouldResetMap reads and clears that same count, so it has
 * something new to report after a rejected relocalize.
 */
#include "slam/markers/landmark_anchoring.h"

#include "parameters/parameters.h"
#include "slam/loops/loop_candidate.h"
#include "slam/loops/loop_closer.h"
#include "slam/map/slam_map.h"
#include "util/errors.h"

namespace slam {
namespace {

constexpr int kPendingKeyFrameCheck = 1501;

std::uint64_t verifiedDetections(const SlamMap& map, std::int32_t keyFrameId) {
  std::uint64_t count = 0;
  for (const AprilTagDetection& detection : map.detectionsOf(keyFrameId)) {
    if (detection.verified) ++count;
  }
  return count;
}

class LandmarkAnchoringImpl : public LandmarkAnchoring {
 public:
  LandmarkAnchoringImpl(const odometry::SlamParameters& parameters, LoopCloser& loopCloser)
      : parameters_(parameters), loopCloser_(loopCloser) {}

  bool isAnchored() const override { return anchored_; }

  bool relocalize(SlamMap& map, LoopCandidate& candidate) override {
    candidate.keyFrame = nullptr;
    KeyFrame* keyFrame = map.pendingKeyFrame();
    util::checkConsistency(keyFrame != nullptr, kPendingKeyFrameCheck);
    if (verifiedDetections(map, keyFrame->id) == 0) return false;
    if (!anchored_) {
      std::uint64_t total = 0;
      for (const auto& entry : map.keyFrames()) total += verifiedDetections(map, entry.first);
      if (total < parameters_.minTagDetectionsForAnchoring) return false;
      // The move is not undone when the re-solve below is rejected; a later attempt starts from
      // the poses already moved.
      anchorAt(map, *keyFrame);
    }
    if (!loopCloser_.closeLoopAll(map, *keyFrame, candidate.diagnostics)) {
      ++failures_;
      return false;
    }
    failures_ = 0;
    anchored_ = true;
    return true;
  }

  bool shouldResetMap(const SlamMap& map) override {
    const std::uint32_t limit = parameters_.maxFailedAnchorings;
    if (map.keyFrameCount() == 0 || limit == 0 || failures_ < limit) return false;
    // Clearing makes the answer a one-time request: with a limit of 3, the third failure yields
    // true once, and three more are needed for the next.
    failures_ = 0;
    return true;
  }

  std::uint64_t failureCount() const override { return failures_; }

 private:
  // Moves the whole map, the pending key frame with it, so that the key frame takes the body pose
  // its first verified detection implies: tag to world ∘ camera to tag ∘ body to camera. (An
  // unverified detection may be of a marker without a pose.)
  static void anchorAt(SlamMap& map, KeyFrame& keyFrame) {
    // Non-null at its first use because relocalize has already returned when this key frame has no
    // verified detection.
    const AprilTagDetection* first = nullptr;
    for (const AprilTagDetection& detection : map.detectionsOf(keyFrame.id)) {
      if (!detection.verified) continue;
      first = &detection;
      break;
    }
    const util::Transform implied = map.marker(first->tagId).tagToWorld * first->tagPose *
                                    map.camera(first->cameraIndex).transform;
    // Chosen so that move * keyFrame.pose equals implied. Without rotation, a pose at x = 2 and an
    // implied x = 5 give a shift of 3.
    const util::Transform move = implied * util::Transform::inverse(keyFrame.pose);
    map.updateKeyFramePoses(move);
    // The whole-map move leaves the pending key frame out.
    keyFrame.pose = implied;
    if (map.hasInertialState(keyFrame.id)) {
      Eigen::Map<Eigen::Vector3d> velocity = map.inertialState(keyFrame.id).velocity();
      // A velocity is a direction with a length, so it takes the rotation of the move and not its
      // translation.
      velocity = util::quaternionToMatrix3(move) * velocity;
    }
  }

  const odometry::SlamParameters& parameters_;
  LoopCloser& loopCloser_;
  std::uint64_t failures_ = 0;
  bool anchored_ = false;
};

}  // namespace

std::unique_ptr<LandmarkAnchoring> LandmarkAnchoring::create(
    const odometry::SlamParameters& parameters, LoopCloser& loopCloser) {
  return std::make_unique<LandmarkAnchoringImpl>(parameters, loopCloser);
}

}  // namespace slam
