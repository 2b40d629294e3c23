/*
 * Checks the filters that add configured offsets to recorded GPS poses, velocities and headings.
 * The tests build records from metres east, north and up of one anchor point, send them through
 * `run`, which drains a filter into a vector, and convert the results back to metres for
 * comparison. Both conversions must use the same anchor, or every expected position would shift.
 * Option strings are parsed by the filters: items are separated by colons and fields by commas,
 * and a percentage is resolved against the first value of the recording.
 */
#include "replay/filters/offset_filters.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/replay/filters/record_list.h"
#include "util/geodesy.h"

namespace {

using odometry::InputData;
using replay_test::RecordList;

constexpr double kLatitude = 60.17;
constexpr double kLongitude = 24.94;
// The percentage cases depend on this altitude: 10% of 50 metres is the 5 metres they expect.
constexpr double kAltitude = 50.0;

// A GPS pose `east`, `north` and `up` metres from the anchor point.
InputData poseRecord(double east, double north, double up,
                     quorlis::Quaternion orientation = {0.0, 0.0, 0.0, 0.0}) {
  util::EnuFrame frame;
  frame.setOriginAlt({kLatitude, kLongitude, kAltitude});
  const quorlis::WgsCoordinates wgs = frame.enuToWgs(Eigen::Vector3d(east, north, up));
  InputData data;
  InputData::GeoPose pose;
  pose.latitude = wgs.latitude;
  pose.longitude = wgs.longitude;
  pose.altitude = wgs.altitude;
  // The default of four zeros is not a rotation; it marks a pose without orientation.
  pose.enuOrientation = orientation;
  data.geoPose.set(pose);
  return data;
}

InputData velocityRecord(double x, double y, double z) {
  InputData data;
  InputData::Velocity velocity;
  velocity.velocity = {x, y, z};
  velocity.velocityCovariance = InputData::identity();
  data.externalVelocity.set(velocity);
  return data;
}

// The filter is built inside the function, so exceptions from parsing the setting as well as from
// reading reach the caller. Output keeps the order of the records.
template <class Filter, class Setting>
std::vector<InputData> run(std::vector<InputData> records, const Setting& setting) {
  Filter filter(std::make_shared<RecordList>(std::move(records)), setting);
  std::vector<InputData> out;
  InputData data;
  while (filter.read(data)) out.push_back(data);
  return out;
}

Eigen::Vector3d enuOf(const InputData& data) {
  util::EnuFrame frame;
  frame.setOriginAlt({kLatitude, kLongitude, kAltitude});
  const InputData::GeoPose& pose = data.geoPose.value;
  return frame.wgsToEnuVector({pose.latitude, pose.longitude, pose.altitude});
}

// Compares by distance, so all three axes together may be off by at most a millimetre; the actual
// vector is printed on failure.
void expectNear(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected) {
  EXPECT_NEAR((actual - expected).norm(), 0.0, 1e-3) << actual.transpose();
}

TEST(FilterPoseOffset, PositionOffsetsInMetresAndPercentagesOfTheFirstAltitude) {
  struct Case {
    std::string option;
    Eigen::Vector3d offset;
  };
  // A percentage refers to the altitude on whichever axis it stands, so 10% east is also 5 metres.
  // When the same sensor kind is given twice the later item replaces the earlier one; adding them
  // would give 5, 7, 9.
  for (const Case& c : std::vector<Case>{{"gnss-pos,1,2,3", {1.0, 2.0, 3.0}},
                                         {"gnss-pos,0,0,10%", {0.0, 0.0, 5.0}},
                                         {"gnss-pos,10%,0,0", {5.0, 0.0, 0.0}},
                                         {"gnss-pos,1,2,3:gnss-pos,4,5,6", {4.0, 5.0, 6.0}}}) {
    SCOPED_TRACE(c.option);
    auto out = run<odometry::FilterPoseOffset>({poseRecord(0, 0, 0), poseRecord(7, -3, 1)},
                                               c.option);
    ASSERT_EQ(out.size(), 2u);
    expectNear(enuOf(out[0]), c.offset);
    // This pose is about one metre higher than the first, yet gets the same offset: the percentage
    // is worked out once, and not again as 5.1 metres.
    expectNear(enuOf(out[1]), Eigen::Vector3d(7, -3, 1) + c.offset);
  }
}

TEST(FilterPoseOffset, HeadingTurnsPositionsCovariancesOrientationsAndVelocities) {
  // The quaternion's fields are listed as x, y, z, w, so this is the identity.
  InputData turned = poseRecord(10, 0, 0, {0.0, 0.0, 0.0, 1.0});
  turned.geoPose.value.enuPositionCovariance = {{{4, 0, 0}, {0, 1, 0}, {0, 0, 9}}};
  auto out = run<odometry::FilterPoseOffset>(
      {poseRecord(0, 0, 0), turned, velocityRecord(1, 0, 0)}, std::string("gnss-heading,90"));
  ASSERT_EQ(out.size(), 3u);
  expectNear(enuOf(out[0]), Eigen::Vector3d::Zero());
  // Positions turn counterclockwise about the first pose: 10 metres east of it becomes 10 metres
  // north.
  expectNear(enuOf(out[1]), Eigen::Vector3d(0, 10, 0));
  const quorlis::Matrix3d& c = out[1].geoPose.value.enuPositionCovariance;
  // Turning the covariance by 90 degrees exchanges the east and north variances, 4 and 1, and
  // leaves the vertical 9 as it is.
  EXPECT_NEAR(c[0][0], 1.0, 1e-9);
  EXPECT_NEAR(c[1][1], 4.0, 1e-9);
  EXPECT_NEAR(c[2][2], 9.0, 1e-9);
  // The identity orientation becomes a 90-degree turn about up.
  const quorlis::Quaternion& q = out[1].geoPose.value.enuOrientation;
  // A quaternion and its negative describe the same rotation, so sizes are compared without sign.
  // The product of w and z is the same for both and its positive sign fixes the direction of the
  // turn.
  EXPECT_NEAR(std::abs(q.w), std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(std::abs(q.z), std::sqrt(0.5), 1e-9);
  EXPECT_GT(q.w * q.z, 0.0);
  const quorlis::Vector3d& v = out[2].externalVelocity.value.velocity;
  EXPECT_NEAR(v.x, 0.0, 1e-12);
  EXPECT_NEAR(v.y, 1.0, 1e-12);
}

TEST(FilterPoseOffset, OrientationOffsetMultipliesOnTheLeftAndKeepsAbsentOrientations) {
  const quorlis::Quaternion quarterTurn{0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5)};
  auto out = run<odometry::FilterPoseOffset>(
      {poseRecord(0, 0, 0, quarterTurn), poseRecord(1, 0, 0)},
      std::string("gnss-ori,0,1,0,0"));
  ASSERT_EQ(out.size(), 2u);
  // (0,1,0,0) * (w=c, z=c) = w 0, x c, y -c, z 0
  const quorlis::Quaternion& q = out[0].geoPose.value.enuOrientation;
  // The sign of y tells the order of the factors: multiplying on the right would give plus instead
  // of minus 0.707.
  EXPECT_NEAR(q.w, 0.0, 1e-7);
  EXPECT_NEAR(q.x, std::sqrt(0.5), 1e-7);
  EXPECT_NEAR(q.y, -std::sqrt(0.5), 1e-7);
  EXPECT_NEAR(q.z, 0.0, 1e-7);
  // An absent orientation must stay all zeros, or later stages would take the offset itself for a
  // measured orientation.
  const quorlis::Quaternion& absent = out[1].geoPose.value.enuOrientation;
  EXPECT_EQ(absent.w, 0.0);
  EXPECT_EQ(absent.x, 0.0);
}

TEST(FilterPoseOffset, FaultyItemsWarnAndNumbersThatDoNotParseThrow) {
  struct Case {
    std::string option;
    std::string warning;
  };
  for (const Case& c :
       std::vector<Case>{{"gnss-pos,1,2", "Failed parsing position for sensor kind `gnss-pos`"},
                         {"gnss-pos,1,,3", "Failed parsing position"},
                         {"gnss-pos,1,2,3:gnss-pos,1", "Failed parsing position"},
                         {"gnss-ori,1,0,0", "Failed parsing orientation"},
                         {"gnss-heading", "Failed parsing heading"},
                         {"gnss-alt,1", "Failed to parse -poseOffset sensor kind `gnss-alt`."}}) {
    SCOPED_TRACE(c.option);
    testing::internal::CaptureStderr();
    auto out = run<odometry::FilterPoseOffset>({poseRecord(0, 0, 0), poseRecord(2, 0, 0)},
                                               c.option);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.warning), std::string::npos);
    expectNear(enuOf(out[1]), Eigen::Vector3d(2, 0, 0));
  }
  // Three fields are present, so the item has the right form, but they are not numbers. The
  // exception comes even with an empty list of records.
  EXPECT_THROW(run<odometry::FilterPoseOffset>({}, std::string("gnss-pos,a,b,c")),
               std::invalid_argument);
  // 1e99 would fit a double but exceeds the range of a float, about 3.4e38.
  EXPECT_THROW(run<odometry::FilterPoseOffset>({}, std::string("gnss-heading,1e99")),
               std::out_of_range);
}

TEST(FilterVelocityAndHeadingOffset, AddConstantsAndPercentagesOfTheFirstVelocity) {
  // A single number applies to all three axes, so z goes from 3 to 13.
  auto plain = run<odometry::FilterVelocityOffset>({velocityRecord(1, 2, 3)}, std::string("10"));
  EXPECT_EQ(plain[0].externalVelocity.value.velocity.z, 13.0);
  // The share is fixed by the first velocity: 10% of (10, 20, 30) is (1, 2, 3). It is then added
  // as a constant, which is why the second record, at rest, comes out as (1, 2, 3) and not as
  // zero.
  auto share = run<odometry::FilterVelocityOffset>(
      {velocityRecord(10, 20, 30), velocityRecord(0, 0, 0)}, std::string("10%"));
  EXPECT_NEAR(share[0].externalVelocity.value.velocity.y, 22.0, 1e-5);
  EXPECT_NEAR(share[1].externalVelocity.value.velocity.x, 1.0, 1e-5);
  EXPECT_NEAR(share[1].externalVelocity.value.velocity.z, 3.0, 1e-5);
  // Two fields, or three with an empty one, are not accepted; the filter warns and passes the
  // velocity on unchanged.
  for (const std::string faulty : {"1,2", "1,,3"}) {
    testing::internal::CaptureStderr();
    auto out = run<odometry::FilterVelocityOffset>({velocityRecord(1, 2, 3)}, faulty);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Quorlis WARN: Failed parsing -velocityOffset (skipping).\n"),
              std::string::npos);
    EXPECT_EQ(out[0].externalVelocity.value.velocity.y, 2.0);
  }
  InputData heading;
  heading.heading.set(350.0f);
  auto turned = run<odometry::FilterHeadingOffset>({heading}, 15.0f);
  // The sum is not wrapped into 0 to 360, so consumers have to accept headings of 360 degrees and
  // more.
  EXPECT_EQ(turned[0].heading.value, 365.0f);
}

}  // namespace
