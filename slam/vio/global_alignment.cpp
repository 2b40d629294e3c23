/*
 * Ties the map to global coordinates in two stages. Incoming global pose samples are first moved
 * to a key frame and kept as pending records; once such records have become absolute-pose sources
 * of the map's key frames, the alignment module derives from them one transform from map to global
 * coordinates. It uses a single pose with orientation where that is allowed, and otherwise fits
 * yaw and translation to the two sets of positions. Once aligned, the module keeps its answer and
 * ignores later maps.
 */
#include "slam/vio/global_alignment.h"

#include <cmath>
#include <complex>
#include <limits>

#include <Eigen/Geometry>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "util/geodesy.h"
#include "util/rotation.h"

namespace slam {

void addPendingGlobalPose(const SlamMap& map, const VioFrameInput& frameInput,
                          PendingGlobalPoses& pendingPoses,
                          const odometry::Parameters& parameters) {
  if (frameInput.hasGlobalPose == 0 || !parameters.slam.useAbsolutePosePrior) return;
  const PoseSampleMaybeWgs& global = frameInput.globalPose;
  // An orientation of exact zeros means that the sample has none.
  const bool useOrientation =
      parameters.slam.absolutePosePriorUseOrientation && !global.orientation.isZero(0.0);

  const double t = global.time;
  const KeyFrame* newer = nullptr;
  const KeyFrame* older = nullptr;
  // Looks for neighbouring key frames with older time < t <= newer time. With key frames at 1, 2
  // and 3 s, a sample at 2.5 s falls between 2 and 3, and one at 2 s belongs to the pair 1 and 2.
  // A sample later than the newest key frame, or not later than the oldest, finds no pair and is
  // dropped.
  for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
    if (newer != nullptr && keyFrame.time < t && t <= newer->time) {
      older = &keyFrame;
      break;
    }
    newer = &keyFrame;
  }
  if (older == nullptr) return;

  const auto kind = static_cast<std::int32_t>(global.source);
  const double positionScale = parameters.globalPositionNoiseScale(kind);
  // Records are keyed by the newer key frame, so a second sample for the same one overwrites the
  // first.
  PoseSource::Sample& record = pendingPoses[newer->id];
  record.time = newer->time;
  // A covariance grows with the square of the noise scale: a scale of 2 multiplies it by 4.
  record.positionCovariance = global.positionCovariance * (positionScale * positionScale);
  record.hasOrientation = useOrientation;
  // Moving the sample to the newer key frame takes its orientation, so without one the position is
  // recorded as measured. The infinite variance marks the identity orientation as carrying no
  // information.
  if (!useOrientation) {
    record.position = global.position;
    record.orientation = Eigen::Quaterniond::Identity();
    record.orientationCovariance.setZero();
    record.orientationCovariance.diagonal().setConstant(std::numeric_limits<double>::infinity());
    return;
  }
  // The search guarantees older time < t <= newer time, so the divisor is positive and w lies
  // above 0 and at most at 1. Times 1 and 2 s with a sample at 1.75 s give 0.75.
  const double w = (t - older->time) / (newer->time - older->time);
  const util::Transform atSample = util::Transform::make(
      older->pose.translation + w * (newer->pose.translation - older->pose.translation),
      util::slerp(older->pose.rotation, w, newer->pose.rotation));
  // The interpolated pose as seen from the newer key frame. Its inverse, applied to the global
  // sample below, gives the newer key frame's global pose; at w = 1 it is the identity and the
  // sample is taken unchanged.
  const util::Transform relative =
      util::Transform::compose(util::Transform::inverse(newer->pose), atSample);
  const util::Transform sample = util::Transform::make(
      global.position, Eigen::Quaterniond(global.orientation(0), global.orientation(1),
                                          global.orientation(2), global.orientation(3)));
  const util::Transform pose = util::Transform::compose(sample, util::Transform::inverse(relative));
  record.position = pose.translation;
  record.orientation = pose.rotation;
  const double orientationScale = parameters.globalOrientationNoiseScale(kind);
  record.orientationCovariance = Eigen::Matrix3d::Identity() *
                                 (orientationScale * orientationScale * global.orientationVariance);
}

namespace {

class GlobalAlignmentModuleImpl : public GlobalAlignmentModule {
 public:
  explicit GlobalAlignmentModuleImpl(const odometry::Parameters& parameters)
      : parameters_(&parameters) {}

  std::int32_t update(const SlamMap& map) override {
    // Final: the alignment is not computed again after it has been found.
    if (state_ == ALIGNED) return ALIGNED;
    if (singlePoseAllowed_ && parameters_->slam.absolutePosePriorUseOrientation) {
      return alignToSinglePose(map);
    }
    return alignTrajectories(map);
  }

  util::Transform alignment() const override { return alignment_; }

 private:
  std::int32_t alignToSinglePose(const SlamMap& map) {
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      for (const PoseSource& source : map.poseSources(id)) {
        if (source.kind != PoseSource::ABSOLUTE_POSE) continue;
        if (!source.sample.hasOrientation) {
          // The first absolute pose by key frame order decides. If it has no orientation, this way
          // is closed for good, and the next update goes to alignTrajectories.
          singlePoseAllowed_ = false;
          return state_;
        }
        const util::Transform global =
            util::Transform::make(source.sample.position, source.sample.orientation);
        util::Transform transform =
            util::Transform::compose(global, util::Transform::inverse(keyFrame.pose));
        // Only the yaw is kept, as in alignTrajectories, so the alignment does not tilt the map.
        transform.rotation =
            Eigen::Quaterniond(util::yawOnlyRotation(transform.rotation.toRotationMatrix()));
        alignment_ = transform;
        state_ = ALIGNED;
        return state_;
      }
    }
    return state_;
  }

  std::int32_t alignTrajectories(const SlamMap& map) {
    // Both lists are rebuilt from the map at each call and filled together, so equal indices
    // belong to the same pose source.
    globalPositions_.clear();
    mapPositions_.clear();
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      for (const PoseSource& source : map.poseSources(id)) {
        if (source.kind != PoseSource::ABSOLUTE_POSE) continue;
        globalPositions_.push_back(source.sample.position);
        mapPositions_.push_back(keyFrame.pose.translation);
      }
    }
    if (!globalPositions_.empty()) state_ = COLLECTING;
    if (globalPositions_.size() < 2) return state_;

    const double spread = parameters_->slam.globalAlignmentMinSpread;
    // Compared with squared distances: a spread of 3 gives 9, so some position must lie more than
    // 3 from the first one. Other pairs are not compared. The detour through float rounds the
    // limit to single precision.
    const auto threshold = static_cast<double>(static_cast<float>(spread * spread));
    bool spreadEnough = false;
    for (std::size_t i = 1; i < globalPositions_.size(); ++i) {
      if ((globalPositions_[i] - globalPositions_[0]).squaredNorm() > threshold) {
        spreadEnough = true;
        break;
      }
    }
    if (!spreadEnough) return state_;

    Eigen::Vector3d mapCentre = Eigen::Vector3d::Zero();
    Eigen::Vector3d globalCentre = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < globalPositions_.size(); ++i) {
      mapCentre += mapPositions_[i];
      globalCentre += globalPositions_[i];
    }
    mapCentre /= static_cast<double>(mapPositions_.size());
    globalCentre /= static_cast<double>(globalPositions_.size());

    // The yaw that turns each centred map position onto its global one, averaged on the unit
    // circle.
    std::complex<double> sum(0.0, 0.0);
    std::size_t counted = 0;
    for (std::size_t i = 0; i < globalPositions_.size(); ++i) {
      const Eigen::Vector3d g = globalPositions_[i] - globalCentre;
      const Eigen::Vector3d m = mapPositions_[i] - mapCentre;
      // Dividing complex numbers subtracts their angles. For m = (2, 0) and g = (0, 3) the ratio
      // is 1.5i, and dropping its length leaves i, a turn of 90 degrees.
      const std::complex<double> ratio =
          std::complex<double>(g.x(), g.y()) / std::complex<double>(m.x(), m.y());
      const std::complex<double> unit = ratio / std::abs(ratio);
      // A position that coincides horizontally with its centre has no direction and yields a NaN
      // here, which would spoil the whole sum.
      if (!std::isfinite(unit.real()) || !std::isfinite(unit.imag())) continue;
      sum += unit;
      ++counted;
    }
    if (counted == 0) return state_;
    const auto n = static_cast<double>(counted);
    // Averaging unit vectors copes with the wrap of angles: 179 and -179 degrees give a half turn,
    // where a plain mean would give 0.
    const double yaw = std::atan2(sum.imag() / n, sum.real() / n);
    const Eigen::Quaterniond rotation(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()));
    // The translation puts the turned map centre onto the global one. A map centre (1, 0, 0)
    // turned by 90 degrees is (0, 1, 0); with a global centre of (5, 5, 0) the translation is (5,
    // 4, 0).
    alignment_ = util::Transform::make(globalCentre - rotation * mapCentre, rotation);
    state_ = ALIGNED;
    return state_;
  }

  // Held by address, not copied: the parameters must outlive the module.
  const odometry::Parameters* parameters_;
  std::int32_t state_ = NO_GLOBAL_POSE;
  // Stays the identity until update reports ALIGNED.
  util::Transform alignment_ = util::Transform::identity();
  bool singlePoseAllowed_ = true;
  std::vector<Eigen::Vector3d> globalPositions_;
  std::vector<Eigen::Vector3d> mapPositions_;
};

}  // namespace

std::unique_ptr<GlobalAlignmentModule> GlobalAlignmentModule::create(
    const odometry::Parameters& parameters) {
  return std::make_unique<GlobalAlignmentModuleImpl>(parameters);
}

}  // namespace slam
