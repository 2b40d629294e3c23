/*
 * Re-solves one key frame's pose in a reused work map and copies the result back to the live map.
 * The selection picks the variables, the problem copies that part of the map, the builder solves
 * it and the outlier step judges the solution before the pose is written. An absolute pose sample
 * on the key frame diverts the call to a solve over all key frames, which skips the outlier step.
 * Selection, problem and work map are shared by both paths and refilled on each call.
 */
#include "slam/loops/key_frame_pose_refiner.h"

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_builder.h"
#include "slam/backend/ba_problem_selection.h"
#include "slam/backend/ba_problem_variables.h"
#include "slam/map/id_set.h"
#include "slam/map/pose_source.h"
#include "slam/map/slam_map.h"

namespace slam {
namespace {

// An absolute pose sample moves the whole map; key frames that move less than this keep their
// unselected map points in place.
constexpr float kWriteBackTranslation = 0.01f;  // m
constexpr float kWriteBackAngle = 1.0f;         // degrees

class KeyFramePoseRefinerImpl : public KeyFramePoseRefiner {
 public:
  explicit KeyFramePoseRefinerImpl(const odometry::Parameters& parameters)
      : parameters_(parameters.slam),
        builder_(BaProblemBuilder::create(parameters, BA_BUILDER_DEFAULT)),
        workMap_(SlamMap::create()),
        selection_(BaProblemSelection::create()) {
    writeBack_.rigid = true;
  }

  bool refine(SlamMap& map, KeyFrame& keyFrame, bool constraintsOnly) override {
    selection_->reset(map).addFixedCameras();
    // The fixed cameras are already selected at this point, and refineWholeMap builds on that
    // selection instead of resetting it.
    if (map.findPoseSource(keyFrame.id, PoseSource::ABSOLUTE_POSE) != nullptr) {
      return refineWholeMap(map);
    }
    selection_->addKeyFrame(keyFrame.id);
    // The first key frame has no predecessor and is solved without this anchor.
    if (keyFrame.previous != nullptr) selection_->addFixedKeyFrame(keyFrame.previous->id);

    const bool localMap = parameters_.poseRefinerLocalMap;
    const bool withMapPoints = localMap && !constraintsOnly;
    if (withMapPoints) {
      MapPointFilter filter;
      filter.fix = true;
      filter.minObservations = 2;
      filter.mode = MapPointFilter::WITH_DESCRIPTORS;
      selection_->addObservedMapPointsFiltered(keyFrame.id, filter);
    }
    selection_->exportVariables(problem_);
    problem_.copyMapSubset(map, *workMap_);
    // Counted on the work map, so only points that passed the filter and were copied matter. The
    // live map is still untouched when this gives up.
    if (withMapPoints && static_cast<double>(workMap_->mapPointCount()) <
                             static_cast<double>(parameters_.baMinMapPoints)) {
      return false;
    }
    // Solving against the constraints alone, the odometry-pose priors would only pull the key
    // frame back to where it is.
    if (constraintsOnly) workMap_->removePoseSources(keyFrame.id, PoseSource::ODOMETRY_POSE_PRIOR);
    if (builder_->solve(*workMap_, problem_) == BA_FAILED) return false;
    // The operand order matters. Outliers are removed whenever the call is not constraints-only,
    // even with localMap off, but too few inliers reject the pose only with localMap on. A
    // constraints-only call skips removeOutliers, so the rejected points of an earlier call stay
    // reported.
    if (!constraintsOnly && !removeOutliers(map) && localMap) return false;

    // From here on the solution is accepted; each earlier return leaves the live pose as it was.
    const KeyFrame& solved = workMap_->keyFrame(keyFrame.id, true);
    keyFrame.pose.translation = solved.pose.translation;
    keyFrame.pose.rotation = solved.pose.rotation;
    return true;
  }

  cv::Mat debugImage(const SlamMap& /*map*/, const cv::Mat& image,
                     const KeyFrame& /*keyFrame*/) const override {
    return image;
  }

  bool isTrackedMapPoint(std::int32_t /*mapPointId*/) const override { return false; }

  bool isRejectedMapPoint(std::int32_t mapPointId) const override {
    return rejectedMapPoints_.contains(mapPointId);
  }

 private:
  bool refineWholeMap(SlamMap& map) {
    selection_->addAllKeyFrames(true).exportVariables(problem_);
    problem_.copyMapSubset(map, *workMap_);
    // A failed solve returns before applySolution, so nothing of it reaches the live map.
    if (builder_->solve(*workMap_, problem_) == BA_FAILED) return false;
    writeBack_.source = workMap_.get();
    writeBack_.destination = &map;
    writeBack_.translationThreshold = kWriteBackTranslation;
    writeBack_.angleThreshold = kWriteBackAngle;
    problem_.applySolution(writeBack_);
    return true;
  }

  // Removes the outlier observations from the live map; true when enough inliers remain.
  bool removeOutliers(SlamMap& map) {
    emptyKeepingCapacity(rejectedMapPoints_);
    std::uint32_t inliers = 0;
    builder_->reportReprojectionOutliers(
        *workMap_, [&](std::int32_t keyFrameId, std::int32_t mapPointId, std::int32_t /*camera*/,
                       bool outlier) {
          if (!outlier) {
            // Counts entries, not points. A stereo observation with one fitting and one outlying
            // entry adds an inlier here and still loses its whole observation below.
            ++inliers;
            return;
          }
          rejectedMapPoints_.insert(mapPointId);
          // A stereo observation reports each of its entries.
          if (map.hasObservation(keyFrameId, mapPointId)) {
            map.removeObservation(keyFrameId, mapPointId);
          }
        });
    return inliers >= parameters_.poseRefinerMinInliers;
  }

  const odometry::SlamParameters& parameters_;
  std::unique_ptr<BaProblemBuilder> builder_;
  IdSet rejectedMapPoints_;
  std::unique_ptr<SlamMap> workMap_;
  BaProblemVariables problem_;
  SolutionTransfer writeBack_;
  std::unique_ptr<BaProblemSelection> selection_;
};

}  // namespace

std::unique_ptr<KeyFramePoseRefiner> KeyFramePoseRefiner::create(
    const odometry::Parameters& parameters) {
  return std::make_unique<KeyFramePoseRefinerImpl>(parameters);
}

}  // namespace slam
