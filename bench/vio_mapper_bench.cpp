// The VIO mapper per frame on the room tour (its IMU samples and the update, stereo tracks as the
// mapper's input) against the EKF odometry on the same stream as stereo feature input, in one run.
// The frames are made outside the timing; each iteration plays the whole stream, and the rate is
// frames per second (its inverse is the time per frame).

#include <array>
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
    for (std::size_t k = 0; k < stream.samples().size(); ++k) {
      std::array<double, 3> position{};
      std::array<double, 4> orientation{};
      const bool began = mapper->addImuSample(stream.imuSample(k), position, orientation);
      if (!stream.hasFrame(k)) continue;
      const test_support::RoomTourVioStream::Frame& input = frames.at(frame++);
      if (!began) continue;
      slam::VioFrameInput frameInput;
      frameInput.frameSet = input.frameSet.get();
      frameInput.tracks = &input.tracks;
      frameInput.frameNumber = input.frameSet->number;
      mapper->update(frameInput, output);
      output.poseTrail.reset();
      output.features.reset();
      ++processed;
    }
    benchmark::DoNotOptimize(output.pose);
  }
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(processed), benchmark::Counter::kIsRate);
}
BENCHMARK(VioMapperPerFrame)->Unit(benchmark::kMillisecond)->Iterations(2);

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
