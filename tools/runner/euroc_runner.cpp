/*
 * Plays a recording into a newly built engine and gathers poses, timings, SLAM and map reports
 * into one result. Inputs go in on the calling thread, while outputs come back through callbacks
 * that may run on engine threads, so they land in mutex-guarded locals of `run`. The odometry's
 * step times take another way, through a factory that is swapped in only while the engine is
 * built. After the last input the run waits for trailing outputs, destroys the engine and then
 * moves the gathered data into the result.
 */
#include "tools/runner/euroc_runner.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api/output_json.h"
#include "api/vio_core.h"
#include "parameters/command_line_parameters.h"
#include "quorlis/frame_inputs.h"
#include "quorlis/mapping.h"
#include "tools/runner/internal/csv_rows.h"
#include "tools/runner/internal/recording_reader.h"
#include "tools/runner/thread_cpu_time.h"

namespace euroc {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kNanosecondsPerSecond = 1e9;
constexpr double kMillisecondsPerSecond = 1e3;
// With the processing thread on: how long to wait for the last frame's output at the end, and
// for a sign of progress.
constexpr std::chrono::seconds kDrainTimeout(30);
constexpr std::chrono::seconds kDrainIdle(2);
constexpr std::chrono::milliseconds kDrainPoll(20);

// An 8-bit grey image of the PNG file.
cv::Mat readGrey(const fs::path& path) {
  // IMREAD_UNCHANGED keeps the file's depth and channels, so a 16-bit image reaches the depth
  // check below instead of being reduced to 8 bits. A failed read gives an empty image, not an
  // exception.
  cv::Mat image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
  if (image.empty()) refuse(path.string() + ": unreadable image");
  if (image.depth() != CV_8U) refuse(path.string() + ": not an 8-bit image");
  if (image.channels() == 3) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
  if (image.channels() == 4) cv::cvtColor(image, image, cv::COLOR_BGRA2GRAY);
  if (image.channels() != 1) refuse(path.string() + ": unsupported channel count");
  // The engine gets a bare data pointer with width and height but no row stride, so the rows must
  // lie without gaps; clone() packs them.
  return image.isContinuous() ? image : image.clone();
}

// The wall time of the odometry's own steps, told by the engine adapter (on its thread).
struct StepTimes {
  std::mutex mutex;
  // In seconds, whereas `frameSteps` holds milliseconds. Steps without frames count here too.
  double sinceTake = 0;
  std::vector<double> frameSteps;

  void add(double seconds, bool withFrames) {
    std::lock_guard<std::mutex> lock(mutex);
    sinceTake += seconds;
    if (withFrames) frameSteps.push_back(seconds * kMillisecondsPerSecond);
  }
  // Returns the sum and starts a new one under the same lock, so no step is lost or counted twice:
  // after steps of 0.002 s and 0.003 s it gives 0.005, then 0.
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
  // The lambda holds its own reference to the step times, so they live as long as any copy of the
  // factory does.
  factory.observeStep = [times](double seconds, bool withFrames) {
    times->add(seconds, withFrames);
  };
  // The destructor puts the previous factory back after build() has returned or thrown. Declared
  // after the lock, it is destroyed before it, so the swap back still happens under the mutex.
  struct Reinstall {
    api::OdometryFactory previous;
    ~Reinstall() { api::setOdometryFactory(std::move(previous)); }
  } reinstall{api::setOdometryFactory(std::move(factory))};
  return builder.build();
}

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

RunResult run(const RunOptions& options) {
  const bool features = isFeatureFolder(options.dataset);
  const bool stereo = !features && configuredForStereo(options.configurationYaml);
  // For a feature folder `stereo` is already false, whatever the configuration says, as there are
  // no images to pair.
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
  // Subtracts as integers before converting: nanosecond stamps near 1.4e18 are beyond the 2^53 up
  // to which a double holds every integer. A stamp 50,000,000 ns after the origin becomes 0.05.
  auto seconds = [origin](std::int64_t stamp) {
    return static_cast<double>(stamp - origin) / kNanosecondsPerSecond;
  };

  auto stepTimes = std::make_shared<StepTimes>();
  auto slamObserver = std::make_shared<SlamObserver>();
  // This mutex, `outputs` and the map's mutex are declared before the engine, so that when an
  // exception leaves the function the engine, whose callbacks refer to them, is destroyed first.
  std::mutex outputMutex;
  std::vector<RunOutput> outputs;
  quorlis::Vio::Builder builder = quorlis::Vio::builder()
                                      .setCalibrationJSON(options.calibrationJson)
                                      .setConfigurationYAML(options.configurationYaml)
                                      .setRecordingFolder(options.recordingFolder);
  std::mutex mapMutex;
  // Set only on request, because a mapper callback by itself changes the engine's settings.
  if (options.mapperObserver || options.recordMap) {
    builder.setMapperCallback([&](std::shared_ptr<const quorlis::mapping::MapperOutput> output) {
      if (options.recordMap) {
        std::lock_guard<std::mutex> lock(mapMutex);
        // An output without a map counts as 0 key frames, so `keyFrames` and `finalMap` keep one
        // entry per output; `mapPoints` is overwritten each time.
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
      // The lock ends before the observer is called, so a slow observer doesn't hold up the drain
      // loop, which takes the same mutex.
      std::lock_guard<std::mutex> lock(outputMutex);
      outputs.push_back({output->status, output->pose, output->positionCovariance});
    }
    if (options.outputObserver) options.outputObserver(std::move(output));
  });

  double intervalSeconds = 0;
  double intervalCpuSeconds = 0;
  // Only the API call itself is measured; reading and converting images stays outside. The CPU
  // time is that of the calling thread, so work on engine threads doesn't show in it.
  auto timed = [&](auto&& call) {
    const double cpuStart = tools::threadCpuSeconds();
    const auto start = Clock::now();
    call();
    intervalSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    intervalCpuSeconds += tools::threadCpuSeconds() - cpuStart;
  };
  // Adds one entry to each of three lists, which thus stay equally long. With three pairs, the
  // second and third close the intervals of the first and second, and the call after the loop
  // closes the third's. With the processing thread on, a step counts in the interval in which it
  // is reported, which may be later than its own frame's.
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
    // The stereo call passes one width and height, the left image's, for both data pointers; a
    // smaller right image would be read past its end.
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
  // The IMU rows after the last frame belong to that frame's interval.
  closeInterval();

  // With the processing thread on, outputs trail the inputs.
  const double lastFrame = result.frameTimes.back();
  const auto drainStart = Clock::now();
  auto lastChange = drainStart;
  std::size_t seen = 0;
  // Ends at the first of three events: an output at or past the last frame, 2 s without a new
  // output, or 30 s in all. If no output ever comes, the wait is about 2 s.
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
  // `polling` points into the engine, so it is read before the reset. For an engine of another
  // type it is null and the count stays 0.
  if (polling != nullptr) result.discardedOutputs = polling->discardedOutputs();
  // The engine must go before the lines below, which read `outputs` and `frameSteps` without their
  // mutexes.
  vio.reset();
  result.outputs = std::move(outputs);
  result.frameStepMilliseconds = stepTimes->frameSteps;
  result.slam = slamObserver->report();
  if (result.outputs.empty()) refuse(options.dataset.string() + ": the run gave no output");
  return result;
}

}  // namespace euroc
