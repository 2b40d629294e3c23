// A whole generated session through the pairing and the synchroniser: every input arrives from its
// own thread, paced against the synchroniser's progress so that the result does not depend on
// thread timing, and the same input through one thread in inline mode gives the same result.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/core/acc_gyro_sync.h"
#include "odometry/core/sample_sync.h"
#include "parameters/parameters.h"
#include "tests/support/sensor_session.h"
#include "tracker/frames/frame_set.h"

namespace odometry {
namespace {

using test_support::AuxiliaryInput;
using test_support::SensorSession;
using test_support::TimedVector;
using Kind = AuxiliaryInput::Kind;

// Stands for "nothing left to give" in producer progress and, negated, for "not started". With
// infinity every lower bound in the pacing rules holds, so a finished stream never holds back the
// others.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Used both as the parameter given to the synchroniser and in the gyroscope pacing rule. The two
// uses have to stay equal, since the pacing predicts from this span how far processing can get.
constexpr float kMinImuSpan = 0.02f;
// How far the accelerometer is kept ahead of the gyroscope, and how far frames and accelerometer
// samples may run ahead of it.
constexpr double kAccelerometerLead = 0.025;
// Must stay above the lead. A gyroscope sample at 1.000 waits for the accelerometer up to and
// including 1.025, and those samples may be given once gyroscope progress reaches 0.925. With a
// maximum below the lead, both producers would wait for each other.
constexpr double kAccelerometerMaxLead = 0.1;
constexpr double kFrameLead = 0.08;
// Bounds a whole run, not a single wait: the pacer turns it into one fixed deadline when it is
// constructed.
constexpr auto kTimeout = std::chrono::seconds(120);

// The threaded and the inline run differ in `vioThread` alone, so any difference in their output
// comes from threading and not from configuration.
Parameters sessionParameters(const SensorSession& session, bool processingThread) {
  Parameters parameters;
  parameters.odometry.vioThread = processingThread;
  parameters.odometry.minImuSpanSeconds = kMinImuSpan;
  parameters.odometry.framesPaceImu = true;
  parameters.odometry.releaseImuBeforeFirstFrame = false;
  parameters.odometry.sampleMatchingWindowSeconds = session.layout.matchingWindow;
  parameters.odometry.imuPairingDepth = 1;
  parameters.odometry.frameQueueLimit = 10;
  return parameters;
}

// Writes the input's id into the payload where the kind has room for it, so that a delivered value
// can be traced back to its input. Lidar scans carry no id and are recognised by their time.
void feed(SampleSync& sync, const AuxiliaryInput& input) {
  const double t = input.time;
  switch (input.kind) {
    case Kind::BAROMETER:
      sync.addBarometer(t, 1000.0 + input.id, input.id % 2 == 0, 290.0);
      break;
    case Kind::MAGNETOMETER:
      sync.addMagnetometer(t, Eigen::Vector3d(input.id, 0.0, 0.0));
      break;
    case Kind::ALTITUDE:
      sync.addAltitude(t, static_cast<float>(input.id));
      break;
    case Kind::HEADING:
      sync.addHeading(t, static_cast<float>(input.id));
      break;
    case Kind::SPEED:
      sync.addSpeed({t, static_cast<double>(input.id), 0.1});
      break;
    case Kind::VELOCITY: {
      VelocitySample velocity;
      velocity.time = t;
      velocity.velocity = Eigen::Vector3d(input.id, 0.0, 0.0);
      velocity.covariance = Eigen::Matrix3d::Identity();
      sync.addVelocity(velocity);
      break;
    }
    case Kind::POSE: {
      slam::PoseSampleMaybeWgs pose;
      pose.time = t;
      pose.position = Eigen::Vector3d(input.id, 0.0, 0.0);
      sync.addPoseSample(pose);
      break;
    }
    case Kind::LIDAR: {
      auto scan = std::make_shared<util::LidarSample>();
      scan->time = t;
      scan->endTime = t + 0.1;
      sync.addLidar(scan);
      break;
    }
    case Kind::TRIGGER:
      sync.addTrigger(t, input.id);
      break;
  }
}

// What one synchronised sample carried, by the times of its samples (NaN: none).
struct Delivered {
  // The defaults mean "none": -1 for the frame index, NaN for the single times, and a missing key
  // or an empty list for the rest. A NaN has to be tested with `isnan`, because it compares
  // unequal even to itself.
  ImuSample imu;
  std::int32_t frameIndex = -1;
  double frameTime = NAN;
  std::map<Kind, double> windowed;  // barometer, altitude, heading, speed, velocity
  double magnetometer = NAN;
  double magnetometerId = NAN;
  std::vector<double> lidar;
  std::vector<double> poses;
  std::vector<std::int32_t> triggers;
  std::string signature;  // everything above, exactly
};

// Copies out plain values, so the checks can run after the synchroniser is gone without holding on
// to its frame sets or scans.
Delivered record(const SyncedSample& sample, const SampleSync::PoseSamples& poses,
                 const SampleSync::Triggers& triggers) {
  Delivered d;
  d.imu = sample.imu;
  std::ostringstream signature;
  // Hexadecimal floats print the exact bits of a value. The default six digits would print
  // 12.3456781 and 12.3456789 both as 12.3457 and hide a difference between the two runs.
  signature << std::hexfloat << sample.imu.time << ' ' << sample.imu.accelerometerTime << ' '
            << sample.imu.gyroscope.transpose() << ' ' << sample.imu.accelerometer.transpose();
  if (sample.frameSet) {
    d.frameIndex = sample.frameSet->sequenceNumber;
    d.frameTime = sample.frameSet->time;
    signature << " F" << d.frameIndex << ' ' << d.frameTime;
  }
  // The label goes into the signature as well as the time, so a barometer and an altitude sample
  // of equal time still give different text.
  const auto windowed = [&](bool has, Kind kind, double time, const char* label) {
    if (!has) return;
    d.windowed[kind] = time;
    signature << ' ' << label << time;
  };
  windowed(sample.hasBarometer, Kind::BAROMETER, sample.barometer.time, "B");
  windowed(sample.hasAltitude, Kind::ALTITUDE, sample.altitude.time, "A");
  windowed(sample.hasHeading, Kind::HEADING, sample.heading.time, "H");
  windowed(sample.hasSpeed, Kind::SPEED, sample.speed.time, "S");
  windowed(sample.hasVelocity, Kind::VELOCITY, sample.velocity.time, "V");
  if (sample.hasMagnetometer) {
    d.magnetometer = sample.magnetometer.time;
    d.magnetometerId = sample.magnetometer.field.x();
    // The world field is included because it is set separately from the samples; the two runs must
    // agree on it too.
    signature << " M" << d.magnetometer << ' ' << sample.magnetometer.worldField.transpose();
  }
  for (const auto& scan : sample.lidarSamples) {
    d.lidar.push_back(scan->time);
    signature << " L" << scan->time;
  }
  for (const auto& pose : poses) {
    d.poses.push_back(pose.time);
    signature << " P" << pose.time;
  }
  for (const auto& trigger : triggers) {
    d.triggers.push_back(trigger.tag);
    signature << " T" << trigger.tag << ' ' << trigger.time;
  }
  d.signature = signature.str();
  return d;
}

// The progress of every producer and of the processing side, shared by all threads. A producer's
// progress is the earliest time it has not given yet (infinity once done).
class Pacer {
 public:
  // `PARTIES` is the array size, not a party. The first three entries are written by producers,
  // `PROCESSED` and `FRAME_SETS_TAKEN` by the synchroniser callback.
  enum Party { GYROSCOPE, ACCELEROMETER, AUXILIARY, PROCESSED, FRAME_SETS_TAKEN, PARTIES };
  using Progress = std::array<double, PARTIES>;

  Pacer() {
    // Until a party reports, its progress satisfies no finite lower bound, so whoever depends on
    // it waits.
    progress_.fill(-kInfinity);
    deadline_ = std::chrono::steady_clock::now() + kTimeout;
  }

  // Stores the value as given, without taking a maximum, so callers must pass correct progress
  // themselves. The lock is released before the notification, which lets a woken thread take the
  // mutex at once.
  void set(Party party, double value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      progress_[party] = value;
    }
    changed_.notify_all();
  }

  Progress snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }

  // Waits until `ready` holds for the current progress; false (and the run failed) when the
  // deadline passes first.
  bool waitUntil(const std::function<bool(const Progress&)>& ready) {
    // `ready` runs with the mutex held, and the mutex is not recursive: a predicate must work from
    // the progress passed to it and not call back into the pacer.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_until(lock, deadline_, [&] { return failed_ || ready(progress_); })) {
      // Failure is sticky and is announced to all waiters, so one expired wait makes the other
      // producers leave their loops too and the joins in `runSession` can return.
      failed_ = true;
      changed_.notify_all();
    }
    return !failed_;
  }

  void fail() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
    }
    changed_.notify_all();
  }

  bool failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Progress progress_;
  bool failed_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

// The owner of the input side, as the engine core: gyroscope samples lead the pairing, and each
// pair is queued as soon as it is ready.
class InputSide {
 public:
  InputSide(const Parameters& parameters, SampleSync::Callback callback)
      : pairing_(AccGyroSync::create(parameters)),
        sync_(SampleSync::create(parameters, std::move(callback))) {}

  void addGyroscope(const TimedVector& sample) {
    // Guards the pairing and the list of pairs, which the gyroscope and accelerometer threads
    // share. Other inputs go through `sync()` without this lock.
    std::lock_guard<std::mutex> lock(mutex_);
    pairing_->addLeader(sample.time, sample.value);
    queuePairs();
  }
  void addAccelerometer(const TimedVector& sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    pairing_->addFollower(sample.time, sample.value);
    queuePairs();
  }

  SampleSync& sync() { return *sync_; }
  // Destroys the synchroniser: its processing thread stops.
  void stop() { sync_.reset(); }
  std::vector<ImuSample> pairs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pairs_;
  }

 private:
  // Expects `mutex_` to be held by the caller. Recording and queuing a pair under the same lock
  // keeps `pairs_` in exactly the order the synchroniser received, which the tests rely on for
  // pairs of equal time. In inline mode the callback runs inside `addImu`, so it must not call
  // back into this object.
  void queuePairs() {
    ImuSample pair;
    // Drained in a loop, since one new sample may complete more than one pair, for example when
    // the follower stream was behind.
    while (pairing_->popPair(pair)) {
      pairs_.push_back(pair);
      sync_->addImu(pair);
    }
  }

  std::mutex mutex_;
  std::vector<ImuSample> pairs_;
  std::unique_ptr<AccGyroSync> pairing_;
  std::unique_ptr<SampleSync> sync_;
};

// The earliest time at or after each position of a stream given in arrival order.
std::vector<double> remainingMinimum(const std::vector<TimedVector>& stream) {
  // One entry more than the stream, so that "next" may equal the count: that entry is infinity,
  // the progress of a finished producer. An empty stream gives just this entry.
  std::vector<double> minimum(stream.size() + 1, kInfinity);
  // Walks backwards to build a suffix minimum. For times 1.0, 1.2, 1.1 the result is 1.0, 1.1,
  // 1.1, infinity: after 1.0 has been given, progress is 1.1 although 1.2 comes next, because 1.1
  // is still outstanding.
  for (std::size_t i = stream.size(); i-- > 0;) {
    minimum[i] = std::min(minimum[i + 1], stream[i].time);
  }
  return minimum;
}

// The pacing of a session: when each producer may give its next input.
class SessionPacing {
 public:
  explicit SessionPacing(const SensorSession& session)
      : session_(session),
        gyroscopeRemaining_(remainingMinimum(session.gyroscope)),
        accelerometerRemaining_(remainingMinimum(session.accelerometer)) {
    // A running maximum, the counterpart of the suffix minimum: entry i is the latest gyroscope
    // time among samples 0 to i. For 1.0, 1.2, 1.1 it is 1.0, 1.2, 1.2, so a late sample does not
    // lower the point that processing may already have reached.
    double latest = -kInfinity;
    for (const TimedVector& sample : session.gyroscope) {
      latest = std::max(latest, sample.time);
      latestGyroscope_.push_back(latest);
    }
  }

  double gyroscopeProgress(std::size_t next) const { return gyroscopeRemaining_[next]; }
  double accelerometerProgress(std::size_t next) const { return accelerometerRemaining_[next]; }
  // Looks at the next input alone, so it relies on the auxiliary list being ordered by due time.
  // It reports the due time, not the sample's own time, which may be earlier for an input that
  // arrives late.
  double auxiliaryProgress(std::size_t next) const {
    return next < session_.auxiliary.size() ? session_.auxiliary[next].due : kInfinity;
  }

  // A gyroscope sample waits until the accelerometer samples around it are in, and until every
  // auxiliary input that the processing side could pass once this sample is in has been given.
  bool gyroscopeReady(std::size_t i, const Pacer::Progress& p) const {
    const double span = static_cast<double>(kMinImuSpan);
    // Both comparisons are strict: progress is the earliest time still missing, so a value equal
    // to the limit means that the input at the limit has not been given yet.
    return p[Pacer::ACCELEROMETER] > session_.gyroscope[i].time + kAccelerometerLead &&
           p[Pacer::AUXILIARY] > latestGyroscope_[i] - span + session_.layout.lookahead;
  }
  bool accelerometerReady(std::size_t i, const Pacer::Progress& p) const {
    // Keeps the accelerometer from running far ahead of the gyroscope: a sample at 1.100 may go in
    // once no gyroscope sample before 1.000 is outstanding.
    return p[Pacer::GYROSCOPE] >= session_.accelerometer[i].time - kAccelerometerMaxLead;
  }
  bool frameReady(std::size_t i, const Pacer::Progress& p) const {
    // Compares the raw frame time, before the shift that the synchroniser applies. A frame at 5.00
    // is given once gyroscope progress reaches 4.92.
    return p[Pacer::GYROSCOPE] >= session_.frameTimes[i] - kFrameLead;
  }
  // An auxiliary input waits until the processing side has passed its due time minus the window.
  bool auxiliaryReady(std::size_t i, const Pacer::Progress& p) const {
    // This ties the auxiliary producer to the callback, while `gyroscopeReady` ties the gyroscope
    // to the auxiliary producer. Together they bound processing from both sides when an input
    // arrives, which makes the outcome independent of thread timing.
    return p[Pacer::PROCESSED] >= session_.auxiliary[i].due - session_.layout.matchingWindow;
  }

 private:
  // Held by reference: the session must outlive the pacing.
  const SensorSession& session_;
  std::vector<double> gyroscopeRemaining_;
  std::vector<double> accelerometerRemaining_;
  std::vector<double> latestGyroscope_;
};

std::shared_ptr<tracker::FrameSet> frameSetAt(double time) {
  auto frameSet = std::make_shared<tracker::FrameSet>();
  frameSet->resize(2);  // a stereo pair
  // Sets both times to the same unshifted value; the checks later expect `time` to come back with
  // the frame time shift subtracted.
  frameSet->time = time;
  frameSet->frameTime = time;
  return frameSet;
}

struct SessionRun {
  std::vector<Delivered> delivered;
  std::vector<ImuSample> pairs;
  // Sorted because the threads may print their warnings in a different order from run to run.
  std::vector<std::string> warnings;  // sorted
  bool completed = false;
};

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Runs the session; with `threads`, from four producer threads with the processing thread,
// otherwise from this thread in inline mode, in the order the pacing allows.
SessionRun runSession(const SensorSession& session, bool threads) {
  const Parameters parameters = sessionParameters(session, threads);
  const SessionPacing pacing(session);
  Pacer pacer;
  SessionRun run;
  // This mutex, the pacer and the run are declared before `input`, so they outlive the
  // synchroniser, whose callback refers to all three.
  std::mutex deliveredMutex;
  InputSide input(parameters, [&](SyncedSample& sample, const SampleSync::PoseSamples& poses,
                                  const SampleSync::Triggers& triggers) {
    {
      std::lock_guard<std::mutex> lock(deliveredMutex);
      run.delivered.push_back(record(sample, poses, triggers));
    }
    // Sequence numbers start at 0, so adding one turns the last number into a count: frame set 0
    // reports 1. The wait after the joins compares this count with the number of accepted frames.
    if (sample.frameSet) pacer.set(Pacer::FRAME_SETS_TAKEN, sample.frameSet->sequenceNumber + 1);
    // Reported after the sample has been recorded. This is what releases auxiliary inputs, and in
    // the threaded run it comes from the processing thread.
    pacer.set(Pacer::PROCESSED, sample.imu.time);
    return true;
  });
  input.sync().setFrameTimeShift(session.layout.frameTimeShift);
  input.sync().setWorldMagneticField(Eigen::Vector3d(0.2, 0.0, -0.4));
  // The starting progress has to be in place before the first input; otherwise the parties would
  // still stand at minus infinity and the inline loop would find nothing to give.
  pacer.set(Pacer::GYROSCOPE, pacing.gyroscopeProgress(0));
  pacer.set(Pacer::ACCELEROMETER, pacing.accelerometerProgress(0));
  pacer.set(Pacer::AUXILIARY, pacing.auxiliaryProgress(0));

  const std::size_t gyroscopeCount = session.gyroscope.size();
  const std::size_t accelerometerCount = session.accelerometer.size();
  const std::size_t frameCount = session.frameTimes.size();
  const std::size_t auxiliaryCount = session.auxiliary.size();
  const auto giveGyroscope = [&](std::size_t i) {
    input.addGyroscope(session.gyroscope[i]);
    // Progress moves after the input has been handed over, here and in the other producers. The
    // other way round, a waiting thread could go ahead while the sample it relies on is not in
    // yet.
    pacer.set(Pacer::GYROSCOPE, pacing.gyroscopeProgress(i + 1));
  };
  const auto giveAccelerometer = [&](std::size_t i) {
    input.addAccelerometer(session.accelerometer[i]);
    pacer.set(Pacer::ACCELEROMETER, pacing.accelerometerProgress(i + 1));
  };
  const auto giveFrame = [&](std::size_t i) {
    // Reports no progress, since no producer waits for frames. What counts is when a frame set
    // comes out, which the callback reports.
    input.sync().addFrames(frameSetAt(session.frameTimes[i]));
  };
  const auto giveAuxiliary = [&](std::size_t i) {
    feed(input.sync(), session.auxiliary[i]);
    pacer.set(Pacer::AUXILIARY, pacing.auxiliaryProgress(i + 1));
  };

  testing::internal::CaptureStderr();
  if (threads) {
    // Each producer gives its inputs in order, each once the pacing allows it.
    const auto producer = [&pacer](std::size_t count, auto ready, auto give) {
      // The two callables are copied into the thread, because the arguments of `producer` are gone
      // by the time it runs. What they refer to belongs to `runSession` and lives past the joins.
      return std::thread([&pacer, count, ready, give] {
        for (std::size_t i = 0; i < count; ++i) {
          if (!pacer.waitUntil([&](const Pacer::Progress& p) { return ready(i, p); })) return;
          give(i);
        }
      });
    };
    std::vector<std::thread> producers;
    producers.push_back(producer(
        gyroscopeCount, [&](std::size_t i, const auto& p) { return pacing.gyroscopeReady(i, p); },
        giveGyroscope));
    producers.push_back(producer(
        accelerometerCount,
        [&](std::size_t i, const auto& p) { return pacing.accelerometerReady(i, p); },
        giveAccelerometer));
    producers.push_back(producer(
        frameCount, [&](std::size_t i, const auto& p) { return pacing.frameReady(i, p); },
        giveFrame));
    producers.push_back(producer(
        auxiliaryCount, [&](std::size_t i, const auto& p) { return pacing.auxiliaryReady(i, p); },
        giveAuxiliary));
    for (std::thread& thread : producers) thread.join();
    // The processing side ends with the last frame set.
    const double frameSets =
        static_cast<double>(session.frameTimes.size() - session.discardedFrames);
    // The result is not needed here: a timeout also sets the failed flag, which is read into
    // `completed` below.
    pacer.waitUntil(
        [&](const Pacer::Progress& p) { return p[Pacer::FRAME_SETS_TAKEN] >= frameSets; });
  } else {
    std::size_t g = 0, a = 0, f = 0, x = 0;
    while (g < gyroscopeCount || a < accelerometerCount || f < frameCount || x < auxiliaryCount) {
      // Read afresh for each input, because giving one changes the progress and, inline, may also
      // run the callback.
      const Pacer::Progress p = pacer.snapshot();
      // Frame sets first: inline, the processing side runs only when an IMU sample is queued.
      if (f < frameCount && pacing.frameReady(f, p)) {
        giveFrame(f++);
      } else if (g < gyroscopeCount && pacing.gyroscopeReady(g, p)) {
        giveGyroscope(g++);
      } else if (a < accelerometerCount && pacing.accelerometerReady(a, p)) {
        giveAccelerometer(a++);
      } else if (x < auxiliaryCount && pacing.auxiliaryReady(x, p)) {
        giveAuxiliary(x++);
      } else {
        // With a single thread nothing else can move the progress, so if no stream is ready now
        // none ever will be. The loop ends here instead of spinning.
        ADD_FAILURE() << "no input can be given: gyroscope " << g << ", accelerometer " << a
                      << ", frame " << f << ", auxiliary " << x;
        pacer.fail();
        break;
      }
    }
  }
  // The synchroniser is destroyed before the capture ends, so warnings from its processing thread
  // up to the very end are included.
  input.stop();
  run.warnings = sortedLines(testing::internal::GetCapturedStderr());
  run.pairs = input.pairs();
  run.completed = !pacer.failed();
  return run;
}

std::string formatted(const char* format, double a, double b = 0.0) {
  char text[256];
  // Both values are passed whatever the format holds; `snprintf` ignores arguments beyond its
  // conversions, which is why `b` may be left out for formats with one number.
  std::snprintf(text, sizeof(text), format, a, b);
  return text;
}

// The warnings the session must give, from what the generator disturbed.
std::vector<std::string> expectedWarnings(const SensorSession& session, double lastFrameBeforeJump,
                                          double backwardFrame) {
  // The counted warnings are expected at certain counts and not for every event: 12 discarded
  // frames give the lines for 1 and 10, as do 11 late magnetometer samples. The assertions on the
  // session's counts at the end of the first test belong to this list and must change with it.
  std::vector<std::string> lines = {
      "Quorlis WARN: Duplicate IMU timestamps, count 1",
      "Quorlis WARN: Duplicate IMU timestamps, count 50",
      formatted("Quorlis WARN: Large time gap between IMU samples: %.4fs",
                session.gapEnd - session.gapStart),
      "Quorlis WARN:   Gaps in IMU data may cause frame drops and degrade VIO accuracy.",
      formatted("Quorlis WARN: Frame timestamps should increase monotonically, but %fs was "
                "followed by %fs.",
                lastFrameBeforeJump, backwardFrame),
      "Quorlis WARN: Duplicate or unordered frame timestamps, discarded frame count 1",
      "Quorlis WARN: Duplicate or unordered frame timestamps, discarded frame count 10",
      formatted("Quorlis WARN: Discarded magnetometer sample count is 1. Magnetometer is lagging "
                "over %.2fs behind IMU.",
                session.layout.matchingWindow),
      formatted("Quorlis WARN: Discarded magnetometer sample count is 10. Magnetometer is lagging "
                "over %.2fs behind IMU.",
                session.layout.matchingWindow)};
  for (double time : session.staleLidarTimes) {
    lines.push_back(formatted("Quorlis WARN: discarding lidar sample at %f", time));
  }
  // Must use the same ordering as `sortedLines`, as the two lists are compared element by element.
  std::sort(lines.begin(), lines.end());
  return lines;
}

class SynchronisedSessionTest : public testing::Test {
 protected:
  // The session is generated once and shared by the tests of the suite, which read it through
  // const references so that one test cannot change the input of another.
  static void SetUpTestSuite() {
    session_ = new SensorSession(test_support::generateSensorSession({}));
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  static SensorSession* session_;
};

SensorSession* SynchronisedSessionTest::session_ = nullptr;

// The index of the first delivered IMU time at or after t.
std::size_t firstAtOrAfter(const std::vector<double>& times, double t) {
  // Returns `times.size()` when no time is late enough, so callers check the index before using
  // it. The times must be ascending, which the comparison with the sorted pairs has established by
  // then.
  return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

// Recomputes from the raw session where each input should end up and compares that with what the
// threaded run delivered. The inline run is then held to the threaded one, so it needs no rule
// checks of its own.
TEST_F(SynchronisedSessionTest, ThreadedRunFollowsEveryRuleAndInlineRunGivesTheSameSamples) {
  const SensorSession& session = *session_;
  const SessionRun threaded = runSession(session, true);
  ASSERT_TRUE(threaded.completed);
  const std::vector<Delivered>& delivered = threaded.delivered;
  const double window = session.layout.matchingWindow;
  const double shift = session.layout.frameTimeShift;

  // IMU: every pair once, in time order (pairs of equal time in the order they were queued), up
  // to the last frame set, which ends the processing.
  std::vector<ImuSample> sortedPairs = threaded.pairs;
  // The sort has to be stable: the session holds duplicate timestamps, and an ordinary sort could
  // swap two pairs of equal time and fail the field comparisons below.
  std::stable_sort(sortedPairs.begin(), sortedPairs.end(),
                   [](const ImuSample& a, const ImuSample& b) { return a.time < b.time; });
  ASSERT_LE(delivered.size(), sortedPairs.size());
  std::vector<double> times;
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    const ImuSample& imu = delivered[i].imu;
    ASSERT_EQ(imu.time, sortedPairs[i].time) << i;
    ASSERT_EQ(imu.accelerometerTime, sortedPairs[i].accelerometerTime) << i;
    ASSERT_EQ(imu.gyroscope, sortedPairs[i].gyroscope) << i;
    EXPECT_LE(std::abs(imu.accelerometerTime - imu.time), 0.02) << i;
    times.push_back(imu.time);
  }
  const double lastFrame = session.frameTimes.back() - shift;
  // The nearest IMU sample may lie slightly before the frame, hence the small allowance.
  EXPECT_GE(times.back(), lastFrame - 0.003);

  // Frame sets: each accepted one once, numbered by acceptance, on the IMU sample nearest to its
  // shifted time (ties to the later); those given in the IMU gap on the samples after it, in turn.
  std::vector<double> accepted;
  double lastAccepted = -kInfinity;
  double lastBeforeJump = 0.0, backward = 0.0;
  for (double time : session.frameTimes) {
    // Repeats the acceptance rule: a time not later than the last accepted one is discarded, and
    // the last accepted time stays. After 30.0, both 30.0 and 29.9 are dropped and 30.1 is
    // accepted. A step back of more than 100 s is the generated clock jump, whose two times appear
    // in a warning.
    if (time <= lastAccepted) {
      if (time < lastAccepted - 100.0) {
        lastBeforeJump = lastAccepted;
        backward = time;
      }
      continue;
    }
    accepted.push_back(time);
    lastAccepted = time;
  }
  EXPECT_EQ(accepted.size() + session.discardedFrames, session.frameTimes.size());
  std::vector<std::size_t> frameSteps;
  for (std::size_t k = 0; k < delivered.size(); ++k) {
    if (delivered[k].frameIndex < 0) continue;
    // Comparing with the number of frame sets seen so far catches a skipped, repeated or reordered
    // one in a single check.
    ASSERT_EQ(delivered[k].frameIndex, static_cast<std::int32_t>(frameSteps.size()));
    EXPECT_EQ(delivered[k].frameTime, accepted[frameSteps.size()] - shift);
    frameSteps.push_back(k);
  }
  ASSERT_EQ(frameSteps.size(), accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const double ft = accepted[i] - shift;
    const std::size_t k = frameSteps[i];
    if (ft > session.gapStart && ft < session.gapEnd) {
      // Inside the gap the nearest-sample rule does not apply, so only the order is checked.
      // Reading the previous step requires that the gap does not contain the first frame.
      EXPECT_GT(k, frameSteps[i - 1]);
      continue;
    }
    std::size_t nearest = 0;
    for (std::size_t j = 0; j < times.size(); ++j) {
      // The `<=` moves a tie to the later sample: for IMU times 1.0 and 1.5, a frame at 1.25
      // belongs to 1.5. Among equal times it likewise picks the last.
      if (std::abs(ft - times[j]) <= std::abs(ft - times[nearest])) nearest = j;
    }
    EXPECT_EQ(k, nearest) << "frame " << i << " at " << ft;
  }

  // Auxiliary inputs, each by the rule of its kind.
  std::map<Kind, std::map<double, std::size_t>> windowedAt;
  std::map<double, std::size_t> magnetometerAt, poseAt, lidarAt;
  std::map<std::int32_t, std::size_t> triggerAt;
  for (std::size_t k = 0; k < delivered.size(); ++k) {
    for (const auto& [kind, time] : delivered[k].windowed) windowedAt[kind][time] = k;
    if (!std::isnan(delivered[k].magnetometer)) magnetometerAt[delivered[k].magnetometer] = k;
    // `emplace` refuses a key that is already there, so this also fails when an input is delivered
    // twice.
    for (double time : delivered[k].poses) EXPECT_TRUE(poseAt.emplace(time, k).second);
    for (double time : delivered[k].lidar) EXPECT_TRUE(lidarAt.emplace(time, k).second);
    for (std::int32_t tag : delivered[k].triggers) EXPECT_TRUE(triggerAt.emplace(tag, k).second);
  }
  // Lidar scans are expected on samples that carry a frame set, so this searches `frameSteps`
  // rather than all times. It returns `delivered.size()`, meaning "not delivered", when no such
  // sample follows.
  const auto firstFrameStepFrom = [&](double t) {
    for (std::size_t k : frameSteps) {
      if (times[k] >= t) return k;
    }
    return delivered.size();
  };
  std::map<Kind, int> count;
  for (const AuxiliaryInput& input : session.auxiliary) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(input.kind) << " at "
                                    << input.time << " due " << input.due);
    // Processing ends with the last frame set, so what happens to inputs due around then is not
    // determined by the rules. They are left out before counting, so the minimum counts below
    // refer to inputs that were really checked.
    if (input.due > lastFrame - 0.1) continue;
    ++count[input.kind];
    const std::size_t first = firstAtOrAfter(times, input.time);
    std::size_t expected = delivered.size();  // not delivered
    switch (input.kind) {
      case Kind::BAROMETER:
      case Kind::ALTITUDE:
      case Kind::HEADING:
      case Kind::SPEED:
      case Kind::VELOCITY: {
        // Expected on the first IMU sample at or after the input, if that lies within the window.
        // With IMU times 2.00 and 2.01, an input at 2.004 goes to 2.01; one followed by a gap
        // longer than the window is not delivered.
        if (first < times.size() && times[first] <= input.time + window) expected = first;
        const auto& at = windowedAt[input.kind];
        const auto found = at.find(input.time);
        EXPECT_EQ(found == at.end() ? delivered.size() : found->second, expected);
        break;
      }
      case Kind::MAGNETOMETER: {
        // A negative id marks an input that is expected to be discarded, so `expected` keeps its
        // "not delivered" value.
        if (input.id >= 0) {
          // Past the last sample, the previous one is the sole candidate. The comparison below
          // then holds with equality, so the step back over equal times still takes place.
          std::size_t nearest = first < times.size() ? first : first - 1;
          if (first > 0 &&
              std::abs(input.time - times[first - 1]) <= std::abs(input.time - times[nearest])) {
            // A tie goes to the earlier sample, the opposite of the frame rule, and among equal
            // times to the first. For times 1.0, 1.5, 1.5, 2.0 and an input at 1.75, `first` is 3,
            // the tie selects 2, and the loop steps back to 1.
            nearest = first - 1;
            while (nearest > 0 && times[nearest - 1] == times[nearest]) --nearest;
          }
          // Strictly inside the window, whereas the other kinds also accept a sample exactly on
          // its edge.
          if (std::abs(input.time - times[nearest]) < window) expected = nearest;
        }
        const auto found = magnetometerAt.find(input.time);
        EXPECT_EQ(found == magnetometerAt.end() ? delivered.size() : found->second, expected);
        break;
      }
      case Kind::POSE:
      case Kind::TRIGGER: {
        // The same rule as for the windowed kinds, but written as a difference. The two forms can
        // round differently right at the window's edge, so they are not interchangeable in an
        // exact check.
        if (first < times.size() && times[first] - input.time <= window) expected = first;
        std::size_t actual = delivered.size();
        // The key is tested first because `operator[]` would insert a missing one with index 0,
        // which would look like a delivery on the first sample.
        if (input.kind == Kind::POSE && poseAt.count(input.time)) actual = poseAt[input.time];
        if (input.kind == Kind::TRIGGER && triggerAt.count(input.id)) actual = triggerAt[input.id];
        EXPECT_EQ(actual, expected);
        break;
      }
      case Kind::LIDAR: {
        // A scan with a negative id is searched from its due time minus the window, the progress
        // that `auxiliaryReady` waits for, because samples before that had already been processed
        // when it was given. It must still be at most 3 s old: a scan at 10.0 whose first
        // frame-carrying sample is at 13.5 is not delivered.
        const std::size_t k = firstFrameStepFrom(input.id >= 0 ? input.time : input.due - window);
        if (k < delivered.size() && times[k] - input.time <= 3.0) expected = k;
        const auto found = lidarAt.find(input.time);
        EXPECT_EQ(found == lidarAt.end() ? delivered.size() : found->second, expected);
        break;
      }
    }
  }
  for (Kind kind : {Kind::BAROMETER, Kind::ALTITUDE, Kind::HEADING, Kind::SPEED, Kind::VELOCITY,
                    Kind::MAGNETOMETER, Kind::POSE, Kind::LIDAR, Kind::TRIGGER}) {
    // Guards against an empty success: without enough inputs of a kind, its checks above would
    // prove little.
    EXPECT_GT(count[kind], 100) << static_cast<int>(kind);
  }

  EXPECT_EQ(threaded.warnings, expectedWarnings(session, lastBeforeJump, backward));
  ASSERT_GE(session.duplicateGyroscopeSamples, 50);
  ASSERT_LT(session.duplicateGyroscopeSamples, 2500);
  ASSERT_EQ(session.discardedFrames, 12);
  ASSERT_EQ(session.lateMagnetometerSamples, 11);

  // The same input through one thread in inline mode.
  const SessionRun inlined = runSession(session, false);
  ASSERT_TRUE(inlined.completed);
  ASSERT_EQ(inlined.delivered.size(), delivered.size());
  for (std::size_t k = 0; k < delivered.size(); ++k) {
    // Compares text made of exact values, so even a difference in the last bit of one number
    // fails.
    ASSERT_EQ(inlined.delivered[k].signature, delivered[k].signature) << k;
  }
  EXPECT_EQ(inlined.warnings, threaded.warnings);

  std::printf("%zu synchronised samples, %zu frame sets, %zu auxiliary inputs; %zu warning lines\n",
              delivered.size(), frameSteps.size(), session.auxiliary.size(),
              threaded.warnings.size());
}

// The same streams from unpaced producers that sleep at random, with blocking replay, and the
// synchroniser destroyed while it still has work: nothing is lost, repeated or reordered.
TEST_F(SynchronisedSessionTest, FreeRunningProducersLoseNothingAndStopCleanly) {
  const SensorSession& session = *session_;
  constexpr double kEnd = 20.0;  // the producers stop here, mid-session
  Parameters parameters = sessionParameters(session, true);
  parameters.odometry.blockingReplay = true;

  // Guards the two lists and the two flags below, which the processing thread and the test share.
  // They are declared before `input` so that they exist for as long as the callback can run.
  std::mutex mutex;
  std::vector<ImuSample> delivered;
  std::vector<std::int32_t> frames;
  bool destroyed = false;
  bool calledAfterDestruction = false;
  std::mt19937 processingRandom(5);
  InputSide input(parameters, [&](SyncedSample& sample, const auto&, const auto&) {
    // A back end that now and then takes its time, so that work is left at the end.
    if (processingRandom() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    std::lock_guard<std::mutex> lock(mutex);
    if (destroyed) calledAfterDestruction = true;
    delivered.push_back(sample.imu);
    if (sample.frameSet) frames.push_back(sample.frameSet->sequenceNumber);
    return true;
  });
  input.sync().setFrameTimeShift(session.layout.frameTimeShift);

  // Calls `give` with rising indices until it returns false. A fixed seed repeats the same pauses
  // for each producer, although the interleaving of the threads still varies.
  const auto producer = [](std::uint32_t seed, auto give) {
    return std::thread([seed, give] {
      std::mt19937 random(seed);
      std::uniform_int_distribution<int> pause(0, 200);
      for (std::size_t i = 0; give(i); ++i) {
        if (random() % 64 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      }
    });
  };
  // Written by the frame producer alone and read after it has been joined, so neither counter
  // needs a lock.
  int framesGiven = 0, framesDiscarded = 0;
  testing::internal::CaptureStderr();
  std::vector<std::thread> producers;
  producers.push_back(producer(1, [&](std::size_t i) {
    if (i >= session.gyroscope.size() || session.gyroscope[i].time > kEnd) return false;
    input.addGyroscope(session.gyroscope[i]);
    return true;
  }));
  producers.push_back(producer(2, [&](std::size_t i) {
    if (i >= session.accelerometer.size() || session.accelerometer[i].time > kEnd) return false;
    input.addAccelerometer(session.accelerometer[i]);
    return true;
  }));
  producers.push_back(producer(3, [&](std::size_t i) {
    if (i >= session.frameTimes.size() || session.frameTimes[i] > kEnd) return false;
    if (i > 0 && session.frameTimes[i] <= session.frameTimes[i - 1]) ++framesDiscarded;
    ++framesGiven;
    input.sync().addFrames(frameSetAt(session.frameTimes[i]));
    return true;
  }));
  producers.push_back(producer(4, [&](std::size_t i) {
    // Stops by due time, the order in which the auxiliary list is given.
    if (i >= session.auxiliary.size() || session.auxiliary[i].due > kEnd) return false;
    feed(input.sync(), session.auxiliary[i]);
    return true;
  }));
  std::promise<void> producersDone;
  // `std::thread` has no join with a timeout, so a helper does the joining and signals through the
  // promise, on which the test can wait with a limit.
  std::thread joiner([&] {
    for (std::thread& thread : producers) thread.join();
    producersDone.set_value();
  });
  const bool finished = producersDone.get_future().wait_for(kTimeout) == std::future_status::ready;
  joiner.join();  // without a deadlock this returns at once
  ASSERT_TRUE(finished);
  // Called without holding `mutex`: destruction waits for the processing thread, whose callback
  // takes that mutex, so holding it here would block both. The flag is set after this returns, so
  // a callback that runs later is noticed.
  input.stop();
  {
    std::lock_guard<std::mutex> lock(mutex);
    destroyed = true;
  }
  const std::vector<std::string> warnings = sortedLines(testing::internal::GetCapturedStderr());

  EXPECT_FALSE(calledAfterDestruction);
  // Every pair delivered at most once, in time order, with none skipped before the last one.
  std::vector<ImuSample> sortedPairs = input.pairs();
  std::stable_sort(sortedPairs.begin(), sortedPairs.end(),
                   [](const ImuSample& a, const ImuSample& b) { return a.time < b.time; });
  ASSERT_LE(delivered.size(), sortedPairs.size());
  // Comparing position by position with the sorted pairs shows that the delivered samples form a
  // gapless prefix; the pairs after it are the work left over at destruction.
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    ASSERT_EQ(delivered[i].time, sortedPairs[i].time) << i;
    ASSERT_EQ(delivered[i].gyroscope, sortedPairs[i].gyroscope) << i;
    ASSERT_EQ(delivered[i].accelerometerTime, sortedPairs[i].accelerometerTime) << i;
  }
  // Frame sets: attached once each in acceptance order, or dropped with a warning, or still
  // queued when the synchroniser was destroyed.
  int dropped = 0;
  for (const std::string& line : warnings) {
    int count = 0;
    // A result of 1 means that the text up to the number matched and the number was read. Such a
    // line may stand for several frames, while the other message counts as one.
    if (std::sscanf(line.c_str(), "Quorlis WARN: Dropping %d frames!", &count) == 1) {
      dropped += count;
    } else if (line == "Quorlis WARN: dropping frame instead of blocking to avoid deadlock") {
      ++dropped;
    }
  }
  // Strictly rising, but gaps are allowed here, as dropped frame sets leave holes in the
  // numbering.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1], frames[i]);
  const int accepted = framesGiven - framesDiscarded;
  // What was accepted but neither delivered nor dropped must still have been queued. With 198
  // accepted, 190 delivered and 3 dropped, 5 remain, within the queue limit of 10. A negative
  // result would mean that a frame set was counted twice, one above the limit that some were lost
  // silently.
  const int unaccounted = accepted - static_cast<int>(frames.size()) - dropped;
  EXPECT_GE(unaccounted, 0);
  EXPECT_LE(unaccounted, static_cast<int>(parameters.odometry.frameQueueLimit));
  std::printf(
      "free run: %zu of %zu pairs and %zu of %d frame sets delivered, %d dropped, %d still "
      "queued at destruction\n",
      delivered.size(), sortedPairs.size(), frames.size(), accepted, dropped, unaccounted);
}

}  // namespace
}  // namespace odometry
