// feature_flight_run FOLDER [PARAMETERS.yaml] [-name=value ...]
//
// Runs the VIO mono on a flight given as camera-0 feature tracks (a folder like
// ../shared/data/euroc-v101-features-30s: imu.csv, features.csv, calibration.json,
// ground_truth_tum.txt) through the public feature input (addFrameFeatures), on the feeding
// thread, and prints the accuracy against the ground truth: position RMSE after a rigid alignment
// (rotation and translation, no scale) of the estimated positions at the frame times onto the
// true ones, and the aligned error every 5 s. `-name=value` arguments replace the YAML file's
// entries of those names. Bad input ends the run with a message and exit status 1.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "api/internal_api_implementation.h"
#include "tests/support/euroc_data.h"
#include "tests/support/euroc_runner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kUsageStatus = 2;
constexpr double kMedian = 0.5;
constexpr double kHighQuantile = 0.9;
// Outputs and ground-truth rows closer than this are the same frame.
constexpr double kSameFrameSeconds = 1e-3;
constexpr double kReportEverySeconds = 5.0;

const char* kUsage = "usage: feature_flight_run FOLDER [PARAMETERS.yaml] [-name=value ...]\n";

// The calibration's virtual pinhole camera (see the folder's README).
int jsonInteger(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) throw euroc::InputError("calibration.json: no " + key);
  return std::stoi(json.substr(json.find(':', at) + 1));
}

struct Flown {
  double time = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

int runProgram(int argc, char** argv) {
  const euroc::CommandLine line = euroc::parseCommandLine(argc, argv);
  if (line.positional.empty() || line.positional.size() > 2) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  const fs::path folder = line.positional[0];
  const std::string yaml = line.positional.size() == 2 ? euroc::readText(line.positional[1]) : "";
  std::vector<std::pair<std::string, std::string>> overrides = line.overrides;
  // Mono, on the feeding thread, without the stereo initialiser, unless told otherwise.
  for (const char* name : {"vioThread", "useStereo", "useEkfInit"}) {
    if (!euroc::configurationNames(yaml, overrides, name)) overrides.emplace_back(name, "false");
  }
  const std::string calibration = euroc::readText(folder / "calibration.json");
  const int width = jsonInteger(calibration, "imageWidth");
  const int height = jsonInteger(calibration, "imageHeight");
  const auto imu = test_support::readEurocImu((folder / "imu.csv").string());
  const auto rows = test_support::readEurocFeatures((folder / "features.csv").string());
  const auto truth = test_support::readTumPoses((folder / "ground_truth_tum.txt").string());
  if (imu.empty() || rows.empty() || truth.empty()) {
    throw euroc::InputError(folder.string() + ": IMU, features or ground truth missing");
  }
  std::map<std::int64_t, std::vector<api::MonoFeature>> frames;
  for (const test_support::EurocFeatureRow& row : rows) {
    frames[row.stamp].push_back({row.trackId, row.x, row.y});
  }

  std::unique_ptr<quorlis::Vio> built =
      quorlis::Vio::builder()
          .setCalibrationJSON(calibration)
          .setConfigurationYAML(euroc::mergeConfiguration(yaml, overrides))
          .build();
  auto* vio = dynamic_cast<api::InternalAPIImplementation*>(built.get());
  if (vio == nullptr) throw std::runtime_error("the engine has no feature input");
  std::vector<Flown> flown;
  std::size_t lostOutputs = 0;
  vio->setOutputCallback([&](std::shared_ptr<const quorlis::VioOutput> output) {
    if (output->status != quorlis::TrackingStatus::TRACKING) {
      lostOutputs += output->status == quorlis::TrackingStatus::LOST_TRACKING;
      return;
    }
    flown.push_back({output->pose.time,
                     {output->pose.position.x, output->pose.position.y, output->pose.position.z}});
  });

  const std::int64_t origin = imu.front().stamp;
  std::vector<double> milliseconds;
  double interval = 0;
  auto frame = frames.begin();
  for (const test_support::EurocImuRow& row : imu) {
    const double t = test_support::secondsSince(row.stamp, origin);
    const auto start = Clock::now();
    vio->addGyro(t, {row.gyroscope.x(), row.gyroscope.y(), row.gyroscope.z()});
    vio->addAcc(t, {row.accelerometer.x(), row.accelerometer.y(), row.accelerometer.z()});
    interval += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    while (frame != frames.end() && frame->first <= row.stamp) {
      if (frame != frames.begin()) milliseconds.push_back(std::exchange(interval, 0.0));
      const auto frameStart = Clock::now();
      vio->addFrameFeatures(test_support::secondsSince(frame->first, origin), width, height,
                            frame->second.data(), frame->second.size(), 0);
      interval += std::chrono::duration<double, std::milli>(Clock::now() - frameStart).count();
      ++frame;
    }
  }
  milliseconds.push_back(interval);
  built.reset();

  // Estimated and true positions at the frame times.
  const double truthOrigin = static_cast<double>(origin) * 1e-9;
  std::vector<double> times;
  std::vector<Eigen::Vector3d> estimated, expected;
  std::size_t k = 0;
  for (const Flown& output : flown) {
    while (k < truth.size() && truth[k].time - truthOrigin < output.time - kSameFrameSeconds) ++k;
    if (k == truth.size()) break;
    if (std::abs(truth[k].time - truthOrigin - output.time) > kSameFrameSeconds) continue;
    times.push_back(output.time);
    estimated.push_back(output.position);
    expected.push_back(truth[k].position);
  }
  std::printf("frames: %zu, tracked outputs at frame times: %zu, LOST_TRACKING outputs: %zu\n",
              frames.size(), estimated.size(), lostOutputs);
  if (estimated.size() < 3) throw std::runtime_error("too few tracked outputs to align");
  const auto n = static_cast<Eigen::Index>(estimated.size());
  Eigen::Matrix3Xd a(3, n), b(3, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    a.col(i) = estimated[static_cast<std::size_t>(i)];
    b.col(i) = expected[static_cast<std::size_t>(i)];
  }
  const Eigen::Matrix4d alignment = Eigen::umeyama(a, b, false);
  const Eigen::Matrix3Xd aligned =
      (alignment.topLeftCorner<3, 3>() * a).colwise() + alignment.topRightCorner<3, 1>();
  const Eigen::VectorXd errors = (aligned - b).colwise().norm();
  std::printf("position RMSE after rigid alignment: %.4f m (first tracked output %.2f s)\n",
              std::sqrt(errors.squaredNorm() / static_cast<double>(n)), times.front());
  std::printf("aligned position error every %.0f s:", kReportEverySeconds);
  double next = 0;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (times[static_cast<std::size_t>(i)] + kSameFrameSeconds < next) continue;
    std::printf(" %.0fs %.3f", next, errors(i));
    next += kReportEverySeconds;
  }
  std::printf(" (m)\nms per frame, whole API path: median %.3f, p90 %.3f\n",
              euroc::quantile(milliseconds, kMedian), euroc::quantile(milliseconds, kHighQuantile));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return euroc::runGuarded("feature_flight_run", runProgram, argc, argv); }
