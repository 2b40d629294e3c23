/*
 * Fills, resets and exchanges the small tagged records kept for key frames and map points. A
 * setter writes the kind and the payload that belongs to it and leaves the other payloads as they
 * were, so a reader must look at `kind` before choosing a payload.
 */
#include "slam/map/key_frame_constraint.h"
#include "slam/map/map_point.h"
#include "slam/map/pose_source.h"

namespace slam {

void Observation::reset() {
  mapPointId = 0;
  distance = -1.0f;
  distanceFixed = false;
  // Clearing a vector keeps its capacity, so a record that is reused does not allocate again for a
  // similar number of entries.
  entries.clear();
}

void KeyFrameConstraint::setRelativePose(const util::Transform& measurement,
                                         const std::array<float, 18>& weights) {
  kind = RELATIVE_POSE;
  relativePose.measurement = measurement;
  relativePose.weights = weights;
}

void KeyFrameConstraint::setPoseTrailPayload(const std::array<float, 6>& link) {
  kind = POSE_TRAIL_LINK;
  poseTrailLink = link;
}

void KeyFrameConstraint::setImuPayload(const vek::NonLinearRecoveredImuFactor& factor) {
  kind = IMU_FACTOR;
  imuFactor = factor;
}

void KeyFrameConstraint::setPriorPayload(const VioFactorData& factor) {
  kind = VIO_FACTOR;
  prior = factor;
}

void KeyFrameConstraint::swap(KeyFrameConstraint& target, KeyFrameConstraint& source) {
  using std::swap;
  target.kind = source.kind;
  swap(target.relativePose, source.relativePose);
  swap(target.poseTrailLink, source.poseTrailLink);
  swap(target.imuFactor, source.imuFactor);
  swap(target.prior, source.prior);
}

void PoseSource::initFrom(const Sample& source) {
  kind = ABSOLUTE_POSE;
  sample = source;
}

void PoseSource::initMarker(Kind markerKind) {
  kind = markerKind;
  // The rest of the sample and `inertialStateMean` keep earlier values.
  sample.hasOrientation = false;
}

}  // namespace slam
