// Per-sample cost of the IMU inputs through the API (checks, pairing, synchronisation, the engine
// adapter's step) against feeding the pairing and the synchroniser directly, in one run, with the
// share of it that the thread safety of the inputs costs; and the cost of converting one odometry
// output into a public output, with and without the extended JSON members; and what recording the
// session adds to each IMU sample on the caller's thread, with the lines per second the
// recorder's worker writes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include <Eigen/Core>

#include "api/internal_api_implementation.h"
#include "odometry/core/acc_gyro_sync.h"
#include "odometry/core/output.h"
#include "odometry/core/sample_sync.h"
#include "parameters/command_line_parameters.h"
#include "quorlis/vio.h"
#include "util/files.h"
#include "util/spin_lock.h"

namespace {

constexpr int kSamples = 200000;
constexpr int kRepeats = 5;
constexpr int kImuRepeats = 9;
constexpr int kConversions = 20000;
constexpr double kImuRate = 200.0;
constexpr int kTrailLength = 20;
constexpr int kFeatureCount = 50;

// The settings both IMU paths share: steps inline, no odometry back end, so only the input side
// is measured.
const char* kImuSettings =
    "useCameraFrames: false\nvioThread: false\nframesPaceImu: false\nuseEkfOdometry: false\n"
    "useAltitude: false\nuseMagnetometer: false\n";

const char* kCalibration = R"({"cameras": [{"model": "pinhole", "focalLengthX": 400,
  "focalLengthY": 400, "principalPointX": 320, "principalPointY": 240, "imageWidth": 640,
  "imageHeight": 480, "imuToCamera": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]})";

// Best of several runs, in nanoseconds per unit of work.
double bestNanoseconds(int units, const std::function<void(int run)>& work) {
  double best = 1e300;
  for (int run = 0; run < kRepeats; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work(run);
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / units);
  }
  return best;
}

std::unique_ptr<quorlis::Vio> buildVio(const std::string& yaml,
                                       const std::string& recordingFolder = "") {
  return quorlis::Vio::builder()
      .setCalibrationJSON(kCalibration)
      .setConfigurationYAML(yaml)
      .setRecordingFolder(recordingFolder)
      .build();
}

// One run of kSamples gyroscope and accelerometer pairs; nanoseconds per pair, set-up excluded.
template <typename AddPair>
double timePairs(int run, AddPair addPair) {
  const double offset = run * 1e4;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSamples; ++i) addPair(offset + i / kImuRate);
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / kSamples;
}

double throughApi(int run) {
  auto vio = buildVio(kImuSettings);
  return timePairs(run, [&](double t) {
    vio->addGyro(t, {0.01, -0.02, 0.03});
    vio->addAcc(t, {0.1, 0.2, 9.81});
  });
}

// The same with the session recorded into `folder`. Also gives the wall time from the first sample
// until the recorder has written the last line (the engine's end waits for it).
double throughApiRecording(int run, const std::string& folder, double& secondsUntilWritten) {
  auto vio = buildVio(kImuSettings, folder);
  const auto start = std::chrono::steady_clock::now();
  const double nanoseconds = timePairs(run, [&](double t) {
    vio->addGyro(t, {0.01, -0.02, 0.03});
    vio->addAcc(t, {0.1, 0.2, 9.81});
  });
  vio.reset();
  secondsUntilWritten =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return nanoseconds;
}

double direct(int run, const odometry::Parameters& parameters) {
  auto pairing = odometry::AccGyroSync::create(parameters);
  auto sync = odometry::SampleSync::create(
      parameters, [](odometry::SyncedSample&, const odometry::SampleSync::PoseSamples&,
                     const odometry::SampleSync::Triggers&) { return true; });
  odometry::ImuSample pair;
  return timePairs(run, [&](double t) {
    pairing->addLeader(t, Eigen::Vector3d(0.01, -0.02, 0.03));
    while (pairing->popPair(pair)) sync->addImu(pair);
    pairing->addFollower(t, Eigen::Vector3d(0.1, 0.2, 9.81));
    while (pairing->popPair(pair)) sync->addImu(pair);
  });
}

// What making the inputs safe for several threads adds to one IMU pair in a program with one
// feeding thread: per sample the API's IMU lock and its closing flag. The same primitives,
// uncontended, timed alone.
double threadSafetyPerPair() {
  util::SpinLock imuLock;
  std::atomic<bool> closing{false};
  std::uint64_t refused = 0;
  const double nanoseconds = bestNanoseconds(kSamples, [&](int) {
    for (int i = 0; i < kSamples; ++i) {
      for (int sample = 0; sample < 2; ++sample) {
        std::lock_guard<util::SpinLock> lock(imuLock);
        refused += closing.load(std::memory_order_relaxed);
      }
    }
  });
  // Used, so that nothing above is optimised away.
  if (refused != 0) std::printf("(unexpected: %llu)\n", static_cast<unsigned long long>(refused));
  return nanoseconds;
}

// Per frame the frame lock (recursive: operations nest), taken three times.
double threadSafetyPerFrame() {
  std::recursive_mutex frameLock;
  std::atomic<bool> closing{false};
  std::uint64_t refused = 0;
  const double nanoseconds = bestNanoseconds(kSamples, [&](int) {
    for (int i = 0; i < kSamples; ++i) {
      std::lock_guard<std::recursive_mutex> outer(frameLock);
      std::lock_guard<std::recursive_mutex> middle(frameLock);
      std::lock_guard<std::recursive_mutex> inner(frameLock);
      refused += closing.load(std::memory_order_relaxed);
    }
  });
  if (refused != 0) std::printf("(unexpected: %llu)\n", static_cast<unsigned long long>(refused));
  return nanoseconds;
}

odometry::Output sampleResult() {
  odometry::Output result;
  result.status = 2;
  result.setPosition(Eigen::Vector3d(1, 2, 3));
  result.setOrientation(Eigen::Vector4d(0.5, -0.5, 0.5, -0.5));
  result.setVelocity(Eigen::Vector3d(0.1, 0.2, 0.3));
  result.setPositionCovariance(Eigen::Matrix3d::Identity() * 1e-4);
  result.setVelocityCovariance(Eigen::Matrix3d::Identity() * 1e-5);
  result.setPoseTrail(std::make_shared<odometry::PoseTrailList>());
  for (int i = 0; i < kTrailLength; ++i) {
    result.putPoseTrailEntry(i, i, Eigen::Vector3d(i, 0, 0), Eigen::Vector4d(1, 0, 0, 0), 0.1 * i);
  }
  result.features = std::make_shared<odometry::OutputFeatureList>(kFeatureCount);
  return result;
}

double conversion(bool extras) {
  const std::string yaml = std::string(kImuSettings) + "suppressVioOutputs: true\n" +
                           (extras ? "outputJsonExtras: true\noutputJsonPoseTrail: true\n" : "");
  auto vio = buildVio(yaml);
  auto* engine = dynamic_cast<api::InternalAPIImplementation*>(vio.get());
  odometry::Output result = sampleResult();
  return bestNanoseconds(kConversions, [&](int) {
    for (int i = 0; i < kConversions; ++i) {
      result.time = 0.01 * i;
      engine->onOdometryOutput(result);
    }
  });
}

}  // namespace

int main() {
  CommandLineParameters record(0, nullptr, true);
  std::istringstream settings(kImuSettings);
  record.applyYaml(settings);
  // Alternating runs, best of each, so that a busy moment of the machine hits both alike.
  double api = 1e300, raw = 1e300;
  for (int run = 0; run < kImuRepeats; ++run) {
    api = std::min(api, throughApi(run));
    raw = std::min(raw, direct(run, record.parameters));
  }
  std::printf("IMU sample pair (addGyro + addAcc): API %.1f ns, direct AccGyroSync + SampleSync "
              "%.1f ns, ratio %.2f (goal <= 1.2)\n",
              api, raw, api / raw);
  std::string pattern = "/tmp/quorlis-recording-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern.data());
  double recording = 1e300, plainApi = 1e300, writeSeconds = 1e300;
  for (int run = 0; run < kRepeats; ++run) {
    double seconds = 0;
    recording = std::min(recording, throughApiRecording(run, folder, seconds));
    writeSeconds = std::min(writeSeconds, seconds);
    plainApi = std::min(plainApi, throughApi(run));
  }
  util::removeFileIfExists(folder + "/data.jsonl");
  util::removeFileIfExists(folder + "/calibration.json");
  util::removeFileIfExists(folder + "/vio_config.yaml");
  ::rmdir(folder.c_str());
  std::printf("recording on the caller's thread per IMU sample: %.1f ns with recording, %.1f ns "
              "without, %.1f ns added (goal < 2000 ns); the worker wrote %.0f lines/s\n",
              recording / 2, plainApi / 2, (recording - plainApi) / 2,
              2.0 * kSamples / writeSeconds);
  const double locking = threadSafetyPerPair();
  std::printf("thread safety of the inputs per IMU pair: %.1f ns, %.1f %% of the API pair "
              "(goal < 10 %%); per frame: %.1f ns\n",
              locking, 100.0 * locking / api, threadSafetyPerFrame());
  const double plain = conversion(false);
  const double extras = conversion(true);
  std::printf("one output conversion (trail %d, %d features): %.2f us without outputJsonExtras, "
              "%.2f us with outputJsonExtras and outputJsonPoseTrail\n",
              kTrailLength, kFeatureCount, plain / 1000.0, extras / 1000.0);
  return 0;
}
