// euroc_replay EUROC_FOLDER CALIBRATION_JSON
//
// An application of the installed engine: builds a VIO from a calibration.json and feeds it a
// EuRoC / ASL recording (mav0/imu0, mav0/cam0 and mav0/cam1) in time order, every IMU row as one
// gyroscope and one accelerometer sample and every stereo pair as one stereo frame; prints how many
// outputs tracked and the last pose. Exit status 1 when the engine refuses the input or gives no
// output.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "quorlis/vio.h"
#include "quorlis/vio_output.h"

namespace {

namespace fs = std::filesystem;

struct ImuRow {
  std::int64_t stamp;
  quorlis::Vector3d angularVelocity;
  quorlis::Vector3d acceleration;
};

std::string readText(const fs::path& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The comma-separated fields of the data lines of a EuRoC CSV file (lines starting with '#' are
// headers).
std::vector<std::vector<std::string>> readCsv(const fs::path& path) {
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

std::vector<ImuRow> readImu(const fs::path& folder) {
  std::vector<ImuRow> rows;
  for (const auto& fields : readCsv(folder / "imu0" / "data.csv")) {
    if (fields.size() < 7) throw std::runtime_error("imu0/data.csv: a row without 7 fields");
    rows.push_back({std::stoll(fields[0]),
                    {std::stod(fields[1]), std::stod(fields[2]), std::stod(fields[3])},
                    {std::stod(fields[4]), std::stod(fields[5]), std::stod(fields[6])}});
  }
  return rows;
}

// Image file names by time stamp.
std::map<std::int64_t, std::string> readCamera(const fs::path& folder, const std::string& camera) {
  std::map<std::int64_t, std::string> images;
  for (const auto& fields : readCsv(folder / camera / "data.csv")) {
    if (fields.size() < 2) throw std::runtime_error(camera + "/data.csv: a row without 2 fields");
    images[std::stoll(fields[0])] = fields[1];
  }
  return images;
}

cv::Mat readGrey(const fs::path& path) {
  cv::Mat image = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
  if (image.empty()) throw std::runtime_error("cannot read the image " + path.string());
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: euroc_replay EUROC_FOLDER CALIBRATION_JSON\n");
    return 2;
  }
  try {
    fs::path folder = argv[1];
    if (fs::is_directory(folder / "mav0")) folder /= "mav0";
    const std::vector<ImuRow> imu = readImu(folder);
    const auto left = readCamera(folder, "cam0");
    const auto right = readCamera(folder, "cam1");
    if (imu.empty() || left.empty()) throw std::runtime_error("no IMU rows or no cam0 images");

    std::mutex outputsMutex;
    std::size_t outputs = 0, tracking = 0;
    quorlis::Pose lastPose{};
    std::unique_ptr<quorlis::Vio> vio =
        quorlis::Vio::builder().setCalibrationJSON(readText(argv[2])).build();
    vio->setOutputCallback([&](std::shared_ptr<const quorlis::VioOutput> output) {
      std::lock_guard<std::mutex> lock(outputsMutex);
      ++outputs;
      if (output->status == quorlis::TrackingStatus::TRACKING) ++tracking;
      lastPose = output->pose;
    });

    // Times in seconds from the first IMU row keep the nanosecond stamps' precision in a double.
    const std::int64_t origin = imu.front().stamp;
    const auto seconds = [origin](std::int64_t stamp) { return (stamp - origin) * 1e-9; };
    std::size_t nextImu = 0;
    for (const auto& [stamp, leftName] : left) {
      const auto partner = right.find(stamp);
      if (partner == right.end()) continue;
      for (; nextImu < imu.size() && imu[nextImu].stamp <= stamp; ++nextImu) {
        vio->addGyro(seconds(imu[nextImu].stamp), imu[nextImu].angularVelocity);
        vio->addAcc(seconds(imu[nextImu].stamp), imu[nextImu].acceleration);
      }
      const cv::Mat leftImage = readGrey(folder / "cam0" / "data" / leftName);
      const cv::Mat rightImage = readGrey(folder / "cam1" / "data" / partner->second);
      vio->addFrameStereo(seconds(stamp), leftImage.cols, leftImage.rows, leftImage.data,
                          rightImage.data, quorlis::ColorFormat::GRAY, 0);
    }
    // Destroying the engine delivers the outputs it has made.
    vio.reset();

    std::lock_guard<std::mutex> lock(outputsMutex);
    std::printf("outputs: %zu, tracking: %zu\n", outputs, tracking);
    if (outputs == 0) {
      std::fprintf(stderr, "euroc_replay: the engine gave no output\n");
      return 1;
    }
    std::printf("last pose at %.3f s: position %.4f %.4f %.4f m\n", lastPose.time,
                lastPose.position.x, lastPose.position.y, lastPose.position.z);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "euroc_replay: %s\n", error.what());
    return 1;
  }
}
