#ifndef QUORLIS_ODOMETRY_CORE_TRACKING_STATUS_H
#define QUORLIS_ODOMETRY_CORE_TRACKING_STATUS_H

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/core/output.h"
#include "odometry/modules/sensor_samples.h"

namespace tracker {
class FrameSet;
}

namespace odometry {

struct Parameters;
struct TrackingResult;
class VisualizationSink;

// Turns evidence about the odometry's health into a tracking state and a quality in [0, 1]. The
// quality is the product of six components, labelled by util::monitoringCategoryNames:
// "Monitoring" (raised after a re-initialisation), "Visual updates" (too few accepted tracks; at
// once the largest penalty when for more than `trackingStatusMaxTimeWithoutVisualUpdates` every
// frame had its view lost and no accepted visual update, the IMU alone carrying the estimate),
// "Pose trail match" (past trail poses moved since first seen), "Pose trail length" (the trail
// covers too little time), "Gravity direction" (the mean accelerometer direction strays from the
// vertical) and "Data gap" (gaps in the frame or IMU stream). Each but the last is 1 minus a
// penalty over `trackingStatusPenaltyMax`; penalties grow while a symptom lasts and shrink when it
// ends. The state follows the quality through the LOST, recovery and tracking thresholds, with a
// hold time after a LOST verdict, and a LOST latch set by a global position far from the odometry
// until reset. Processing thread only.
class TrackingStatus {
 public:
  enum class State : int { INIT = 0, TRACKING = 1, DEGRADED = 2, LOST = 3 };

  // Reference pose of one frame for the pose-trail match.
  struct SnapshotEntry {
    int frameIndex = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  };

  // The parameter record must outlive the status.
  static std::unique_ptr<TrackingStatus> create(const Parameters& parameters);
  virtual ~TrackingStatus();

  // INIT 0, TRACKING and DEGRADED 2, LOST 3 (the codes of Output::status).
  virtual int outputStatus() const = 0;
  virtual bool isTracking() const = 0;
  virtual bool isTrackingOrDegraded() const = 0;
  // 0 when LOST; otherwise recomputes the components: 1 after a tracking result with its reset
  // flag, else their product.
  virtual float updateQuality() = 0;
  virtual void setReinitPenalty() = 0;
  // Tested and accepted track counts of a visual update at time t. `viewLost`: the frame's images
  // can give no visual update, being unchanged from the frame before (a frozen or black view) or
  // continuing none of its tracks (unrelated images, random noise); a view that merely shows
  // little (no tracks, none due for an update yet) is not lost.
  virtual void addFrameCounts(int tested, int accepted, double t, double frameRate,
                              bool viewLost) = 0;
  // A visual update at time t whose tracks were followed but showed no parallax (a device at
  // rest): it measured nothing, so the visual penalty stays as it was.
  virtual void addFrameWithoutParallax(double t, double frameRate) = 0;
  virtual void updateState(const TrackingResult& result, double t) = 0;
  // LOST, with no recovery before t + max(0.5, `trackingStatusLostHoldTime`).
  virtual void setLost(double t) = 0;
  // Latches LOST when the horizontal distance of the odometry position from a global position,
  // in units of the global horizontal covariance, reaches `trackingStatusGlobalSigmaThreshold`
  // (and the full distance is at least `trackingStatusGlobalMinDistance` when that is positive).
  virtual void checkGlobalPositionDistance(const Eigen::Vector3d& globalPosition,
                                           const Eigen::Matrix3d& globalCovariance,
                                           const Eigen::Vector3d& odometryPosition) = 0;
  virtual void updatePoseTrail(const PoseTrailList& trail, const tracker::FrameSet& frames,
                               double span, double frameRate) = 0;
  virtual void addImuSample(const ImuSample& sample, double imuRate) = 0;
  virtual void clearFrameLists() = 0;
  // "INIT", "" while tracking, "DEGRADED", "LOST".
  virtual std::string stateName() const = 0;
  virtual void reset() = 0;
  virtual void setVisualizationSink(VisualizationSink* sink) = 0;

  virtual State state() const = 0;
  // The components of the last evaluation, in label order.
  virtual const std::array<float, 6>& componentQualities() const = 0;
};

}  // namespace odometry

#endif
