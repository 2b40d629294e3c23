/*
 * Checks the map's record types on their own, without a map: the values a fresh record holds, what
 * copying shares, and how a constraint or pose source changes kind. The tests build their records
 * locally, call a few members in sequence and compare fields directly, and no state passes from
 * one test to the next. Within a test the order of calls is part of the check, since later
 * expectations look for what earlier calls left behind. Scalars are compared exactly, because they
 * are stored and read back without arithmetic.
 */
#include <memory>

#include <gtest/gtest.h>

#include "slam/map/april_tag_records.h"
#include "slam/map/key_frame.h"
#include "slam/map/key_frame_constraint.h"
#include "slam/map/map_point.h"
#include "slam/map/pose_source.h"

namespace slam {
namespace {

util::Transform translation(double x, double y, double z) {
  return util::Transform::make(Eigen::Vector3d(x, y, z), Eigen::Quaterniond::Identity());
}

// A fresh record reads as the identity and zeros, so that NaN checks and copies of a record that
// was never filled see defined values.
TEST(MapRecords, DefaultsAreDefined) {
  const KeyFrame keyFrame;
  EXPECT_EQ(keyFrame.id, 0);
  // The defaults are not uniform: id starts at 0 but frameNumber at -1, so code that looks for an
  // unset field has to compare with that field's own default.
  EXPECT_EQ(keyFrame.frameNumber, -1);
  EXPECT_EQ(keyFrame.time, 0.0);
  EXPECT_EQ(keyFrame.pose, util::Transform::identity());
  EXPECT_EQ(keyFrame.odometryPose, util::Transform::identity());
  EXPECT_EQ(keyFrame.previous, nullptr);
  EXPECT_EQ(keyFrame.pointCloud, nullptr);
  EXPECT_EQ(MapPoint().position, Eigen::Vector3d::Zero());
  EXPECT_EQ(InertialState().values, (std::array<double, 9>{}));

  const KeyFrameConstraint constraint;
  EXPECT_EQ(constraint.kind, KeyFrameConstraint::NONE);
  EXPECT_EQ(constraint.relativePose.measurement, util::Transform::identity());
  EXPECT_EQ(constraint.imuFactor.deltaTime, 0.0f);
  EXPECT_EQ(constraint.prior.offset[25], 0.0);

  const LoopClosure link;
  EXPECT_EQ(link.fromId, 0);
  EXPECT_EQ(link.toId, 0);
  EXPECT_EQ(link.score, 1.0);
  EXPECT_EQ(link.weights[17], 0.0f);

  const AprilTagDetection detection;
  EXPECT_EQ(detection.tagId, -1);
  EXPECT_EQ(detection.cameraIndex, -1);
  EXPECT_EQ(detection.tagPose, util::Transform::identity());
  EXPECT_FALSE(detection.hasDepths || detection.verified || detection.hasPose);
  EXPECT_EQ(detection.markerSize, 0.0f);
  EXPECT_TRUE(AprilTagMarker().corners.empty());

  const KeyFrameMotion motion;
  EXPECT_EQ(motion.velocity, Eigen::Vector3d::Zero());
  EXPECT_EQ(motion.scale, 0.0f);
  EXPECT_EQ(motion.timeScale, 0.0f);
  const FeatureRecord feature;
  EXPECT_EQ(feature.logScale, -1.0f);
}

// Copies share the point cloud; assigning a key frame to itself, or one with the same cloud,
// leaves the count as it was.
TEST(MapRecords, KeyFrameCopiesShareTheCloud) {
  KeyFrame a;
  a.id = 3;
  a.pose = translation(1, 2, 3);
  a.pointCloud = std::make_shared<KeyFramePointCloud>();
  a.pointCloud->points.push_back(Eigen::Vector3f(1, 2, 3));
  EXPECT_EQ(a.pointCloud.use_count(), 1);

  const KeyFrame& self = a;
  // Here assign reads from the object it writes. An implementation that released its own cloud
  // before copying the source's would destroy the only one and end with a null pointer; the count
  // of 1 shows that the cloud survived.
  a.assign(self);
  EXPECT_EQ(a.pointCloud.use_count(), 1);

  KeyFrame b;
  b.assign(a);
  EXPECT_EQ(b.id, 3);
  EXPECT_EQ(b.pose, a.pose);
  EXPECT_EQ(b.pointCloud, a.pointCloud);
  EXPECT_EQ(a.pointCloud.use_count(), 2);
  // One reference is added and one to the same cloud is dropped, so the count stays 2 and does not
  // climb to 3.
  b.assign(a);
  EXPECT_EQ(a.pointCloud.use_count(), 2);
  b = KeyFrame();
  EXPECT_EQ(a.pointCloud.use_count(), 1);
}

TEST(MapRecords, ObservationResetAndCopy) {
  Observation observation;
  observation.mapPointId = 7;
  observation.distance = 2.5f;
  observation.distanceFixed = true;
  observation.entries.push_back({1, 10.0f, 20.0f});

  Observation copy;
  observation.copyTo(copy);
  EXPECT_EQ(copy.mapPointId, 7);
  EXPECT_EQ(copy.distance, 2.5f);
  EXPECT_TRUE(copy.distanceFixed);
  // ASSERT, because the next lines index entries[0], which is undefined on an empty vector.
  ASSERT_EQ(copy.entries.size(), 1u);
  EXPECT_EQ(copy.entries[0].cameraId, 1);
  EXPECT_EQ(copy.entries[0].y, 20.0f);

  copy.reset();
  EXPECT_EQ(copy.mapPointId, 0);
  EXPECT_EQ(copy.distance, -1.0f);
  EXPECT_FALSE(copy.distanceFixed);
  EXPECT_TRUE(copy.entries.empty());
}

// Each setter writes the tag and its own payload; the other payloads keep what they held.
TEST(MapRecords, ConstraintKindsKeepTheOtherPayloads) {
  KeyFrameConstraint constraint;
  std::array<float, 18> weights{};
  weights[0] = 0.5f;
  constraint.setRelativePose(translation(1, 0, 0), weights);
  EXPECT_EQ(constraint.kind, KeyFrameConstraint::RELATIVE_POSE);
  EXPECT_EQ(constraint.extractMeasurement(), translation(1, 0, 0));
  EXPECT_EQ(constraint.extractInformation()[0], 0.5f);

  constraint.setPoseTrailPayload({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(constraint.kind, KeyFrameConstraint::POSE_TRAIL_LINK);
  EXPECT_EQ(constraint.poseTrailPayload()[5], 6.0f);
  // The measurement is still readable although the kind has moved on: payloads lie side by side,
  // so only kind tells which one is current.
  EXPECT_EQ(constraint.extractMeasurement(), translation(1, 0, 0));

  vek::NonLinearRecoveredImuFactor imu{};
  imu.deltaTime = 0.25f;
  constraint.setImuPayload(imu);
  EXPECT_EQ(constraint.kind, KeyFrameConstraint::IMU_FACTOR);
  EXPECT_EQ(constraint.imuPayload().deltaTime, 0.25f);

  VioFactorData prior{};
  prior.offset[3] = 7.0;
  constraint.setPriorPayload(prior);
  EXPECT_EQ(constraint.kind, KeyFrameConstraint::VIO_FACTOR);
  EXPECT_EQ(constraint.priorPayload().offset[3], 7.0);
  EXPECT_EQ(constraint.imuPayload().deltaTime, 0.25f);
  EXPECT_EQ(constraint.poseTrailPayload()[0], 1.0f);
}

// swap moves the source into the target: the target takes the source's kind and payloads, the
// source keeps its kind and receives the target's former payloads.
TEST(MapRecords, ConstraintSwapMovesTheSourceIntoTheTarget) {
  KeyFrameConstraint target;
  target.setPoseTrailPayload({9, 9, 9, 9, 9, 9});
  KeyFrameConstraint source;
  // The IMU setter below runs last and decides the kind. The source then also carries a relative
  // pose that its kind does not name, and the swap has to move that as well.
  source.setRelativePose(translation(0, 2, 0), {});
  vek::NonLinearRecoveredImuFactor imu{};
  imu.offset[14] = 3.0;
  source.setImuPayload(imu);

  KeyFrameConstraint::swap(target, source);
  EXPECT_EQ(target.kind, KeyFrameConstraint::IMU_FACTOR);
  EXPECT_EQ(target.imuFactor.offset[14], 3.0);
  EXPECT_EQ(target.relativePose.measurement, translation(0, 2, 0));
  // Zero comes from the source, whose pose trail was never written; the target's nines went the
  // other way.
  EXPECT_EQ(target.poseTrailLink[0], 0.0f);
  EXPECT_EQ(source.kind, KeyFrameConstraint::IMU_FACTOR);
  EXPECT_EQ(source.poseTrailLink[0], 9.0f);
  EXPECT_EQ(source.imuFactor.offset[14], 0.0);
  EXPECT_EQ(source.relativePose.measurement, util::Transform::identity());
}

TEST(MapRecords, PoseSourceKinds) {
  PoseSource::Sample sample;
  sample.time = 4.0;
  sample.position = Eigen::Vector3d(1, 2, 3);
  sample.hasOrientation = true;
  // The constructor takes w, x, y, z, so this is a half turn about x. Being different from the
  // identity, it lets the checks below tell a kept orientation from a reset one.
  sample.orientation = Eigen::Quaterniond(0, 1, 0, 0);
  sample.orientationCovariance(2, 2) = 0.1;

  PoseSource source;
  EXPECT_FALSE(source.payload().hasOrientation);
  source.initFrom(sample);
  EXPECT_EQ(source.kind, PoseSource::ABSOLUTE_POSE);
  EXPECT_EQ(source.payload().position, sample.position);
  EXPECT_TRUE(source.payload().hasOrientation);

  // The marker kinds only clear hasOrientation.
  const std::pair<void (PoseSource::*)(), std::int32_t> markers[] = {
      {&PoseSource::initKind2, 2}, {&PoseSource::initKind3, 3}, {&PoseSource::initKind4, 4}};
  for (const auto& [init, kind] : markers) {
    // Refilled in each round, because the marker call before has cleared hasOrientation and the
    // next one would have nothing left to clear.
    source.initFrom(sample);
    (source.*init)();
    EXPECT_EQ(source.kind, kind);
    EXPECT_FALSE(source.sample.hasOrientation);
    EXPECT_EQ(source.sample.time, 4.0);
    // The old orientation stays in the sample, so readers have to test hasOrientation and not the
    // values.
    EXPECT_EQ(source.sample.orientation.coeffs(), sample.orientation.coeffs());
    EXPECT_EQ(source.sample.orientationCovariance(2, 2), 0.1);
  }
}

}  // namespace
}  // namespace slam
