#ifndef QUORLIS_ODOMETRY_INITIALIZATION_INITIAL_POSE_ESTIMATOR_H
#define QUORLIS_ODOMETRY_INITIALIZATION_INITIAL_POSE_ESTIMATOR_H

#include <memory>

#include <Eigen/Core>

#include "odometry/modules/sensor_samples.h"

namespace tracker {
class FrameSet;
}  // namespace tracker

namespace odometry {

struct Parameters;
class PoseTrail;
class VisualizationSink;

// Estimates the device pose before the filter starts, for the VIO initialiser: it dead-reckons
// the IMU from frame to frame over short windows, levels each frame on the mean accelerometer
// vector (turned to a compass heading when the frame brought one), tracks features only to learn
// whether the camera moves, and once enough of the recent frames moved it reports the current
// position, orientation and velocity. The rebuilt history starts at the first external position
// and orientation it was given (the anchors), later at those of the oldest frame in its window.
//
// Orientations are quaternions (w, x, y, z) that rotate world coordinates into device
// coordinates; the world z axis points up. Processing thread only.
class InitialPoseEstimator {
 public:
  struct Result {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    bool valid = false;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    // All zero while not valid.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // world frame
    bool hasAnchorOrientation = false;
    bool hasAnchorPosition = false;
  };

  // Copies the parameters; its feature tracking uses `initPoseMotionAngle` and
  // `initPoseStationaryRatio` in place of the back ends' motion settings. With `requireAnchor`
  // it never becomes ready without an external position. A frame or IMU window of 0 fails the
  // internal check; a negative one throws std::length_error.
  static std::unique_ptr<InitialPoseEstimator> create(const Parameters& parameters,
                                                      bool requireAnchor);
  virtual ~InitialPoseEstimator();

  // Set once enough recent frames moved; never cleared.
  virtual bool isReady() const = 0;
  virtual bool hasAnchorOrientation() const = 0;
  virtual bool hasAnchorPosition() const = 0;
  // Samples with a time not after the previous one enter the windows but are not integrated.
  virtual void addImuSample(const Eigen::Vector3d& acceleration,
                            const Eigen::Vector3d& angularVelocity, double time) = 0;
  // Ignored until an IMU sample has come.
  virtual void processFrame(const std::shared_ptr<const tracker::FrameSet>& frameSet,
                            double time) = 0;
  // External inputs, each belonging to the next frame; the first position (with its covariance)
  // and the first orientation also become the anchors while there are none.
  virtual void addPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                       const Eigen::Matrix3d& covariance) = 0;
  virtual void addPosition(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance) = 0;
  virtual void addHeading(const HeadingSample& heading) = 0;
  virtual void addMagnetometer(const Eigen::Vector3d& field, double time,
                               double declinationDegrees) = 0;
  // The current pose once ready (rebuilding the history); invalid and all zero before.
  virtual Result result() = 0;
  // The anchors: fills what is present (a position brings its covariance) and leaves the rest
  // as given; true only when both anchors are present.
  virtual bool anchorPose(Eigen::Vector3d& position, Eigen::Vector4d& orientation,
                          Eigen::Matrix3d& covariance) const = 0;
  // Not owned; the sink must outlive the estimator or be replaced. The tracking does not get it.
  virtual void setVisualizationSink(VisualizationSink* sink) = 0;
  // The rebuilt history as a pose trail, oldest first: index -1 is the oldest entry and
  // count() - 1 the newest; `featurePosition` and `timestamp` fail the internal check.
  virtual const PoseTrail& trail() const = 0;
};

// `orientation` turned about the world vertical so that its heading matches `reference`'s
// (exactly `orientation` when the two are equal).
Eigen::Vector4d alignYaw(const Eigen::Vector4d& reference, const Eigen::Vector4d& orientation);

}  // namespace odometry

#endif
