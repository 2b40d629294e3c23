/*
 * Checks how binary lidar scans become timed points, using files built byte by byte in a temporary
 * folder. Records are laid out at fixed offsets, joined without separators, written to disk and
 * read back through the scan reader. Each sensor model has its own record size, rule for dropping
 * points and source of time, so each gets its own test. The remaining tests cover scans without a
 * full record, missing files and refused paths or models.
 */
#include "replay/input/lidar_scan_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temporary_directory.h"

namespace {

using odometry::InputData;
using test_support::TemporaryDirectory;

// Builds little-endian records field by field.
class Record {
 public:
  // Zero filling means that a field a test does not set is read as 0, which places a record
  // without xyz at the origin.
  explicit Record(std::size_t size) : bytes_(size, '\0') {}
  // T decides how many bytes are written, so integer fields narrower or of other signedness than a
  // plain literal must name it, as in at<std::uint16_t>(24, 300). The offset plus the size of T
  // must stay within the record, since nothing here checks it.
  template <class T>
  Record& at(std::size_t offset, T value) {
    // Copying bytes allows unaligned fields, such as the double at offset 15 of a 23-byte record.
    // The bytes keep the host's order, so the records are little-endian only on a little-endian
    // host.
    std::memcpy(&bytes_[offset], &value, sizeof value);
    return *this;
  }
  Record& xyz(float x, float y, float z) { return at(0, x).at(4, y).at(8, z); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string join(const std::vector<Record>& records) {
  std::string bytes;
  for (const Record& record : records) bytes += record.bytes();
  return bytes;
}

struct Scan {
  InputData::Optional<InputData::Lidar> lidar;
  bool warned = false;
};

// Writes the contents to one fixed file name and reads them into a fresh Scan, so no result
// carries over between calls. An exception from the reader passes through to the test.
Scan readScan(const TemporaryDirectory& folder, const std::string& model, double time,
              const std::string& contents, double timeOffset = 0.0) {
  folder.write("lidar/scan.bin", contents);
  Scan scan;
  odometry::readLidarScanFile(folder.path(), {"lidar/scan.bin", model, time, 3}, timeOffset,
                              scan.warned, scan.lidar);
  return scan;
}

TEST(LidarScanFile, LivoxRecordsKeepEveryPointWithOffsetTimes) {
  TemporaryDirectory folder;
  // Offsets are in nanoseconds from the scan time: 500000000 turns 10.0 into 10.5. The later
  // record has the smaller offset, so endTime must be the latest point time, 10.5, and not that of
  // the last point, 10.25.
  const Scan scan = readScan(
      folder, "Livox MID-70", 10.0,
      join({Record(19).xyz(1.0f, 2.0f, 3.0f).at<std::uint32_t>(12, 500000000).at<std::uint8_t>(16, 77),
            Record(19).at<std::uint32_t>(12, 250000000)}) +
          "partial");
  ASSERT_TRUE(scan.lidar.present);
  const InputData::Lidar& lidar = scan.lidar.value;
  EXPECT_EQ(lidar.model, 0);
  EXPECT_EQ(lidar.time, 10.0);
  ASSERT_EQ(lidar.points.size(), 2u);  // the origin is kept; the partial record is not read
  EXPECT_EQ(lidar.points[0].time, 10.5);
  EXPECT_EQ(lidar.points[0].x, 1.0f);
  EXPECT_EQ(lidar.points[0].y, 2.0f);
  EXPECT_EQ(lidar.points[0].z, 3.0f);
  EXPECT_EQ(lidar.points[0].reflectivity, 77.0f);
  EXPECT_EQ(lidar.points[0].intensity, 0.0f);
  EXPECT_TRUE(lidar.points[0].valid);
  EXPECT_EQ(lidar.points[1].time, 10.25);
  EXPECT_EQ(lidar.endTime, 10.5);
}

TEST(LidarScanFile, OusterDropsPointsAtTheOrigin) {
  TemporaryDirectory folder;
  // Only an exact origin is dropped: the first record has intensity and a time offset but no
  // position, while a z of 0.001 is enough to keep the second.
  const Scan scan = readScan(
      folder, "Ouster OS0-64", 2.0,
      join({Record(48).at(16, 9.5f).at<std::uint32_t>(20, 1000),
            Record(48).xyz(0.0f, 0.0f, 0.001f).at(16, 4.5f).at<std::uint32_t>(20, 100000000)
                .at<std::uint16_t>(24, 300)}));
  const InputData::Lidar& lidar = scan.lidar.value;
  EXPECT_EQ(lidar.model, 1);
  ASSERT_EQ(lidar.points.size(), 1u);
  EXPECT_EQ(lidar.points[0].z, 0.001f);
  EXPECT_EQ(lidar.points[0].intensity, 4.5f);
  EXPECT_EQ(lidar.points[0].reflectivity, 300.0f);
  // The comparison is exact, so the expected value repeats the nanosecond division by 1e9 instead
  // of using a rounded literal.
  EXPECT_EQ(lidar.points[0].time, 2.0 + 100000000 / 1e9);
  EXPECT_EQ(lidar.endTime, lidar.points[0].time);
}

// The time is stored as an absolute double, not as an offset from the scan time. The nonzero
// default x keeps these records away from the origin.
Record hesai(std::uint16_t ring, double time, float x = 1.0f) {
  return Record(48).xyz(x, 0.0f, 0.0f).at(16, 2.0f).at(24, time).at(32, ring);
}

TEST(LidarScanFile, HesaiScansAreCompletedToWholeRingColumns) {
  TemporaryDirectory folder;
  // The dropped ring-40 record carries time 9.0 to show that it affects neither the placeholder
  // for ring 4, which takes 5.2, nor endTime. The closing ring 0 starts a second column that is
  // not filled up, giving 32 + 1 = 33 points.
  const Scan scan = readScan(folder, "Hesai PandarXT-32", 5.0,
                             join({hesai(2, 5.1), hesai(3, 5.2), hesai(40, 9.0), hesai(5, 5.3),
                                   hesai(0, 5.4)}));
  const InputData::Lidar& lidar = scan.lidar.value;
  EXPECT_EQ(lidar.model, 2);
  // Rings 0, 1 (placeholders at the scan time), 2, 3, 4 (placeholder at the ring-3 time), 5,
  // 6..31 (placeholders at the ring-5 time), 0; the ring-40 record is dropped.
  ASSERT_EQ(lidar.points.size(), 33u);
  const auto expectPlaceholder = [&](std::size_t index, double time) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(lidar.points[index].valid);
    EXPECT_EQ(lidar.points[index].time, time);
    EXPECT_EQ(lidar.points[index].x, 0.0f);
    EXPECT_EQ(lidar.points[index].intensity, 0.0f);
  };
  expectPlaceholder(0, 5.0);
  expectPlaceholder(1, 5.0);
  EXPECT_TRUE(lidar.points[2].valid);
  EXPECT_EQ(lidar.points[2].time, 5.1);
  EXPECT_EQ(lidar.points[2].intensity, 2.0f);
  EXPECT_EQ(lidar.points[2].reflectivity, 0.0f);
  EXPECT_EQ(lidar.points[3].time, 5.2);
  expectPlaceholder(4, 5.2);
  EXPECT_EQ(lidar.points[5].time, 5.3);
  for (std::size_t index = 6; index < 32; ++index) expectPlaceholder(index, 5.3);
  EXPECT_TRUE(lidar.points[32].valid);
  EXPECT_EQ(lidar.points[32].time, 5.4);
  EXPECT_EQ(lidar.endTime, 5.4);
}

TEST(LidarScanFile, RoboSenseM1MovesPointTimesToTheLineTime) {
  TemporaryDirectory folder;
  // The shift comes from the first kept point, not from the dropped one at 99.0: 5.0 - 100.0 =
  // -95, so 100.5 becomes 5.5. The last record lies at the origin and is still kept, as intensity
  // decides for this model.
  const Scan scan = readScan(
      folder, "RoboSense M1", 5.0,
      join({Record(32).at(16, 0.0f).at(24, 99.0), Record(32).xyz(1, 2, 3).at(16, 3.0f).at(24, 100.0),
            Record(32).at(16, 1.0f).at(24, 100.5)}));
  const InputData::Lidar& lidar = scan.lidar.value;
  EXPECT_EQ(lidar.model, 3);
  ASSERT_EQ(lidar.points.size(), 2u);  // intensity 0 is dropped
  EXPECT_EQ(lidar.points[0].time, 5.0);
  EXPECT_EQ(lidar.points[1].time, 100.5 + (5.0 - 100.0));
  EXPECT_EQ(lidar.endTime, 100.5 + (5.0 - 100.0));
  EXPECT_EQ(lidar.time, 5.0);
}

TEST(LidarScanFile, RoboSenseXyzirtTakesItsEarliestPointTimeAndTheOffset) {
  // The middle record has intensity 0 and is dropped, so its time of 19.0 must not count as the
  // earliest. The kept times are out of order, which makes 20.25 the scan time and 20.5 the end
  // time.
  const std::string records =
      join({Record(23).at<std::uint8_t>(12, 7).at(15, 20.5), Record(23).at(15, 19.0),
            Record(23).at<std::uint8_t>(12, 1).at<std::uint16_t>(13, 9).at(15, 20.25)});
  for (double offset : {0.0, 0.1}) {
    SCOPED_TRACE(offset);
    TemporaryDirectory folder;
    // The line time of 5.0 must not show up in the result, because this model takes its scan time
    // from the points. The offset is added to the scan time and to the point times alike.
    const Scan scan = readScan(folder, "RoboSense M1 XYZIRT", 5.0, records, offset);
    const InputData::Lidar& lidar = scan.lidar.value;
    EXPECT_EQ(lidar.model, 4);
    ASSERT_EQ(lidar.points.size(), 2u);
    EXPECT_EQ(lidar.points[0].intensity, 7.0f);
    EXPECT_EQ(lidar.time, 20.25 + offset);
    EXPECT_EQ(lidar.endTime, 20.5 + offset);
    EXPECT_EQ(lidar.points[0].time, 20.5 + offset);
    EXPECT_EQ(lidar.points[1].time, 20.25 + offset);
  }
}

TEST(LidarScanFile, EmptyScanIsPresentWithoutPoints) {
  for (const char* model : {"Livox MID-70", "Ouster OS0-64", "Hesai PandarXT-32", "RoboSense M1",
                            "RoboSense M1 XYZIRT"}) {
    SCOPED_TRACE(model);
    TemporaryDirectory folder;
    // Five bytes are less than one record of any model here. With no point to take a time from,
    // the XYZIRT model also falls back to the line time, and endTime stays 0.
    const Scan scan = readScan(folder, model, 7.0, "short");
    EXPECT_TRUE(scan.lidar.present);
    EXPECT_TRUE(scan.lidar.value.points.empty());
    EXPECT_EQ(scan.lidar.value.time, 7.0);
    EXPECT_EQ(scan.lidar.value.endTime, 0.0);
  }
}

TEST(LidarScanFile, MissingFilesWarnOncePerReader) {
  TemporaryDirectory folder;
  InputData::Optional<InputData::Lidar> lidar;
  // Starting from true proves that a missing file clears an earlier result.
  lidar.present = true;
  bool warned = false;
  testing::internal::CaptureStderr();
  odometry::readLidarScanFile(folder.path(), {"missing.bin", "Livox MID-70", 1.0, 4}, 0.0, warned,
                              lidar);
  // Sharing the warned flag with the first call keeps this one silent. The unknown model raises no
  // error, which shows that a missing file is handled before the model is looked at.
  odometry::readLidarScanFile(folder.path(), {"other.bin", "no such model", 2.0, 5}, 0.0, warned,
                              lidar);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Lidar data file(s) not found: " + (folder / "missing.bin") + "\n");
  EXPECT_TRUE(warned);
  EXPECT_FALSE(lidar.present);
}

TEST(LidarScanFile, RefusesFilesOutsideTheFolderAndUnknownModels) {
  TemporaryDirectory folder;
  // The file must exist for the unknown-model case, since a missing file would only warn and
  // return before reaching the model check.
  folder.write("scan.bin", std::string(19, '\0'));
  const struct {
    std::string dataFile;
    std::string model;
    std::string message;
  } cases[] = {
      {"../../etc/passwd", "Livox MID-70",
       "Quorlis error: Lidar data file `../../etc/passwd` on line 9 of data.jsonl is not a "
       "relative path inside the recording folder."},
      {"/etc/passwd", "Livox MID-70",
       "Quorlis error: Lidar data file `/etc/passwd` on line 9 of data.jsonl is not a relative "
       "path inside the recording folder."},
      {"lidar/../scan.bin", "Livox MID-70",
       "Quorlis error: Lidar data file `lidar/../scan.bin` on line 9 of data.jsonl is not a "
       "relative path inside the recording folder."},
      {"", "Livox MID-70",
       "Quorlis error: Lidar data file `` on line 9 of data.jsonl is not a relative path inside "
       "the recording folder."},
      {"scan.bin", "Velodyne VLP-16", "Quorlis error: Unknown lidar model `Velodyne VLP-16`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataFile);
    InputData::Optional<InputData::Lidar> lidar;
    bool warned = false;
    try {
      odometry::readLidarScanFile(folder.path(), {c.dataFile, c.model, 1.0, 9}, 0.0, warned,
                                  lidar);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // A refusal must not use up the single missing-file warning.
    EXPECT_FALSE(warned);
  }
  // A name that merely contains two points is an ordinary file name.
  folder.write("scan..v2.bin", "");
  InputData::Optional<InputData::Lidar> lidar;
  bool warned = false;
  odometry::readLidarScanFile(folder.path(), {"scan..v2.bin", "Livox MID-70", 1.0, 9}, 0.0, warned,
                              lidar);
  EXPECT_TRUE(lidar.present);
}

}  // namespace
