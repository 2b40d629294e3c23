#include "odometry/core/sample_sync.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "odometry/core/internal/input_time_check.h"
#include "odometry/core/internal/rate_estimator.h"
#include "odometry/core/internal/time_heap.h"
#include "odometry/core/internal/time_unit_check.h"
#include "parameters/parameters.h"
#include "tracker/frames/frame_set.h"
#include "util/errors.h"
#include "util/strings.h"
#include "util/threads.h"

namespace odometry {
namespace {

// The processing thread and the blocking waits poll at this interval.
constexpr auto kPollInterval = std::chrono::milliseconds(1);
// A step back in time larger than this is reported as non-monotonic input (once).
constexpr double kMonotonicityWarningSeconds = 100.0;
// IMU gaps longer than this are reported once frames flow.
constexpr double kImuGapWarningSeconds = 0.1;
// Lidar scans older than this at their frame are discarded.
constexpr double kMaxLidarScanAgeSeconds = 3.0;
// Frames further ahead of the IMU than this make the IMU the likely cause of a frame drop.
constexpr double kFramesAheadSeconds = 0.05;
// The input-too-fast check: every few admitted frames, after at least this much input time, when
// input time runs faster than wall time by more than the ratio.
constexpr std::uint64_t kInputRateCheckInterval = 5;
constexpr double kInputRateMinSeconds = 10.0;
constexpr double kInputRateMaxRatio = 2.0;
// Growth of the repeated-warning thresholds.
constexpr std::uint64_t kDuplicateImuWarningGrowth = 50;
constexpr std::uint64_t kDuplicateFrameWarningGrowth = 10;
constexpr std::uint64_t kMagnetometerWarningGrowth = 10;
// The frame rate limiter widens its drop share by this factor.
constexpr float kRateLimiterMargin = 1.1f;
// The limiter looks at the rates only while more frame sets than this are queued.
constexpr std::size_t kRateLimiterMinQueued = 2;

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void warn(const char* text) { std::fputs(text, stderr); }

// Applies a queue limit after a push: drops the oldest element once the queue holds more than the
// limit (0: no limit). The warning is given at the first drop and then at every limit-th.
template <class Queue, class DropOldest>
void applyLimit(Queue& queue, std::uint32_t limit, std::uint64_t& drops, const char* warning,
                DropOldest dropOldest) {
  if (limit == 0 || queue.size() <= limit) return;
  dropOldest(queue);
  if (drops % limit == 0) warn(warning);
  ++drops;
}

template <class Record>
void applyFifoLimit(std::deque<Record>& queue, std::uint32_t limit, std::uint64_t& drops,
                    const char* warning) {
  applyLimit(queue, limit, drops, warning, [](std::deque<Record>& q) { q.pop_front(); });
}

template <class Record>
void applyHeapLimit(TimeHeap<Record>& heap, std::uint32_t limit, std::uint64_t& drops,
                    const char* warning) {
  applyLimit(heap, limit, drops, warning, [](TimeHeap<Record>& h) { h.pop(); });
}

// The window rule: a queued sample e matches the IMU time t when e.time <= t <= e.time + window.
// The last match in queue order is delivered and the whole queue is emptied, samples not yet due
// included; without a match the queue stays as it is.
template <class Record>
bool takeWindowMatch(std::deque<Record>& queue, double t, double window, Record& out) {
  bool matched = false;
  for (const Record& record : queue) {
    if (record.time <= t && t <= record.time + window) {
      out = record;
      matched = true;
    }
  }
  if (matched) queue.clear();
  return matched;
}

std::vector<int> parseCpuList(const std::string& cpuList) {
  try {
    return util::splitList(cpuList, ',', [](const std::string& piece) { return std::stoi(piece); });
  } catch (const std::exception&) {
    throw std::invalid_argument(util::formatMessage(
        "Quorlis error: `vioThreadCpuAffinity` must be a comma-separated list of CPU numbers, "
        "got `%s`.",
        util::excerpt(cpuList).c_str()));
  }
}

class SampleSyncImplementation : public SampleSync {
 public:
  SampleSyncImplementation(const Parameters& parameters, Callback callback)
      : parameters_(parameters), callback_(std::move(callback)) {
    const OdometryParameters& odometry = parameters_.odometry;
    // Every frame admission rule assumes room for at least one queued frame set.
    if (odometry.frameQueueLimit < 1) {
      throw std::invalid_argument(
          util::formatMessage("Quorlis error: `frameQueueLimit` must be at least 1, got %u.",
                              static_cast<unsigned>(odometry.frameQueueLimit)));
    }
    if (odometry.vioThread) {
      const std::vector<int> cpus = parseCpuList(odometry.vioThreadCpuAffinity);
      thread_ = std::thread([this, cpus] { processingLoop(cpus); });
    }
  }

  ~SampleSyncImplementation() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }

  void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) override;
  void addImu(const ImuSample& sample) override;

  void addBarometer(double time, double pressure, bool hasTemperature,
                    double temperature) override {
    std::lock_guard<std::mutex> lock(mutex_);
    barometers_.push_back({time, pressure, hasTemperature, temperature});
    applyFifoLimit(barometers_, parameters_.odometry.sensorQueueLimit, barometerDrops_,
                   "Quorlis WARN: dropping barometerSamples\n");
  }

  void addMagnetometer(double time, const Eigen::Vector3d& field) override {
    std::lock_guard<std::mutex> lock(mutex_);
    magnetometers_.push_back({time, field, worldMagneticField_});
    applyFifoLimit(magnetometers_, parameters_.odometry.sensorQueueLimit, magnetometerDrops_,
                   "Quorlis WARN: dropping magnetometerSamples\n");
  }

  void setWorldMagneticField(const Eigen::Vector3d& field) override {
    std::lock_guard<std::mutex> lock(mutex_);
    worldMagneticField_ = field;
  }

  void addLidar(std::shared_ptr<util::LidarSample> sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lidarScans_.push_back(std::move(sample));
    applyFifoLimit(lidarScans_, parameters_.odometry.lidarQueueLimit, lidarDrops_,
                   "Quorlis WARN: dropping lidarSamples\n");
  }

  void addAltitude(double time, float altitude) override {
    std::lock_guard<std::mutex> lock(mutex_);
    altitudes_.push_back({time, altitude});
    applyFifoLimit(altitudes_, parameters_.odometry.sensorQueueLimit, altitudeDrops_,
                   "Quorlis WARN: dropping altitudeSamples\n");
  }

  void addHeading(double time, float heading) override {
    std::lock_guard<std::mutex> lock(mutex_);
    headings_.push_back({time, heading});
    applyFifoLimit(headings_, parameters_.odometry.sensorQueueLimit, headingDrops_,
                   "Quorlis WARN: dropping headingSamples\n");
  }

  void addTrigger(double time, std::int32_t tag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!triggerTimeCheck_.accepts(time)) return;
    triggers_.push({time, time, tag});
    applyHeapLimit(triggers_, parameters_.odometry.triggerQueueLimit, triggerDrops_,
                   "Quorlis WARN: dropping triggers\n");
  }

  void addPoseSample(const slam::PoseSampleMaybeWgs& sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!poseTimeCheck_.accepts(sample.time)) return;
    poseSamples_.push(sample);
    applyHeapLimit(poseSamples_, parameters_.odometry.poseQueueLimit, poseDrops_,
                   "Quorlis WARN: dropping poseSamples\n");
  }

  void addVelocity(const VelocitySample& sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    velocities_.push_back(sample);
    applyFifoLimit(velocities_, parameters_.odometry.poseQueueLimit, velocityDrops_,
                   "Quorlis WARN: dropping velocitySamples\n");
  }

  void addSpeed(const SpeedSample& sample) override {
    std::lock_guard<std::mutex> lock(mutex_);
    speeds_.push_back(sample);
    applyFifoLimit(speeds_, parameters_.odometry.poseQueueLimit, speedDrops_,
                   "Quorlis WARN: dropping speedSamples\n");
  }

  void setFrameTimeShift(double shift) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frameTimeShift_ = shift;
  }

  void runOnProcessingThread(Task task, bool wait) override;

 private:
  bool inlineMode() const { return !thread_.joinable(); }
  void processingLoop(const std::vector<int>& cpus);
  // One processing step: the next synchronised sample, if any, through the callback.
  bool step();
  // Runs steps until one produces no sample.
  void runSteps() {
    while (step()) {
    }
  }
  bool nextSyncedSample(SyncedSample& out, PoseSamples& poseOut, Triggers& triggersOut,
                        bool& triggersEnabled);
  // In blocking replay with a full frame queue: whether waiting could end (true), or the
  // processing side cannot release anything until a frame set is admitted.
  bool processingCanAdvance() const;
  // Halves the frame queue (keeps the 1st, 3rd, ... frame set) with its warning; `newestTime` is
  // the time of the frame set being admitted.
  void dropHalfOfFrameQueue(double newestTime);

  const Parameters& parameters_;
  const Callback callback_;

  std::mutex mutex_;  // guards everything below except the output vectors and the thread
  bool stop_ = false;
  bool triggersEnabled_ = false;
  Task pendingTask_;
  double frameTimeShift_ = 0.0;

  // Frame admission.
  std::uint64_t frameCounter_ = 0;
  double lastFrameTime_ = -INFINITY;
  double firstFrameTime_ = 0.0;
  double firstFrameWallTime_ = 0.0;
  std::uint64_t frameDropEvents_ = 0;
  std::uint64_t duplicateFrames_ = 0;
  std::uint64_t duplicateFrameThreshold_ = 1;
  bool monotonicityWarned_ = false;
  bool inputTooFastWarned_ = false;
  RateEstimator inputRate_;
  RateEstimator outputRate_;

  // IMU.
  bool imuSeen_ = false;
  double latestImuTime_ = 0.0;
  std::uint64_t duplicateImuSamples_ = 0;
  std::uint64_t duplicateImuThreshold_ = 1;
  std::uint32_t imuBufferFullCount_ = 0;
  InputTimeCheck imuTimeCheck_{"IMU sample"};
  TimeUnitCheck imuTimeUnit_;
  TimeHeap<ImuSample> imuSamples_;

  // Auxiliary queues with their drop counters.
  std::deque<BarometerSample> barometers_;
  std::deque<MagnetometerSample> magnetometers_;
  std::deque<AltitudeSample> altitudes_;
  std::deque<HeadingSample> headings_;
  std::deque<SpeedSample> speeds_;
  std::deque<VelocitySample> velocities_;
  std::deque<std::shared_ptr<util::LidarSample>> lidarScans_;
  std::deque<std::shared_ptr<tracker::FrameSet>> frames_;
  TimeHeap<slam::PoseSampleMaybeWgs> poseSamples_;
  TimeHeap<Trigger> triggers_;
  InputTimeCheck poseTimeCheck_{"pose sample"};
  InputTimeCheck triggerTimeCheck_{"trigger"};
  std::uint64_t barometerDrops_ = 0;
  std::uint64_t magnetometerDrops_ = 0;
  std::uint64_t altitudeDrops_ = 0;
  std::uint64_t headingDrops_ = 0;
  std::uint64_t speedDrops_ = 0;
  std::uint64_t velocityDrops_ = 0;
  std::uint64_t poseDrops_ = 0;
  std::uint64_t lidarDrops_ = 0;
  std::uint64_t triggerDrops_ = 0;
  std::uint64_t discardedMagnetometerSamples_ = 0;
  std::uint64_t discardedMagnetometerThreshold_ = 1;
  Eigen::Vector3d worldMagneticField_ = Eigen::Vector3d::Zero();

  // Handed to the callback; used only by the processing side, one step at a time.
  PoseSamples duePoseSamples_;
  Triggers dueTriggers_;

  std::thread thread_;  // last: starts once everything above exists
};

void SampleSyncImplementation::addImu(const ImuSample& sample) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const double t = sample.time;
    if (!imuTimeCheck_.accepts(t)) return;
    if (imuSeen_ && t == latestImuTime_) {
      ++duplicateImuSamples_;
      if (duplicateImuSamples_ == duplicateImuThreshold_) {
        std::fprintf(stderr, "Quorlis WARN: Duplicate IMU timestamps, count %zu\n",
                     static_cast<std::size_t>(duplicateImuSamples_));
        duplicateImuThreshold_ *= kDuplicateImuWarningGrowth;
      }
    }
    if (imuSeen_ && t < latestImuTime_ - kMonotonicityWarningSeconds && !monotonicityWarned_) {
      std::fprintf(stderr,
                   "Quorlis WARN: IMU timestamps should increase monotonically, but %fs was "
                   "followed by %fs.\n",
                   latestImuTime_, t);
      monotonicityWarned_ = true;
    }
    if (imuTimeUnit_.add(t) && imuTimeUnit_.suspectedUnit() != nullptr) {
      std::fprintf(stderr,
                   "Quorlis WARN: IMU samples are %g apart: their time stamps look like %s, but "
                   "must be in seconds.\n",
                   imuTimeUnit_.medianSpacing(), imuTimeUnit_.suspectedUnit());
    }
    // Gaps are reported once the spacing has shown that the stamps are seconds.
    const bool reportGaps = imuTimeUnit_.decided() && imuTimeUnit_.suspectedUnit() == nullptr;
    if (imuSamples_.empty()) {
      imuSeen_ = true;
      latestImuTime_ = t;
    } else {
      if (t - latestImuTime_ > kImuGapWarningSeconds && frameCounter_ > 0 && reportGaps) {
        std::fprintf(stderr, "Quorlis WARN: Large time gap between IMU samples: %.4fs\n",
                     t - latestImuTime_);
        warn("Quorlis WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.\n");
      }
      latestImuTime_ = std::max(latestImuTime_, t);
    }
    imuSamples_.push(sample);
  }
  if (inlineMode()) runSteps();
}

bool SampleSyncImplementation::processingCanAdvance() const {
  const OdometryParameters& odometry = parameters_.odometry;
  const std::size_t n = imuSamples_.size();
  const std::uint32_t limit = odometry.sensorQueueLimit;
  if (n <= 1) return false;
  if (odometry.releaseImuBeforeFirstFrame && frameCounter_ == 0) return true;
  const bool bufferFull = limit != 0 && n >= limit;
  const double span = static_cast<double>(odometry.minImuSpanSeconds);
  if (imuSamples_.top().time > latestImuTime_ - span && !bufferFull) return false;
  if (!odometry.framesPaceImu) return true;
  if (bufferFull) return true;
  return !frames_.empty() && latestImuTime_ >= frames_.front()->frameTime - frameTimeShift_;
}

void SampleSyncImplementation::dropHalfOfFrameQueue(double newestTime) {
  std::deque<std::shared_ptr<tracker::FrameSet>> kept;
  for (std::size_t i = 0; i < frames_.size(); i += 2) kept.push_back(std::move(frames_[i]));
  const std::size_t dropped = frames_.size() - kept.size();
  frames_.swap(kept);

  std::string cause;
  if (!imuSeen_) {
    cause = "Cause: No IMU input";
  } else {
    // Measured from the frame set arriving: the oldest queued one waits right after the latest IMU
    // sample also when the IMU stream has stopped.
    const double ahead = (newestTime - frameTimeShift_) - latestImuTime_;
    cause = ahead > kFramesAheadSeconds
                ? util::formatMessage("Likely cause: Frames are ahead of IMU by %.4fs", ahead)
                : "Likely cause: VIO is running too slow (To check CPU use, set parameter "
                  "systemMetricsRecordIntervalSeconds: 10)";
  }
  std::fprintf(stderr, "Quorlis WARN: Dropping %d frames! %s\n", static_cast<int>(dropped),
               cause.c_str());
  ++frameDropEvents_;
}

void SampleSyncImplementation::addFrames(std::shared_ptr<tracker::FrameSet> frameSet) {
  const OdometryParameters& odometry = parameters_.odometry;
  std::unique_lock<std::mutex> lock(mutex_);
  const double t = frameSet->frameTime;

  if (odometry.blockingReplay && !inlineMode() && !stop_) {
    while (frames_.size() >= odometry.frameQueueLimit) {
      if (!processingCanAdvance()) {
        warn("Quorlis WARN: dropping frame instead of blocking to avoid deadlock\n");
        if (!frames_.empty()) frames_.pop_front();
      }
      lock.unlock();
      std::this_thread::sleep_for(kPollInterval);
      lock.lock();
      if (stop_) break;
    }
  }

  if (lastFrameTime_ - kMonotonicityWarningSeconds > t && !monotonicityWarned_) {
    std::fprintf(stderr,
                 "Quorlis WARN: Frame timestamps should increase monotonically, but %fs was "
                 "followed by %fs.\n",
                 lastFrameTime_, t);
    monotonicityWarned_ = true;
  }
  if (lastFrameTime_ >= t) {
    ++duplicateFrames_;
    if (duplicateFrames_ == duplicateFrameThreshold_) {
      std::fprintf(stderr,
                   "Quorlis WARN: Duplicate or unordered frame timestamps, discarded frame count "
                   "%zu\n",
                   static_cast<std::size_t>(duplicateFrames_));
      duplicateFrameThreshold_ *= kDuplicateFrameWarningGrowth;
    }
    return;
  }
  lastFrameTime_ = t;

  if (frames_.size() >= odometry.frameQueueLimit) dropHalfOfFrameQueue(t);

  if (frameCounter_ == 0) {
    firstFrameTime_ = t;
    firstFrameWallTime_ = steadySeconds();
  }
  if (frameDropEvents_ > 0 && !inputTooFastWarned_ &&
      frameCounter_ % kInputRateCheckInterval == 0) {
    const double elapsed = t - firstFrameTime_;
    if (elapsed >= kInputRateMinSeconds) {
      const double wall = steadySeconds() - firstFrameWallTime_;
      if (wall > 0.0 && elapsed / wall > kInputRateMaxRatio) {
        std::fprintf(stderr,
                     "Quorlis WARN: Data is likely being input too fast to VIO (ratio %.2f), "
                     "causing frames to be dropped.\n",
                     elapsed / wall);
        warn(
            "Quorlis WARN:   If you are playing back data from the disk, please add delay "
            "between inputs, or set the parameter `blockingReplay: True` or `vioThread: False` "
            "to make VIO API calls blocking.\n");
        inputTooFastWarned_ = true;
      }
    }
  }

  frameSet->sequenceNumber = static_cast<std::int32_t>(frameCounter_);
  ++frameCounter_;

  if (odometry.frameRateLimiter) {
    inputRate_.add(t);
    if (frames_.size() > kRateLimiterMinQueued) {
      const float rateIn = inputRate_.rate();
      const float rateOut = outputRate_.rate();
      if (rateIn > 0.0f && rateOut > 0.0f) {
        const float share = (1.0f - rateOut / rateIn) * kRateLimiterMargin;
        if (share > 0.0f) {
          const std::int32_t k = static_cast<std::int32_t>(std::ceil(1.0f / share));
          if (frameSet->sequenceNumber % k == 0) {
            frames_.pop_front();
            warn(
                "Quorlis WARN: Dropping frames! VIO is running too slow or data is being input "
                "too fast. (warning from frame rate limiter)\n");
          }
        }
      }
    }
  }

  frames_.push_back(std::move(frameSet));
}

bool SampleSyncImplementation::nextSyncedSample(SyncedSample& out, PoseSamples& poseOut,
                                                Triggers& triggersOut, bool& triggersEnabled) {
  const OdometryParameters& odometry = parameters_.odometry;
  std::lock_guard<std::mutex> lock(mutex_);
  poseOut.clear();
  triggersOut.clear();
  triggersEnabled = triggersEnabled_;
  if (pendingTask_) {
    // Cleared first, so that a waiting caller is released even when the task throws.
    const Task task = std::move(pendingTask_);
    pendingTask_ = nullptr;
    task();
  }

  const std::size_t n = imuSamples_.size();
  if (n <= 1) return false;
  const std::uint32_t limit = odometry.sensorQueueLimit;
  const bool bufferFull = limit != 0 && n >= limit;
  if (!(odometry.releaseImuBeforeFirstFrame && frameCounter_ == 0)) {
    const double span = static_cast<double>(odometry.minImuSpanSeconds);
    // A full buffer is released even when it spans less (samples all at one time), so that it
    // stays bounded.
    if (imuSamples_.top().time > latestImuTime_ - span && !bufferFull) return false;
    if (odometry.framesPaceImu && !bufferFull) {
      if (frames_.empty()) return false;
      if (latestImuTime_ < frames_.front()->frameTime - frameTimeShift_) return false;
    }
  }
  if (bufferFull) {
    if (imuBufferFullCount_ % limit == 0) {
      warn("Quorlis WARN: IMU buffer max size exceeded, not waiting for more frames\n");
    }
    ++imuBufferFullCount_;
  }

  out.imu = imuSamples_.pop();
  const double t = out.imu.time;
  const double next = imuSamples_.top().time;
  const double window = odometry.sampleMatchingWindowSeconds;

  out.hasAltitude = takeWindowMatch(altitudes_, t, window, out.altitude);
  out.hasHeading = takeWindowMatch(headings_, t, window, out.heading);
  out.hasSpeed = takeWindowMatch(speeds_, t, window, out.speed);
  out.hasBarometer = takeWindowMatch(barometers_, t, window, out.barometer);

  // Magnetometer: the sample nearest in time. Samples left behind are dropped, counted when they
  // lag by more than the window.
  while (magnetometers_.size() > 1) {
    const MagnetometerSample& first = magnetometers_[0];
    const MagnetometerSample& second = magnetometers_[1];
    if (std::abs(first.time - t) < std::abs(second.time - t) || first.time >= t) break;
    if (t - first.time > window) {
      ++discardedMagnetometerSamples_;
      if (discardedMagnetometerSamples_ == discardedMagnetometerThreshold_) {
        std::fprintf(stderr,
                     "Quorlis WARN: Discarded magnetometer sample count is %zu. Magnetometer is "
                     "lagging over %.2fs behind IMU.\n",
                     static_cast<std::size_t>(discardedMagnetometerSamples_), window);
        discardedMagnetometerThreshold_ *= kMagnetometerWarningGrowth;
      }
    }
    magnetometers_.pop_front();
  }
  if (!magnetometers_.empty()) {
    const MagnetometerSample& first = magnetometers_.front();
    const double distance = std::abs(first.time - t);
    // A sample nearer to the next IMU sample waits for it.
    if (distance < window && distance <= std::abs(first.time - next)) {
      out.magnetometer = first;
      out.hasMagnetometer = true;
      magnetometers_.pop_front();
    }
  }

  // Frame set: with the IMU sample nearest to its shifted time; a tie waits for the next one.
  if (!frames_.empty()) {
    const double frameTime = frames_.front()->time - frameTimeShift_;
    if (std::abs(frameTime - next) > std::abs(frameTime - t)) {
      out.frameSet = std::move(frames_.front());
      frames_.pop_front();
      out.frameSet->time = frameTime;
    }
  }

  if (out.frameSet) {
    for (auto scan = lidarScans_.begin(); scan != lidarScans_.end();) {
      const double scanTime = (*scan)->time;
      if (scanTime > t) {
        ++scan;
        continue;
      }
      if (scanTime + kMaxLidarScanAgeSeconds >= t) {
        out.lidarSamples.push_back(std::move(*scan));
      } else {
        std::fprintf(stderr, "Quorlis WARN: discarding lidar sample at %f\n", scanTime);
      }
      scan = lidarScans_.erase(scan);
    }
  }

  out.hasVelocity = takeWindowMatch(velocities_, t, window, out.velocity);

  while (!poseSamples_.empty() && poseSamples_.top().time <= t) {
    slam::PoseSampleMaybeWgs sample = poseSamples_.pop();
    if (sample.time >= t - window) poseOut.push_back(std::move(sample));
  }
  if (triggersEnabled_) {
    while (!triggers_.empty() && triggers_.top().time <= t) {
      const Trigger trigger = triggers_.pop();
      if (trigger.time >= t - window) triggersOut.push_back(trigger);
    }
  }

  if (odometry.frameRateLimiter && out.frameSet) outputRate_.add(t);
  return true;
}

bool SampleSyncImplementation::step() {
  SyncedSample sample;
  bool triggersEnabled = false;
  if (!nextSyncedSample(sample, duePoseSamples_, dueTriggers_, triggersEnabled)) return false;
  const bool readyForTriggers = callback_(sample, duePoseSamples_, dueTriggers_);
  if (readyForTriggers && !triggersEnabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    triggersEnabled_ = true;
  }
  return true;
}

void SampleSyncImplementation::processingLoop(const std::vector<int>& cpus) {
  util::setThreadName("vio");
  if (!cpus.empty()) util::setThreadCpuAffinity(cpus);
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    bool produced = false;
    try {
      produced = step();
    } catch (const std::exception& error) {
      // Nobody can catch it on this thread: report it and go on with the next sample.
      std::fprintf(stderr, "Quorlis ERROR: Processing a synchronised sample failed: %s\n",
                   error.what());
      produced = true;
    }
    if (!produced) std::this_thread::sleep_for(kPollInterval);
  }
}

void SampleSyncImplementation::runOnProcessingThread(Task task, bool wait) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (pendingTask_) {
      lock.unlock();
      std::this_thread::sleep_for(kPollInterval);
      lock.lock();
    }
    pendingTask_ = std::move(task);
  }
  if (inlineMode()) runSteps();
  if (!wait) return;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pendingTask_) return;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

std::unique_ptr<SampleSync> SampleSync::create(const Parameters& parameters, Callback callback) {
  return std::make_unique<SampleSyncImplementation>(parameters, std::move(callback));
}

}  // namespace odometry
