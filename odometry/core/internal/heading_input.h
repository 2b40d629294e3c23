#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_HEADING_INPUT_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_HEADING_INPUT_H

// The direction inputs of the EKF odometry's steps, applied at the trail pose nearest to the
// sample: the prepared magnetometer field as a heading update (once the back end is initialised),
// and compass headings through the heading fusion (odometry/modules/heading_fusion.h) when
// `useHeadingFusion` is on.

#include <memory>

namespace odometry {

class Ekf;
class EkfPoseTrail;
class HeadingFusion;
class TimeScaledVariance;
struct OdometrySession;
struct SyncedSample;

class HeadingInput {
 public:
  // Everything given must outlive this.
  HeadingInput(OdometrySession& session, Ekf& filter, const EkfPoseTrail& poseTrail);
  ~HeadingInput();

  // The sample's magnetometer field, then its heading.
  void apply(const SyncedSample& sample, bool initialized);

 private:
  void applyMagnetometer(const SyncedSample& sample, bool initialized);
  void applyHeading(const SyncedSample& sample);

  OdometrySession& session_;
  Ekf& filter_;
  const EkfPoseTrail& poseTrail_;
  std::unique_ptr<HeadingFusion> headingFusion_;
  std::unique_ptr<TimeScaledVariance> magnetometerNoise_;
};

}  // namespace odometry

#endif
