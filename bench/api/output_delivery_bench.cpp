// Delivery latency of the output processor (from addOutput to the callback, or to the return of
// waitForOutput when polling) in each threaded mode, and the cost of an output's JSON form.
//
// Outputs are produced at a steady rate well below what the consumer can take, so the figures
// are the hand-over latency of an idle delivery thread, not queueing delay.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/output.h"
#include "api/output_processor.h"
#include "quorlis/mapping.h"

namespace {

using Clock = std::chrono::steady_clock;

// With one output every 200 us, a mode takes about 0.6 s to produce its 3000 outputs.
constexpr int kOutputs = 3000;
constexpr auto kInterval = std::chrono::microseconds(200);

// One way of delivery each; measure derives the processor's settings, the consumer and the kind of
// output from it.
enum class Mode { ALL_OUTPUT, VIO_OUTPUT, MAPPER_OUTPUT, POLLING };

const char* nameOf(Mode mode) {
  switch (mode) {
    case Mode::ALL_OUTPUT:
      return "allOutput (VIO outputs)";
    case Mode::VIO_OUTPUT:
      return "vioOutput (separate threads)";
    case Mode::MAPPER_OUTPUT:
      return "mapperOutput (separate threads)";
    case Mode::POLLING:
      return "polling (waitForOutput)";
  }
  return "";
}

// Latencies in microseconds of kOutputs outputs handed over in `mode`.
std::vector<double> measure(Mode mode) {
  const bool separate = mode == Mode::VIO_OUTPUT || mode == Mode::MAPPER_OUTPUT;
  // Only the fourth and the last argument depend on the mode, so the other settings are the same
  // for all figures.
  const auto processor =
      api::createOutputProcessor(30, 30, true, separate, true, mode == Mode::POLLING);
  // Both vectors have their full size before any thread starts, so the producer and the consumer
  // work on elements that never move. A latency of -1 marks an output that has not arrived.
  std::vector<Clock::time_point> pushed(kOutputs);
  std::vector<double> latencies(kOutputs, -1);
  std::atomic<int> received{0};
  // `number` is the index of the output, carried through the processor in its tag or, for mapper
  // outputs, as its only key frame. The latency is stored before the atomic count goes up, so once
  // the producer reads the full count it also sees all latencies.
  const auto onArrival = [&](int number) {
    latencies[number] =
        std::chrono::duration<double, std::micro>(Clock::now() - pushed[number]).count();
    ++received;
  };
  std::thread poller;
  if (mode == Mode::POLLING) {
    poller = std::thread([&] {
      // Ends at the first null pointer; the join below relies on close() making waitForOutput
      // return one.
      while (std::shared_ptr<const quorlis::VioOutput> output = processor->waitForOutput()) {
        onArrival(output->tag);
      }
    });
  } else if (mode == Mode::MAPPER_OUTPUT) {
    processor->setMapperCallback([&](std::shared_ptr<const quorlis::mapping::MapperOutput> output) {
      onArrival(static_cast<int>(output->updatedKeyFrames[0]));
    });
  } else {
    processor->setOutputCallback(
        [&](std::shared_ptr<const quorlis::VioOutput> output) { onArrival(output->tag); });
  }

  auto next = Clock::now();
  for (int i = 0; i < kOutputs; ++i) {
    // The schedule is absolute: output i is due (i + 1) * 200 us after the start. A late wake-up
    // therefore does not shift the outputs after it.
    next += kInterval;
    std::this_thread::sleep_until(next);
    if (mode == Mode::MAPPER_OUTPUT) {
      auto output = std::make_shared<quorlis::mapping::MapperOutput>();
      output->updatedKeyFrames = {i};
      // Built before the time is taken, so that the latency covers the hand-over and not the
      // making of the delivery.
      auto delivery = odometry::makeMapperOutputDelivery(std::move(output), nullptr);
      pushed[i] = Clock::now();
      processor->addMapperOutput(std::move(delivery));
    } else {
      auto output = std::make_shared<api::InternalAPI::Output>();
      output->tag = i;
      // The time must be stored before addOutput, since the consumer may read it as soon as the
      // output is handed over.
      pushed[i] = Clock::now();
      processor->addOutput(output);
    }
  }
  // Waits for stragglers, but no longer than 10 s; outputs that never arrive show up as a lower
  // delivered count.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (received < kOutputs && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Closing comes before the join, or the poller would go on waiting. The latencies are read only
  // after both, when nothing should write to them any more.
  processor->close();
  if (poller.joinable()) poller.join();
  // Comparing with -1.0 exactly is sound here: the marker is never computed, and differences of a
  // steady clock are not negative.
  latencies.erase(std::remove(latencies.begin(), latencies.end(), -1.0), latencies.end());
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

// Needs ascending values and a q from 0 to 1. It takes an element without interpolating and rounds
// the index down: for 3000 values, q = 0.99 gives 0.99 * 2999 = 2969.01 and so index 2969. No
// values give 0.
double quantile(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0 : sorted[static_cast<std::size_t>(q * (sorted.size() - 1))];
}

void printLatencies() {
  std::printf("Delivery latency, addOutput to callback, %d outputs every %lld us:\n", kOutputs,
              static_cast<long long>(kInterval.count()));
  for (const Mode mode : {Mode::ALL_OUTPUT, Mode::VIO_OUTPUT, Mode::MAPPER_OUTPUT, Mode::POLLING}) {
    const std::vector<double> latencies = measure(mode);
    std::printf("  %-34s median %7.1f us   99th percentile %7.1f us   (%zu delivered)\n",
                nameOf(mode), quantile(latencies, 0.5), quantile(latencies, 0.99),
                latencies.size());
  }
  std::printf("\n");
}

// Fixed values, among them a negative zero and small covariances, so that each run formats the
// same numbers.
api::InternalAPI::Output exampleOutput() {
  api::InternalAPI::Output output;
  output.pose = {12.5, {1, -2.25, 0.5}, {-0.5, 0.5, -0.5, 0.5}};
  output.velocity = {0.1, 0, -0.0};
  output.angularVelocity = {0, 0, 0.01};
  output.status = quorlis::TrackingStatus::TRACKING;
  output.positionCovariance = {{{0.0001, 0, 0}, {0, 0.0001, 0}, {0, 0, 0.0004}}};
  output.velocityCovariance = {{{0.00001, 0, 0}, {0, 0.00001, 0}, {0, 0, 0.00002}}};
  return output;
}

// The output is built once outside the timed loop; DoNotOptimize keeps the compiler from dropping
// the unused string.
void BM_AsJson(benchmark::State& state) {
  const api::InternalAPI::Output output = exampleOutput();
  for (auto _ : state) benchmark::DoNotOptimize(output.asJson());
}
BENCHMARK(BM_AsJson);

// The same output with a global pose and extra JSON text added, so the difference to BM_AsJson is
// what these two cost.
void BM_AsJsonWithGlobalPoseAndExtras(benchmark::State& state) {
  api::InternalAPI::Output output = exampleOutput();
  auto globalPose = std::make_shared<api::GnssVioOutputImpl>();
  globalPose->coordinates = {60.17, 24.94, 15.2};
  globalPose->orientation = {0, 0, 0.3826834323650898, 0.9238795325112867};
  globalPose->status = quorlis::GnssVioOutputStatus::GNSS;
  output.globalPose = globalPose;
  output.extendedJson = R"({"focalLength":458.654,"stationary":false,"trackCount":57})";
  for (auto _ : state) benchmark::DoNotOptimize(output.asJson());
}
BENCHMARK(BM_AsJsonWithGlobalPoseAndExtras);

}  // namespace

int main(int argc, char** argv) {
  // Runs before the benchmark library reads its arguments, so the latency table appears whatever
  // filter is given.
  printLatencies();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
