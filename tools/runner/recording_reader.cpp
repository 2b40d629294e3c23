/*
 * Turns a recording's folder into the IMU rows and frames of a run. Both readers load the whole
 * IMU file, collect the stamps of the frames, let keptStamps turn the frame range and start cut
 * into a span of stamps, and drop the frames outside it; the IMU rows are not cut. The span is
 * found by binary search, so the stamps must be increasing: a map sorts the camera rows, while
 * feature rows out of order are refused. Images are checked for existence but not opened.
 */
#include "tools/runner/internal/recording_reader.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "tools/runner/internal/csv_rows.h"

namespace euroc {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kImuColumns = 7;
constexpr std::size_t kCameraColumns = 2;
constexpr std::size_t kFeatureColumns = 4;

// The map puts the rows in stamp order whatever their order in the file, so only repeated stamps
// need refusing.
std::map<std::int64_t, fs::path> readCameraRows(const fs::path& camera) {
  const fs::path csv = camera / "data.csv";
  std::map<std::int64_t, fs::path> rows;
  for (const CsvRow& row : readRows(csv, kCameraColumns)) {
    const std::int64_t stamp = parseStamp(csv, row, row.fields[0]);
    if (row.fields[1].empty()) refuse(where(csv, row.line) + "empty file name");
    // emplace leaves an existing entry alone and returns false in `second`, which is how a repeat
    // shows.
    if (!rows.emplace(stamp, camera / "data" / row.fields[1]).second) {
      refuse(where(csv, row.line) + "repeated time stamp " + row.fields[0]);
    }
  }
  return rows;
}

std::vector<ImuRow> readImu(const fs::path& imuCsv) {
  std::vector<ImuRow> rows;
  // Stamps are not negative, so -1 lets a first row stamped 0 pass the strict comparison.
  std::int64_t previous = -1;
  for (const CsvRow& row : readRows(imuCsv, kImuColumns)) {
    ImuRow imu;
    imu.stamp = parseStamp(imuCsv, row, row.fields[0]);
    if (imu.stamp <= previous) refuse(where(imuCsv, row.line) + "time stamp not increasing");
    previous = imu.stamp;
    // The six values after the stamp: three of the gyroscope, then three of the accelerometer.
    double v[kImuColumns - 1];
    for (std::size_t i = 0; i + 1 < kImuColumns; ++i) {
      v[i] = parseNumber(imuCsv, row, row.fields[i + 1]);
    }
    imu.gyroscope = {v[0], v[1], v[2]};
    imu.accelerometer = {v[3], v[4], v[5]};
    rows.push_back(imu);
  }
  if (rows.empty()) refuse(imuCsv.string() + ": no IMU rows");
  return rows;
}

// The first camera's image size in the calibration.
void readImageSize(const std::string& calibrationJson, Recording& recording) {
  // Malformed JSON, a missing key, an empty camera list and a value of the wrong type all throw
  // types derived from nlohmann's exception, so this one handler covers them.
  try {
    const nlohmann::json camera = nlohmann::json::parse(calibrationJson).at("cameras").at(0);
    recording.width = camera.at("imageWidth").get<int>();
    recording.height = camera.at("imageHeight").get<int>();
  } catch (const nlohmann::json::exception& error) {
    refuse(std::string("calibration: no image size of the first camera (") + error.what() + ")");
  }
}

// The stamps of the camera rows a run keeps: from the range's first frame among `stamps` (cam0's
// rows or the feature frames, increasing), moved to the frame nearest the start cut's time after
// it, up to the range's last frame, or to the end of the files when the range reaches cam0's last
// row. A start cut past the range's last frame keeps none.
struct KeptStamps {
  // The defaults span every int64 stamp, so a span whose ends are not set keeps all rows.
  std::int64_t first = std::numeric_limits<std::int64_t>::min();
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
  bool keeps(std::int64_t stamp) const { return first <= stamp && stamp <= last; }
};

// With stamps 0, 50, 100 and 150 ms, range.first = 1 and a target of 120 ms, the search stops at
// 150; 100 is nearer (20 against 30 ms), so the span starts at 100. With range.last = 2 it also
// ends there, with 3 or more it stays open, and with 1 nothing is kept.
KeptStamps keptStamps(const fs::path& dataset, const std::vector<std::int64_t>& stamps,
                      const FrameRange& range) {
  // NaN is not less than 0, so the sign test alone would let it through.
  if (!std::isfinite(range.startCut) || range.startCut < 0) {
    refuse("start cut " + std::to_string(range.startCut) + " s: expected a time from 0 s on");
  }
  KeptStamps kept;
  if (stamps.empty()) return kept;  // refused as a recording without frames
  if (range.last < range.first || range.first >= stamps.size()) {
    refuse(dataset.string() + ": no frames " + std::to_string(range.first) + " to " +
           std::to_string(range.last) + " among its " + std::to_string(stamps.size()));
  }
  const auto rangeStart = stamps.begin() + static_cast<std::ptrdiff_t>(range.first);
  const std::int64_t target = stampAfter(*rangeStart, range.startCut);
  auto first = std::lower_bound(rangeStart, stamps.end(), target);
  // With the first stamp above the last no stamp can satisfy keeps().
  const KeptStamps none{std::numeric_limits<std::int64_t>::max(),
                        std::numeric_limits<std::int64_t>::min()};
  if (first == stamps.end()) return none;
  // Steps back when the frame before the target is strictly nearer; on a tie the later one stays.
  // The test against rangeStart keeps the step from leaving the range, where prev could also run
  // off the front.
  if (first != rangeStart && target - *std::prev(first) < *first - target) first = std::prev(first);
  if (range.last < static_cast<std::size_t>(first - stamps.begin())) return none;
  kept.first = *first;
  // Left open at cam0's last row, so cam1 rows stamped after it are still kept and counted as
  // unpaired.
  if (range.last < stamps.size() - 1) kept.last = stamps[range.last];
  return kept;
}

// The rows of a camera file stamped within the kept stamps.
void keepRows(std::map<std::int64_t, fs::path>& rows, const KeptStamps& kept) {
  // Erasing invalidates the iterator to the erased row, so the loop goes on from the one erase
  // returns.
  for (auto row = rows.begin(); row != rows.end();) {
    row = kept.keeps(row->first) ? std::next(row) : rows.erase(row);
  }
}

// A map is walked in key order, so the result is increasing, as keptStamps needs.
std::vector<std::int64_t> stampsOf(const std::map<std::int64_t, fs::path>& rows) {
  std::vector<std::int64_t> stamps;
  for (const auto& row : rows) stamps.push_back(row.first);
  return stamps;
}

}  // namespace

// The mav0 folder wins where there is one; otherwise the dataset folder itself is taken to hold
// the sensor folders.
fs::path sensorFolder(const fs::path& dataset) {
  if (!fs::is_directory(dataset)) refuse(dataset.string() + ": no such folder");
  if (fs::is_directory(dataset / "mav0")) return dataset / "mav0";
  return dataset;
}

bool isFeatureFolder(const fs::path& dataset) { return fs::exists(dataset / "features.csv"); }

// Rows that follow each other with the same stamp make one frame: stamps 10, 10, 20 give a frame
// of two features and a frame of one. The whole file is read and checked before the range is
// applied, so a bad row outside the range is refused too.
Recording readFeatureRecording(const fs::path& dataset, const std::string& calibrationJson,
                               const FrameRange& range) {
  Recording recording;
  recording.imu = readImu(dataset / "imu.csv");
  readImageSize(calibrationJson, recording);
  const fs::path csv = dataset / "features.csv";
  for (const CsvRow& row : readRows(csv, kFeatureColumns)) {
    const std::int64_t stamp = parseStamp(csv, row, row.fields[0]);
    if (recording.frames.empty() || recording.frames.back().stamp != stamp) {
      // An equal stamp does not reach this point, since it continues the current frame; what is
      // left to refuse is a stamp that goes back.
      if (!recording.frames.empty() && stamp < recording.frames.back().stamp) {
        refuse(where(csv, row.line) + "time stamp not increasing");
      }
      recording.frames.emplace_back();
      recording.frames.back().stamp = stamp;
    }
    api::MonoFeature feature{};
    feature.id = parseInteger(csv, row, row.fields[1]);
    feature.x = static_cast<float>(parseNumber(csv, row, row.fields[2]));
    feature.y = static_cast<float>(parseNumber(csv, row, row.fields[3]));
    recording.frames.back().features.push_back(feature);
  }
  std::vector<std::int64_t> stamps;
  for (const FramePair& frame : recording.frames) stamps.push_back(frame.stamp);
  const KeptStamps kept = keptStamps(dataset, stamps, range);
  recording.frames.erase(
      std::remove_if(recording.frames.begin(), recording.frames.end(),
                     [&kept](const FramePair& frame) { return !kept.keeps(frame.stamp); }),
      recording.frames.end());
  return recording;
}

// The span comes from cam0's stamps alone and is applied to both cameras, so rows cut from one are
// not counted as unpaired in the other.
Recording readRecording(const fs::path& dataset, bool stereo, const FrameRange& range) {
  const fs::path root = sensorFolder(dataset);
  Recording recording;
  recording.imu = readImu(root / "imu0" / "data.csv");

  std::map<std::int64_t, fs::path> left = readCameraRows(root / "cam0");
  const KeptStamps kept = keptStamps(dataset, stampsOf(left), range);
  keepRows(left, kept);
  // Returns before cam1 is touched, so a mono run works on a recording without that folder.
  if (!stereo) {
    for (const auto& [stamp, path] : left) {
      if (fs::exists(path)) {
        recording.frames.push_back({stamp, path, fs::path(), {}});
      } else {
        ++recording.missingImages;
      }
    }
    return recording;
  }
  std::map<std::int64_t, fs::path> right = readCameraRows(root / "cam1");
  keepRows(right, kept);
  // Counts the cam1 rows without a cam0 partner; the loop below adds the cam0 rows without a cam1
  // one. Left stamps 1, 2, 3 and right stamps 2, 3, 4 give two unpaired rows (4 and 1) and two
  // candidate pairs.
  for (const auto& entry : right) recording.unpairedRows += left.count(entry.first) == 0;
  for (const auto& [stamp, path] : left) {
    const auto partner = right.find(stamp);
    if (partner == right.end()) {
      ++recording.unpairedRows;
    } else if (!fs::exists(path) || !fs::exists(partner->second)) {
      // Counts a pair once, even when both of its images are missing.
      ++recording.missingImages;
    } else {
      recording.frames.push_back({stamp, path, partner->second, {}});
    }
  }
  return recording;
}

// "5-9" gives frames 5 to 9, both included; "5-" leaves `last` at FrameRange's default.
FrameRange parseFrameRange(const std::string& text) {
  const auto number = [&text](const std::string& digits) -> std::size_t {
    // The digit test comes first because stoull itself accepts leading blanks and a sign, and
    // would wrap "-1" to a huge number. A number too large for it falls through to the same
    // refusal.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
      try {
        return static_cast<std::size_t>(std::stoull(digits));
      } catch (const std::out_of_range&) {
      }
    }
    refuse("frames " + text + ": expected FIRST-LAST or FIRST-, frame numbers from 0");
  };
  const std::size_t dash = text.find('-');
  FrameRange range;
  range.first = number(text.substr(0, dash));
  // Without a dash the first number has taken the whole text; the empty string is no number, so
  // this call ends in the refusal.
  if (dash == std::string::npos) number("");
  if (dash + 1 < text.size()) range.last = number(text.substr(dash + 1));
  if (range.last < range.first) {
    refuse("frames " + text + ": the last frame comes before the first");
  }
  return range;
}

}  // namespace euroc
