/*
 * Implements the less trivial members of the output record and the translation of its status codes
 * to the public enums. Trail reads go through one checked lookup that treats a missing trail as an
 * empty one, so a bad index throws, whereas the trail writers ignore what they cannot place.
 * Writes go to the shared list and are therefore visible through copies of the record that hold
 * the same trail.
 */
#include "odometry/core/output.h"

#include <array>

#include "util/errors.h"

namespace odometry {
namespace {

const PoseTrailList& trailOrEmpty(const std::shared_ptr<PoseTrailList>& trail) {
  static const PoseTrailList empty;
  return trail ? *trail : empty;
}

// A negative index becomes a huge one, which the vector's range check refuses like any other.
const PoseTrailEntry& trailEntry(const std::shared_ptr<PoseTrailList>& trail, std::int32_t n) {
  return trailOrEmpty(trail).at(static_cast<std::size_t>(static_cast<std::int64_t>(n)));
}

}  // namespace

// Copies field by field from a default record rather than assigning the whole, because some
// members have to survive, such as the shared lists that are reused between outputs. A field added
// to Output keeps its old value here unless it gets a line of its own.
void Output::reset() {
  const Output fresh;
  time = fresh.time;
  focalLength = fresh.focalLength;
  stationaryVisual = fresh.stationaryVisual;
  stationaryImu = fresh.stationaryImu;
  status = fresh.status;
  globalStatus = fresh.globalStatus;
  trackingQuality = fresh.trackingQuality;
  hasAboveGroundLevel = fresh.hasAboveGroundLevel;
  angularVelocity = fresh.angularVelocity;
  acceleration = fresh.acceleration;
  poseReset = fresh.poseReset;
  pose = fresh.pose;
  velocity = fresh.velocity;
  positionCovariance = fresh.positionCovariance;
  velocityCovariance = fresh.velocityCovariance;
  gyroscopeBias = fresh.gyroscopeBias;
  accelerometerBias = fresh.accelerometerBias;
  bmaBias = fresh.bmaBias;
  accelerometerTransform = fresh.accelerometerTransform;
  gyroscopeBiasVariance = fresh.gyroscopeBiasVariance;
  accelerometerBiasVariance = fresh.accelerometerBiasVariance;
  bmaBiasVariance = fresh.bmaBiasVariance;
  accelerometerTransformVariance = fresh.accelerometerTransformVariance;
}

void Output::setGyroscopeBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance) {
  gyroscopeBias = mean;
  gyroscopeBiasVariance = variance;
}

void Output::setAccelerometerBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance) {
  accelerometerBias = mean;
  accelerometerBiasVariance = variance;
}

void Output::setBmaBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance) {
  bmaBias = mean;
  bmaBiasVariance = variance;
}

void Output::setAccelerometerTransform(const Eigen::Vector3d& mean,
                                       const Eigen::Vector3d& variance) {
  accelerometerTransform = mean;
  accelerometerTransformVariance = variance;
}

std::int32_t Output::poseTrailSize() const {
  return static_cast<std::int32_t>(trailOrEmpty(poseTrail).size());
}

double Output::poseTrailTime(std::int32_t n) const { return trailEntry(poseTrail, n).time; }

std::int32_t Output::poseTrailFrameIndex(std::int32_t n) const {
  return trailEntry(poseTrail, n).frameIndex;
}

Eigen::Vector3d Output::poseTrailPosition(std::int32_t n) const {
  return trailEntry(poseTrail, n).position;
}

Eigen::Vector4d Output::poseTrailOrientation(std::int32_t n) const {
  return trailEntry(poseTrail, n).orientation;
}

void Output::setPoseTrailEntry(std::int32_t n, double entryTime, const Eigen::Vector3d& position,
                               const Eigen::Vector4d& orientation) {
  // The sign test comes before the cast, which would turn a negative n into a huge index.
  if (!poseTrail || n < 0 || static_cast<std::size_t>(n) >= poseTrail->size()) return;
  PoseTrailEntry& entry = (*poseTrail)[static_cast<std::size_t>(n)];
  entry.time = entryTime;
  entry.frameIndex = -1;
  entry.position = position;
  entry.orientation = orientation;
}

// The index only decides how far the trail grows; the write goes to the last entry. With 3
// entries, n = 5 grows the trail to 6, leaves entries 3 and 4 zeroed and fills entry 5, while n =
// 1 rewrites entry 2.
void Output::putPoseTrailEntry(std::int32_t n, std::int32_t entryFrameIndex,
                               const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                               double entryTime) {
  if (!poseTrail) return;
  if (n >= 0 && static_cast<std::size_t>(n) >= poseTrail->size()) {
    // Spelled out because a default entry is not all zeros: its time and frame index are -1.
    const PoseTrailEntry zeroed{0.0, 0, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero()};
    poseTrail->resize(static_cast<std::size_t>(n) + 1, zeroed);
  }
  // Only a negative n can leave the trail empty here.
  if (poseTrail->empty()) return;
  PoseTrailEntry& last = poseTrail->back();
  last.time = entryTime;
  last.frameIndex = entryFrameIndex;
  last.position = position;
  last.orientation = orientation;
}

// The table is indexed by the OutputStatus value, so its order must follow that enum. Code 1,
// tracking before initialisation is complete, is shown to the application as INIT. A negative
// status converted to the unsigned parameter becomes huge and fails the range check.
quorlis::TrackingStatus toApiTrackingStatus(std::uint32_t value) {
  static constexpr std::array<quorlis::TrackingStatus, 4> table = {
      quorlis::TrackingStatus::INIT, quorlis::TrackingStatus::INIT,
      quorlis::TrackingStatus::TRACKING, quorlis::TrackingStatus::LOST_TRACKING};
  if (value >= table.size()) util::fail("invalid label");
  return table[value];
}

quorlis::GnssVioOutputStatus toApiGnssVioStatus(std::uint32_t value) {
  // Indexed by the GlobalStatus value; the last slot turns OTHER into VIO.
  static constexpr std::array<quorlis::GnssVioOutputStatus, 4> table = {
      quorlis::GnssVioOutputStatus::VIO, quorlis::GnssVioOutputStatus::GNSS,
      quorlis::GnssVioOutputStatus::VPS, quorlis::GnssVioOutputStatus::VIO};
  if (value >= table.size()) util::fail("invalid label");
  return table[value];
}

}  // namespace odometry
