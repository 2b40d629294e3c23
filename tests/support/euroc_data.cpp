/*
 * Parses the recordings' text files into rows that the tests can use. The four readers share
 * dataLines, which drops headers and turns commas into blanks, so that one stream extraction
 * serves both the CSV and the blank-separated layouts. Each reader stops at its first unreadable
 * line and returns the rows before it. toImuSamples then converts integer stamps to seconds from a
 * chosen origin.
 */
#include "tests/support/euroc_data.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace test_support {
namespace {

// The non-header lines of a text file, with commas read as blanks; a failure when it cannot be
// opened.
std::vector<std::string> dataLines(const std::string& path) {
  std::ifstream file(path);
  // The failure does not end the function: reading from the unopened stream yields no lines, so
  // the caller gets an empty list.
  if (!file) ADD_FAILURE() << "cannot open " << path;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    for (char& c : line) c = c == ',' ? ' ' : c;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::vector<EurocImuRow> readEurocImu(const std::string& path) {
  std::vector<EurocImuRow> rows;
  for (const std::string& line : dataLines(path)) {
    std::istringstream fields(line);
    EurocImuRow row;
    // The stamp is read as a 64-bit integer because nanosecond stamps of 19 digits would lose
    // their last digits in a double.
    fields >> row.stamp >> row.gyroscope.x() >> row.gyroscope.y() >> row.gyroscope.z() >>
        row.accelerometer.x() >> row.accelerometer.y() >> row.accelerometer.z();
    if (!fields) {
      ADD_FAILURE() << path << ": cannot read the IMU row \"" << line << "\"";
      break;
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::int64_t> readEurocFrameStamps(const std::string& path) {
  std::vector<std::int64_t> stamps;
  for (const std::string& line : dataLines(path)) {
    std::istringstream fields(line);
    std::int64_t stamp = 0;
    // Only the first field is read; the file name after it is ignored.
    if (!(fields >> stamp)) {
      ADD_FAILURE() << path << ": cannot read the frame row \"" << line << "\"";
      break;
    }
    stamps.push_back(stamp);
  }
  return stamps;
}

std::vector<TimedPose> readTumPoses(const std::string& path) {
  std::vector<TimedPose> poses;
  for (const std::string& line : dataLines(path)) {
    std::istringstream fields(line);
    TimedPose pose;
    double qx = 0, qy = 0, qz = 0, qw = 0;
    fields >> pose.time >> pose.position.x() >> pose.position.y() >> pose.position.z() >> qx >>
        qy >> qz >> qw;
    if (!fields) {
      ADD_FAILURE() << path << ": cannot read the pose row \"" << line << "\"";
      break;
    }
    // The file stores the quaternion with w last, while Eigen's constructor takes w first.
    pose.imuToWorld = Eigen::Quaterniond(qw, qx, qy, qz);
    poses.push_back(pose);
  }
  return poses;
}

std::vector<EurocFeatureRow> readEurocFeatures(const std::string& path) {
  std::vector<EurocFeatureRow> rows;
  for (const std::string& line : dataLines(path)) {
    std::istringstream fields(line);
    EurocFeatureRow row;
    fields >> row.stamp >> row.trackId >> row.x >> row.y;
    if (!fields) {
      ADD_FAILURE() << path << ": cannot read the feature row \"" << line << "\"";
      break;
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<ImuSample> toImuSamples(const std::vector<EurocImuRow>& rows, std::int64_t origin) {
  std::vector<ImuSample> samples;
  samples.reserve(rows.size());
  for (const EurocImuRow& row : rows) {
    // The origin is subtracted while both stamps are still integers, so the small difference
    // converts precisely: stamp 1500000000 with origin 1000000000 gives 0.5 s. Rows before the
    // origin get negative times.
    samples.push_back({secondsSince(row.stamp, origin), row.gyroscope, row.accelerometer});
  }
  return samples;
}

}  // namespace test_support
