/*
 * Sends short prepared record streams through the pause, time shift and toggle filters and checks
 * what comes out. The builders make records with one kind of part, RecordList plays them back, and
 * drain collects the output until read returns false. Pausing a sensor removes its part but leaves
 * the record in the stream, so output is matched to input by index. Interval times count in
 * seconds from the first frame record, not from time zero of the recording. Bitmaps are held by
 * shared pointer, so a copied record still refers to the same images.
 */
#include "replay/filters/pause_filters.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/replay/filters/record_list.h"
#include "util/bitmap.h"

namespace {

using odometry::InputData;
using replay_test::RecordList;

// Gives cameras 0 and 1 an image one row high with one column per entry of `pixels`. An empty
// `pixels` leaves the bitmaps part absent, which suits the tests that look only at timing.
InputData frameRecord(double time, std::vector<std::uint8_t> pixels = {}) {
  InputData data;
  data.time = time;
  data.frameNumber = 0;
  InputData::Frame frame;
  frame.time = time;
  data.frames.set({frame});
  if (!pixels.empty()) {
    std::map<int, std::shared_ptr<util::Bitmap>> bitmaps;
    for (int camera = 0; camera < 2; ++camera) {
      // Created inside the loop so that each camera owns its pixels; with a shared bitmap, an edit
      // made for one camera would show in the other.
      auto bitmap = util::Bitmap::createZeroed(static_cast<int>(pixels.size()), 1,
                                               quorlis::ColorFormat::GRAY);
      for (std::size_t i = 0; i < pixels.size(); ++i) bitmap->getMat().at<std::uint8_t>(0, i) = pixels[i];
      bitmaps[camera] = std::move(bitmap);
    }
    data.bitmaps.set(bitmaps);
  }
  return data;
}

InputData gnssRecord(double time, InputData::PoseKind kind = InputData::PoseKind::GPS) {
  InputData data;
  data.time = time;
  InputData::GeoPose pose;
  pose.kind = kind;
  data.geoPose.set(pose);
  return data;
}

InputData imuRecord(double time, bool accelerometer) {
  InputData data;
  data.time = time;
  (accelerometer ? data.accelerometer : data.gyroscope).set({0.0, 0.0, 9.81});
  return data;
}

std::vector<InputData> drain(odometry::InputFilter& filter) {
  std::vector<InputData> out;
  InputData data;
  while (filter.read(data)) out.push_back(data);
  return out;
}

std::vector<InputData> pause(std::vector<InputData> records, const std::string& option) {
  // 0.5f is the factor that occlusion applies to pixel values, so 100 becomes 50; options without
  // occlusion do not depend on it here.
  odometry::FilterPauseData filter(std::make_shared<RecordList>(std::move(records)), option, 0.5f);
  return drain(filter);
}

std::uint8_t pixel(const InputData& data, int camera, int x) {
  return data.bitmaps.value.at(camera)->getMatConst().at<std::uint8_t>(0, x);
}

// The output order is the GNSS record at 95, the frame at 100, then a GPS and a ground truth
// record for each time. The frame sets t = 0 at 100, so 110 and 115 are t = 10 and 15 and lose
// their GPS pose (indices 4 and 6), while 120 is t = 20, the excluded end. Ground truth is not
// paused by `gnss`.
TEST(FilterPauseData, DropsPausedPartsInsideHalfOpenIntervalsSinceTheFirstFrame) {
  std::vector<InputData> records = {gnssRecord(95.0), frameRecord(100.0)};
  for (double t : {109.0, 110.0, 115.0, 120.0}) {
    records.push_back(gnssRecord(t));
    records.push_back(gnssRecord(t, InputData::PoseKind::GROUND_TRUTH));
  }
  auto out = pause(records, "gnss,10,20");
  ASSERT_EQ(out.size(), records.size());
  const std::vector<bool> expected = {true, true, true, true, false, true, false, true, true, true};
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    // Index 1 is the frame record, which has no geoPose to compare.
    if (i == 1) continue;
    EXPECT_EQ(out[i].geoPose.present, expected[i]);
  }
  // Records before the first frame count as t = 0.
  EXPECT_FALSE(pause({gnssRecord(95.0), frameRecord(100.0)}, "gps,0,1")[0].geoPose.present);
}

// The accelerometer obeys both lists: at 1 s its own interval 0 to 5 removes it, and at 11 s,
// outside that interval, the open `imu` interval does. The gyroscope follows `imu` alone and so
// still passes at 1 s.
TEST(FilterPauseData, AccelerometerFallsBackOnImuIntervals) {
  std::vector<InputData> records = {frameRecord(0.0)};
  for (double t : {1.0, 7.0, 11.0}) {
    records.push_back(imuRecord(t, true));
    records.push_back(imuRecord(t, false));
  }
  auto out = pause(records, "acc,0,5:imu,10,end");
  EXPECT_FALSE(out[1].accelerometer.present);
  EXPECT_TRUE(out[2].gyroscope.present);
  EXPECT_TRUE(out[3].accelerometer.present);
  EXPECT_TRUE(out[4].gyroscope.present);
  EXPECT_FALSE(out[5].accelerometer.present);
  EXPECT_FALSE(out[6].gyroscope.present);
}

// With an end time, the records at 5.0 and 5.5 are emptied but still delivered, so the count stays
// 6 and the one at 6.0 passes. With `end` nothing could follow, so the stream stops at 5.0 after
// the records at 0.0 and 4.0.
TEST(FilterPauseData, AllEmptiesRecordsOrEndsTheStreamWithAnOpenInterval) {
  std::vector<InputData> records;
  for (double t : {0.0, 4.0, 5.0, 5.5, 6.0, 7.0}) records.push_back(frameRecord(t));
  auto emptied = pause(records, "all,5,6");
  ASSERT_EQ(emptied.size(), 6u);
  EXPECT_FALSE(emptied[2].frames.present);
  EXPECT_FALSE(emptied[3].frames.present);
  EXPECT_TRUE(emptied[4].frames.present);
  EXPECT_EQ(pause(records, "all,5,end").size(), 2u);
}

TEST(FilterPauseData, GrammarErrorsWarningsAndNull) {
  EXPECT_THROW(
      {
        try {
          pause({}, "gnss,1");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(),
                       "Quorlis error: Failed parsing -pauseData type `gnss,1`. Expected odd "
                       "number of tokens.");
          // Rethrown so that EXPECT_THROW sees the exception; the catch block is there to compare
          // the message.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(
      {
        try {
          pause({}, "foo,1,2");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Quorlis error: Failed to parse -pauseData sensor kind `foo`.");
          throw;
        }
      },
      std::runtime_error);
  // std::invalid_argument derives from std::logic_error, so a caller that catches only
  // std::runtime_error does not catch a malformed number.
  EXPECT_THROW(pause({}, "gnss,a,2"), std::invalid_argument);
  testing::internal::CaptureStderr();
  auto out = pause({frameRecord(0.0), imuRecord(4.0, false)}, "imu,5,3");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: -pauseData end time 3.000000 before start time 5.000000 for `imu`.\n");
  // The sample at 4 s lies between the swapped bounds 3 and 5 and still passes: a reversed
  // interval pauses nothing.
  EXPECT_TRUE(out[1].gyroscope.present);
  // A leading `null` switches off the `gnss` interval after it, which would otherwise cover 1.5 s.
  // On the next line a kind without times is accepted, since one token is an odd number, and
  // pauses nothing.
  EXPECT_TRUE(pause({frameRecord(0.0), gnssRecord(1.5)}, "null:gnss,1,2")[1].geoPose.present);
  EXPECT_TRUE(pause({frameRecord(0.0), gnssRecord(1.5)}, "gnss")[1].geoPose.present);
}

TEST(FilterPauseData, OcclusionDarkensAndFreezeRepeatsTheFirstImagesUntilTheSweep) {
  auto dark = pause({frameRecord(0.0, {100, 255}), frameRecord(1.0, {100, 255})}, "occlusion,1,2");
  EXPECT_EQ(pixel(dark[0], 0, 0), 100);
  EXPECT_EQ(pixel(dark[1], 1, 0), 50);
  EXPECT_EQ(pixel(dark[1], 1, 1), 128);  // 127.5 rounds half to even in OpenCV's saturate_cast

  std::vector<InputData> records;
  for (int i = 0; i <= 12; ++i) {
    records.push_back(frameRecord(i * 0.5, {static_cast<std::uint8_t>(i)}));
  }
  // `records` is passed as a copy that shares its bitmaps, which lets the last check compare image
  // pointers with the input.
  auto frozen = pause(records, "freeze,2,4:freeze,5,6");
  // 2.0 s is record 4; records 4..7 show its image; the sweep after 4 s frees it.
  for (int i = 4; i <= 7; ++i) EXPECT_EQ(pixel(frozen[i], 1, 0), 4) << i;
  EXPECT_EQ(pixel(frozen[8], 1, 0), 8);
  EXPECT_EQ(pixel(frozen[10], 0, 0), 10);
  // Record 11 at 5.5 s shows 10, the image from 5.0 s: the second interval freezes a new image
  // instead of reusing the 4 of the first.
  EXPECT_EQ(pixel(frozen[11], 0, 0), 10);
  EXPECT_EQ(pixel(frozen[12], 0, 0), 12);
  // The frozen copy is not the record's own image.
  EXPECT_NE(frozen[5].bitmaps.value.at(0), records[4].bitmaps.value.at(0));
}

TEST(FilterShiftTime, SumsShiftsPerPartAndAllWinsOverTheRest) {
  odometry::FilterShiftTime all(
      std::make_shared<RecordList>(std::vector<InputData>{frameRecord(10.0), imuRecord(3.0, false)}),
      "all,1:frames,0.5");
  auto out = drain(all);
  EXPECT_DOUBLE_EQ(out[0].time, 11.0);
  // A frame time takes both shifts, 10 + 1 + 0.5, while the record time takes only the `all`
  // shift.
  EXPECT_DOUBLE_EQ(out[0].frames.value[0].time, 11.5);
  EXPECT_DOUBLE_EQ(out[1].time, 4.0);

  odometry::FilterShiftTime parts(
      std::make_shared<RecordList>(std::vector<InputData>{
          imuRecord(0.0, true), imuRecord(0.0, false), gnssRecord(0.0),
          gnssRecord(0.0, InputData::PoseKind::EXTERNAL), frameRecord(0.0)}),
      "acc,0.1:imu,0.2:gps,-0.5:externalPose,2:frames,0.01:frames,0.02");
  out = drain(parts);
  EXPECT_DOUBLE_EQ(out[0].time, 0.1 + 0.2);
  EXPECT_DOUBLE_EQ(out[1].time, 0.2);
  EXPECT_DOUBLE_EQ(out[2].time, -0.5);
  EXPECT_DOUBLE_EQ(out[3].time, 2.0);
  // Two shifts for the same kind do not add up: the later 0.02 replaces 0.01. Different kinds that
  // cover one part do add up, as `acc` and `imu` do above.
  EXPECT_DOUBLE_EQ(out[4].time, 0.02);
  EXPECT_DOUBLE_EQ(out[4].frames.value[0].time, 0.02);

  // Too many tokens, too few, a kind that only pausing knows, and an unknown kind are each refused
  // in the constructor.
  for (const std::string faulty : {"gnss,1,2", "frames", "occlusion,1", "foo,1"}) {
    EXPECT_THROW(odometry::FilterShiftTime(std::make_shared<RecordList>(std::vector<InputData>{}),
                                           faulty),
                 std::runtime_error)
        << faulty;
  }
  try {
    odometry::FilterShiftTime(std::make_shared<RecordList>(std::vector<InputData>{}), "frames");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Quorlis error: Failed parsing -shiftTime type `frames`. Expected two tokens.");
  }
}

TEST(RuntimeFilters, ToggleSwitchesGnssPauseAndOcclusion) {
  std::vector<InputData> records;
  for (int i = 0; i < 3; ++i) {
    InputData data = gnssRecord(i);
    data.externalVelocity.set({});
    records.push_back(data);
  }
  records.push_back(gnssRecord(3, InputData::PoseKind::GROUND_TRUTH));
  // The filter starts switched off, so the first record keeps its pose until toggle is called.
  auto gnss = odometry::createGnssPauseFilter(std::make_shared<RecordList>(records));
  InputData data;
  ASSERT_TRUE(gnss->read(data));
  EXPECT_TRUE(data.geoPose.present);
  gnss->toggle();
  ASSERT_TRUE(gnss->read(data));
  EXPECT_FALSE(data.geoPose.present);
  EXPECT_FALSE(data.externalVelocity.present);
  gnss->toggle();
  ASSERT_TRUE(gnss->read(data));
  EXPECT_TRUE(data.geoPose.present);
  gnss->toggle();
  ASSERT_TRUE(gnss->read(data));
  EXPECT_TRUE(data.geoPose.present);  // ground truth stays

  auto occlusion = odometry::createSimulatedOcclusionFilter(
      std::make_shared<RecordList>(std::vector<InputData>{frameRecord(0, {200}), frameRecord(1, {200})}),
      0.05f);
  occlusion->toggle();
  ASSERT_TRUE(occlusion->read(data));
  // 200 times the factor 0.05 gives 10; the second toggle brings the full 200 back.
  EXPECT_EQ(pixel(data, 0, 0), 10);
  occlusion->toggle();
  ASSERT_TRUE(occlusion->read(data));
  EXPECT_EQ(pixel(data, 0, 0), 200);
}

}  // namespace
