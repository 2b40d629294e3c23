#ifndef QUORLIS_ODOMETRY_MODULES_GLOBAL_POSE_FUSION_H
#define QUORLIS_ODOMETRY_MODULES_GLOBAL_POSE_FUSION_H

#include <memory>
#include <optional>

#include <Eigen/Core>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;
class PoseTrail;

// What the filter should do with one global pose sample, applied in the order of the fields at
// the trail pose nearest to the sample time. Every flag is false and every value zero unless set.
struct GlobalPoseMeasurement {
  double time = 0.0;
  // Move the whole estimate so that the pose gets this position (and keeps its orientation).
  bool resetPosition = false;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // The same with x, y only; the height stays.
  bool resetHorizontalPosition = false;
  Eigen::Vector2d horizontalPosition = Eigen::Vector2d::Zero();
  // Give the pose this orientation at its present position.
  bool resetOrientation = false;
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  // Turn the pose about the vertical by yawAngle (radians).
  bool rotateYaw = false;
  double yawAngle = 0.0;
  // A position measurement (horizontal only when horizontalUpdate and the parameters' horizontal
  // mode are set).
  bool positionUpdate = false;
  Eigen::Vector3d updatePosition = Eigen::Vector3d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
  bool horizontalUpdate = false;
  bool altitudeUpdate = false;
  double altitude = 0.0;
  double altitudeStdDev = 0.0;
  bool orientationUpdate = false;
  Eigen::Vector4d updateOrientation = Eigen::Vector4d::Zero();
  double orientationVariance = 0.0;
};

// Turns global pose samples (GNSS fixes and external poses, east-north-up) into instructions for
// the filter. The first usable sample aligns the odometry's world with the global one (position,
// and yaw when the sample has an orientation; for samples without one, optionally by comparing the
// directions of travel over `globalPoseHeadingAlignmentDistance`); once aligned, samples become
// position (and orientation) updates whose covariance comes from per-kind noise models (1 s
// nominal interval, the squared noise scales of the kind). Keeps the last 30 samples that found a
// trail pose for pairing with camera frames.
class GlobalPoseFusion {
 public:
  // Keeps a reference to `parameters`, which must outlive the module; `aligned` says whether the
  // odometry's world is aligned with the global one already.
  static std::unique_ptr<GlobalPoseFusion> create(const Parameters& parameters, bool aligned);
  virtual ~GlobalPoseFusion();

  // For samples with an orientation. Throws std::out_of_range for a kind other than 0 or 1,
  // changing nothing.
  virtual GlobalPoseMeasurement measurement(const GlobalPoseSample& sample,
                                            const PoseTrail& trail) = 0;
  // For samples without one; the same error.
  virtual GlobalPoseMeasurement measurementWithHeadingAlignment(const GlobalPoseSample& sample,
                                                                const PoseTrail& trail) = 0;
  // When the measurement of `sample` (by the function its orientation calls for) would move an
  // estimate whose position is aligned already, to align its yaw too (by the sample's
  // orientation, or by the directions of travel): the covariance of the sample's position that
  // its later updates would have, to test it against the estimate first. Empty for the first
  // alignment, which decides where the estimate is, for samples that are updates (tested as they
  // are applied) and with `globalPoseAlwaysReset`, which asks for every reset. Changes nothing.
  virtual std::optional<Eigen::Matrix3d> realignmentCovariance(const GlobalPoseSample& sample,
                                                               const PoseTrail& trail) const = 0;
  // Only keeps the sample for pairing with camera frames, as the measurements do (when it finds a
  // trail pose): for a back end that hands global poses on instead of measuring them.
  virtual void keepSample(const GlobalPoseSample& sample, const PoseTrail& trail) = 0;
  virtual bool isAligned() const = 0;
  virtual void setAligned() = 0;
  // Back to not aligned, without anchors or kept samples.
  virtual void reset() = 0;
  // Takes the kept samples up to time t (the difference evaluated in single precision) and gives
  // the newest of them; false when there is none.
  virtual bool popSampleUpTo(double t, GlobalPoseSample& sample) = 0;
  // A position update was issued less than 5 s before t.
  virtual bool hasRecentSample(double t) const = 0;
};

}  // namespace odometry

#endif
