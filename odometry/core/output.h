#ifndef QUORLIS_ODOMETRY_CORE_OUTPUT_H
#define QUORLIS_ODOMETRY_CORE_OUTPUT_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/output_feature.h"
#include "quorlis/vio_output.h"
#include "util/geodesy.h"

namespace mapping {
// The dense reconstruction's mesh; SLAM results carry the latest one.
struct MeshData;
}  // namespace mapping

namespace odometry {

// One pose of a trail, and the form of an output's current pose. Orientations are quaternions
// (w, x, y, z) that take world coordinates to device (IMU) coordinates.
struct PoseTrailEntry {
  double time = -1.0;            // seconds; -1: not set
  std::int32_t frameIndex = -1;  // index of the frame set the pose belongs to; -1: none
  Eigen::Vector3d position = Eigen::Vector3d::Zero();     // metres
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();  // w, x, y, z
};

using PoseTrailList = std::vector<PoseTrailEntry>;

// The tracking state code of an output.
enum class OutputStatus : std::int32_t {
  INITIALIZING = 0,
  // Tracking while the back end has not completed its initialisation.
  TRACKING_UNINITIALIZED = 1,
  TRACKING = 2,
  LOST = 3,
};

// The source of an output's global (WGS-84) pose.
enum class GlobalStatus : std::int32_t {
  VIO = 0,
  GNSS = 1,
  VPS = 2,
  // Reported to the public interface as VIO.
  OTHER = 3,
};

// The estimate of an odometry back end for one instant: a plain value record, copied freely.
// Copies share the vectors behind `features` and `poseTrail` and the mesh: those belong to the
// back end that fills them and are reused from output to output, so a consumer that keeps them
// beyond the output callback copies their contents.
struct Output {
  double time = 0.0;  // seconds, the time of the public pose
  // The frame tag given with the input (the frame set's `number`) for an output made at a frame,
  // the trigger's tag for one made at a trigger; 0 when nothing sets it.
  std::int32_t tag = 0;
  float focalLength = -1.0f;  // pixels; -1 when not set
  bool stationaryVisual = false;
  bool stationaryImu = false;
  std::int32_t status = static_cast<std::int32_t>(OutputStatus::INITIALIZING);
  std::int32_t globalStatus = static_cast<std::int32_t>(GlobalStatus::VIO);
  float trackingQuality = 0.0f;
  bool hasAboveGroundLevel = false;
  double aboveGroundLevelMeters = 0.0;
  bool hasEnuReference = false;
  // Ties the odometry world frame to WGS-84; valid with `hasEnuReference`.
  util::EnuFrame enuReference;
  // The pose is tied to the global (WGS-84) inputs, so it has a global form.
  bool hasGlobalPose = false;
  Eigen::Vector3f angularVelocity = Eigen::Vector3f::Zero();  // rad/s
  Eigen::Vector3f acceleration = Eigen::Vector3f::Zero();     // m/s^2
  // The back end (re)initialised its pose here, so the pose may jump.
  bool poseReset = false;
  bool initialized = false;
  std::shared_ptr<OutputFeatureList> features;
  std::shared_ptr<const mapping::MeshData> mesh;
  std::shared_ptr<PoseTrailList> poseTrail;            // empty pointer: no trail
  PoseTrailEntry pose;                                 // the current pose
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // world coordinates, m/s
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d velocityCovariance = Eigen::Matrix3d::Zero();
  Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d bmaBias = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerTransform = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyroscopeBiasVariance = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerBiasVariance = Eigen::Vector3d::Zero();
  Eigen::Vector3d bmaBiasVariance = Eigen::Vector3d::Zero();
  Eigen::Vector3d accelerometerTransformVariance = Eigen::Vector3d::Zero();

  // Back to the constructor's values, except `tag`, the ENU reference and its flag,
  // `initialized`, the height above ground (its flag is cleared) and the three shared pointers.
  void reset();

  Eigen::Vector3d getPosition() const { return pose.position; }
  void setPosition(const Eigen::Vector3d& position) { pose.position = position; }
  Eigen::Vector4d getOrientation() const { return pose.orientation; }
  void setOrientation(const Eigen::Vector4d& orientation) { pose.orientation = orientation; }
  std::int32_t frameIndex() const { return pose.frameIndex; }
  void setFrameIndex(std::int32_t index) { pose.frameIndex = index; }
  Eigen::Vector3d getVelocity() const { return velocity; }
  void setVelocity(const Eigen::Vector3d& value) { velocity = value; }
  Eigen::Matrix3d getPositionCovariance() const { return positionCovariance; }
  void setPositionCovariance(const Eigen::Matrix3d& value) { positionCovariance = value; }
  Eigen::Matrix3d getVelocityCovariance() const { return velocityCovariance; }
  void setVelocityCovariance(const Eigen::Matrix3d& value) { velocityCovariance = value; }

  Eigen::Vector3d getGyroscopeBias() const { return gyroscopeBias; }
  Eigen::Vector3d getGyroscopeBiasVariance() const { return gyroscopeBiasVariance; }
  void setGyroscopeBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);
  Eigen::Vector3d getAccelerometerBias() const { return accelerometerBias; }
  Eigen::Vector3d getAccelerometerBiasVariance() const { return accelerometerBiasVariance; }
  void setAccelerometerBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);
  Eigen::Vector3d getBmaBias() const { return bmaBias; }
  Eigen::Vector3d getBmaBiasVariance() const { return bmaBiasVariance; }
  void setBmaBias(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);
  Eigen::Vector3d getAccelerometerTransform() const { return accelerometerTransform; }
  Eigen::Vector3d getAccelerometerTransformVariance() const {
    return accelerometerTransformVariance;
  }
  void setAccelerometerTransform(const Eigen::Vector3d& mean, const Eigen::Vector3d& variance);

  // The trail vector behind `poseTrail`, or null.
  PoseTrailList* getPoseTrail() const { return poseTrail.get(); }
  void setPoseTrail(std::shared_ptr<PoseTrailList> trail) { poseTrail = std::move(trail); }

  // Number of trail entries; 0 without a trail.
  std::int32_t poseTrailSize() const;
  // Fields of trail entry n; std::out_of_range for n outside 0 .. size - 1.
  double poseTrailTime(std::int32_t n) const;
  std::int32_t poseTrailFrameIndex(std::int32_t n) const;
  Eigen::Vector3d poseTrailPosition(std::int32_t n) const;
  Eigen::Vector4d poseTrailOrientation(std::int32_t n) const;
  PoseTrailEntry currentPoseEntry() const { return pose; }
  // Entry n becomes {time, no frame, position, orientation} when the trail has one; otherwise
  // nothing happens.
  void setPoseTrailEntry(std::int32_t n, double time, const Eigen::Vector3d& position,
                         const Eigen::Vector4d& orientation);
  // With a trail: grows it to n + 1 entries (zeroed) when n is at or beyond its size, then writes
  // the last entry. Called with n = the current size, it appends. Without a trail nothing happens.
  void putPoseTrailEntry(std::int32_t n, std::int32_t frameIndex, const Eigen::Vector3d& position,
                         const Eigen::Vector4d& orientation, double time);
};

// The public codes of `status` and `globalStatus`. Values above 3 throw std::runtime_error
// "Quorlis error: invalid label".
quorlis::TrackingStatus toApiTrackingStatus(std::uint32_t value);
quorlis::GnssVioOutputStatus toApiGnssVioStatus(std::uint32_t value);

}  // namespace odometry

#endif
