/*
 * Decides for each global pose sample whether the filter should reset its pose, turn its yaw or
 * take a measurement, and returns that as a GlobalPoseMeasurement. Two flags, positionAligned_ and
 * yawAligned_, steer this: samples with an orientation set both at once, while samples without one
 * set the position first and the yaw after enough travel. The measuring calls change these flags,
 * the anchors and the kept samples, so each sample should be measured once. realignmentCovariance
 * only reads this state and must be asked before the measurement it concerns.
 */
#include "odometry/modules/global_pose_fusion.h"

#include <array>
#include <cmath>
#include <deque>
#include <optional>
#include <stdexcept>

#include "odometry/modules/pose_trail.h"
#include "odometry/modules/time_scaled_variance.h"
#include "parameters/parameters.h"
#include "util/errors.h"
#include "util/geodesy.h"
#include "util/rotation.h"

namespace odometry {
namespace {

constexpr std::size_t kKeptSamples = 30;
// A sample younger than this counts as recent.
constexpr double kRecentTime = 5.0;

// Inverts a unit quaternion stored with its scalar part first. It brings a sample's orientation
// into the direction used by the trail's orientations.
Eigen::Vector4d conjugate(const Eigen::Vector4d& q) {
  return Eigen::Vector4d(q[0], -q[1], -q[2], -q[3]);
}

// The noise-model index of the sample's kind.
std::size_t checkedKind(const GlobalPoseSample& sample) {
  const auto kind = static_cast<std::int32_t>(sample.kind);
  if (kind != static_cast<std::int32_t>(slam::PoseSampleSource::GNSS) &&
      kind != static_cast<std::int32_t>(slam::PoseSampleSource::EXTERNAL_POSE)) {
    // Both measuring functions call this before touching any state, and the returned value indexes
    // the two-element noise arrays.
    throw std::out_of_range(util::formatMessage(
        "Quorlis error: global pose kind %d is neither 0 (GNSS) nor 1 (external pose).", kind));
  }
  return static_cast<std::size_t>(kind);
}

class GlobalPoseFusionImpl final : public GlobalPoseFusion {
 public:
  GlobalPoseFusionImpl(const Parameters& parameters, bool aligned)
      : parameters_(parameters), positionAligned_(aligned), yawAligned_(aligned) {
    for (std::int32_t kind = 0; kind < 2; ++kind) {
      const double o = parameters.globalOrientationNoiseScale(kind);
      const double p = parameters.globalPositionNoiseScale(kind);
      // The parameters are scales of standard deviations while the models work in variances, hence
      // the squares: a scale of 3 enters as 9.
      orientationNoise_[kind] = TimeScaledVariance::create(1.0, o * o);
      positionNoise_[kind] = TimeScaledVariance::create(1.0, p * p);
    }
    const double a = parameters.odometry.globalAltitudeStdDev;
    altitudeNoise_ = TimeScaledVariance::create(1.0, a * a);
  }

  GlobalPoseMeasurement measurement(const GlobalPoseSample& sample,
                                    const PoseTrail& trail) override {
    const std::size_t kind = checkedKind(sample);
    const OdometryParameters& p = parameters_.odometry;
    GlobalPoseMeasurement result;
    result.time = sample.time;
    // Without a trail pose for this time there is nothing to correct, so the result carries only
    // the time and the sample is not kept.
    const std::optional<int> index = trail.nearestIndex(sample.time, 0.0);
    if (!index) return result;
    // Comes before the fusion switch, so samples can be paired with frames even when they do not
    // correct the filter.
    keep(sample);
    if (!p.useGlobalPoseFusion) return result;

    const Eigen::Vector4d sampleOrientation = conjugate(sample.orientation);
    // With globalPoseAlwaysReset this branch is never taken, and every sample goes through the
    // alignment below.
    if (positionAligned_ && yawAligned_ && !p.globalPoseAlwaysReset) {
      positionUpdate(sample, kind, false, result);
      if (p.useGlobalPoseOrientation) {
        double variance = orientationNoise_[kind]->value(sample.time);
        // A sample variance of zero or less means the model's value stands alone. With a model
        // value of 0.04, a sample variance of 0.5 gives 0.02 and one of 0 gives 0.04.
        if (sample.orientationVariance > 0.0) variance *= sample.orientationVariance;
        result.orientationUpdate = true;
        result.updateOrientation = sampleOrientation;
        result.orientationVariance = variance;
      }
      return result;
    }
    // Alignment: move the trail pose onto the sample and turn it about the vertical by the yaw
    // between the two orientations.
    const Eigen::Matrix3d trailRotation = util::quaternionToRotation(trail.orientation(*index));
    resetPosition(sample, result);
    const Eigen::Matrix3d yaw = util::yawOnlyRotation(
        util::quaternionToRotation(sampleOrientation).transpose() * trailRotation);
    result.resetOrientation = true;
    // Only yaw changes and the trail's tilt stays. If the two orientations differ by yaw alone,
    // the result equals the sample's orientation.
    result.orientation = util::rotationToQuaternion(trailRotation * yaw.transpose());
    positionAligned_ = yawAligned_ = true;
    return result;
  }

  GlobalPoseMeasurement measurementWithHeadingAlignment(const GlobalPoseSample& sample,
                                                        const PoseTrail& trail) override {
    const std::size_t kind = checkedKind(sample);
    const OdometryParameters& p = parameters_.odometry;
    GlobalPoseMeasurement result;
    result.time = sample.time;
    if (!p.useGlobalPoseFusion) return result;
    if (!trail.nearestIndex(sample.time, 0.0)) return result;
    // The position can be aligned from a single sample, unlike the yaw, so it is reset at once and
    // the yaw follows later.
    if (!positionAligned_) {
      resetPosition(sample, result);
      positionAligned_ = true;
    }
    // The order of the operands matters, since alignYaw changes state: it stores the anchors or
    // completes the alignment. It returns false while travel is too short, and only then can the
    // height be used. With heading alignment switched off, no height update is issued.
    if (p.globalPoseHeadingAlignment && !yawAlignmentDone_ && !alignYaw(sample, trail, result) &&
        !p.globalPoseHorizontalOnly && !yawAligned_) {
      // Until the yaw is aligned, the sample's height still helps.
      result.altitudeUpdate = true;
      result.altitude = sample.position.z();
      // Model variance times the sample's height variance, then the root: 4 and 9 give a standard
      // deviation of 6.
      result.altitudeStdDev =
          std::sqrt(altitudeNoise_->value(sample.time) * sample.positionCovariance(2, 2));
    }
    // Also true for the very sample in which alignYaw succeeded, so that sample yields a reset and
    // an update together.
    if (yawAligned_) positionUpdate(sample, kind, true, result);
    keep(sample);
    return result;
  }

  std::optional<Eigen::Matrix3d> realignmentCovariance(const GlobalPoseSample& sample,
                                                       const PoseTrail& trail) const override {
    const OdometryParameters& p = parameters_.odometry;
    if (!p.useGlobalPoseFusion || p.globalPoseAlwaysReset || !positionAligned_) return std::nullopt;
    if (!trail.nearestIndex(sample.time, 0.0)) return std::nullopt;
    const auto kind = static_cast<std::int32_t>(sample.kind);
    // An unknown kind gives an empty answer here instead of the exception that the measuring
    // functions throw.
    if (kind < 0 || kind >= static_cast<std::int32_t>(positionNoise_.size())) return std::nullopt;
    // Mirrors the two measuring functions: an orientation aligns the yaw at once, while other
    // samples must first have travelled far enough from the anchor.
    const bool realigns = sample.hasOrientation() ? !yawAligned_ : headingAlignmentDue(sample);
    if (!realigns) return std::nullopt;
    const double scale = parameters_.globalPositionNoiseScale(kind);
    // Uses the squared scale directly and leaves positionNoise_ alone. A scale of 2 multiplies the
    // sample's covariance by 4.
    return Eigen::Matrix3d(scale * scale * sample.positionCovariance);
  }

  void keepSample(const GlobalPoseSample& sample, const PoseTrail& trail) override {
    if (trail.nearestIndex(sample.time, 0.0)) keep(sample);
  }

  bool isAligned() const override { return positionAligned_ && yawAligned_; }

  void setAligned() override { positionAligned_ = yawAligned_ = true; }

  void reset() override {
    // Clearing yawAlignmentDone_ as well lets the alignment by travel run again. The noise models
    // are not recreated.
    positionAligned_ = yawAligned_ = yawAlignmentDone_ = false;
    globalAnchor_.reset();
    odometryAnchor_.reset();
    // Hides the old lastSampleTime_, which therefore needs no reset.
    hasSample_ = false;
    recentSamples_.clear();
  }

  bool popSampleUpTo(double t, GlobalPoseSample& sample) override {
    bool found = false;
    // Samples sit in order of arrival and the loop stops at the first one later than t. With
    // samples at 1.0, 1.1 and 1.2 and t = 1.15, the first two are removed, 1.1 is returned and 1.2
    // stays.
    while (!recentSamples_.empty() && static_cast<float>(t - recentSamples_.front().time) >= 0.0f) {
      sample = recentSamples_.front();
      recentSamples_.pop_front();
      found = true;
    }
    // When this is false the caller's sample has not been written.
    return found;
  }

  bool hasRecentSample(double t) const override {
    // The flag keeps the initial time of 0 from counting as a sample. An update 4.9 s old is
    // recent, one 5.0 s old is not.
    return hasSample_ && t - lastSampleTime_ < kRecentTime;
  }

 private:
  void keep(const GlobalPoseSample& sample) {
    // Appending before trimming means that the oldest sample makes room for the newest.
    recentSamples_.push_back(sample);
    while (recentSamples_.size() > kKeptSamples) recentSamples_.pop_front();
  }

  void resetPosition(const GlobalPoseSample& sample, GlobalPoseMeasurement& result) const {
    if (parameters_.odometry.globalPoseHorizontalOnly) {
      result.resetHorizontalPosition = true;
      result.horizontalPosition = sample.position.head<2>();
    } else {
      result.resetPosition = true;
      result.position = sample.position;
    }
  }

  void positionUpdate(const GlobalPoseSample& sample, std::size_t kind, bool horizontal,
                      GlobalPoseMeasurement& result) {
    const double variance = positionNoise_[kind]->value(sample.time);
    result.positionUpdate = true;
    result.updatePosition = sample.position;
    result.positionCovariance = variance * sample.positionCovariance;
    result.horizontalUpdate = horizontal;
    // Only updates are recorded here, so a sample that merely reset the position does not count
    // for hasRecentSample.
    hasSample_ = true;
    lastSampleTime_ = sample.time;
  }

  // The displacement alignment would turn the yaw (and move the position) at this sample.
  bool headingAlignmentDue(const GlobalPoseSample& sample) const {
    if (!parameters_.odometry.globalPoseHeadingAlignment || yawAlignmentDone_ || !globalAnchor_) {
      return false;
    }
    // Straight horizontal distance from the anchor, not path length: from (0, 0) to (3, 4) it is
    // 5, which meets a required distance of 5. Walking a loop back to the start does not qualify.
    const Eigen::Vector2d travel = sample.position.head<2>() - globalAnchor_->head<2>();
    return travel.norm() >= parameters_.odometry.globalPoseHeadingAlignmentDistance;
  }

  // One step of the displacement alignment: true when it turned the yaw in this sample.
  bool alignYaw(const GlobalPoseSample& sample, const PoseTrail& trail,
                GlobalPoseMeasurement& result) {
    const Eigen::Vector3d odometryPosition = latestTrailPose(trail).topRightCorner<3, 1>();
    if (!globalAnchor_) {
      // Both anchors are taken in the same call, so the two displacements compared later start
      // together.
      globalAnchor_ = sample.position;
      odometryAnchor_ = odometryPosition;
      return false;
    }
    if (!headingAlignmentDue(sample)) return false;
    const Eigen::Vector2d travel = sample.position.head<2>() - globalAnchor_->head<2>();
    const Eigen::Vector3d odometryTravel = odometryPosition - *odometryAnchor_;
    result.rotateYaw = true;
    // Odometry heading minus global heading: odometry travel along y and global travel along x
    // give 90 degrees. The difference is not wrapped, so headings of 170 and -170 degrees give
    // 340, the same turn as -20.
    result.yawAngle =
        std::atan2(odometryTravel.y(), odometryTravel.x()) - std::atan2(travel.y(), travel.x());
    resetPosition(sample, result);
    // yawAlignmentDone_ stops this alignment from starting over with new anchors once the old ones
    // are dropped.
    yawAligned_ = yawAlignmentDone_ = true;
    globalAnchor_.reset();
    odometryAnchor_.reset();
    return true;
  }

  const Parameters& parameters_;
  std::deque<GlobalPoseSample> recentSamples_;
  bool positionAligned_;
  bool yawAligned_;
  // Separate from yawAligned_, which can also be set by the constructor, setAligned or a sample
  // with an orientation. In those cases the alignment by travel may still run once.
  bool yawAlignmentDone_ = false;
  bool hasSample_ = false;
  double lastSampleTime_ = 0.0;
  // Indexed by the sample kind.
  std::array<std::unique_ptr<TimeScaledVariance>, 2> orientationNoise_;
  std::array<std::unique_ptr<TimeScaledVariance>, 2> positionNoise_;
  std::unique_ptr<TimeScaledVariance> altitudeNoise_;
  // Where the displacement alignment started, in the global and in the odometry's world.
  std::optional<Eigen::Vector3d> globalAnchor_;
  std::optional<Eigen::Vector3d> odometryAnchor_;
};

}  // namespace

GlobalPoseFusion::~GlobalPoseFusion() = default;

std::unique_ptr<GlobalPoseFusion> GlobalPoseFusion::create(const Parameters& parameters,
                                                           bool aligned) {
  return std::make_unique<GlobalPoseFusionImpl>(parameters, aligned);
}

}  // namespace odometry
