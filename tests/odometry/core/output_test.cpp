/*
 * Exercises the odometry output record through its life: default values, what a reset clears or
 * keeps, how the pose trail is written and read, and how status codes become public enumeration
 * values. A helper builds a record with its fields moved off their defaults, so the reset test can
 * tell a cleared field from one never set. The trail hangs on a shared pointer, so a copied record
 * sees later writes to it, whereas the current pose belongs to each copy. Trail writes ignore
 * indexes they cannot serve, but trail reads throw. The last test runs a task through a recording
 * visualization sink and reads back its record.
 */
#include "odometry/core/output.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/recording_visualization_sink.h"
#include "util/monitoring_categories.h"

namespace odometry {
namespace {

using test_support::errorOf;

// Gives the fields values that differ from a default record's; a field left at its default here
// would make the matching check after reset() pass without proving anything.
Output referencedOutput() {
  Output output;
  output.time = 12.5;
  output.tag = 7;
  output.focalLength = 400.0f;
  output.stationaryVisual = true;
  output.stationaryImu = true;
  output.status = static_cast<std::int32_t>(OutputStatus::TRACKING);
  output.globalStatus = static_cast<std::int32_t>(GlobalStatus::GNSS);
  output.trackingQuality = 0.75f;
  output.hasAboveGroundLevel = true;
  output.aboveGroundLevelMeters = 3.5;
  output.hasEnuReference = true;
  output.enuReference.origin = Eigen::Vector3d(1.0, 2.0, 3.0);
  output.angularVelocity = Eigen::Vector3f(1.0f, 2.0f, 3.0f);
  output.acceleration = Eigen::Vector3f(4.0f, 5.0f, 6.0f);
  output.poseReset = true;
  output.initialized = true;
  output.features = std::make_shared<OutputFeatureList>(2);
  output.poseTrail = std::make_shared<PoseTrailList>(3);
  // Time, frame index, position and orientation, in that order. The quaternion has its scalar part
  // first, so (1, 0, 0, 0) is the identity, unlike the all-zero orientation of an unset pose.
  output.pose = {12.5, 4, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(1, 0, 0, 0)};
  output.setVelocity(Eigen::Vector3d(1, 1, 1));
  output.setPositionCovariance(Eigen::Matrix3d::Identity());
  output.setVelocityCovariance(2.0 * Eigen::Matrix3d::Identity());
  output.setGyroscopeBias(Eigen::Vector3d::Constant(0.1), Eigen::Vector3d::Constant(0.01));
  output.setAccelerometerBias(Eigen::Vector3d::Constant(0.2), Eigen::Vector3d::Constant(0.02));
  output.setBmaBias(Eigen::Vector3d::Constant(0.3), Eigen::Vector3d::Constant(0.03));
  output.setAccelerometerTransform(Eigen::Vector3d::Ones(), Eigen::Vector3d::Constant(0.04));
  return output;
}

TEST(OutputTest, DefaultRecordHasUnsetPoseAndNoTrail) {
  const Output output;
  EXPECT_EQ(output.time, 0.0);
  EXPECT_EQ(output.tag, 0);
  // Unset is not zero throughout: the focal length, the pose's time and the frame index start at
  // -1, while the record's own time starts at 0.
  EXPECT_EQ(output.focalLength, -1.0f);
  EXPECT_EQ(output.status, 0);
  EXPECT_EQ(output.globalStatus, 0);
  EXPECT_FALSE(output.hasEnuReference);
  EXPECT_TRUE(output.enuReference.origin.isZero());
  EXPECT_TRUE(output.enuReference.ecefToEnu.isZero());
  EXPECT_EQ(output.pose.time, -1.0);
  EXPECT_EQ(output.frameIndex(), -1);
  // All four components zero: not the identity.
  EXPECT_TRUE(output.getOrientation().isZero());
  EXPECT_EQ(output.poseTrailSize(), 0);
  EXPECT_EQ(output.getPoseTrail(), nullptr);
  EXPECT_FALSE(output.features);
  EXPECT_FALSE(output.mesh);
}

TEST(OutputTest, ResetKeepsTagReferenceInitialisationHeightAndSharedData) {
  Output output = referencedOutput();
  // Holding the pointers from before the reset makes the later checks compare identity: reset()
  // must neither drop the lists nor put new ones in their place.
  const auto features = output.features;
  const auto trail = output.poseTrail;
  output.reset();

  // Comparing with a default record, not with literals, keeps these checks right if a default
  // changes.
  const Output fresh;
  EXPECT_EQ(output.tag, 7);
  EXPECT_TRUE(output.hasEnuReference);
  EXPECT_EQ(output.enuReference.origin, Eigen::Vector3d(1.0, 2.0, 3.0));
  EXPECT_TRUE(output.initialized);
  EXPECT_EQ(output.features, features);
  EXPECT_EQ(output.poseTrail, trail);
  // The flag is cleared, the stored height stays.
  EXPECT_FALSE(output.hasAboveGroundLevel);
  EXPECT_EQ(output.aboveGroundLevelMeters, 3.5);

  EXPECT_EQ(output.time, fresh.time);
  EXPECT_EQ(output.focalLength, fresh.focalLength);
  EXPECT_FALSE(output.stationaryVisual);
  EXPECT_FALSE(output.stationaryImu);
  EXPECT_EQ(output.status, fresh.status);
  EXPECT_EQ(output.globalStatus, fresh.globalStatus);
  EXPECT_EQ(output.trackingQuality, fresh.trackingQuality);
  EXPECT_TRUE(output.angularVelocity.isZero());
  EXPECT_TRUE(output.acceleration.isZero());
  EXPECT_FALSE(output.poseReset);
  EXPECT_EQ(output.pose.time, -1.0);
  EXPECT_EQ(output.pose.frameIndex, -1);
  EXPECT_TRUE(output.getPosition().isZero());
  EXPECT_TRUE(output.getOrientation().isZero());
  EXPECT_TRUE(output.getVelocity().isZero());
  EXPECT_TRUE(output.getPositionCovariance().isZero());
  EXPECT_TRUE(output.getVelocityCovariance().isZero());
  // Covers four estimates and their four variances, so a reset that cleared a value but left its
  // variance would fail.
  for (const Eigen::Vector3d& value :
       {output.getGyroscopeBias(), output.getAccelerometerBias(), output.getBmaBias(),
        output.getAccelerometerTransform(), output.getGyroscopeBiasVariance(),
        output.getAccelerometerBiasVariance(), output.getBmaBiasVariance(),
        output.getAccelerometerTransformVariance()}) {
    EXPECT_TRUE(value.isZero());
  }
}

TEST(OutputTest, PutPoseTrailEntryGrowsTheTrailWithZeroedEntries) {
  Output output;
  const Eigen::Vector3d position(1, 2, 3);
  const Eigen::Vector4d orientation(0, 1, 0, 0);
  // Without a trail both writers do nothing; neither creates a list. One has to be attached with
  // setPoseTrail first.
  output.putPoseTrailEntry(3, 9, position, orientation, 4.5);  // no trail: nothing
  output.setPoseTrailEntry(0, 4.5, position, orientation);
  EXPECT_EQ(output.poseTrailSize(), 0);

  output.setPoseTrail(std::make_shared<PoseTrailList>());
  output.setPoseTrailEntry(3, 4.5, position, orientation);  // beyond the size: nothing
  EXPECT_EQ(output.poseTrailSize(), 0);
  // Growing from empty with n = 3 gives four entries: 0 to 2 are fillers and 3 holds the data. A
  // filler's frame index is 0, not the -1 of an unset pose, so it cannot be told from frame 0 by
  // index.
  output.putPoseTrailEntry(3, 9, position, orientation, 4.5);
  ASSERT_EQ(output.poseTrailSize(), 4);
  for (std::int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(output.poseTrailTime(i), 0.0);
    EXPECT_EQ(output.poseTrailFrameIndex(i), 0);
    EXPECT_TRUE(output.poseTrailPosition(i).isZero());
    EXPECT_TRUE(output.poseTrailOrientation(i).isZero());
  }
  EXPECT_EQ(output.poseTrailTime(3), 4.5);
  EXPECT_EQ(output.poseTrailFrameIndex(3), 9);
  EXPECT_EQ(output.poseTrailPosition(3), position);
  EXPECT_EQ(output.poseTrailOrientation(3), orientation);

  // Called with n = size it appends; with n below the size it rewrites the last entry.
  output.putPoseTrailEntry(4, 10, position, orientation, 5.0);
  // With five entries, n = 1 does not touch entry 1: it lands on entry 4, where frame 10 at 5.0
  // becomes frame 11 at 6.0.
  output.putPoseTrailEntry(1, 11, position, orientation, 6.0);
  ASSERT_EQ(output.poseTrailSize(), 5);
  EXPECT_EQ(output.poseTrailFrameIndex(4), 11);
  EXPECT_EQ(output.poseTrailTime(4), 6.0);

  // This setter takes no frame index and stores -1, so it also wipes the index an entry had
  // before; here the filler's 0 becomes -1.
  output.setPoseTrailEntry(2, 7.0, position, orientation);
  EXPECT_EQ(output.poseTrailTime(2), 7.0);
  EXPECT_EQ(output.poseTrailFrameIndex(2), -1);
  output.setPoseTrailEntry(-1, 8.0, position, orientation);  // nothing
  EXPECT_EQ(output.poseTrailTime(4), 6.0);
}

// A missing trail behaves like an empty one: reading index 0 throws. With two entries, 1 is the
// last readable index and 2 the first that throws; negative indexes throw as well.
TEST(OutputTest, TrailReadsOutsideTheTrailThrowOutOfRange) {
  Output output;
  EXPECT_THROW(output.poseTrailTime(0), std::out_of_range);
  output.setPoseTrail(std::make_shared<PoseTrailList>(2));
  EXPECT_NO_THROW(output.poseTrailTime(1));
  EXPECT_THROW(output.poseTrailTime(2), std::out_of_range);
  EXPECT_THROW(output.poseTrailFrameIndex(-1), std::out_of_range);
  EXPECT_THROW(output.poseTrailPosition(5), std::out_of_range);
  EXPECT_THROW(output.poseTrailOrientation(-3), std::out_of_range);
}

TEST(OutputTest, CopiesShareTheTrailTheBackEndRefills) {
  Output output;
  output.setPoseTrail(std::make_shared<PoseTrailList>());
  output.putPoseTrailEntry(0, 1, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero(), 1.0);
  // The copy is taken while the trail holds one entry, for frame 1. After the original clears and
  // refills the list, the copy reports two entries starting with frame 2, so whoever needs a
  // lasting trail must copy the list itself.
  const Output copy = output;
  output.getPoseTrail()->clear();
  output.putPoseTrailEntry(0, 2, Eigen::Vector3d::Ones(), Eigen::Vector4d::Zero(), 2.0);
  output.putPoseTrailEntry(1, 3, Eigen::Vector3d::Ones(), Eigen::Vector4d::Zero(), 3.0);
  EXPECT_EQ(copy.poseTrailSize(), 2);
  EXPECT_EQ(copy.poseTrailFrameIndex(0), 2);
  // Trail writes leave the current pose alone, so its frame index is still the default.
  EXPECT_EQ(copy.currentPoseEntry().frameIndex, -1);
}

TEST(OutputTest, StatusCodesMapToThePublicEnumerations) {
  struct Case {
    std::uint32_t value;
    quorlis::TrackingStatus tracking;
    quorlis::GnssVioOutputStatus gnss;
  };
  // The same number means different things to the two converters: 1 is INIT for tracking but GNSS
  // for the output status, and 3 is LOST_TRACKING but falls back to VIO.
  for (const Case& c :
       {Case{0, quorlis::TrackingStatus::INIT, quorlis::GnssVioOutputStatus::VIO},
        Case{1, quorlis::TrackingStatus::INIT, quorlis::GnssVioOutputStatus::GNSS},
        Case{2, quorlis::TrackingStatus::TRACKING, quorlis::GnssVioOutputStatus::VPS},
        Case{3, quorlis::TrackingStatus::LOST_TRACKING, quorlis::GnssVioOutputStatus::VIO}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(toApiTrackingStatus(c.value), c.tracking);
    EXPECT_EQ(toApiGnssVioStatus(c.value), c.gnss);
  }
  // 4 is the first value past the known codes; it throws instead of mapping to a default.
  EXPECT_EQ(errorOf<std::runtime_error>([] { toApiTrackingStatus(4); }),
            "Quorlis error: invalid label");
  EXPECT_EQ(errorOf<std::runtime_error>([] { toApiGnssVioStatus(100); }),
            "Quorlis error: invalid label");
}

TEST(VisualizationSinkTest, TasksWriteTheSinksRecordByUpdateKind) {
  test_support::RecordingVisualizationSink sink;
  odometry::VisualizationSink& asSink = sink;
  const double time = 3.25;
  // The record is checked straight after this call, so the sink has to run the task within addTask
  // and not queue it.
  asSink.addTask(
      [time](VisualizationRecord& record) { record.updateTime(VisualizationUpdate::VPS) = time; });
  EXPECT_EQ(sink.count("addTask"), 1);
  // Pins the VPS update kind to slot 9 of the array, so reordering the kinds breaks this check.
  EXPECT_EQ(sink.record.updateTimes[9], 3.25);
  EXPECT_NE(asSink.subSink(1), nullptr);
  EXPECT_EQ(asSink.subSink(1), asSink.subSink(1));
  // The names are matched to the components by index, so both arrays must have the same length.
  EXPECT_EQ(util::monitoringCategoryNames.size(), sink.record.trackingComponents.size());
  EXPECT_STREQ(util::monitoringCategoryNames[5], "Data gap");
}

}  // namespace
}  // namespace odometry
