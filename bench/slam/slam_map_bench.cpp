// One SLAM-like step on the map of the real EuRoC feature sequence (a key frame every 5th frame of
// euroc-v101-features-30s): begin a key frame after the newest, 300 observations with a 32-byte
// descriptor each (85 % of the newest key frame's map points seen again, new map points for the
// rest), commit with a relative-pose constraint to the newest, the covisibility queries of the new
// key frame (key frames and map points, at least one shared point), removal of the oldest key
// frame. The map keeps its number of key frames; the warm-up replaces every key frame of the
// recording by generated ones, so the timed steps run on a map in its steady state.
//
// Per step: the time and heap allocations of the whole step and of its three phases
// ("add": begin, observations, commit; "query"; "remove"). Goal: the queries and the removal
// allocate nothing.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "bench/heap_allocation_counter.h"
#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "tests/support/euroc_slam_map.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStride = 5;
constexpr int kObservationsPerKeyFrame = 300;
constexpr double kSeenAgain = 0.85;
constexpr std::uint64_t kDescriptorLength = 32;
constexpr int kWarmUpSteps = 300;

// Accumulates the time and allocations of one phase over the timed steps.
struct Phase {
  double seconds = 0.0;
  long allocations = 0;

  template <class Call>
  void measure(Call call) {
    const long before = bench::heapAllocationCount();
    const Clock::time_point start = Clock::now();
    call();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    allocations += bench::heapAllocationCount() - before;
  }
};

class SlamStep {
 public:
  explicit SlamStep(std::unique_ptr<slam::SlamMap> map)
      : map_(std::move(map)), countCovisible_([this](std::int32_t) { ++reported_; }) {
    nextKeyFrame_ = map_->keyFramesReversed().begin()->first + 1;
    for (const auto& [id, mapPoint] : map_->mapPoints()) nextMapPoint_ = id + 1;
  }

  void addKeyFrame() {
    const slam::KeyFrame& newest = map_->keyFramesReversed().begin()->second;
    const std::int32_t newestId = newest.id;
    const std::int32_t id = nextKeyFrame_++;
    slam::KeyFrame& keyFrame = *map_->beginKeyFrame(id);
    keyFrame.time = newest.time + 0.25;
    keyFrame.pose = util::Transform::compose(newest.pose, motion_);
    keyFrame.odometryPose = keyFrame.pose;
    map_->setPreviousKeyFrame(id, newestId);
    int observed = 0;
    for (const std::int32_t mapPointId : map_->mapPointIdList(newestId)) {
      if (observed == kObservationsPerKeyFrame) break;
      if (std::uniform_real_distribution<double>(0.0, 1.0)(random_) >= kSeenAgain) continue;
      observe(id, mapPointId);
      ++observed;
    }
    for (; observed < kObservationsPerKeyFrame; ++observed) {
      const std::int32_t mapPointId = nextMapPoint_++;
      map_->addMapPoint(mapPointId).position = keyFrame.pose.translation + Eigen::Vector3d(0, 0, 3);
      observe(id, mapPointId);
    }
    map_->commitPendingKeyFrame();
    map_->addConstraint(newestId, id).setRelativePose(util::Transform::inverse(motion_), {});
  }

  void query() {
    const slam::KeyFrame& newest = map_->keyFramesReversed().begin()->second;
    queries_->covisibleKeyFrames(*map_, newest, countCovisible_, 1);
    queries_->covisibleMapPoints(*map_, newest, countCovisible_, false, 1);
  }

  void removeOldest() { map_->removeKeyFrame(map_->keyFrames().begin()->first, false); }

  void step() {
    addKeyFrame();
    query();
    removeOldest();
  }

  const slam::SlamMap& map() const { return *map_; }
  long reported() const { return reported_; }

 private:
  void observe(std::int32_t keyFrameId, std::int32_t mapPointId) {
    slam::Observation& observation = map_->addObservation(keyFrameId, mapPointId);
    observation.distance = 3.0f;
    observation.entries.push_back({0, 320.0f, 240.0f});
    descriptor_[0] = static_cast<std::uint8_t>(mapPointId);
    map_->addDescriptor(mapPointId, slam::FeatureRecord(), descriptor_.data(), kDescriptorLength);
  }

  std::unique_ptr<slam::SlamMap> map_;
  std::unique_ptr<slam::MapQueries> queries_ = slam::MapQueries::create();
  const slam::MapQueries::IdCallback countCovisible_;
  const util::Transform motion_ =
      util::Transform::make(Eigen::Vector3d(0.05, 0.0, 0.0), Eigen::Quaterniond::Identity());
  std::array<std::uint8_t, kDescriptorLength> descriptor_{};
  std::mt19937 random_{1};
  std::int32_t nextKeyFrame_ = 0;
  std::int32_t nextMapPoint_ = 0;
  long reported_ = 0;
};

void slamMapStep(benchmark::State& state) {
  const test_support::EurocFeatureSequence sequence = test_support::loadEurocFeatureSequence();
  if (sequence.features.empty()) {
    state.SkipWithError("the EuRoC feature sequence in ../shared/data is not available");
    return;
  }
  SlamStep step(test_support::buildEurocSlamMap(sequence, kStride));
  const std::uint64_t keyFrames = step.map().keyFrameCount();
  for (int i = 0; i < kWarmUpSteps; ++i) step.step();

  Phase add;
  Phase query;
  Phase remove;
  const long reportedBefore = step.reported();
  const long before = bench::heapAllocationCount();
  for (auto _ : state) {
    add.measure([&] { step.addKeyFrame(); });
    query.measure([&] { step.query(); });
    remove.measure([&] { step.removeOldest(); });
  }
  const auto perStep = benchmark::Counter::kAvgIterations;
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(bench::heapAllocationCount() - before), perStep);
  state.counters["addAllocations"] =
      benchmark::Counter(static_cast<double>(add.allocations), perStep);
  state.counters["queryAllocations"] =
      benchmark::Counter(static_cast<double>(query.allocations), perStep);
  state.counters["removeAllocations"] =
      benchmark::Counter(static_cast<double>(remove.allocations), perStep);
  state.counters["addMicroseconds"] = benchmark::Counter(add.seconds * 1e6, perStep);
  state.counters["queryMicroseconds"] = benchmark::Counter(query.seconds * 1e6, perStep);
  state.counters["removeMicroseconds"] = benchmark::Counter(remove.seconds * 1e6, perStep);
  state.counters["keyFrames"] = static_cast<double>(step.map().keyFrameCount());
  state.counters["mapPoints"] = static_cast<double>(step.map().mapPointCount());
  state.counters["covisible"] =
      benchmark::Counter(static_cast<double>(step.reported() - reportedBefore), perStep);
  if (step.map().keyFrameCount() != keyFrames) state.SkipWithError("the map changed its size");
}

BENCHMARK(slamMapStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
