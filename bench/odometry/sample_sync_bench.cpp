// Cost of the input side per IMU sample: gyroscope-accelerometer pairing and sample
// synchronisation in inline mode (no processing thread), over a generated 60 s session with all
// streams: IMU at 200 Hz, stereo frame sets at 20 Hz, barometer, magnetometer, altitude, heading,
// speed, velocity, global poses, lidar scans and triggers. The callback does nothing.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "odometry/core/acc_gyro_sync.h"
#include "odometry/core/sample_sync.h"
#include "parameters/parameters.h"
#include "tests/support/sensor_session.h"
#include "tracker/frames/frame_set.h"

namespace {

using test_support::AuxiliaryInput;
using Kind = AuxiliaryInput::Kind;

// One input of the session in arrival order.
struct Event {
  enum class Stream { GYROSCOPE, ACCELEROMETER, FRAMES, AUXILIARY };
  double key;  // where it arrives, in stream time
  Stream stream;
  // Position in the stream's own list. For frames it also addresses the prepared frame sets, and
  // for auxiliary inputs the prepared scans, so those lists must keep the session's order and
  // length.
  std::size_t index;
};

// Gives each input a key and sorts by it. Inputs with equal keys keep the order in which they are
// pushed here: gyroscope, accelerometer, frames, auxiliary.
std::vector<Event> arrivalOrder(const test_support::SensorSession& session) {
  std::vector<Event> events;
  const auto imu = [&events](const std::vector<test_support::TimedVector>& stream,
                             Event::Stream kind) {
    double latest = -1e100;
    for (std::size_t i = 0; i < stream.size(); ++i) {
      // The running maximum keeps a sample whose time steps back behind the one before it: times
      // 1.000, 1.010, 1.005 get the keys 1.000, 1.010, 1.010, and the stable sort leaves the last
      // two in stream order. Sorting by the raw time would undo the disorder that the session
      // contains.
      latest = std::max(latest, stream[i].time);
      events.push_back({latest, kind, i});
    }
  };
  imu(session.gyroscope, Event::Stream::GYROSCOPE);
  imu(session.accelerometer, Event::Stream::ACCELEROMETER);
  double latestFrame = -1e100;
  for (std::size_t i = 0; i < session.frameTimes.size(); ++i) {
    latestFrame = std::max(latestFrame, session.frameTimes[i]);
    // Frames arrive 0.02 s ahead of their time: one at 1.00 gets the key 0.98 and so comes before
    // the IMU samples of 0.985 to 1.00.
    events.push_back({latestFrame - 0.02, Event::Stream::FRAMES, i});
  }
  for (std::size_t i = 0; i < session.auxiliary.size(); ++i) {
    // Auxiliary inputs are placed by when they are due, which is separate from the sample time
    // that is later passed on with them.
    events.push_back({session.auxiliary[i].due, Event::Stream::AUXILIARY, i});
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.key < b.key; });
  return events;
}

void BM_PairingAndSynchronisationPerImuSample(benchmark::State& state) {
  // The session's disturbances warn in every run; the warnings are counted in the cost but not
  // shown.
  if (!std::freopen("/dev/null", "w", stderr)) state.SkipWithError("cannot silence warnings");
  const test_support::SensorSession session = test_support::generateSensorSession({});
  const std::vector<Event> events = arrivalOrder(session);
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.odometry.minImuSpanSeconds = 0.02f;
  parameters.odometry.framesPaceImu = true;
  parameters.odometry.sampleMatchingWindowSeconds = session.layout.matchingWindow;

  // Inputs made once; frame sets get their time back before every run.
  std::vector<std::shared_ptr<tracker::FrameSet>> frameSets;
  for (std::size_t i = 0; i < session.frameTimes.size(); ++i) {
    frameSets.push_back(std::make_shared<tracker::FrameSet>());
    frameSets.back()->resize(2);
  }
  // As long as the auxiliary list, so that one index serves both. Entries of other kinds stay null
  // and are not read, because only the lidar case looks here.
  std::vector<std::shared_ptr<util::LidarSample>> scans(session.auxiliary.size());
  for (std::size_t i = 0; i < session.auxiliary.size(); ++i) {
    if (session.auxiliary[i].kind != Kind::LIDAR) continue;
    scans[i] = std::make_shared<util::LidarSample>();
    scans[i]->time = session.auxiliary[i].time;
  }
  odometry::VelocitySample velocity;
  slam::PoseSampleMaybeWgs pose;

  std::size_t samples = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < frameSets.size(); ++i) {
      // The frame sets are shared by all iterations, so both time fields are restored while the
      // clock is paused.
      frameSets[i]->time = frameSets[i]->frameTime = session.frameTimes[i];
    }
    std::size_t delivered = 0;
    // Pairing and synchronisation are created anew for each iteration, so no queued samples carry
    // over from the previous pass through the session.
    auto pairing = odometry::AccGyroSync::create(parameters);
    auto sync = odometry::SampleSync::create(
        parameters, [&delivered](odometry::SyncedSample& sample, const auto&, const auto&) {
          benchmark::DoNotOptimize(sample.imu.time);
          ++delivered;
          return true;
        });
    sync->setFrameTimeShift(session.layout.frameTimeShift);
    state.ResumeTiming();

    odometry::ImuSample pair;
    // Only gyroscope and accelerometer events go on to the pairing loop below, since only they can
    // complete a pair; frames and auxiliary inputs continue with the next event. One IMU event may
    // release no pair or several, so the loop drains them all before the next event.
    for (const Event& event : events) {
      switch (event.stream) {
        case Event::Stream::GYROSCOPE:
          pairing->addLeader(session.gyroscope[event.index].time,
                             session.gyroscope[event.index].value);
          break;
        case Event::Stream::ACCELEROMETER:
          pairing->addFollower(session.accelerometer[event.index].time,
                               session.accelerometer[event.index].value);
          break;
        case Event::Stream::FRAMES:
          sync->addFrames(frameSets[event.index]);
          continue;
        case Event::Stream::AUXILIARY: {
          const AuxiliaryInput& input = session.auxiliary[event.index];
          switch (input.kind) {
            case Kind::BAROMETER:
              sync->addBarometer(input.time, 1000.0, false, 0.0);
              break;
            case Kind::MAGNETOMETER:
              sync->addMagnetometer(input.time, Eigen::Vector3d::UnitX());
              break;
            case Kind::ALTITUDE:
              sync->addAltitude(input.time, 1.0f);
              break;
            case Kind::HEADING:
              sync->addHeading(input.time, 0.5f);
              break;
            case Kind::SPEED:
              sync->addSpeed({input.time, 1.0, 0.1});
              break;
            case Kind::VELOCITY:
              velocity.time = input.time;
              sync->addVelocity(velocity);
              break;
            case Kind::POSE:
              pose.time = input.time;
              sync->addPoseSample(pose);
              break;
            case Kind::LIDAR:
              sync->addLidar(scans[event.index]);
              break;
            case Kind::TRIGGER:
              sync->addTrigger(input.time, input.id);
              break;
          }
          continue;
        }
      }
      while (pairing->popPair(pair)) sync->addImu(pair);
    }
    // Copied out because the counter ends with the iteration; the reported figure is that of the
    // last iteration.
    samples = delivered;
    // Destroying the two objects is kept out of the measured time, as is creating them.
    state.PauseTiming();
    sync.reset();
    pairing.reset();
    state.ResumeTiming();
  }
  state.counters["imuSamples"] = static_cast<double>(session.gyroscope.size());
  state.counters["delivered"] = static_cast<double>(samples);
  // The rate counter multiplies the sample count by the iterations and divides by the elapsed
  // time; inverting it gives seconds per gyroscope sample. With 12,000 samples, an iteration of 12
  // ms reads as 1 us.
  state.counters["perImuSample"] = benchmark::Counter(
      static_cast<double>(session.gyroscope.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PairingAndSynchronisationPerImuSample)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
