// The VIO mapper per frame on the room tour (its IMU samples and the update, stereo tracks as the
// mapper's input) against the EKF odometry on the same stream as stereo feature input, in one run.
// The frames are made outside the timing; each iteration plays the whole stream, and the rate is
// frames per second (its inverse is the time per frame).
//
// Then the mapper on the rendered loop (images on the submitted frames) without asynchronous
// mapping, with its job on its own thread (the default settings) and with the job inline: the
// mapper thread's time per update and, inline, what the due steps cost beyond the others (the
// job).

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "odometry/core/ekf_odometry.h"
#include "odometry/core/output.h"
#include "parameters/parameters.h"
#include "slam/vio/vio_mapper.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/room_tour_vio_stream.h"

namespace {

constexpr double kDuration = 20.0;

// Plays the stream's IMU samples into the mapper; `step`(sample index, whether it began a key
// frame) follows each.
template <class Step>
void playSamples(const test_support::RoomTourVioStream& stream, slam::VioMapper& mapper,
                 Step&& step) {
  for (std::size_t k = 0; k < stream.samples().size(); ++k) {
    std::array<double, 3> position{};
    std::array<double, 4> orientation{};
    step(k, mapper.addImuSample(stream.imuSample(k), position, orientation));
  }
}

void VioMapperPerFrame(benchmark::State& state) {
  odometry::Parameters parameters;
  test_support::RoomTourVioStream stream(parameters, {true, kDuration});
  std::vector<test_support::RoomTourVioStream::Frame> frames;
  for (const double time : stream.frameTimes()) frames.push_back(stream.frame(time));
  std::size_t processed = 0;
  for (auto _ : state) {
    const std::unique_ptr<slam::VioMapper> mapper =
        slam::createVioMapper(parameters, nullptr, nullptr);
    odometry::Output output;
    std::size_t frame = 0;
    playSamples(stream, *mapper, [&](std::size_t k, bool began) {
      if (!stream.hasFrame(k)) return;
      const test_support::RoomTourVioStream::Frame& input = frames.at(frame++);
      if (!began) return;
      mapper->update(input.input(), output);
      output.poseTrail.reset();
      output.features.reset();
      ++processed;
    });
    benchmark::DoNotOptimize(output.pose);
  }
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(processed), benchmark::Counter::kIsRate);
}
BENCHMARK(VioMapperPerFrame)->Unit(benchmark::kMillisecond)->Iterations(2);

// Arguments: 0 without asynchronous mapping, 1 the job threaded, 2 the job inline.
void VioMapperWithMappingJob(benchmark::State& state) {
  const auto mode = state.range(0);
  odometry::Parameters parameters;
  parameters.slam.asyncMapping = mode != 0;
  parameters.slam.slamWorkerThread = mode == 1;
  const std::int32_t interval = parameters.slam.mappingInterval;
  test_support::RoomTourVioStream stream(
      parameters, {true, kDuration, test_support::RoomTourTrajectory::Path::LOOP, interval});
  // The frames of the steps, rendered where the mapper submits (every interval-th key frame).
  std::vector<test_support::RoomTourVioStream::Frame> frames;
  {
    const std::unique_ptr<slam::VioMapper> probe =
        slam::createVioMapper(odometry::Parameters(), nullptr, nullptr);
    std::int64_t keyFrames = 0;
    playSamples(stream, *probe, [&](std::size_t k, bool began) {
      if (!began) return;
      frames.push_back(stream.frame(stream.samples()[k].time, ++keyFrames % interval == 0));
      odometry::Output output;
      probe->update(frames.back().input(), output);
    });
  }
  double stepSeconds = 0.0;
  double dueSeconds = 0.0;
  double longest = 0.0;
  std::size_t steps = 0;
  std::size_t dueSteps = 0;
  for (auto _ : state) {
    const std::unique_ptr<slam::VioMapper> mapper =
        slam::createVioMapper(parameters, nullptr, nullptr);
    odometry::Output output;
    std::size_t frame = 0;
    playSamples(stream, *mapper, [&](std::size_t, bool began) {
      if (!began) return;
      const auto start = std::chrono::steady_clock::now();
      mapper->update(frames.at(frame++).input(), output);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      longest = std::max(longest, seconds);
      if (frame % static_cast<std::size_t>(interval) == 0) {
        dueSeconds += seconds;
        ++dueSteps;
      } else {
        stepSeconds += seconds;
        ++steps;
      }
      output.poseTrail.reset();
      output.features.reset();
    });
    benchmark::DoNotOptimize(output.pose);
  }
  const double other = 1e3 * stepSeconds / static_cast<double>(std::max<std::size_t>(steps, 1));
  const double due = 1e3 * dueSeconds / static_cast<double>(std::max<std::size_t>(dueSteps, 1));
  state.counters["stepMs"] = 1e3 * (stepSeconds + dueSeconds) /
                             static_cast<double>(std::max<std::size_t>(steps + dueSteps, 1));
  state.counters["otherStepMs"] = other;
  state.counters["dueStepMs"] = due;
  state.counters["dueBeyondOtherMs"] = due - other;
  state.counters["longestStepMs"] = 1e3 * longest;
}
BENCHMARK(VioMapperWithMappingJob)
    ->ArgName("job")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void EkfOdometryPerFrame(benchmark::State& state) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  test_support::RoomTourVioStream stream(parameters, {true, kDuration});
  const std::vector<double> frameTimes = stream.frameTimes();
  std::size_t processed = 0;
  for (auto _ : state) {
    test_support::OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters* filters) {
      return odometry::EkfOdometry::create(parameters, nullptr, filters);
    });
    // The feature input's frame sets hold pooled depth frames, so they are made as they are
    // played, outside the timing.
    harness.play(stream.samples(), frameTimes, [&](std::size_t frame) {
      state.PauseTiming();
      std::shared_ptr<tracker::FrameSet> frameSet = stream.featureInputFrameSet(frameTimes[frame]);
      state.ResumeTiming();
      return frameSet;
    });
    harness.finish();
    processed += harness.framesSeen();
  }
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(processed), benchmark::Counter::kIsRate);
}
BENCHMARK(EkfOdometryPerFrame)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
