/*
 * Checks the filters that attach feature keypoints to frame records: two that read FREAK keypoints
 * from binary files and one that computes ORB keypoints from the images. Each test builds a list
 * of input records, wraps it in a `RecordList` as the source, and pulls records through the filter
 * with `read`. The FREAK tests first write their files under a folder that the fixture creates
 * before the test and deletes after it. A filter finds those files through the folder given to its
 * constructor, so the files a test expects to be read must exist before the matching `read`.
 */
#include "replay/filters/feature_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "tests/replay/filters/record_list.h"
#include "util/bitmap.h"

namespace {

namespace fs = std::filesystem;
using odometry::InputData;
using replay_test::RecordList;

class FeatureFilters : public testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time in separate processes
  // out of each other's folders. Deleting the folder before creating it clears what an aborted run
  // with the same id may have left.
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("quorlis_feature_filters_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Writes records of `size` bytes: descriptor bytes = i, x, y, value floats, byte 77 = 3.
  void writeRecords(const std::string& relative, std::size_t size, std::vector<float> xs,
                    std::size_t extraBytes = 0) {
    fs::create_directories((folder_ / relative).parent_path());
    std::ofstream file(folder_ / relative, std::ios::binary);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      // Filling the whole record with its index makes every descriptor byte tell which record it
      // came from: the second record's `descriptor[63]` is 1. Bytes that are not overwritten below
      // keep the index too.
      std::vector<char> record(size, static_cast<char>(i));
      const float values[] = {xs[i], 2.0f, 7.5f};
      std::memcpy(record.data() + 64, values, sizeof values);
      // The three floats end at byte 76. A record of 80 bytes or more has room for a fourth float
      // at 76 to 79; a shorter one gets a single byte at 77, so `size` must be at least 78.
      if (size >= 80) {
        const float fourth = 8.5f;
        std::memcpy(record.data() + 76, &fourth, 4);
      } else {
        record[77] = 3;
      }
      if (size >= 84) {
        const float fifth = 9.5f;
        std::memcpy(record.data() + 80, &fifth, 4);
      }
      file.write(record.data(), static_cast<std::streamsize>(record.size()));
    }
    // Trailing bytes that do not make up a whole record, for testing how a reader treats an
    // incomplete end.
    file.write(std::string(extraBytes, '\0').data(), static_cast<std::streamsize>(extraBytes));
  }

  static InputData frameRecord(int cameras, std::string descriptorPath = "",
                               quorlis::ColorFormat format = quorlis::ColorFormat::GRAY,
                               int withImages = -1) {
    InputData data;
    data.frames.set(std::vector<InputData::Frame>(cameras));
    std::map<int, std::shared_ptr<util::Bitmap>> bitmaps;
    // A negative `withImages` means an image for every camera. With a smaller number, the later
    // cameras still have a frame but neither a descriptor path nor an entry in the bitmap map;
    // `frameRecord(2, "", GRAY, 1)` gives two frames and one bitmap. It must not exceed `cameras`,
    // since it indexes the frames.
    if (withImages < 0) withImages = cameras;
    for (int c = 0; c < withImages; ++c) {
      data.frames.value[c].descriptorPath = descriptorPath;
      bitmaps[c] = util::Bitmap::createZeroed(8, 8, format);
    }
    data.bitmaps.set(bitmaps);
    return data;
  }

  std::string folder() const { return folder_.string(); }

 private:
  fs::path folder_;
};

TEST_F(FeatureFilters, FreakParserReadsNumberedDefaultFilesInWholeRecords) {
  // Two records of 96 bytes and 50 spare bytes make 242 bytes: two whole records are expected and
  // the rest is dropped.
  writeRecords("freak1/00000005.bin", 96, {1.0f, 4.0f}, 50);
  writeRecords("freak2/00000005.bin", 96, {6.0f, std::nanf(""), 5.0f});
  // The files are numbered 5, so only the sixth frame record may receive keypoints. The record
  // inserted at position 2 has no frames; were it counted, the files would be attached one record
  // too early and the loop below would fail.
  std::vector<InputData> records(6, frameRecord(2));
  records.insert(records.begin() + 2, InputData());  // no frames: not counted
  odometry::FilterFreakParser filter(std::make_shared<RecordList>(records), folder());
  InputData data;
  for (int i = 0; i < 6; ++i) {  // frame records 0 to 4 and the record without frames
    ASSERT_TRUE(filter.read(data));
    EXPECT_TRUE(!data.frames.present || data.frames.value[0].freakKeypoints.empty());
  }
  // Capturing starts just before the read that loads the files, so the comparison covers exactly
  // the output of that read.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(filter.read(data));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Non-finite point coordinates: [nan, 2.000000].\n");
  const auto& first = data.frames.value[0].freakKeypoints;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].x, 4.0f);
  EXPECT_EQ(first[1].descriptor[63], 1);
  EXPECT_EQ(first[1].value1, 7.5f);
  EXPECT_EQ(first[1].value2, 8.5f);
  // The file does hold a float at byte 80 (9.5), but the default layout does not take a third
  // value from it, so the field stays at -1.
  EXPECT_EQ(first[1].value3, -1.0f);
  // The record with the NaN coordinate is dropped and the following one moves up: x values 6, NaN,
  // 5 leave 6 and 5.
  ASSERT_EQ(data.frames.value[1].freakKeypoints.size(), 2u);
  EXPECT_EQ(data.frames.value[1].freakKeypoints[1].x, 5.0f);
}

TEST_F(FeatureFilters, FreakParserTakesTheLayoutAndPathsNamedByInfoJson) {
  // The layout is taken from the entry whose name matches the file's folder, here the second one.
  // `64BfffBB` is 64 bytes, three floats and two bytes, so 64 + 12 + 2 = 78 bytes per record; the
  // 100-byte file written below holds one record and 22 spare bytes.
  std::ofstream(fs::path(folder()) / "info.json")
      << R"({"data": [{"name": "other/"}, {"name": "freak1/", "binary layout": "64BfffBB"}]})";
  writeRecords("freak1/00000000.bin", 78, {1.0f}, 22);
  odometry::FilterFreakParser filter(
      std::make_shared<RecordList>(std::vector<InputData>{frameRecord(1, "freak1/00000000.bin")}),
      folder());
  InputData data;
  ASSERT_TRUE(filter.read(data));
  const auto& keypoints = data.frames.value[0].freakKeypoints;
  ASSERT_EQ(keypoints.size(), 1u);
  // The value comes from the layout's last byte, at offset 77, which `writeRecords` sets to 3.
  EXPECT_EQ(keypoints[0].value2, 3.0f);
  EXPECT_EQ(keypoints[0].value3, -1.0f);

  // A layout with only two floats is refused while the filter is constructed, even though there is
  // no record to read.
  std::ofstream(fs::path(folder()) / "info.json")
      << R"({"data": [{"name": "freak1/", "binary layout": "64Bff"}]})";
  EXPECT_THROW(odometry::FilterFreakParser(std::make_shared<RecordList>(std::vector<InputData>{}),
                                           folder()),
               std::out_of_range);
}

TEST_F(FeatureFilters, FreakDetectorNeedsFilesOnlyForCamerasWithImages) {
  // Only one file is written, for camera 0 of the first record. Camera 1 of that record has a
  // frame but no image and needs no file, while the second record has an image without a file and
  // must throw.
  writeRecords("freak-bin1/00000000.bin", 84, {3.0f});
  odometry::FilterFreakDetector filter(
      std::make_shared<RecordList>(std::vector<InputData>{frameRecord(2, "", quorlis::ColorFormat::GRAY, 1),
                                                          frameRecord(1)}),
      folder());
  InputData data;
  ASSERT_TRUE(filter.read(data));
  ASSERT_EQ(data.frames.value[0].freakKeypoints.size(), 1u);
  // The detector's files fill `value3` from the float at byte 80 and leave `value2` at -1,
  // although the record also stores 8.5 at byte 76.
  EXPECT_EQ(data.frames.value[0].freakKeypoints[0].value2, -1.0f);
  EXPECT_EQ(data.frames.value[0].freakKeypoints[0].value3, 9.5f);
  try {
    filter.read(data);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Quorlis error: Built without FREAK detector support.");
  }
}

TEST_F(FeatureFilters, OrbDetectorFindsKeypointsOnGreyImagesOfAnyChannelOrder) {
  odometry::Parameters parameters;
  parameters.slam.orbMaxFeatures = 200;
  cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(0));
  // Twelve filled rectangles, 14 by 20 pixels, give strong corners. They start 24 pixels apart,
  // which leaves gaps of 10, and the last one ends at x = 298, inside the 320-pixel width.
  for (int i = 0; i < 12; ++i) {
    cv::rectangle(grey, cv::Rect(20 + 24 * i, 30 + 13 * (i % 5), 14, 20), cv::Scalar(255), -1);
  }
  std::vector<InputData> records;
  for (quorlis::ColorFormat format : {quorlis::ColorFormat::GRAY, quorlis::ColorFormat::RGB}) {
    InputData data = frameRecord(2, "", format);
    for (int c = 0; c < 2; ++c) {
      auto bitmap = util::Bitmap::createZeroed(320, 240, format);
      if (format == quorlis::ColorFormat::GRAY) {
        grey.copyTo(bitmap->getMat());
      } else {
        // The three channels come out equal, so turning the image back to grey restores the same
        // pixels. That is why the keypoints of both records can be compared exactly below.
        cv::cvtColor(grey, bitmap->getMat(), cv::COLOR_GRAY2RGB);
      }
      data.bitmaps.value[c] = std::move(bitmap);
    }
    data.bitmaps.value[1] = nullptr;  // an entry without an image gets no keypoints
    records.push_back(data);
  }
  odometry::FilterOrbDetector filter(std::make_shared<RecordList>(records), parameters);
  InputData grey0, rgb;
  ASSERT_TRUE(filter.read(grey0));
  ASSERT_TRUE(filter.read(rgb));
  const auto& found = grey0.frames.value[0].orbKeypoints;
  ASSERT_GT(found.size(), 10u);
  EXPECT_LE(found.size(), 200u * 4);
  EXPECT_TRUE(grey0.frames.value[1].orbKeypoints.empty());
  ASSERT_EQ(rgb.frames.value[0].orbKeypoints.size(), found.size());
  EXPECT_EQ(rgb.frames.value[0].orbKeypoints[0].x, found[0].x);
  EXPECT_EQ(rgb.frames.value[0].orbKeypoints[0].descriptor, found[0].descriptor);

  // Here the bitmap map has no entry at all for camera 1, unlike the null entry above: a null
  // image is accepted, a missing key throws.
  InputData missing = frameRecord(2, "", quorlis::ColorFormat::GRAY, 1);
  odometry::FilterOrbDetector strict(
      std::make_shared<RecordList>(std::vector<InputData>{missing}), parameters);
  EXPECT_THROW(strict.read(missing), std::out_of_range);
}

}  // namespace
