#ifndef QUORLIS_SLAM_MAP_KEY_FRAME_CONSTRAINT_H
#define QUORLIS_SLAM_MAP_KEY_FRAME_CONSTRAINT_H

#include <array>
#include <cstdint>

#include "slam/optimization/core/imu_factor_records.h"
#include "util/transform.h"

namespace slam {

// A measured relative pose between key frames `from` and `to`: `measurement` is the pose of
// `from` in the frame of `to`, inverse(to.pose) ∘ from.pose, the convention of the pose-graph
// residual (a = from, b = to). `weights` are two 3x3 covariance blocks of the measurement, row
// after row: the rotation covariance first, then the translation covariance.
struct RelativePose {
  util::Transform measurement = util::Transform::identity();
  std::array<float, 18> weights{};

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The constraint between an earlier key frame (fromId) and a later one (toId); the pair is the
// map's key. A tagged record in which each kind has its own payload member: setting a kind writes
// the tag and that kind's payload and leaves the other payloads as they were. Readers switch on
// `kind` first: the payload of another kind holds stale content.
struct KeyFrameConstraint {
  enum Kind : std::int32_t {
    // A constraint the map has just made.
    NONE = 0,
    RELATIVE_POSE = 1,
    // One bias-corrected IMU sample between the two key frames.
    POSE_TRAIL_LINK = 2,
    IMU_FACTOR = 3,
    VIO_FACTOR = 4,
  };

  std::int32_t kind = NONE;
  RelativePose relativePose;
  // Gyroscope x, y, z, then accelerometer x, y, z.
  std::array<float, 6> poseTrailLink{};
  vek::NonLinearRecoveredImuFactor imuFactor{};
  VioFactorData prior{};

  void setRelativePose(const util::Transform& measurement, const std::array<float, 18>& weights);
  util::Transform extractMeasurement() const { return relativePose.measurement; }
  std::array<float, 18> extractInformation() const { return relativePose.weights; }
  void setPoseTrailPayload(const std::array<float, 6>& link);
  void setImuPayload(const vek::NonLinearRecoveredImuFactor& factor);
  void setPriorPayload(const VioFactorData& factor);

  std::array<float, 6>& poseTrailPayload() { return poseTrailLink; }
  vek::NonLinearRecoveredImuFactor& imuPayload() { return imuFactor; }
  VioFactorData& priorPayload() { return prior; }

  // Moves `source` into `target`: target takes source's kind, and every other member is exchanged,
  // so that source holds target's former payloads and keeps its own kind.
  static void swap(KeyFrameConstraint& target, KeyFrameConstraint& source);

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// A loop-closure link between key frames fromId and toId, with the relative pose of a kind-1
// constraint (the pose of fromId in the frame of toId) and its weights.
struct LoopClosure {
  std::int32_t fromId = 0;
  std::int32_t toId = 0;
  util::Transform relativePose = util::Transform::identity();
  std::array<float, 18> weights{};
  // The link's switch value, which bundle adjustment optimises as the weight of the residual.
  double score = 1.0;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace slam

#endif
