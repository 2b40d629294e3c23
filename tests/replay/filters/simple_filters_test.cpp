/*
 * Runs record filters over short hand-made streams and checks the records that come out. The run
 * helper builds a filter over a fresh RecordList and drain reads it until read returns false or a
 * limit is reached. The filters act in two ways: some strip or empty a record but still deliver
 * it, so the output lines up with the input by index, and others end the stream, so the output is
 * shorter. Many of the cases put one value on each side of a limit.
 */
#include "replay/filters/simple_filters.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/replay/filters/record_list.h"
#include "util/bitmap.h"

namespace {

using odometry::InputData;
using odometry::InputFilter;

using replay_test::RecordList;

// Puts the same frame in twice, as for two cameras, so that tests can read value[1] and see that
// the second entry is treated like the first. Features differ only by id.
InputData frameRecord(double time, int number, std::vector<int> featureIds = {}) {
  InputData data;
  data.time = time;
  data.frameNumber = number;
  InputData::Frame frame;
  frame.time = time;
  for (int id : featureIds) frame.features.push_back({id, 1.0f, 2.0f});
  data.frames.set({frame, frame});
  return data;
}

InputData imuRecord(double time, bool accelerometer = false) {
  InputData data;
  data.time = time;
  (accelerometer ? data.accelerometer : data.gyroscope).set({1.0, 2.0, 3.0});
  return data;
}

// Every record the filter hands on, until the stream ends or `limit` records have passed.
std::vector<InputData> drain(InputFilter& filter, std::size_t limit = 1000) {
  // The size is tested before the read, so nothing beyond the limit is taken from a stream that
  // never ends.
  std::vector<InputData> out;
  InputData data;
  while (out.size() < limit && filter.read(data)) out.push_back(data);
  return out;
}

template <class Filter, class... Settings>
std::vector<InputData> run(std::vector<InputData> records, Settings... settings) {
  Filter filter(std::make_shared<RecordList>(std::move(records)), settings...);
  return drain(filter);
}

// Matches what clear() leaves behind. Time and frame number count too, so a record that lost its
// parts but kept its time is not empty.
bool isEmpty(const InputData& d) {
  return !d.frames.present && !d.gyroscope.present && !d.accelerometer.present &&
         !d.globalPose.present && d.time == 0.0 && d.frameNumber == -1;
}

// The number decides, not the position: with a step of 2, numbers 0, 2 and 4 keep their frames and
// bitmaps, and -1 loses them. All 8 records still come out, and the gyroscope record is untouched.
TEST(FilterFrameSub, KeepsEveryNthFrameNumber) {
  std::vector<InputData> records;
  for (int number : {0, 1, 2, 3, 4, 5, -1}) {
    records.push_back(frameRecord(number, number));
    // A null bitmap is enough, since only the present flag is checked.
    records.back().bitmaps.set({{0, nullptr}});
  }
  records.push_back(imuRecord(9.0));
  const std::vector<InputData> out = run<odometry::FilterFrameSub>(records, 2);
  ASSERT_EQ(out.size(), 8u);
  const bool kept[] = {true, false, true, false, true, false, false};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(out[i].frames.present, kept[i]) << i;
    EXPECT_EQ(out[i].bitmaps.present, kept[i]) << i;
  }
  EXPECT_TRUE(out[7].gyroscope.present);
  // Steps of zero or below are refused in the constructor, before any record is read.
  EXPECT_THROW(odometry::FilterFrameSub(std::make_shared<RecordList>(records), 0),
               std::runtime_error);
  EXPECT_THROW(odometry::FilterImuSub(std::make_shared<RecordList>(records), -1),
               std::runtime_error);
}

TEST(FilterImuSub, CountsEachStreamApart) {
  std::vector<InputData> records;
  for (int i = 0; i < 8; ++i) {
    records.push_back(imuRecord(i, true));
    records.push_back(imuRecord(i, false));
  }
  const std::vector<InputData> out = run<odometry::FilterImuSub>(records, 3);
  ASSERT_EQ(out.size(), 16u);
  for (int i = 0; i < 8; ++i) {
    const bool kept = i % 3 == 0;  // samples 1, 4, 7
    EXPECT_EQ(out[2 * i].accelerometer.present, kept) << i;
    // A counter shared by both sensors would show here: gyroscope samples sit at positions 1, 3, 5
    // and so on, so multiples of 3 would keep i = 1, 4 and 7 instead of 0, 3 and 6.
    EXPECT_EQ(out[2 * i + 1].gyroscope.present, kept) << i;
  }
}

TEST(FilterSkipUntil, EmptiesEverythingBeforeTheFrameFiveSecondsIn) {
  for (double first : {0.0, 100.0}) {  // a first frame at time 0 starts the clock as well
    SCOPED_TRACE(first);
    const std::vector<InputData> out = run<odometry::FilterSkipUntil>(
        std::vector<InputData>{imuRecord(first - 1), frameRecord(first, 0), imuRecord(first + 1),
                               frameRecord(first + 4.9, 1), frameRecord(first + 5.0, 2),
                               imuRecord(first + 2), frameRecord(first + 1, 3)},
        5.0);
    ASSERT_EQ(out.size(), 7u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(isEmpty(out[i])) << i;
    EXPECT_EQ(out[4].frameNumber, 2);
    EXPECT_TRUE(out[5].gyroscope.present);  // earlier time, still passes
    EXPECT_EQ(out[6].frameNumber, 3);
  }
}

// Only a frame can end the stream, so the gyroscope sample at 10.5 s still passes. The frame at
// exactly 10.0 s ends it and is not delivered, which leaves 4 records.
TEST(FilterRunUntil, EndsAtTheFrameTenSecondsIn) {
  for (double first : {0.0, 50.0}) {
    SCOPED_TRACE(first);
    const std::vector<InputData> out = run<odometry::FilterRunUntil>(
        std::vector<InputData>{imuRecord(first - 1), frameRecord(first, 0),
                               frameRecord(first + 9.99, 1), imuRecord(first + 10.5),
                               frameRecord(first + 10.0, 2), frameRecord(first + 11, 3)},
        10.0);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[2].frameNumber, 1);
    EXPECT_TRUE(out[3].gyroscope.present);
  }
}

// Other records pass until the frame that exceeds the limit. With a limit of 2 the third frame
// ends the stream after 5 records; with 0 only the sample before the first frame gets through.
TEST(FilterMaxFrames, EndsAtTheFrameBeyondTheLimit) {
  const std::vector<InputData> records = {imuRecord(0), frameRecord(1, 0), imuRecord(2),
                                          frameRecord(3, 1), imuRecord(4), frameRecord(5, 2)};
  EXPECT_EQ(run<odometry::FilterMaxFrames>(records, std::uint64_t{0}).size(), 1u);
  EXPECT_EQ(run<odometry::FilterMaxFrames>(records, std::uint64_t{2}).size(), 5u);
  EXPECT_EQ(run<odometry::FilterMaxFrames>(records, std::uint64_t{3}).size(), 6u);
}

// The filter only prints and passes all records on. Numbering may start at 0 or 1, later numbers
// must go up by one, and -1 is ignored without breaking the sequence. In `1 -> 3` the first number
// is the one expected after 0.
TEST(FilterConsecutiveCheck, WarnsAboutGapsRepeatsAndALateFirstFrame) {
  const struct {
    std::vector<int> numbers;
    std::string warnings;
  } cases[] = {
      {{1, 2, 2}, "Quorlis WARN: missing / duplicate / out-of-order frame 2\n"},
      {{0, 3}, "Quorlis WARN: Frame metadata indices are not consecutive: 1 -> 3\n"},
      {{5, 6}, "Quorlis WARN: First frame number is 5.\n"},
      {{1, 2, 3}, ""},
      {{0, 1, -1, 2}, ""},
  };
  for (const auto& c : cases) {
    std::vector<InputData> records;
    for (int number : c.numbers) records.push_back(frameRecord(number, number));
    // Capturing starts before run, so it covers both the construction of the filter and the
    // reading.
    testing::internal::CaptureStderr();
    const std::vector<InputData> out = run<odometry::FilterConsecutiveCheck>(records);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
    EXPECT_EQ(out.size(), records.size());
  }
}

TEST(FilterRepeatInput, PlaysTheInputAgainAfterTheLastRecord) {
  std::vector<InputData> records = {frameRecord(100.0, 0, {1, 7}), imuRecord(105.0),
                                    frameRecord(110.0, 1, {3})};
  records[1].triggerTag = 4;
  auto source = std::make_shared<RecordList>(records);
  odometry::FilterRepeatInput twice(source, 2);
  const std::vector<InputData> out = drain(twice);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(source->rewinds, 1);
  EXPECT_EQ(out[2].time, 110.0);
  // The second pass is moved by the length of the first, 110 - 100, plus 0.0001 s, so times keep
  // rising: 100 becomes 110.0001 and 110 becomes 120.0001.
  EXPECT_NEAR(out[3].time, 110.0001, 1e-9);
  EXPECT_NEAR(out[3].frames.value[1].time, 110.0001, 1e-9);
  EXPECT_NEAR(out[5].time, 120.0001, 1e-9);
  // The tag 4 set on this record is removed in the first pass as well as in the repeat.
  EXPECT_EQ(out[1].triggerTag, -1);
  EXPECT_EQ(out[4].triggerTag, -1);
  EXPECT_EQ(out[0].frames.value[0].features[1].id, 7);
  // Ids in the second pass are raised by 8, one more than the largest id of the first: 1 becomes 9
  // and 3 becomes 11. Without this, separate tracks would share an id.
  EXPECT_EQ(out[3].frames.value[0].features[0].id, 9);  // above the first pass's 7
  EXPECT_EQ(out[5].frames.value[0].features[0].id, 11);
  InputData data;
  EXPECT_FALSE(twice.read(data));  // an ended stream stays ended
  EXPECT_EQ(source->rewinds, 1);

  odometry::FilterRepeatInput forever(std::make_shared<RecordList>(records), 0);
  EXPECT_EQ(drain(forever, 300).size(), 300u);
  // A count of 0 repeats without end, but an input with no records must still end instead of
  // rewinding forever.
  odometry::FilterRepeatInput none(std::make_shared<RecordList>(std::vector<InputData>{}), 0);
  EXPECT_TRUE(drain(none).empty());
}

TEST(FilterKeyframeBitmaps, KeepsImagesOfEveryThirdFrameRecord) {
  std::vector<InputData> records;
  for (int i = 0; i < 7; ++i) {
    InputData data = frameRecord(i, i);
    if (i != 3) {
      data.bitmaps.set({{0, std::shared_ptr<util::Bitmap>(util::Bitmap::createEmpty())},
                        {1, std::shared_ptr<util::Bitmap>(util::Bitmap::createEmpty())}});
    }
    records.push_back(data);
  }
  const std::vector<InputData> out = run<odometry::FilterKeyframeBitmaps>(records, 3);
  ASSERT_EQ(out.size(), 7u);
  // Records 0, 1, 2, 4, 5, 6 carry images: counted 0 to 5.
  const bool kept[] = {true, false, false, true, true, false, false};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    if (i == 3) continue;
    // Dropped images leave their map entries in place with null pointers, so code that reads the
    // map must test the pointer. The frame entries are changed to match, with missingBitmap set
    // and colorFormat 0.
    ASSERT_EQ(out[i].bitmaps.value.size(), 2u);
    EXPECT_EQ(out[i].bitmaps.value.at(0) != nullptr, kept[i]);
    EXPECT_EQ(out[i].frames.value[1].missingBitmap, !kept[i]);
    EXPECT_EQ(out[i].frames.value[1].colorFormat, kept[i] ? 5 : 0);
  }
}

// The three settings are the delay in seconds after the first global pose, whether velocity is
// kept, and whether orientation is kept. Records before the start are emptied, and global poses
// after the starting one are removed.
TEST(FilterRecordingInitTiming, StartsFromOneGlobalPose) {
  const auto globalPose = [](double time) {
    InputData data;
    data.time = time;
    data.globalPose.present = true;
    data.globalPose.value.velocity.set({1.0, 0.0, 0.0});
    data.globalPose.value.orientation.set({0.0, 0.0, 0.0, 1.0});
    return data;
  };
  const std::vector<InputData> records = {imuRecord(1.0), globalPose(2.0), imuRecord(2.5),
                                          globalPose(3.0), imuRecord(3.5), globalPose(4.0)};
  std::vector<InputData> out =
      run<odometry::FilterRecordingInitTiming>(records, 0.0, false, true);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_TRUE(isEmpty(out[0]));
  EXPECT_TRUE(out[1].globalPose.present);
  EXPECT_FALSE(out[1].globalPose.value.velocity.present);
  EXPECT_TRUE(out[1].globalPose.value.orientation.present);
  EXPECT_TRUE(out[2].gyroscope.present);
  EXPECT_FALSE(out[3].globalPose.present);
  EXPECT_FALSE(out[5].globalPose.present);

  out = run<odometry::FilterRecordingInitTiming>(records, 1.5, true, false);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(isEmpty(out[i])) << i;
  // The start is 2.0 + 1.5 = 3.5 s, so this sample passes. The pose at 3.0 s came too early, which
  // makes the one at 4.0 s the starting pose.
  EXPECT_TRUE(out[4].gyroscope.present);
  EXPECT_TRUE(out[5].globalPose.present);  // 2 s after the first global pose
  EXPECT_TRUE(out[5].globalPose.value.velocity.present);
  EXPECT_FALSE(out[5].globalPose.value.orientation.present);
}

}  // namespace
