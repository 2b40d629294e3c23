#include "tools/runner/euroc_runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "api/output_json.h"
#include "api/vio_core.h"
#include "parameters/command_line_parameters.h"
#include "quorlis/frame_inputs.h"
#include "quorlis/mapping.h"
#include "tools/runner/rigid_alignment.h"
#include "tools/runner/thread_cpu_time.h"

namespace euroc {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kNanosecondsPerSecond = 1e9;
constexpr std::int64_t kNanosecondsPerSecondInteger = 1000000000;
constexpr double kMillisecondsPerSecond = 1e3;
constexpr std::size_t kImuColumns = 7;
constexpr std::size_t kCameraColumns = 2;
constexpr std::size_t kFeatureColumns = 4;
// "time tx ty tz qx qy qz qw", of which the time and the position are read.
constexpr std::size_t kTumColumns = 8;
constexpr std::size_t kTumTimeAndPosition = 4;
// "stamp,x,y,z" of a prism track; T_BS of its sensor.yaml, a 4 x 4 matrix row by row.
constexpr std::size_t kPrismColumns = 4;
constexpr std::size_t kTransformEntries = 16;
constexpr std::size_t kTransformRowLength = 4;
// Outputs and ground-truth rows closer than this (seconds) are of the same frame.
constexpr double kSameFrameSeconds = 1e-3;
// With the processing thread on: how long to wait for the last frame's output at the end, and
// for a sign of progress.
constexpr std::chrono::seconds kDrainTimeout(30);
constexpr std::chrono::seconds kDrainIdle(2);
constexpr std::chrono::milliseconds kDrainPoll(20);

[[noreturn]] void refuse(const std::string& message) { throw InputError(message); }

std::string where(const fs::path& path, std::size_t line) {
  return path.string() + ":" + std::to_string(line) + ": ";
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A data row of a CSV file with its line number.
struct CsvRow {
  std::size_t line = 0;
  std::vector<std::string> fields;
};

enum class Separator { COMMA, SPACES };

// The rows of a file, fields separated by commas or by spaces; '#' lines and blank lines are
// skipped.
std::vector<CsvRow> readRows(const fs::path& path, std::size_t columns,
                             Separator separator = Separator::COMMA) {
  std::ifstream in(path);
  if (!in) refuse(path.string() + ": cannot open file");
  std::vector<CsvRow> rows;
  std::string text;
  std::size_t line = 0;
  while (std::getline(in, text)) {
    ++line;
    text = trim(text);
    if (text.empty() || text[0] == '#') continue;
    CsvRow row;
    row.line = line;
    std::stringstream fields(text);
    std::string field;
    if (separator == Separator::COMMA) {
      while (std::getline(fields, field, ',')) row.fields.push_back(trim(field));
    } else {
      while (fields >> field) row.fields.push_back(field);
    }
    if (row.fields.size() != columns) {
      refuse(where(path, line) + "expected " + std::to_string(columns) +
             (separator == Separator::COMMA ? " comma-separated" : " space-separated") +
             " fields, got " + std::to_string(row.fields.size()));
    }
    rows.push_back(std::move(row));
  }
  if (in.bad()) refuse(path.string() + ": read error");
  return rows;
}

std::int64_t parseStamp(const fs::path& path, const CsvRow& row, const std::string& text) {
  std::size_t used = 0;
  long long value = -1;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || value < 0) {
    refuse(where(path, row.line) + "malformed time stamp '" + text + "'");
  }
  return value;
}

double parseNumber(const fs::path& path, const CsvRow& row, const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || !std::isfinite(value)) {
    refuse(where(path, row.line) + "malformed number '" + text + "'");
  }
  return value;
}

struct ImuRow {
  std::int64_t stamp = 0;
  quorlis::Vector3d gyroscope{};
  quorlis::Vector3d accelerometer{};
};

// A frame pair of images, cam0's image alone, or cam0's feature tracks.
struct FramePair {
  std::int64_t stamp = 0;
  fs::path left;
  fs::path right;
  std::vector<api::MonoFeature> features;
};

struct Recording {
  std::vector<ImuRow> imu;
  std::vector<FramePair> frames;
  std::size_t unpairedRows = 0;
  std::size_t missingImages = 0;
  // The image size the feature positions are given in.
  int width = 0;
  int height = 0;
};

fs::path sensorFolder(const fs::path& dataset) {
  if (!fs::is_directory(dataset)) refuse(dataset.string() + ": no such folder");
  if (fs::is_directory(dataset / "mav0")) return dataset / "mav0";
  return dataset;
}

std::map<std::int64_t, fs::path> readCameraRows(const fs::path& camera) {
  const fs::path csv = camera / "data.csv";
  std::map<std::int64_t, fs::path> rows;
  for (const CsvRow& row : readRows(csv, kCameraColumns)) {
    const std::int64_t stamp = parseStamp(csv, row, row.fields[0]);
    if (row.fields[1].empty()) refuse(where(csv, row.line) + "empty file name");
    if (!rows.emplace(stamp, camera / "data" / row.fields[1]).second) {
      refuse(where(csv, row.line) + "repeated time stamp " + row.fields[0]);
    }
  }
  return rows;
}

std::vector<ImuRow> readImu(const fs::path& imuCsv) {
  std::vector<ImuRow> rows;
  std::int64_t previous = -1;
  for (const CsvRow& row : readRows(imuCsv, kImuColumns)) {
    ImuRow imu;
    imu.stamp = parseStamp(imuCsv, row, row.fields[0]);
    if (imu.stamp <= previous) refuse(where(imuCsv, row.line) + "time stamp not increasing");
    previous = imu.stamp;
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

int parseInteger(const fs::path& path, const CsvRow& row, const std::string& text) {
  const double value = parseNumber(path, row, text);
  if (value != std::floor(value)) refuse(where(path, row.line) + "not an integer '" + text + "'");
  return static_cast<int>(value);
}

// The first camera's image size in the calibration.
void readImageSize(const std::string& calibrationJson, Recording& recording) {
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
  std::int64_t first = std::numeric_limits<std::int64_t>::min();
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
  bool keeps(std::int64_t stamp) const { return first <= stamp && stamp <= last; }
};

KeptStamps keptStamps(const fs::path& dataset, const std::vector<std::int64_t>& stamps,
                      const FrameRange& range) {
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
  const KeptStamps none{std::numeric_limits<std::int64_t>::max(),
                        std::numeric_limits<std::int64_t>::min()};
  if (first == stamps.end()) return none;
  if (first != rangeStart && target - *std::prev(first) < *first - target) first = std::prev(first);
  if (range.last < static_cast<std::size_t>(first - stamps.begin())) return none;
  kept.first = *first;
  if (range.last < stamps.size() - 1) kept.last = stamps[range.last];
  return kept;
}

// The rows of a camera file stamped within the kept stamps.
void keepRows(std::map<std::int64_t, fs::path>& rows, const KeptStamps& kept) {
  for (auto row = rows.begin(); row != rows.end();) {
    row = kept.keeps(row->first) ? std::next(row) : rows.erase(row);
  }
}

std::vector<std::int64_t> stampsOf(const std::map<std::int64_t, fs::path>& rows) {
  std::vector<std::int64_t> stamps;
  for (const auto& row : rows) stamps.push_back(row.first);
  return stamps;
}

// imu.csv, and features.csv's rows ("stamp,track id,x,y", sorted by stamp) as frames, those of the
// range alone.
Recording readFeatureRecording(const fs::path& dataset, const std::string& calibrationJson,
                               const FrameRange& range) {
  Recording recording;
  recording.imu = readImu(dataset / "imu.csv");
  readImageSize(calibrationJson, recording);
  const fs::path csv = dataset / "features.csv";
  for (const CsvRow& row : readRows(csv, kFeatureColumns)) {
    const std::int64_t stamp = parseStamp(csv, row, row.fields[0]);
    if (recording.frames.empty() || recording.frames.back().stamp != stamp) {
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

// Mono recordings need cam0 alone; stereo ones pairs of cam0 and cam1 rows of equal stamps. The
// rows of both cameras stamped outside the range are left out, as if the files lacked them.
Recording readRecording(const fs::path& dataset, bool stereo, const FrameRange& range) {
  const fs::path root = sensorFolder(dataset);
  Recording recording;
  recording.imu = readImu(root / "imu0" / "data.csv");

  std::map<std::int64_t, fs::path> left = readCameraRows(root / "cam0");
  const KeptStamps kept = keptStamps(dataset, stampsOf(left), range);
  keepRows(left, kept);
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
  for (const auto& entry : right) recording.unpairedRows += left.count(entry.first) == 0;
  for (const auto& [stamp, path] : left) {
    const auto partner = right.find(stamp);
    if (partner == right.end()) {
      ++recording.unpairedRows;
    } else if (!fs::exists(path) || !fs::exists(partner->second)) {
      ++recording.missingImages;
    } else {
      recording.frames.push_back({stamp, path, partner->second, {}});
    }
  }
  return recording;
}

// An 8-bit grey image of the PNG file.
cv::Mat readGrey(const fs::path& path) {
  cv::Mat image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  if (image.empty()) refuse(path.string() + ": unreadable image");
  if (image.depth() != CV_8U) refuse(path.string() + ": not an 8-bit image");
  if (image.channels() == 3) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
  if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_BGRA2GRAY);
  if (image.channels() != 1) refuse(path.string() + ": unsupported channel count");
  return image.isContinuous() ? image : image.clone();
}

// The wall time of the odometry's own steps, told by the engine adapter (on its thread).
struct StepTimes {
  std::mutex mutex;
  double sinceTake = 0;
  std::vector<double> frameSteps;

  void add(double seconds, bool withFrames) {
    std::lock_guard<std::mutex> lock(mutex);
    sinceTake += seconds;
    if (withFrames) frameSteps.push_back(seconds * kMillisecondsPerSecond);
  }
  double take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(sinceTake, 0.0);
  }
};

// The engine of one run, built with the odometry factory that tells the run's step times and SLAM
// bridges. The factory is installed for the whole process and the engine copies it as it is built,
// so runs on several threads take turns from installing it to putting the previous one back.
std::unique_ptr<quorlis::Vio> buildObserved(quorlis::Vio::Builder& builder,
                                            std::shared_ptr<StepTimes> times,
                                            std::shared_ptr<SlamObserver> slam) {
  static std::mutex installing;
  std::lock_guard<std::mutex> lock(installing);
  api::OdometryFactory factory = api::defaultOdometryFactory(observedSlamBridges(std::move(slam)));
  factory.observeStep = [times](double seconds, bool withFrames) {
    times->add(seconds, withFrames);
  };
  struct Reinstall {
    api::OdometryFactory previous;
    ~Reinstall() { api::setOdometryFactory(std::move(previous)); }
  } reinstall{api::setOdometryFactory(std::move(factory))};
  return builder.build();
}

}  // namespace

namespace {

odometry::Parameters configured(const std::string& configurationYaml) {
  CommandLineParameters record(0, nullptr, true);
  std::istringstream yaml(configurationYaml);
  record.applyYaml(yaml);
  return record.parameters;
}

}  // namespace

bool configuredForStereo(const std::string& configurationYaml) {
  return configured(configurationYaml).tracker.useStereo;
}

bool configuredForSlam(const std::string& configurationYaml) {
  return configured(configurationYaml).slam.useSlam;
}

bool isFeatureFolder(const fs::path& dataset) { return fs::exists(dataset / "features.csv"); }

RunResult run(const RunOptions& options) {
  const bool features = isFeatureFolder(options.dataset);
  const bool stereo = !features && configuredForStereo(options.configurationYaml);
  const Recording recording =
      features ? readFeatureRecording(options.dataset, options.calibrationJson, options.frames)
               : readRecording(options.dataset, stereo, options.frames);
  if (recording.frames.empty()) {
    refuse(options.dataset.string() + (stereo ? ": no stereo pairs to run" : ": no frames to run") +
           (options.frames.startCut > 0 ? " after the start cut" : ""));
  }

  RunResult result;
  result.stereo = stereo;
  result.features = features;
  result.imuRows = recording.imu.size();
  result.unpairedRows = recording.unpairedRows;
  result.missingImages = recording.missingImages;
  // Times go to the engine relative to the first stamp, so that they keep their precision. Every
  // IMU row is given, so with the IMU starting first (as recordings do) runs of different frames
  // share the recording's clock.
  result.origin = recording.frames.front().stamp;
  if (!recording.imu.empty()) result.origin = std::min(result.origin, recording.imu.front().stamp);
  const std::int64_t origin = result.origin;
  auto seconds = [origin](std::int64_t stamp) {
    return static_cast<double>(stamp - origin) / kNanosecondsPerSecond;
  };

  auto stepTimes = std::make_shared<StepTimes>();
  auto slamObserver = std::make_shared<SlamObserver>();
  std::mutex outputMutex;
  std::vector<RunOutput> outputs;
  quorlis::Vio::Builder builder = quorlis::Vio::builder()
                                      .setCalibrationJSON(options.calibrationJson)
                                      .setConfigurationYAML(options.configurationYaml)
                                      .setRecordingFolder(options.recordingFolder);
  std::mutex mapMutex;
  if (options.mapperObserver || options.recordMap) {
    builder.setMapperCallback([&](std::shared_ptr<const quorlis::mapping::MapperOutput> output) {
      if (options.recordMap) {
        std::lock_guard<std::mutex> lock(mapMutex);
        result.map.keyFrames.push_back(output->map ? output->map->keyFrames.size() : 0);
        result.map.mapPoints = output->map ? output->map->mapPoints.size() : 0;
        result.map.finalMap.push_back(output->finalMap);
      }
      if (options.mapperObserver) options.mapperObserver(std::move(output));
    });
  }
  std::unique_ptr<quorlis::Vio> vio = buildObserved(builder, stepTimes, slamObserver);
  auto* polling = dynamic_cast<api::PollingAPI*>(vio.get());
  vio->setOutputCallback([&](std::shared_ptr<const quorlis::VioOutput> output) {
    {
      std::lock_guard<std::mutex> lock(outputMutex);
      outputs.push_back({output->status, output->pose, output->positionCovariance});
    }
    if (options.outputObserver) options.outputObserver(std::move(output));
  });

  double intervalSeconds = 0;
  double intervalCpuSeconds = 0;
  auto timed = [&](auto&& call) {
    const double cpuStart = tools::threadCpuSeconds();
    const auto start = Clock::now();
    call();
    intervalSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    intervalCpuSeconds += tools::threadCpuSeconds() - cpuStart;
  };
  auto closeInterval = [&] {
    result.apiMilliseconds.push_back(intervalSeconds * kMillisecondsPerSecond);
    result.apiCpuMilliseconds.push_back(intervalCpuSeconds * kMillisecondsPerSecond);
    intervalCpuSeconds = 0;
    result.odometryMilliseconds.push_back(stepTimes->take() * kMillisecondsPerSecond);
    intervalSeconds = 0;
  };
  auto feedImu = [&](const ImuRow& row) {
    timed([&] {
      vio->addGyro(seconds(row.stamp), row.gyroscope);
      vio->addAcc(seconds(row.stamp), row.accelerometer);
    });
  };

  std::size_t imuIndex = 0;
  for (const FramePair& pair : recording.frames) {
    cv::Mat left = features ? cv::Mat() : readGrey(pair.left);
    cv::Mat right = stereo ? readGrey(pair.right) : cv::Mat();
    if (stereo && left.size() != right.size()) {
      refuse(pair.left.string() + " and " + pair.right.string() + ": images differ in size");
    }
    if (options.alterImages) options.alterImages(seconds(pair.stamp), left, right);
    // IMU rows up to and including the frame time go first.
    while (imuIndex < recording.imu.size() && recording.imu[imuIndex].stamp <= pair.stamp) {
      feedImu(recording.imu[imuIndex++]);
    }
    if (result.frameTimes.empty()) {
      // The rows before the first pair belong to no pair.
      intervalSeconds = 0;
      stepTimes->take();
    } else {
      closeInterval();
    }
    timed([&] {
      if (features) {
        vio->addFrameFeatures(seconds(pair.stamp), recording.width, recording.height,
                              pair.features.data(), pair.features.size(), 0);
      } else if (stereo) {
        vio->addFrameStereo(seconds(pair.stamp), left.cols, left.rows, left.data, right.data,
                            quorlis::ColorFormat::GRAY, 0);
      } else {
        vio->addFrameMono(seconds(pair.stamp), left.cols, left.rows, left.data,
                          quorlis::ColorFormat::GRAY, 0);
      }
    });
    result.frameTimes.push_back(seconds(pair.stamp));
  }
  while (imuIndex < recording.imu.size()) feedImu(recording.imu[imuIndex++]);
  closeInterval();

  // With the processing thread on, outputs trail the inputs.
  const double lastFrame = result.frameTimes.back();
  const auto drainStart = Clock::now();
  auto lastChange = drainStart;
  std::size_t seen = 0;
  while (Clock::now() - drainStart < kDrainTimeout && Clock::now() - lastChange < kDrainIdle) {
    {
      std::lock_guard<std::mutex> lock(outputMutex);
      if (!outputs.empty() && outputs.back().pose.time >= lastFrame) break;
      if (outputs.size() != seen) {
        seen = outputs.size();
        lastChange = Clock::now();
      }
    }
    std::this_thread::sleep_for(kDrainPoll);
  }
  if (polling != nullptr) result.discardedOutputs = polling->discardedOutputs();
  vio.reset();
  result.outputs = std::move(outputs);
  result.frameStepMilliseconds = stepTimes->frameSteps;
  result.slam = slamObserver->report();
  if (result.outputs.empty()) refuse(options.dataset.string() + ": the run gave no output");
  return result;
}

double positionDistance(const quorlis::Vector3d& a, const quorlis::Vector3d& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                   (a.z - b.z) * (a.z - b.z));
}

std::vector<StatusChange> statusTimeline(const RunResult& result) {
  std::vector<StatusChange> changes;
  for (const RunOutput& output : result.outputs) {
    if (changes.empty() || changes.back().status != output.status) {
      changes.push_back({output.status, output.pose.time});
    }
  }
  return changes;
}

double largestDistanceFromFirstTracked(const RunResult& result) {
  const RunOutput* first = nullptr;
  double largest = NAN;
  for (const RunOutput& output : result.outputs) {
    if (output.status != quorlis::TrackingStatus::TRACKING) continue;
    if (first == nullptr) {
      first = &output;
      largest = 0;
    }
    largest = std::max(largest, positionDistance(output.pose.position, first->pose.position));
  }
  return largest;
}

TrajectoryError alignedPositionError(const RunResult& result, const fs::path& groundTruth) {
  struct TruePosition {
    double time;  // seconds since the run's origin
    Eigen::Vector3d position;
  };
  std::vector<TruePosition> truth;
  const double origin = static_cast<double>(result.origin) / kNanosecondsPerSecond;
  for (const CsvRow& row : readRows(groundTruth, kTumColumns, Separator::SPACES)) {
    double v[kTumTimeAndPosition];
    for (std::size_t i = 0; i < kTumTimeAndPosition; ++i) {
      v[i] = parseNumber(groundTruth, row, row.fields[i]);
    }
    truth.push_back({v[0] - origin, {v[1], v[2], v[3]}});
  }

  TrajectoryError error;
  std::vector<Eigen::Vector3d> estimated, expected;
  std::size_t k = 0;
  for (const RunOutput& output : result.outputs) {
    if (output.status != quorlis::TrackingStatus::TRACKING) continue;
    const double t = output.pose.time;
    while (k < truth.size() && truth[k].time < t - kSameFrameSeconds) ++k;
    if (k == truth.size()) break;
    if (std::abs(truth[k].time - t) > kSameFrameSeconds) continue;
    error.times.push_back(t);
    estimated.emplace_back(output.pose.position.x, output.pose.position.y, output.pose.position.z);
    expected.push_back(truth[k].position);
  }
  if (estimated.size() < 3) {
    refuse(groundTruth.string() + ": fewer than 3 tracked outputs at its poses");
  }
  const Eigen::Matrix3Xd estimatedColumns = tools::pointColumns(estimated);
  const Eigen::Matrix3Xd expectedColumns = tools::pointColumns(expected);
  error.alignment = tools::rigidAlignment(estimatedColumns, expectedColumns);
  error.setResiduals(tools::rigidAlignmentResiduals(estimatedColumns, expectedColumns));
  return error;
}

fs::path prismTrackFolder(const fs::path& dataset) { return sensorFolder(dataset) / "leica0"; }

PrismTrack readPrismTrack(const fs::path& folder) {
  PrismTrack track;
  const fs::path csv = folder / "data.csv";
  for (const CsvRow& row : readRows(csv, kPrismColumns)) {
    const std::int64_t stamp = parseStamp(csv, row, row.fields[0]);
    if (!track.stamps.empty() && stamp <= track.stamps.back()) {
      refuse(where(csv, row.line) + "time stamp not increasing");
    }
    track.stamps.push_back(stamp);
    track.positions.emplace_back(parseNumber(csv, row, row.fields[1]),
                                 parseNumber(csv, row, row.fields[2]),
                                 parseNumber(csv, row, row.fields[3]));
  }
  if (track.stamps.empty()) refuse(csv.string() + ": no positions");
  const fs::path yaml = folder / "sensor.yaml";
  if (!fs::exists(yaml)) refuse(yaml.string() + ": cannot open file");
  std::vector<double> transform;
  try {
    transform = YAML::LoadFile(yaml.string())["T_BS"]["data"].as<std::vector<double>>();
  } catch (const YAML::Exception& error) {
    refuse(yaml.string() + ": no T_BS data (" + error.what() + ")");
  }
  if (transform.size() != kTransformEntries ||
      !std::all_of(transform.begin(), transform.end(), [](double v) { return std::isfinite(v); })) {
    refuse(yaml.string() + ": T_BS data is not 16 finite numbers");
  }
  for (int i = 0; i < 3; ++i) {
    track.prismInBody[i] = transform[kTransformRowLength * i + kTransformRowLength - 1];
  }
  return track;
}

std::vector<BodyPose> trackedBodyPoses(const RunResult& result) {
  std::vector<BodyPose> poses;
  for (const RunOutput& output : result.outputs) {
    if (output.status != quorlis::TrackingStatus::TRACKING) continue;
    const quorlis::Pose& pose = output.pose;
    poses.push_back({pose.time,
                     {pose.position.x, pose.position.y, pose.position.z},
                     Eigen::Quaterniond(pose.orientation.w, pose.orientation.x, pose.orientation.y,
                                        pose.orientation.z)
                         .normalized()});
  }
  return poses;
}

TrajectoryError alignedPrismError(const RunResult& result, const PrismTrack& track) {
  TrajectoryError error = prismPositionError(trackedBodyPoses(result), result.origin, track);
  if (error.errors.empty()) refuse("fewer than 3 tracked outputs on the prism track");
  return error;
}

TrajectoryError prismErrorInAlignment(const RunResult& result, const PrismTrack& track,
                                      const Eigen::Matrix4d& alignment, double from) {
  std::vector<BodyPose> poses = trackedBodyPoses(result);
  poses.erase(std::remove_if(poses.begin(), poses.end(),
                             [from](const BodyPose& pose) { return pose.time < from; }),
              poses.end());
  TrajectoryError error = prismPositionErrorIn(alignment, poses, result.origin, track);
  if (error.errors.empty()) refuse("no tracked output on the prism track");
  return error;
}

std::string mergeConfiguration(const std::string& yaml,
                               const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::ostringstream out;
  std::istringstream lines(yaml);
  std::string line;
  while (std::getline(lines, line)) {
    bool replaced = false;
    for (const auto& entry : overrides) replaced |= line.rfind(entry.first + ":", 0) == 0;
    if (!replaced) out << line << "\n";
  }
  for (const auto& [name, value] : overrides) out << name << ": " << value << "\n";
  return out.str();
}

FrameRange parseFrameRange(const std::string& text) {
  const auto number = [&text](const std::string& digits) -> std::size_t {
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
  if (dash == std::string::npos) number("");
  if (dash + 1 < text.size()) range.last = number(text.substr(dash + 1));
  if (range.last < range.first) {
    refuse("frames " + text + ": the last frame comes before the first");
  }
  return range;
}

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.size() > 1 && argument[0] == '-') {
      const std::size_t name = argument.find_first_not_of('-');
      const std::string body = name == std::string::npos ? "" : argument.substr(name);
      const std::size_t equals = body.find('=');
      if (body.empty() || equals == 0) refuse("argument " + argument + ": expected -name=value");
      if (equals == std::string::npos) {
        line.overrides.emplace_back(body, "true");
      } else {
        line.overrides.emplace_back(body.substr(0, equals), body.substr(equals + 1));
      }
    } else {
      line.positional.push_back(argument);
    }
  }
  return line;
}

std::vector<std::string> takeEntries(std::vector<std::pair<std::string, std::string>>& overrides,
                                     const std::string& name) {
  std::vector<std::string> values;
  for (auto entry = overrides.begin(); entry != overrides.end();) {
    if (entry->first == name) {
      values.push_back(entry->second);
      entry = overrides.erase(entry);
    } else {
      ++entry;
    }
  }
  return values;
}

bool configurationNames(const std::string& yaml,
                        const std::vector<std::pair<std::string, std::string>>& overrides,
                        const std::string& name) {
  return std::any_of(overrides.begin(), overrides.end(),
                     [&](const auto& entry) { return entry.first == name; }) ||
         yaml.rfind(name + ":", 0) == 0 || yaml.find("\n" + name + ":") != std::string::npos;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse(path.string() + ": cannot open file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) refuse(path.string() + ": read error");
  return text.str();
}

RunOutputFiles::RunOutputFiles(const fs::path& folder) : folder(folder) {
  // A folder that cannot be made shows as files that cannot be opened.
  std::error_code error;
  fs::create_directories(folder, error);
  trajectory.open(folder / "trajectory.txt");
  frameTimes.open(folder / "frame_times.txt");
  if (!trajectory || !frameTimes) refuse(folder.string() + ": cannot write the output files");
}

void RunOutputFiles::close() {
  trajectory.close();
  frameTimes.close();
  if (!trajectory || !frameTimes) refuse(folder.string() + ": writing the output files failed");
}

void writeRunFiles(const RunResult& result, const fs::path& folder) {
  RunOutputFiles files(folder);
  auto stamp = [&](double seconds) { return stampText(stampAfter(result.origin, seconds)); };
  char line[256];
  for (const RunOutput& output : result.outputs) {
    const quorlis::Pose& pose = output.pose;
    std::snprintf(line, sizeof(line), "%s %.9f %.9f %.9f %.9f %.9f %.9f %.9f\n",
                  stamp(pose.time).c_str(), pose.position.x, pose.position.y, pose.position.z,
                  pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w);
    files.trajectory << line;
  }
  for (std::size_t i = 0; i < result.frameTimes.size(); ++i) {
    std::snprintf(line, sizeof(line), "%s %.3f\n", stamp(result.frameTimes[i]).c_str(),
                  result.apiMilliseconds[i]);
    files.frameTimes << line;
  }
  files.close();
}

std::string stampText(std::int64_t stamp) {
  char text[32];
  std::snprintf(text, sizeof(text), "%lld.%09lld",
                static_cast<long long>(stamp / kNanosecondsPerSecondInteger),
                static_cast<long long>(stamp % kNanosecondsPerSecondInteger));
  return text;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const double rank = std::floor(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(values.size() - 1, static_cast<std::size_t>(rank))];
}

int runGuarded(const char* name, int (*program)(int, char**), int argc, char** argv) {
  try {
    return program(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
  }
  return 1;
}

}  // namespace euroc
