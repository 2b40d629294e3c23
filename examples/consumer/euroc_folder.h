#ifndef QUORLIS_EXAMPLES_CONSUMER_EUROC_FOLDER_H
#define QUORLIS_EXAMPLES_CONSUMER_EUROC_FOLDER_H

// Reading a EuRoC / ASL recording (mav0/imu0, mav0/cam0 and mav0/cam1), for the example
// programs: the IMU rows and the stereo pairs whose two images share a time stamp, in time order.
// Every problem throws std::runtime_error naming the file.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "quorlis/types.h"

namespace euroc {

struct ImuRow {
  std::int64_t stamp;  // ns
  quorlis::Vector3d angularVelocity;
  quorlis::Vector3d acceleration;
};

struct StereoPair {
  std::int64_t stamp;  // ns
  std::filesystem::path left, right;
};

struct Recording {
  std::vector<ImuRow> imu;
  std::vector<StereoPair> pairs;

  // Seconds from the first IMU row: a double keeps the nanosecond stamps' precision.
  double seconds(std::int64_t stamp) const { return (stamp - imu.front().stamp) * 1e-9; }
};

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The comma-separated fields of the data lines of a EuRoC CSV file (lines starting with '#' are
// headers).
inline std::vector<std::vector<std::string>> readCsv(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream stream(line);
    for (std::string field; std::getline(stream, field, ',');) fields.push_back(field);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// Image file names by time stamp.
inline std::map<std::int64_t, std::filesystem::path> readCamera(const std::filesystem::path& folder,
                                                                const std::string& camera) {
  std::map<std::int64_t, std::filesystem::path> images;
  for (const auto& fields : readCsv(folder / camera / "data.csv")) {
    if (fields.size() < 2) throw std::runtime_error(camera + "/data.csv: a row without 2 fields");
    images[std::stoll(fields[0])] = folder / camera / "data" / fields[1];
  }
  return images;
}

// The recording in `folder`, which holds cam0/, cam1/ and imu0/ directly or below mav0/.
inline Recording readRecording(std::filesystem::path folder) {
  if (std::filesystem::is_directory(folder / "mav0")) folder /= "mav0";
  Recording recording;
  for (const auto& fields : readCsv(folder / "imu0" / "data.csv")) {
    if (fields.size() < 7) throw std::runtime_error("imu0/data.csv: a row without 7 fields");
    recording.imu.push_back({std::stoll(fields[0]),
                             {std::stod(fields[1]), std::stod(fields[2]), std::stod(fields[3])},
                             {std::stod(fields[4]), std::stod(fields[5]), std::stod(fields[6])}});
  }
  const auto right = readCamera(folder, "cam1");
  for (const auto& [stamp, left] : readCamera(folder, "cam0")) {
    const auto partner = right.find(stamp);
    if (partner != right.end()) recording.pairs.push_back({stamp, left, partner->second});
  }
  if (recording.imu.empty() || recording.pairs.empty()) {
    throw std::runtime_error(folder.string() + ": no IMU rows or no stereo pairs");
  }
  return recording;
}

inline cv::Mat readGrey(const std::filesystem::path& path) {
  cv::Mat image = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
  if (image.empty()) throw std::runtime_error("cannot read the image " + path.string());
  return image;
}

}  // namespace euroc

#endif
