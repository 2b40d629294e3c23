#ifndef QUORLIS_ODOMETRY_INITIALIZATION_VIO_INIT_H
#define QUORLIS_ODOMETRY_INITIALIZATION_VIO_INIT_H

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;
struct SyncedSample;

// The accelerometer history that levels the initial orientation.
class InitAccelerometerWindow {
 public:
  // `initAccelerationWindow` is the age below which samples are summed, `initMinImuDuration` the
  // history needed; `initPoseAcceleration` with exactly 3 values replaces the measured sum.
  explicit InitAccelerometerWindow(const Parameters& parameters);

  void clear() { samples_.clear(); }
  // Holds at least `initMinImuDuration` of samples before `now`.
  bool hasEnoughData(double now) const;
  void addSample(double time, const Eigen::Vector3d& acceleration);
  // The sum (not the mean) of the samples younger than the window at `now` (of all samples when
  // none is that young). The replacing acceleration instead, with a warning the first time.
  Eigen::Vector3d accelerationSum(double now);

 private:
  struct Sample {
    double time;
    Eigen::Vector3d acceleration;
  };

  double windowSeconds_;
  double minDuration_;
  std::optional<Eigen::Vector3d> overrideAcceleration_;
  bool warnedOverride_ = false;
  std::vector<Sample> samples_;
};

// The initial filter state that VIO initialisation gives.
struct VioInitResult {
  bool ready = false;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // (w, x, y, z), mapping world into IMU coordinates.
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  bool hasVelocity = false;
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  // Standard deviation of the initial velocity; -1 keeps the filter's own.
  double velocityStdDev = 0.0;
  // The heading comes from a real source (the filter's prior may then hold it).
  bool headingFixed = false;
  bool externalInput = false;
};

// Decides when the filter may start and with which state. It collects the steps' inputs, levels
// the IMU from the accelerometer and resolves the heading from the sources the configuration asks
// for. Nothing happens without camera frames in the step; a global pose with an orientation starts
// the filter at once; otherwise `initMinImuDuration` of accelerometer data is needed and, as
// configured, a global position, a velocity and a heading source.
//
// How much global reference to wait for (the mode): 2 (global position and heading, and a
// velocity) with `initWaitForVelocity`; else 1 (global position and heading) with
// `initWaitForGlobalReference`, or `expectGlobalPoseInput` without `globalPoseHeadingAlignment`;
// else 0.
class VioInit {
 public:
  // A pose carried over from an earlier odometry (both parts given) is kept in mode 0 only; with
  // `useHeadingFromVelocityEstimator` or `globalPoseHeadingAlignment` it is dropped and the mode
  // becomes 2. Throws std::invalid_argument when `useHeadingFromVelocityEstimator` asks for the
  // heading-from-velocity estimator (allowHeadingFromVelocity), which this engine does not have,
  // and std::runtime_error when `headingFromVelocity` is set without `imuForward`. Keeps a
  // reference to `parameters`, which must outlive the module.
  static std::unique_ptr<VioInit> create(const Parameters& parameters,
                                         const std::optional<Eigen::Vector3d>& carriedPosition,
                                         const std::optional<Eigen::Vector4d>& carriedOrientation,
                                         bool allowHeadingFromVelocity, bool carriedPoseAligned);
  virtual ~VioInit();

  // Not initialised again: forgets the velocity and the accelerometer history (global pose,
  // magnetometer, heading and carried pose stay).
  virtual void reset() = 0;
  virtual bool isInitialized() const = 0;
  // A position-only sample is kept; one with an orientation only with `useGlobalPoseOrientation`.
  virtual void addGlobalPose(const GlobalPoseSample& sample) = 0;
  // Kept with `useMagnetometer` and `magnetometerForInitialHeading`.
  virtual void addMagnetometer(const Eigen::Vector3d& field, double time,
                               double declinationDegrees) = 0;
  // Kept with `useHeadingFusion`.
  virtual void addHeading(const HeadingSample& sample) = 0;
  // Kept with `useVelocityInput`.
  virtual void addVelocity(const VelocitySample& sample) = 0;
  // The result then carries `externalVelocityStdDev` as its velocity deviation.
  virtual void setExternalInput(bool external) = 0;
  // One step: 0 while waiting; 1 initialised; 2 with a fixed heading and position; 3 also with a
  // velocity. `result` is filled when the return value is not 0.
  virtual int process(const SyncedSample& step, VioInitResult& result) = 0;
  // A provisional pose to publish while waiting: position, orientation (w, x, y, z) and position
  // covariance (m²). Only an initial-pose estimator gives one, and this engine's initialiser has
  // none, so it answers false.
  virtual bool pendingPose(Eigen::Vector3d& position, Eigen::Vector4d& orientation,
                           Eigen::Matrix3d& positionCovariance) const = 0;
};

}  // namespace odometry

#endif
