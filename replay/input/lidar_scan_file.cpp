/*
 * Decodes a lidar scan file into timed points, one fixed-size record at a time. The model number
 * found from the line's model name selects the record size, the field offsets, the rule for
 * dropping points and the handling of time. Points are appended in file order while the latest
 * time is tracked, and only after the last record are the times of the two RoboSense models
 * adjusted. The caller's warning flag is the one state that outlives a call.
 */
#include "replay/input/lidar_scan_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "replay/input/recording_files.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/geodesy.h"
#include "util/strings.h"

namespace odometry {
namespace {

// Model numbers of util::lidarModelFromName.
enum class LidarModel : std::int32_t {
  kLivoxMid70 = 0,
  kOusterOs064 = 1,
  kHesaiPandarXt32 = 2,
  kRoboSenseM1 = 3,
  kRoboSenseM1Xyzirt = 4,
};

// Record sizes in bytes, by model number.
constexpr std::size_t kRecordSizes[] = {19, 48, 48, 32, 23};
// The rings of a Hesai PandarXT-32 column.
constexpr int kHesaiRings = 32;

template <class T>
T valueAt(const char* record, std::size_t offset) {
  // The bytes are copied because a field may lie at an offset unaligned for its type, such as the
  // double at offset 15; reading it through a cast pointer would be undefined.
  T value;
  std::memcpy(&value, record + offset, sizeof value);  // the files are little-endian, as we are
  return value;
}

// The point of one record, and whether the model keeps it; `ring` is read for the Hesai model only.
bool makePoint(LidarModel model, const char* record, double scanTime, InputData::LidarPoint& point,
               int& ring) {
  point = InputData::LidarPoint();
  point.x = valueAt<float>(record, 0);
  point.y = valueAt<float>(record, 4);
  point.z = valueAt<float>(record, 8);
  switch (model) {
    case LidarModel::kLivoxMid70:
      // The stored time is an offset from the scan time: 250000000 adds 0.25. The Hesai and
      // RoboSense records hold a complete time as a double, so scanTime is not added there.
      point.time = scanTime + valueAt<std::uint32_t>(record, 12) / 1e9;
      point.reflectivity = valueAt<std::uint8_t>(record, 16);
      return true;
    case LidarModel::kOusterOs064:
      point.intensity = valueAt<float>(record, 16);
      point.time = scanTime + valueAt<std::uint32_t>(record, 20) / 1e9;
      point.reflectivity = valueAt<std::uint16_t>(record, 24);
      // A record with all three coordinates zero is dropped; the RoboSense models drop on zero
      // intensity instead.
      return point.x != 0.0f || point.y != 0.0f || point.z != 0.0f;
    case LidarModel::kHesaiPandarXt32:
      point.intensity = valueAt<float>(record, 16);
      point.time = valueAt<double>(record, 24);
      ring = valueAt<std::uint16_t>(record, 32);
      return true;
    case LidarModel::kRoboSenseM1:
      point.intensity = valueAt<float>(record, 16);
      point.time = valueAt<double>(record, 24);
      return point.intensity != 0.0f;
    case LidarModel::kRoboSenseM1Xyzirt:
      point.intensity = valueAt<std::uint8_t>(record, 12);
      point.time = valueAt<double>(record, 15);
      return point.intensity != 0.0f;
  }
  return false;
}

}  // namespace

void readLidarScanFile(const std::string& folder, const LidarScanLine& line,
                       double lidarTimeOffset, bool& missingWarned,
                       InputData::Optional<InputData::Lidar>& lidar) {
  // Cleared first, so that a refused path, a file that does not open or an unknown model cannot
  // leave an earlier scan marked present.
  lidar.present = false;
  if (!staysInsideFolder(line.dataFile)) {
    util::fail("Lidar data file `%s` on line %d of data.jsonl is not a relative path inside the "
               "recording folder.",
               util::excerpt(line.dataFile).c_str(), line.lineNumber);
  }
  const std::string path = util::joinPath(folder, line.dataFile);
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    if (!missingWarned) {
      std::fprintf(stderr, "Quorlis WARN: Lidar data file(s) not found: %s\n", path.c_str());
      missingWarned = true;
    }
    return;
  }
  InputData::Lidar& scan = lidar.value;
  // The value may still hold the points of an earlier scan, since clearing `present` does not
  // touch it.
  scan = InputData::Lidar();
  scan.time = line.time;
  scan.model = util::lidarModelFromName(line.modelName);
  lidar.present = true;
  const auto model = static_cast<LidarModel>(scan.model);

  const auto append = [&scan](const InputData::LidarPoint& point) {
    scan.points.push_back(point);
    scan.endTime = std::max(scan.endTime, point.time);
  };
  // The model number indexes the table directly, so the table's order must follow the LidarModel
  // values.
  const std::size_t recordSize = kRecordSizes[scan.model];
  // As large as the biggest entry of kRecordSizes; a model with longer records needs a larger
  // buffer.
  char record[48];
  int expectedRing = 0;
  double previousTime = line.time;
  while (file.read(record, static_cast<std::streamsize>(recordSize))) {
    InputData::LidarPoint point;
    int ring = 0;
    if (!makePoint(model, record, line.time, point, ring)) continue;
    if (model == LidarModel::kHesaiPandarXt32) {
      // A ring outside the column could never be matched: the record is dropped.
      if (ring >= kHesaiRings) continue;
      // Placeholders keep every column whole, so a point's ring is its place in the column.
      for (; expectedRing != ring; expectedRing = (expectedRing + 1) % kHesaiRings) {
        InputData::LidarPoint placeholder;
        placeholder.time = previousTime;
        placeholder.valid = false;
        append(placeholder);
      }
      expectedRing = (expectedRing + 1) % kHesaiRings;
      // Placeholders take the time of the last point kept, or the line's time before the first
      // one, so filling a gap never raises the scan's end time.
      previousTime = point.time;
    }
    append(point);
  }
  // The steps below use the first point. A file without kept points still yields a present scan,
  // with an empty point list.
  if (scan.points.empty()) return;
  if (model == LidarModel::kRoboSenseM1) {
    // The sensor's clock is not the recording's: the first point takes the line's time.
    const double shift = line.time - scan.points.front().time;
    // With a line time of 100 and a first point at 5000, the shift is -4900, and a point at
    // 5000.02 moves to 100.02. Spacing between points is unchanged.
    for (InputData::LidarPoint& point : scan.points) point.time += shift;
    scan.endTime += shift;
  } else if (model == LidarModel::kRoboSenseM1Xyzirt) {
    // The earliest point replaces the line's time as the scan time. All points are searched, so
    // the result does not depend on their order in the file.
    scan.time = scan.points.front().time;
    for (const InputData::LidarPoint& point : scan.points) scan.time = std::min(scan.time, point.time);
    if (lidarTimeOffset != 0.0) {
      // Scan time, end time and points must move by the same amount to stay consistent with each
      // other.
      scan.time += lidarTimeOffset;
      scan.endTime += lidarTimeOffset;
      for (InputData::LidarPoint& point : scan.points) point.time += lidarTimeOffset;
    }
  }
}

}  // namespace odometry
