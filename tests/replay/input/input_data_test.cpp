/*
 * Pins down the state of a new input record and what clear() does to a used one. Each part pairs a
 * value with a present flag, and the flag alone tells whether the value counts. Readers that reuse
 * one record from call to call depend on clear() resetting the flags and markers.
 */
#include "replay/input/input_data.h"

#include <gtest/gtest.h>

#include "util/bitmap.h"

namespace {

using odometry::InputData;

void expectIdentity(const quorlis::Matrix3d& matrix) {
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      EXPECT_EQ(matrix[row][column], row == column ? 1.0 : 0.0) << row << "," << column;
    }
  }
}

TEST(InputData, NewRecordHoldsTheDocumentedDefaults) {
  const InputData data;
  EXPECT_EQ(data.time, 0.0);
  EXPECT_EQ(data.frameNumber, -1);
  EXPECT_EQ(data.vpsCameraInd, -1);
  EXPECT_EQ(data.triggerTag, -1);
  EXPECT_FALSE(data.shouldSkip);
  // The parts are listed by hand, so a part added to the record must be added here to be covered.
  for (bool present :
       {data.accelerometer.present, data.gyroscope.present, data.barometer.present,
        data.magnetometer.present, data.worldMagneticField.present, data.altitude.present,
        data.heading.present, data.speed.present, data.vpsPoints.present,
        data.vpsLatLonAlt.present, data.frames.present, data.bitmaps.present,
        data.geoPose.present, data.lidar.present, data.externalVelocity.present,
        data.pose.present, data.jsonLine.present, data.frontendOutput.present,
        data.globalPose.present}) {
    EXPECT_FALSE(present);
  }
  expectIdentity(data.geoPose.value.enuPositionCovariance);
  expectIdentity(data.globalPose.value.enuPositionCovariance);
  expectIdentity(data.globalPose.value.velocityCovariance);
  EXPECT_EQ(data.geoPose.value.enuOrientationVariance, -1.0);
  const quorlis::Quaternion& q = data.geoPose.value.enuOrientation;
  // Tells the all-zero default from an identity rotation, whose components would sum to 1.
  EXPECT_EQ(q.x + q.y + q.z + q.w, 0.0);
  EXPECT_EQ(data.speed.value.variance, -1.0f);

  const InputData::Frame frame;
  EXPECT_EQ(frame.focalLengthX, -1.0);
  EXPECT_EQ(frame.focalLengthY, -1.0);
  EXPECT_EQ(frame.principalPointX, -1.0);
  EXPECT_EQ(frame.principalPointY, -1.0);
  EXPECT_EQ(frame.depthScale, -1.0);
  EXPECT_EQ(frame.colorFormat, static_cast<int>(quorlis::ColorFormat::BGR));
  // The number is checked besides the enumerator because the field is a plain int and other tests
  // compare it with 5.
  EXPECT_EQ(frame.colorFormat, 5);
  EXPECT_EQ(frame.width, -1);
  EXPECT_EQ(frame.height, -1);
  EXPECT_FALSE(frame.hasDepth || frame.hasFrontendFeatures || frame.depthNotAligned ||
               frame.missingBitmap || frame.exposureTimeSeconds.present || frame.gain.present);
  EXPECT_TRUE(frame.descriptorPath.empty());

  const InputData::FreakKeypoint freak;
  EXPECT_EQ(freak.value2, -1.0f);
  EXPECT_EQ(freak.value3, -1.0f);
  EXPECT_TRUE(InputData::LidarPoint().valid);
}

TEST(InputData, ClearSwitchesFlagsOffResetsMarkersAndEmptiesBitmaps) {
  InputData data;
  data.time = 3.5;
  data.frameNumber = 7;
  data.vpsCameraInd = 1;
  data.triggerTag = 4;
  data.shouldSkip = true;
  data.accelerometer.set({1.0, 2.0, 3.0});
  data.frames.set(std::vector<InputData::Frame>(2));
  data.bitmaps.set({{0, std::shared_ptr<util::Bitmap>(util::Bitmap::createEmpty())}});
  data.globalPose.present = true;
  data.jsonLine.set("{\"groundTruth\":1}");

  // Copied before clear() to show that the two are independent: the bitmap map is emptied in
  // `data` but still has its entry in `copy`.
  InputData copy = data;  // a record is copied whole into the task that feeds it
  data.clear();

  EXPECT_EQ(data.time, 0.0);
  EXPECT_EQ(data.frameNumber, -1);
  EXPECT_EQ(data.vpsCameraInd, -1);
  EXPECT_EQ(data.triggerTag, -1);
  EXPECT_FALSE(data.shouldSkip);
  EXPECT_FALSE(data.accelerometer.present || data.frames.present || data.bitmaps.present ||
               data.globalPose.present || data.jsonLine.present);
  // Unlike other values, the bitmap map is emptied. Its shared pointers would otherwise keep the
  // images in memory for as long as the cleared record lives.
  EXPECT_TRUE(data.bitmaps.value.empty());
  // Values behind a false flag stay as they were.
  EXPECT_EQ(data.accelerometer.value.y, 2.0);
  // The old vector still has its 2 entries, so code that tests size() instead of `present` would
  // take stale frames for new ones.
  EXPECT_EQ(data.frames.value.size(), 2u);

  EXPECT_TRUE(copy.accelerometer.present);
  EXPECT_EQ(copy.frameNumber, 7);
  ASSERT_EQ(copy.bitmaps.value.size(), 1u);
  EXPECT_EQ(copy.jsonLine.value, "{\"groundTruth\":1}");
}

}  // namespace
