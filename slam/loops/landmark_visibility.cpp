/*
 * Looks for an earlier place that a key frame sees again and estimates the pose it should have
 * there. Candidate points come either from older key frames whose points should be visible, or
 * from the whole map. Pairs are found by descriptor and checked by a first pose estimate, or that
 * stage is skipped when the given pose is tried; verify then adds pairs found at the pose,
 * estimates again and lets the observers of the surviving points vote for a key frame. A non-null
 * candidate.keyFrame marks success. Candidate and pair lists are members handed from step to step,
 * so the order of the steps matters.
 */
#include "slam/loops/landmark_visibility.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <opencv2/core/types.hpp>

#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/building/view_angle_selector.h"
#include "slam/map/debug_sink.h"
#include "slam/map/id_set.h"
#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "tracker/descriptors/descriptor_extractor.h"

namespace slam {
namespace {

// Key frames that share this many map points with the examined one are its neighbourhood, not a
// place seen again.
constexpr std::int32_t kMinSharedForCovisible = 50;

// `v` divided by its length, the length computed scaled by the largest component so that tiny
// and huge vectors keep their precision; unchanged when the squared length is not positive.
Eigen::Vector3f scaledUnit(const Eigen::Vector3f& v) {
  // For (3e30, 4e30, 0) the plain float squares would overflow. Scaled by 4e30 the vector is
  // (0.75, 1, 0) with norm 1.25, so the length is 5e30 and the result (0.6, 0.8, 0).
  const float scale = v.cwiseAbs().maxCoeff();
  if (!(scale > 0.0f)) return v;
  const float length = (v / scale).norm() * scale;
  return length * length > 0.0f ? Eigen::Vector3f(v / length) : v;
}

class LandmarkVisibilityImpl : public LandmarkVisibility {
 public:
  LandmarkVisibilityImpl(const odometry::Parameters& parameters, DebugSink* debugSink)
      : parameters_(parameters.slam),
        descriptorExtractor_(tracker::DescriptorExtractor::create(parameters)),
        viewAngleSelector_(ViewAngleSelector::create(parameters)),
        hypothesisEstimator_(HypothesisEstimator::create(parameters, debugSink)),
        covisibility_(MapQueries::create()),
        debugSink_(debugSink) {}

  void detect(SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
              bool tryGivenPose, bool relocalise, LoopCandidate& candidate) override {
    candidate.matches.clear();
    candidate.keyFrame = nullptr;
    selectCandidates(map, keyFrame, camera);
    // Has to follow the selection, because the diagnostics record the size of candidates_.
    resetResult(map, keyFrame, candidate);
    if (candidates_.empty()) {
      report(NO_CANDIDATE_POINTS);
      return;
    }
    if (tryGivenPose) {
      // verify appends to this list, so pairs left from an earlier call would otherwise enter the
      // estimate.
      descriptorMatches_.clear();
      if (verify(map, keyFrame, camera, keyFrame.pose, candidate)) {
        candidate.poseGiven = true;
        return;
      }
    }
    // Also reached when the given pose was tried and failed; the candidates selected above are
    // used again.
    if (relocalise) {
      candidate.poseGiven = false;
      relocalize(map, keyFrame, camera, candidate);
      return;
    }
    candidate.matches.clear();
  }

  void detectInMap(SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                   LoopCandidate& candidate) override {
    // The key frame's own points are no place seen before, and stereo tracks often give a point
    // twice: paired with its twin, a point would place the key frame where it already is.
    emptyKeepingCapacity(seenMapPoints_);
    for (std::int32_t id : map.mapPointIdList(keyFrame.id)) seenMapPoints_.insert(id);
    // No visibility, covisibility or time test applies here, since the pose may be unrelated to
    // the map. The vote in verify still ignores recent key frames, so points seen only by those
    // cannot win a loop.
    candidates_.clear();
    for (const auto& entry : map.mapPoints()) {
      if (map.hasDescriptors(entry.first) && !seenMapPoints_.contains(entry.first)) {
        candidates_.push_back(entry.first);
      }
    }
    // Ascending ids make the candidate order independent of how the map iterates its points.
    std::sort(candidates_.begin(), candidates_.end());
    candidate.matches.clear();
    candidate.keyFrame = nullptr;
    resetResult(map, keyFrame, candidate);
    if (candidates_.empty()) {
      report(NO_CANDIDATE_POINTS);
      return;
    }
    candidate.poseGiven = false;
    relocalize(map, keyFrame, camera, candidate);
  }

  bool isTrackedMapPoint(std::int32_t mapPointId) const override {
    return viewAngleSelector_->isTrackedMapPoint(mapPointId);
  }

  cv::Mat debugImage(const cv::Mat& image) const override { return image; }

 private:
  void report(LoopStatus status) {
    if (debugSink_ != nullptr) debugSink_->reportStatus(status);
  }

  double minTimeGap() const { return static_cast<double>(parameters_.slamLoopClosureMinTimeGap); }

  void resetResult(const SlamMap& map, const KeyFrame& keyFrame, LoopCandidate& candidate) {
    candidate.pose = keyFrame.pose;
    candidate.diagnostics = LoopDiagnostics();
    // Counting descriptors walks all of the key frame's points, so it is done only when a sink
    // will see the numbers.
    if (debugSink_ == nullptr) return;
    std::uint64_t withDescriptors = 0;
    for (std::int32_t id : map.mapPointIdList(keyFrame.id)) {
      withDescriptors += map.hasDescriptors(id) ? 1 : 0;
    }
    candidate.diagnostics.currentPointCount = withDescriptors;
    candidate.diagnostics.candidateCount = candidates_.size();
  }

  // The map points of older key frames that the key frame should be able to see.
  void selectCandidates(SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera) {
    emptyKeepingCapacity(covisibleKeyFrames_);
    covisibility_->covisibleKeyFrames(
        map, keyFrame, [this](std::int32_t id) { covisibleKeyFrames_.insert(id); },
        kMinSharedForCovisible);
    emptyKeepingCapacity(seenMapPoints_);
    // Seeding the set with the key frame's own points lets one insert below reject both these and
    // repeats. With own points 1 and 2 and older key frames seeing {2, 3} and {3, 4}, the
    // candidates are 3 and 4.
    for (std::int32_t id : map.mapPointIdList(keyFrame.id)) seenMapPoints_.insert(id);

    candidates_.clear();
    for (const auto& [id, older] : map.keyFrames()) {
      // Leaving the loop, not just skipping, relies on the key frames being iterated oldest first:
      // once one is too recent, the later ones are too.
      if (map.recentlyBefore(older, keyFrame, minTimeGap())) break;
      if (covisibleKeyFrames_.contains(id)) continue;
      for (std::int32_t mapPointId : map.mapPointIdList(id)) {
        if (seenMapPoints_.insert(mapPointId).second) candidates_.push_back(mapPointId);
      }
    }

    const util::Transform worldToCamera =
        util::Transform::compose(camera.transform, util::Transform::inverse(keyFrame.pose));
    // The translation of the camera-to-world transform is the camera's centre in the world, from
    // which the viewing directions are measured.
    const Eigen::Vector3d centre = util::Transform::inverse(worldToCamera).translation;
    // Comparing cosines avoids an arc cosine per view. A tolerance of 60 degrees gives 0.5, and a
    // larger dot product of unit vectors means a smaller angle.
    const float cosLimit = static_cast<float>(std::cos(
        descriptorExtractor_->properties().viewAngleToleranceDegrees() * M_PI / 180.0));
    const auto visible = [&](std::int32_t mapPointId) {
      if (!map.hasDescriptors(mapPointId)) return false;
      const Eigen::Vector3d position = map.mapPoint(mapPointId).position;
      Eigen::Vector2f projected;
      if (!camera.model->projectPoint(util::transformPoint(worldToCamera, position), projected)) {
        return false;
      }
      const Eigen::Vector3f direction = scaledUnit((position - centre).cast<float>());
      // One stored view from a similar direction is enough; the point may have been seen from
      // elsewhere as well.
      for (const DescriptorView view : map.descriptors(mapPointId)) {
        if (view.feature.viewDirection.dot(direction) > cosLimit) return true;
      }
      return false;
    };
    candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                     [&](std::int32_t id) { return !visible(id); }),
                      candidates_.end());
  }

  // Pairs by descriptor, verifies by a pose estimate, then verifies at the estimated pose.
  void relocalize(SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                  LoopCandidate& candidate) {
    descriptorMatches_.clear();
    descriptorExtractor_->matcher().matchToMap(map, keyFrame.id, candidates_, dmatches_,
                                               parameters_.maxDescriptorDistance);
    for (const cv::DMatch& match : dmatches_) {
      // Both indices are taken as map point ids, not as positions in candidates_: the estimator
      // looks them up in the map directly.
      descriptorMatches_.push_back({match.queryIdx, match.trainIdx, -1, match.distance});
    }
    LoopDiagnostics& diagnostics = candidate.diagnostics;
    if (debugSink_ != nullptr) diagnostics.descriptorMatchCount = descriptorMatches_.size();
    hypothesisEstimator_->estimate(map, keyFrame, camera, descriptorMatches_, candidate.estimate);
    if (debugSink_ != nullptr) {
      diagnostics.firstEstimateMatchCount = descriptorMatches_.size();
      diagnostics.firstEstimateFlags = candidate.estimate.flags;
    }
    // An estimate that was not accepted has emptied the list and ends here too. An accepted one
    // can also fall short: with a limit of 10, ten inliers of which two share a map point leave
    // nine pairs.
    if (descriptorMatches_.size() < parameters_.loopMinFirstMatches) {
      report(TOO_FEW_FIRST_ESTIMATE_MATCHES);
      return;
    }
    verify(map, keyFrame, camera, util::Transform::inverse(candidate.estimate.pose), candidate);
  }

  // Widens the pairs at `pose`, estimates again and lets the candidates vote.
  bool verify(SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
              const util::Transform& pose, LoopCandidate& candidate) {
    associate(map, keyFrame, camera, pose);
    // Joins the new pairs to those that survived the first estimate; when the given pose is tried
    // there are none. A pair present in both lists is harmless, since the estimator keeps each map
    // point once.
    descriptorMatches_.insert(descriptorMatches_.end(), associationMatches_.begin(),
                              associationMatches_.end());
    LoopDiagnostics& diagnostics = candidate.diagnostics;
    if (debugSink_ != nullptr) diagnostics.associatedMatchCount = descriptorMatches_.size();
    if (descriptorMatches_.size() < parameters_.loopMinMatchesBeforeFinal) {
      report(TOO_FEW_MATCHES_BEFORE_FINAL_ESTIMATE);
      return false;
    }
    hypothesisEstimator_->estimate(map, keyFrame, camera, descriptorMatches_,
                                   candidate.secondEstimate);
    if (debugSink_ != nullptr) diagnostics.finalMatchCount = descriptorMatches_.size();
    // Both tests are needed: the success flag can be set although the estimator emptied the pairs
    // for lack of inliers.
    if (descriptorMatches_.size() < parameters_.loopMinFinalMatches ||
        !candidate.secondEstimate.success) {
      report(FINAL_ESTIMATE_FAILED);
      return false;
    }
    const util::Transform estimated = util::Transform::inverse(candidate.secondEstimate.pose);
    // Replaces the first estimate even if the vote below fails, so a filled estimate alone does
    // not mean that a loop was found.
    candidate.estimate = candidate.secondEstimate;

    votes_.clear();
    for (const DescriptorMatch& pair : descriptorMatches_) {
      // Each pair gives one vote to each older observer of its candidate. If point 7 is seen by
      // key frames 3 and 5 and point 9 by 5 alone, key frame 3 gets one vote and 5 gets two.
      for (std::int32_t voter : map.observers(pair.mapPointId)) {
        if (voter == keyFrame.id) continue;
        // A candidate point may also be observed by recent key frames, which are no earlier place
        // and must not win.
        if (map.recentlyBefore(map.keyFrame(voter, true), keyFrame, minTimeGap())) continue;
        ++votes_[voter];
      }
    }
    std::int32_t bestId = 0;
    std::int32_t bestCount = 0;
    for (const auto& [id, count] : votes_) {
      // Ties stay with the lowest id: votes of 4, 6 and 6 for key frames 3, 5 and 8 choose 5.
      if (count <= bestCount) continue;
      bestId = id;
      bestCount = count;
      if (debugSink_ != nullptr) {
        diagnostics.bestKeyFrameDistance =
            (keyFrame.pose.translation - map.keyFrame(id, true).pose.translation).norm();
        diagnostics.bestVoteCount = static_cast<std::uint64_t>(count);
      }
    }
    // The test for a positive count keeps the placeholder id 0 from being looked up when nobody
    // voted and loopMinVotes is 0.
    if (bestCount > 0 && static_cast<std::uint32_t>(bestCount) >= parameters_.loopMinVotes) {
      candidate.keyFrame = &map.keyFrame(bestId, true);
      candidate.pose = estimated;
      // Hands over the pairs without copying. The working list gets the candidate's vector, which
      // both entry points cleared at the start.
      std::swap(descriptorMatches_, candidate.matches);
      return true;
    }
    report(TOO_FEW_VOTES);
    return false;
  }

  // Pairs the key frame's map points with candidates by direction and appearance at `pose`.
  void associate(SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                 const util::Transform& pose) {
    emptyKeepingCapacity(associationExclusion_);
    queries_.clear();
    // The queries are seen from the key frame at `pose`: their stored viewing directions were
    // recorded at the key frame's own pose, which relocalisation puts in the odometry's world,
    // turned against the map's by any heading.
    const Eigen::Quaterniond cameraToWorld =
        (pose * util::Transform::inverse(camera.transform)).rotation;
    for (std::int32_t listed : map.mapPointIdList(keyFrame.id)) {
      const Observation& observation = map.observation(keyFrame.id, listed);
      const ObservationEntry& entry = observation.entries.at(0);
      if (entry.cameraId != camera.id) continue;
      const std::int32_t mapPointId = map.mapPoint(observation.mapPointId).id;
      // Recorded even if no query results, so the matcher's filter below never pairs the key frame
      // with a point it already observes in this camera.
      associationExclusion_.insert(mapPointId);
      Eigen::Vector2f pixel;
      // An unprojectable point is still queried, with a pixel of (-1, -1) in place of a position.
      if (!camera.model->modelToPixel({entry.x, entry.y}, pixel)) pixel = {-1.0f, -1.0f};
      Eigen::Vector3d bearing;
      const bool seen = camera.model->pixelToBearing({entry.x, entry.y}, bearing);
      // One query per stored descriptor, all with the same point id, so a point with three
      // descriptors can be matched three times.
      for (const DescriptorView view : map.descriptors(mapPointId)) {
        DescriptorQuery query;
        query.x = pixel.x();
        query.y = pixel.y();
        query.id = mapPointId;
        query.descriptor = view;
        if (seen) query.descriptor.feature.viewDirection = (cameraToWorld * bearing).cast<float>();
        queries_.push_back(query);
      }
    }
    // The matcher reads the pose from the key frame it is given; a working copy carries the trial
    // pose and leaves the live one unchanged.
    workKeyFrame_.assign(keyFrame);
    workKeyFrame_.pose = pose;
    viewAngleSelector_->match(
        map, workKeyFrame_, camera, candidates_, queries_,
        [this](const MapPoint& point) { return !associationExclusion_.contains(point.id); },
        false, associationMatches_);

    associatedPairs_.clear();
    std::size_t kept = 0;
    for (DescriptorMatch& match : associationMatches_) {
      // The matcher returns positions in queries_; they become map point ids here, as the
      // estimator expects. If queries 0 and 1 both belong to point 12 and both match candidate 40,
      // the pair (40, 12) is kept once, in its first match.
      const std::int32_t current = queries_.at(static_cast<std::size_t>(match.query)).id;
      if (!associatedPairs_.insert({match.mapPointId, current}).second) continue;
      match.query = current;
      associationMatches_[kept++] = match;
    }
    associationMatches_.resize(kept);
  }

  const odometry::SlamParameters& parameters_;
  std::unique_ptr<tracker::DescriptorExtractor> descriptorExtractor_;
  std::unique_ptr<ViewAngleSelector> viewAngleSelector_;
  std::unique_ptr<HypothesisEstimator> hypothesisEstimator_;
  std::unique_ptr<MapQueries> covisibility_;
  // Not owned and may be null; without it no status is reported and the diagnostics stay at their
  // defaults.
  DebugSink* debugSink_;
  // Key-frame id → votes, by ascending id.
  std::map<std::int32_t, std::int32_t> votes_;
  IdSet associationExclusion_;
  IdSet seenMapPoints_;
  IdSet covisibleKeyFrames_;
  // (candidate, current point).
  absl::flat_hash_set<std::pair<std::int32_t, std::int32_t>> associatedPairs_;
  std::vector<DescriptorQuery> queries_;
  std::vector<std::int32_t> candidates_;
  KeyFrame workKeyFrame_;
  // The pair list that relocalize fills, the estimator prunes and verify extends; its queries are
  // map point ids throughout.
  std::vector<DescriptorMatch> descriptorMatches_;
  // Its queries are positions in queries_ until associate rewrites them, so it must not be joined
  // to descriptorMatches_ before that.
  std::vector<DescriptorMatch> associationMatches_;
  std::vector<cv::DMatch> dmatches_;
};

}  // namespace

std::unique_ptr<LandmarkVisibility> LandmarkVisibility::create(
    const odometry::Parameters& parameters, DebugSink* debugSink) {
  return std::make_unique<LandmarkVisibilityImpl>(parameters, debugSink);
}

}  // namespace slam
