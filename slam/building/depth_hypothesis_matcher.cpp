#include "slam/building/depth_hypothesis_matcher.h"

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_selection.h"
#include "slam/building/map_point_creation.h"
#include "slam/map/slam_map.h"
#include "tracker/descriptors/keypoint_descriptors.h"

namespace slam {
namespace {

// Tied to the factor 0.25 in match: five hypotheses make four steps, so the last one lands exactly
// on the far limit. Change both together.
constexpr int kHypothesesPerKeypoint = 5;
constexpr double kHypothesisAngleDegrees = 10.0;

}  // namespace

DepthHypothesisMatcher::DepthHypothesisMatcher(const odometry::Parameters& parameters)
    : parameters_(&parameters),
      selection_(BaProblemSelection::create()),
      privateMap_(SlamMap::create()),
      viewAngleSelector_(ViewAngleSelector::create(parameters)) {
  variables_.gaugeKeyFrameId = -1;
  variables_.fixGaugeOrientation = true;
  viewAngleSelector_->setAngle(kHypothesisAngleDegrees);
}

DepthHypothesisMatcher::~DepthHypothesisMatcher() = default;

const std::vector<DescriptorMatch>& DepthHypothesisMatcher::match(
    SlamMap& map, std::int32_t keyFrameId, const tracker::KeypointDescriptors& previousKeypoints,
    const tracker::KeypointDescriptors& keypoints, const CameraRecord& camera, float focalLength,
    const util::Transform& relativePose) {
  // The key frame and every camera, copied into the scratch map.
  privateMap_->clear();
  selection_->reset(map).addFixedCameras().addKeyFrame(keyFrameId).exportVariables(variables_);
  variables_.copyMapSubset(map, *privateMap_);

  const KeyFrame& keyFrame = privateMap_->keyFrame(keyFrameId, true);
  // The next id is free because the scratch map was filled with this one key frame only. It need
  // not agree with the previous frame's id in the real map.
  KeyFrame& hypothesisFrame = privateMap_->addKeyFrame(keyFrameId + 1);
  hypothesisFrame.pose = util::Transform::compose(keyFrame.pose, relativePose);

  const double inverseNear = 1.0 / parameters_->odometry.triangulationMinDistance;
  const double inverseFar = 1.0 / parameters_->odometry.triangulationMaxDistance;
  const float scaleFactor = parameters_->slam.descriptorPyramidScale;
  std::int32_t nextHypothesisId = 1;
  hypothesisKeypoint_.clear();
  for (std::size_t i = 0; i < previousKeypoints.size(); ++i) {
    const tracker::KeypointDescriptors::Keypoint& keypoint = previousKeypoints.keypointAt(i);
    Eigen::Vector3d bearing;
    Eigen::Vector2f measurement;
    if (camera.model == nullptr ||
        !camera.model->cameraPixelToBearing(Eigen::Vector2f(keypoint.x, keypoint.y), bearing,
                                            &measurement)) {
      continue;
    }
    for (int k = 0; k < kHypothesesPerKeypoint; ++k) {
      // With limits 1 and 100 the inverses are 1, 0.7525, 0.505, 0.2575 and 0.01, so the distances
      // are about 1, 1.33, 1.98, 3.88 and 100, densest near the camera.
      const double inverse = inverseNear + k * (inverseFar - inverseNear) * 0.25;
      const Eigen::Vector3d point = (1.0 / inverse) * bearing;
      Observation& observation =
          createMapPoint(*privateMap_, nextHypothesisId, scaleFactor, hypothesisFrame,
                         camera.transform, point, focalLength, previousKeypoints, i);
      observation.distance = static_cast<float>(point.norm());
      observation.entries.push_back({camera.id, measurement.x(), measurement.y()});
      observation.distanceFixed = false;
      // Hypothesis ids start at 1, so the keypoint behind id h is at index h - 1. Skipped
      // keypoints get no ids and leave no gap.
      hypothesisKeypoint_.push_back(static_cast<std::int32_t>(i));
    }
  }
  candidateIds_.clear();
  for (std::size_t h = 1; h <= hypothesisKeypoint_.size(); ++h) {
    candidateIds_.push_back(static_cast<std::int32_t>(h));
  }

  queries_.build(keypoints);
  viewAngleSelector_->match(
      *privateMap_, keyFrame, camera, candidateIds_, queries_.queries(),
      [](const MapPoint&) { return true; }, false, matches_);

  seenPairs_.clear();
  std::size_t kept = 0;
  for (const DescriptorMatch& found : matches_) {
    const std::int32_t previous = hypothesisKeypoint_[found.mapPointId - 1];
    const std::int32_t current = queries_.keypointOf(found.query);
    // Several depths of one keypoint can match the same current keypoint; the first in the
    // selector's order stays, even if a later one has a smaller distance.
    if (!seenPairs_.insert({previous, current}).second) continue;
    // Compacts in place: kept never passes the element being read, and the new value is complete
    // before it overwrites anything.
    matches_[kept++] = {current, previous, found.tag, found.distance};
  }
  matches_.resize(kept);
  return matches_;
}

}  // namespace slam
