/*
 * Turns matched map point pairs into a camera pose and drops the pairs that disagree with it. A
 * call sorts the pairs, builds 2D-3D correspondences from those the given camera observed, runs
 * the absolute pose estimator and prunes the caller's list in place. Since some pairs yield no
 * correspondence, a parallel index list links positions in the sorted list to the estimator's
 * inlier indices, so the list must keep its order and length until pruning. The working vectors
 * and the result are members refilled by each call, so calls on one instance must not overlap.
 */
#include "slam/loops/hypothesis_estimator.h"

#include <algorithm>
#include <vector>

#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/map/debug_sink.h"
#include "slam/map/id_set.h"
#include "slam/map/slam_map.h"
#include "tracker/geometry/pnp_estimator.h"

namespace slam {

void PoseHypothesis::reset() {
  pose = util::Transform::identity();
  success = false;
  pairDiagnostics.clear();
  inverseTransform.fill(0.0f);
  inliers.clear();
  uncertainty.fill(0.0f);
  flags.fill(0);
}

namespace {

// The map point pairs are verified with a loose consensus: a loop seen again may share only a
// small part of the current key frame's points.
constexpr bool kLooseInlierRatio = true;
// Pairs with no correspondence.
constexpr int kNoCorrespondence = -1;

class HypothesisEstimatorImpl : public HypothesisEstimator {
 public:
  HypothesisEstimatorImpl(const odometry::Parameters& parameters, DebugSink* debugSink)
      : minInliers_(parameters.slam.loopMinFirstMatches),
        absolutePose_(
            tracker::PnpPoseEstimator::create(parameters, minInliers_, kLooseInlierRatio)),
        debugSink_(debugSink) {}

  void estimate(SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                std::vector<DescriptorMatch>& pairs, PoseHypothesis& hypothesis) override {
    // Everything below depends on this order: the correspondences inherit it for PROSAC, and
    // keepVerifiedPairs lets the first pair of a map point win. Pairs of equal distance come out
    // in no particular order.
    std::sort(pairs.begin(), pairs.end(), [](const DescriptorMatch& a, const DescriptorMatch& b) {
      return a.distance < b.distance;
    });
    hypothesis.reset();
    correspondences_.clear();
    cameraPoints_.clear();
    correspondenceOf_.clear();

    // Transforms apply right to left: the inverse pose takes world to key frame, then
    // camera.transform takes key frame to camera.
    const util::Transform worldToCamera =
        util::Transform::compose(camera.transform, util::Transform::inverse(keyFrame.pose));
    for (const DescriptorMatch& pair : pairs) {
      const Eigen::Vector3d world = map.mapPoint(pair.mapPointId).position;
      const Eigen::Vector3d current = map.mapPoint(pair.query).position;
      const ObservationEntry& entry = map.observation(keyFrame.id, pair.query).entries.at(0);
      Eigen::Vector2d normalized;
      // Only the observation's first entry counts, so a point whose first entry belongs to another
      // camera is skipped even if a later entry is in this one.
      if (entry.cameraId != camera.id ||
          !map.camera(entry.cameraId).model->unproject({entry.x, entry.y}, normalized)) {
        correspondenceOf_.push_back(kNoCorrespondence);
        continue;
      }
      // The index is taken before the push. With three pairs of which the second cannot be
      // unprojected, the list becomes 0, -1, 1 while only two correspondences exist.
      correspondenceOf_.push_back(static_cast<int>(correspondences_.size()));
      consensus::FeatureCorrespondence2D3D correspondence;
      correspondence.feature = normalized;
      correspondence.worldPoint = world;
      correspondences_.push_back(correspondence);
      // The current point as the key frame's present pose places it in the camera, index for index
      // with correspondences_.
      cameraPoints_.push_back(util::transformPoint(worldToCamera, current));
    }

    // The estimator leaves its result untouched when given too few correspondences: a stale
    // success of the previous call must not count.
    resetResult();
    const bool estimated =
        absolutePose_->estimate(correspondences_, cameraPoints_,
                                util::Transform::toMatrix(worldToCamera), result_,
                                consensus::RansacType::PROSAC);
    // Set from the two flags alone, before the inlier count is tested, so it can be true although
    // the pairs are emptied below. A caller has to look at both.
    hypothesis.success = result_.refinedByDls || result_.alignedIn3d;
    // Must run before the pruning: the diagnostics cover all pairs and find their correspondences
    // by position in the unpruned list.
    if (debugSink_ != nullptr) fillDiagnostics(map, keyFrame, pairs, estimated, hypothesis);

    // The threshold applies to raw inliers. Dropping repeated map points afterwards can leave
    // fewer pairs than minInliers_.
    if (!estimated || result_.inliers.size() < minInliers_) {
      pairs.clear();
      return;
    }
    hypothesis.pose = util::Transform::fromMatrix(result_.worldToCamera);
    keepVerifiedPairs(pairs);
  }

 private:
  void resetResult() {
    result_.worldToCamera.setIdentity();
    result_.inliers.clear();
    result_.refinedByDls = false;
    result_.alignedIn3d = false;
    result_.cameraToWorld.setIdentity();
    result_.alignedCameraToWorld.setIdentity();
  }

  // Keeps the inlier pairs in order, each map point (current or candidate) in its first pair.
  void keepVerifiedPairs(std::vector<DescriptorMatch>& pairs) {
    isInlier_.assign(correspondences_.size(), false);
    for (int index : result_.inliers) isInlier_[index] = true;
    emptyKeepingCapacity(usedMapPoints_);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const int correspondence = correspondenceOf_[i];
      if (correspondence == kNoCorrespondence || !isInlier_[correspondence]) continue;
      const DescriptorMatch& pair = pairs[i];
      // One set holds both sides of the pairs. With inliers (1, 7), (2, 7) and (1, 9) as (query,
      // candidate), only the first is kept: the second repeats 7, the third repeats 1.
      if (usedMapPoints_.count(pair.mapPointId) != 0 || usedMapPoints_.count(pair.query) != 0) {
        continue;
      }
      usedMapPoints_.insert(pair.mapPointId);
      usedMapPoints_.insert(pair.query);
      // Compacts in place: kept never exceeds i, so no pair still to be read is overwritten.
      pairs[kept++] = pair;
    }
    pairs.resize(kept);
  }

  void fillDiagnostics(SlamMap& map, const KeyFrame& keyFrame,
                       const std::vector<DescriptorMatch>& pairs, bool estimated,
                       PoseHypothesis& hypothesis) {
    hypothesis.flags = {static_cast<std::uint8_t>(result_.refinedByDls),
                        static_cast<std::uint8_t>(result_.alignedIn3d)};
    hypothesis.inliers.assign(result_.inliers.begin(), result_.inliers.end());
    std::copy(result_.cameraToWorld.data(), result_.cameraToWorld.data() + 16,
              hypothesis.uncertainty.begin());
    std::copy(result_.alignedCameraToWorld.data(), result_.alignedCameraToWorld.data() + 16,
              hypothesis.uncertainty.begin() + 16);
    if (!estimated) return;
    const Eigen::Matrix4f inverse = result_.worldToCamera.inverse().cast<float>();
    // The row-major map writes this matrix row by row, unlike the two copied into uncertainty,
    // which keep Eigen's column order.
    Eigen::Map<Eigen::Matrix<float, 4, 4, Eigen::RowMajor>>(hypothesis.inverseTransform.data()) =
        inverse;
    // The key frame's camera-to-world transform composed with the estimated world-to-camera one.
    const Eigen::Matrix4d correction =
        util::Transform::toMatrix(keyFrame.pose) * result_.worldToCamera;
    isInlier_.assign(correspondences_.size(), false);
    for (int index : result_.inliers) isInlier_[index] = true;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      PoseHypothesis::PairDiagnostic diagnostic;
      const Eigen::Vector3d candidate = map.mapPoint(pairs[i].mapPointId).position;
      diagnostic.candidatePosition = candidate.cast<float>();
      diagnostic.currentPosition = map.mapPoint(pairs[i].query).position.cast<float>();
      diagnostic.correctedCandidate =
          (correction.topLeftCorner<3, 3>() * candidate + correction.topRightCorner<3, 1>())
              .cast<float>();
      const int correspondence = correspondenceOf_[i];
      diagnostic.inlier = correspondence != kNoCorrespondence && isInlier_[correspondence];
      hypothesis.pairDiagnostics.push_back(diagnostic);
    }
  }

  // Declared ahead of absolutePose_, whose initialiser reads it; members are initialised in
  // declaration order. It is a copy, so later changes to the parameter have no effect on this
  // instance.
  const std::uint32_t minInliers_;
  std::unique_ptr<tracker::PnpPoseEstimator> absolutePose_;
  DebugSink* debugSink_;
  IdSet usedMapPoints_;
  std::vector<consensus::FeatureCorrespondence2D3D> correspondences_;
  std::vector<Eigen::Vector3d> cameraPoints_;
  // Per pair, the index of its correspondence or kNoCorrespondence.
  std::vector<int> correspondenceOf_;
  std::vector<bool> isInlier_;
  tracker::PnpPoseEstimator::Result result_;
};

}  // namespace

std::unique_ptr<HypothesisEstimator> HypothesisEstimator::create(
    const odometry::Parameters& parameters, DebugSink* debugSink) {
  return std::make_unique<HypothesisEstimatorImpl>(parameters, debugSink);
}

}  // namespace slam
