/*
 * Decides when the filter can start and with which pose and velocity. The add methods keep the
 * latest sample of each reference input, and process, called once per step, either passes the step
 * to the initial-pose estimator, if there is one, or levels the device from summed accelerometer
 * samples and takes heading and position from the stored inputs, the settings or a carried pose.
 * Both paths end in finish. The returned number is 0 while waiting, 1 when heading or position is
 * still free, 2 when both are fixed and 3 when a velocity comes with them.
 */
#include "odometry/initialization/vio_init.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <stdexcept>

#include <Eigen/Geometry>

#include "odometry/initialization/initial_orientation.h"
#include "odometry/initialization/initial_pose_estimator.h"
#include "odometry/modules/sensor_samples.h"
#include "parameters/parameters.h"
#include "util/errors.h"
#include "util/rotation.h"

namespace odometry {
namespace {

// Beyond this many samples the history is trimmed to the window, and to this many.
constexpr std::size_t kMaxWindowSamples = 2000;
// Components of `imuForward` up to this size count as zero.
constexpr double kNoForwardAxis = 1e-12;
// The slowest velocity whose direction gives the heading.
constexpr double kMinHeadingSpeed = 1.0;
// The result's velocity deviation when the filter keeps its own.
constexpr double kFilterVelocityStdDev = -1.0;

// How much global reference VIO initialisation waits for.
enum class WaitMode {
  NONE = 0,
  GLOBAL_REFERENCE = 1,
  GLOBAL_REFERENCE_AND_VELOCITY = 2,
};

// Any length other than three, the empty list included, means that the setting is absent.
std::optional<Eigen::Vector3d> listOfThree(const std::vector<double>& values) {
  if (values.size() != 3) return std::nullopt;
  return Eigen::Vector3d(values[0], values[1], values[2]);
}

// For a unit quaternion this is the inverse rotation, so it turns an IMU-to-world orientation into
// the world-to-IMU form that results use.
Eigen::Vector4d conjugate(const Eigen::Vector4d& q) {
  return Eigen::Vector4d(q[0], -q[1], -q[2], -q[3]);
}

// The wait for velocity takes precedence. An expected global pose input makes the start wait even
// without `initWaitForGlobalReference`, unless `globalPoseHeadingAlignment` is on.
WaitMode waitMode(const OdometryParameters& p) {
  if (p.initWaitForVelocity) return WaitMode::GLOBAL_REFERENCE_AND_VELOCITY;
  if (p.initWaitForGlobalReference || (p.expectGlobalPoseInput && !p.globalPoseHeadingAlignment)) {
    return WaitMode::GLOBAL_REFERENCE;
  }
  return WaitMode::NONE;
}

class VioInitImpl final : public VioInit {
 public:
  VioInitImpl(const Parameters& parameters, const std::optional<Eigen::Vector3d>& carriedPosition,
              const std::optional<Eigen::Vector4d>& carriedOrientation,
              bool allowInitialPoseEstimator, bool carriedPoseAligned)
      : parameters_(parameters),
        window_(parameters),
        carriedPoseAligned_(carriedPoseAligned),
        mode_(waitMode(parameters.odometry)) {
    const OdometryParameters& p = parameters.odometry;
    // A carried pose counts only when both halves are given. If the heading is to come from motion
    // or alignment, the pose is not stored and its presence raises the wait to the strictest mode;
    // otherwise it is stored just when the start waits for nothing, so it never competes with an
    // awaited reference.
    if (carriedPosition && carriedOrientation) {
      if (p.useHeadingFromVelocityEstimator || p.globalPoseHeadingAlignment) {
        mode_ = WaitMode::GLOBAL_REFERENCE_AND_VELOCITY;
      } else if (mode_ == WaitMode::NONE) {
        carriedPosition_ = carriedPosition;
        carriedOrientation_ = carriedOrientation;
      }
    }
    // Comes after the carried pose has settled `mode_`, because the estimator is told at creation
    // whether a reference is awaited.
    if (p.useHeadingFromVelocityEstimator && allowInitialPoseEstimator) {
      estimator_ = InitialPoseEstimator::create(parameters, mode_ != WaitMode::NONE);
    }
  }

  // The estimator is created in the constructor alone, so after a reset process takes the
  // accelerometer path. The last global pose, heading and magnetometer sample stay, as do the
  // carried pose and the wait mode.
  void reset() override {
    estimator_.reset();
    velocity_.reset();
    window_.clear();
    initialized_ = false;
  }

  bool isInitialized() const override { return initialized_; }

  void addGlobalPose(const GlobalPoseSample& sample) override {
    // With orientation use switched off, a sample that has an orientation is dropped whole, its
    // position included; position-only samples still pass.
    if (sample.hasOrientation() && !parameters_.odometry.useGlobalPoseOrientation) return;
    globalPose_ = sample;
    if (!estimator_) return;
    if (sample.hasOrientation()) {
      // The sample turns the IMU into the world; the estimator takes world-to-IMU orientations.
      estimator_->addPose(sample.position, conjugate(sample.orientation),
                          sample.positionCovariance);
    } else {
      estimator_->addPosition(sample.position, sample.positionCovariance);
    }
  }

  void addMagnetometer(const Eigen::Vector3d& field, double time,
                       double declinationDegrees) override {
    const OdometryParameters& p = parameters_.odometry;
    if (!p.useMagnetometer || !p.magnetometerForInitialHeading) return;
    PreparedMagnetometerSample sample;
    sample.time = time;
    sample.field = field;
    sample.declinationDegrees = declinationDegrees;
    magnetometer_ = sample;
    if (estimator_) estimator_->addMagnetometer(field, time, declinationDegrees);
  }

  void addHeading(const HeadingSample& sample) override {
    if (!parameters_.odometry.useHeadingFusion) return;
    heading_ = sample;
    if (estimator_) estimator_->addHeading(sample);
  }

  void addVelocity(const VelocitySample& sample) override {
    if (parameters_.odometry.useVelocityInput) velocity_ = sample;
  }

  void setExternalInput(bool external) override { externalInput_ = external; }

  int process(const SyncedSample& step, VioInitResult& result) override {
    const OdometryParameters& p = parameters_.odometry;
    result.ready = false;
    const double now = step.imu.time;
    if (p.useVelocityInput && step.hasVelocity) velocity_ = step.velocity;
    if (estimator_) return delegate(step, result);
    // Runs on steps without a frame too, so that the window fills at the IMU's pace, while the
    // decision below is taken only on a step with a frame.
    window_.addSample(now, step.imu.accelerometer);
    if (!step.frameSet) return 0;
    // The stored velocity must belong to this moment, whether it lies before or after it. With a
    // limit of 0.1, one from 4.8 is dropped at 5.0, and a mode that needs a velocity goes on
    // waiting for a fresh one.
    if (velocity_ && std::abs(velocity_->time - now) > p.maxSampleTimeDifference) {
      velocity_.reset();
    }

    bool headingFixed = false;
    bool positionFixed = false;
    // This branch needs no minimum of IMU data, since the tilt comes from the pose and not from
    // gravity. When only the awaited velocity is lacking, the other branch runs and returns 0 at
    // the latest on its own test of the same condition.
    if (globalPose_ && globalPose_->hasOrientation() &&
        !(mode_ == WaitMode::GLOBAL_REFERENCE_AND_VELOCITY && p.useVelocityInput && !velocity_)) {
      // The global pose gives the whole pose.
      result.position = globalPose_->position;
      result.orientation = conjugate(globalPose_->orientation);
      result.velocityStdDev = kFilterVelocityStdDev;
      setVelocity(result);
      headingFixed = positionFixed = true;
    } else {
      const Eigen::Vector4d level = levelOrientation(window_.accelerationSum(now));
      const bool headingUsable = heading_ && horizontalForwardDirection(level, parameters_).valid;
      if (!window_.hasEnoughData(now)) return 0;
      // The direction of a slow velocity says little about the heading. A velocity of (0.6, 0.6,
      // 0) has a norm of about 0.85 and waits; (0.8, 0.8, 0), at about 1.13, goes on.
      if (p.headingFromVelocity &&
          (!globalPose_ || !velocity_ || velocity_->velocity.norm() < kMinHeadingSpeed)) {
        return 0;
      }
      if (mode_ != WaitMode::NONE && p.waitForGlobalPosition && !globalPose_) return 0;
      if (mode_ == WaitMode::GLOBAL_REFERENCE_AND_VELOCITY && p.useVelocityInput && !velocity_) {
        return 0;
      }
      if (mode_ != WaitMode::NONE && !hasHeadingSource(headingUsable)) return 0;

      Eigen::Vector4d orientation;
      if (p.headingFromVelocity) {
        const Eigen::Vector3d forward(parameters_.imuForward[0], parameters_.imuForward[1],
                                      parameters_.imuForward[2]);
        // `level` rotates world into IMU coordinates, so its transpose carries the forward axis
        // into the levelled world, where it can be compared with the velocity.
        const double yaw = velocityYawOffset(velocity_->velocity, forward,
                                             util::quaternionToRotation(level).transpose());
        // Transposed to the world-to-IMU convention of `level`, so that transferYaw combines two
        // orientations of the same kind: the yaw of this turn and the tilt of `level`.
        const Eigen::Matrix3d turn =
            Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix().transpose();
        orientation = transferYaw(util::rotationToQuaternion(turn), level);
        headingFixed = true;
      } else {
        const InitialHeading initial =
            applyInitialHeading(level, parameters_, heading_, magnetometer_);
        orientation = initial.orientation;
        headingFixed = initial.changed;
      }

      // Sources are tried from weak to strong: the origin, a carried position, a global position,
      // and last `initialPosition`, which replaces whatever was chosen. The origin leaves the
      // position free, and a carried position fixes it only if the carried pose was aligned.
      result.position = Eigen::Vector3d::Zero();
      if (globalPose_) {
        result.position = globalPose_->position;
        positionFixed = true;
      } else if (carriedPosition_) {
        result.position = *carriedPosition_;
        positionFixed = carriedPoseAligned_;
      }
      if (const auto initialPosition = listOfThree(p.initialPosition)) {
        result.position = *initialPosition;
        positionFixed = true;
      }

      // Comes after the other heading sources, so the carried yaw replaces theirs. An unaligned
      // carried pose does not fix the heading by itself, but it does not clear a flag set above
      // either.
      if (carriedOrientation_) {
        // The carried yaw on the new tilt.
        orientation = transferYaw(*carriedOrientation_, orientation);
        if (carriedPoseAligned_) headingFixed = true;
      }
      result.orientation = orientation;
      result.velocityStdDev = kFilterVelocityStdDev;
      result.hasVelocity = false;
      // A velocity in world axes means nothing under an arbitrary heading, so it is handed over
      // only once the heading is fixed.
      if (headingFixed) setVelocity(result);
    }

    return finish(result, headingFixed, positionFixed);
  }

  // False without an estimator, in which case the outputs are left untouched.
  bool pendingPose(Eigen::Vector3d& position, Eigen::Vector4d& orientation,
                   Eigen::Matrix3d& covariance) const override {
    return estimator_ && estimator_->anchorPose(position, orientation, covariance);
  }

  void setSharedObject(VisualizationSink* sink) override {
    if (estimator_) estimator_->setVisualizationSink(sink);
  }

 private:
  // The initial-pose estimator decides; its anchors tell whether heading and position are fixed.
  int delegate(const SyncedSample& step, VioInitResult& result) {
    // The IMU sample goes in before the frame of the same step, so that the estimator has the
    // motion up to the frame's time. Unlike the accelerometer path, the result is read on steps
    // without a frame as well.
    estimator_->addImuSample(step.imu.accelerometer, step.imu.gyroscope, step.imu.time);
    if (step.frameSet) estimator_->processFrame(step.frameSet, step.imu.time);
    const InitialPoseEstimator::Result estimate = estimator_->result();
    if (!estimate.valid) return 0;
    result.position = estimate.position;
    result.orientation = estimate.orientation;
    result.hasVelocity = true;
    result.velocity = estimate.velocity;
    result.velocityStdDev = kFilterVelocityStdDev;
    return finish(result, estimate.hasAnchorOrientation, estimate.hasAnchorPosition);
  }

  // Marks the start as done and empties the window, so a later start gathers new samples. External
  // input replaces the deviation of -1 with the configured one. A fixed heading with a free
  // position returns 1, even when a velocity is present.
  int finish(VioInitResult& result, bool headingFixed, bool positionFixed) {
    result.ready = true;
    result.headingFixed = headingFixed;
    result.externalInput = externalInput_;
    if (externalInput_) result.velocityStdDev = parameters_.odometry.externalVelocityStdDev;
    initialized_ = true;
    window_.clear();
    if (headingFixed && positionFixed) return result.hasVelocity ? 3 : 2;
    return 1;
  }

  // Asked only when the start waits for a reference. A non-zero `initialHeadingOffsetDegrees`
  // counts as a source by itself, so setting it ends the wait for a heading even if no sensor has
  // delivered one.
  bool hasHeadingSource(bool headingUsable) const {
    const OdometryParameters& p = parameters_.odometry;
    return (p.useHeadingFusion && heading_ && headingUsable) || carriedOrientation_ ||
           (p.useMagnetometer && p.magnetometerForInitialHeading && magnetometer_) ||
           (p.useVelocityInput && p.headingFromVelocity && velocity_) ||
           p.initialHeadingOffsetDegrees != 0.0f;
  }

  // The stored velocity, else `initialVelocity` when it holds three values, else none.
  void setVelocity(VioInitResult& result) const {
    if (velocity_) {
      result.hasVelocity = true;
      result.velocity = velocity_->velocity;
    } else if (const auto initial = listOfThree(parameters_.odometry.initialVelocity)) {
      result.hasVelocity = true;
      result.velocity = *initial;
    }
  }

  const Parameters& parameters_;
  InitAccelerometerWindow window_;
  std::optional<GlobalPoseSample> globalPose_;
  std::optional<VelocitySample> velocity_;
  std::optional<PreparedMagnetometerSample> magnetometer_;
  std::optional<HeadingSample> heading_;
  bool initialized_ = false;
  // Stored together with `carriedOrientation_` or not at all, and only while `mode_` is NONE.
  std::optional<Eigen::Vector3d> carriedPosition_;
  bool carriedPoseAligned_;
  std::optional<Eigen::Vector4d> carriedOrientation_;
  WaitMode mode_;
  bool externalInput_ = false;
  // Null selects the accelerometer path in process.
  std::unique_ptr<InitialPoseEstimator> estimator_;
};

}  // namespace

InitAccelerometerWindow::InitAccelerometerWindow(const Parameters& parameters)
    : windowSeconds_(parameters.odometry.initAccelerationWindow),
      minDuration_(parameters.odometry.initMinImuDuration),
      overrideAcceleration_(listOfThree(parameters.odometry.initPoseAcceleration)) {}

// Measures the time back to the oldest sample kept, not the number of samples: with a minimum of
// 0.5 and the oldest at 2.0, 2.25 is too early and 2.5 is enough. Trimming in addSample moves that
// oldest sample forward.
bool InitAccelerometerWindow::hasEnoughData(double now) const {
  return !samples_.empty() && now - samples_.front().time >= minDuration_;
}

void InitAccelerometerWindow::addSample(double time, const Eigen::Vector3d& acceleration) {
  samples_.push_back({time, acceleration});
  // Older samples stay until the cap is passed, which is why accelerationSum makes its own cut by
  // age. At 200 samples a second and a window of 1 s, the sample number 2001 triggers a trim that
  // leaves about 200.
  if (samples_.size() <= kMaxWindowSamples) return;
  auto firstYoung = samples_.begin();
  while (firstYoung != samples_.end() && !(time - firstYoung->time < windowSeconds_)) ++firstYoung;
  // Samples that all share one time are all young: the oldest go beyond the cap, so that the
  // history stays bounded (the levelling needs only the direction of the sum).
  const std::size_t young = static_cast<std::size_t>(samples_.end() - firstYoung);
  if (young > kMaxWindowSamples) {
    firstYoung += static_cast<std::ptrdiff_t>(young - kMaxWindowSamples);
  }
  samples_.erase(samples_.begin(), firstYoung);
}

// An override replaces the measured sum but not the wait, since hasEnoughData still looks at the
// samples. The warning is printed once per window object, and clearing the samples here is not
// needed, as each call sums afresh.
Eigen::Vector3d InitAccelerometerWindow::accelerationSum(double now) {
  if (overrideAcceleration_) {
    if (!warnedOverride_) {
      std::fprintf(stderr, "Quorlis WARN: %s: -initPoseAcceleration=[%.2f, %.2f, %.2f]\n",
                   "VIO init", overrideAcceleration_->x(), overrideAcceleration_->y(),
                   overrideAcceleration_->z());
      warnedOverride_ = true;
    }
    return *overrideAcceleration_;
  }
  auto first = samples_.begin();
  while (first != samples_.end() && !(now - first->time < windowSeconds_)) ++first;
  // No sample young enough: all of them.
  if (first == samples_.end()) first = samples_.begin();
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (auto it = first; it != samples_.end(); ++it) sum += it->acceleration;
  return sum;
}

VioInit::~VioInit() = default;

std::unique_ptr<VioInit> VioInit::create(const Parameters& parameters,
                                         const std::optional<Eigen::Vector3d>& carriedPosition,
                                         const std::optional<Eigen::Vector4d>& carriedOrientation,
                                         bool allowInitialPoseEstimator, bool carriedPoseAligned) {
  // Checked at creation because process turns this axis towards the velocity, and a vector with
  // all components near zero has no direction to turn. One component above the limit is enough.
  const bool hasForwardAxis = std::abs(parameters.imuForward[0]) > kNoForwardAxis ||
                              std::abs(parameters.imuForward[1]) > kNoForwardAxis ||
                              std::abs(parameters.imuForward[2]) > kNoForwardAxis;
  if (parameters.odometry.headingFromVelocity && !hasForwardAxis) {
    util::fail(
        "`headingFromVelocity: true` requires `imuForward` in `calibration.json`.\n"
        "See the user manual on how to set it.");
  }
  return std::make_unique<VioInitImpl>(parameters, carriedPosition, carriedOrientation,
                                       allowInitialPoseEstimator, carriedPoseAligned);
}

}  // namespace odometry
