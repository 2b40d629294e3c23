#include "odometry/core/acc_gyro_sync.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "odometry/core/internal/input_time_check.h"
#include "odometry/core/internal/time_heap.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

// A stream buffer holds at most this many samples more than twice the pairing depth: a stream
// whose partner does not come (only gyroscope or only accelerometer samples, or all at one time)
// would otherwise grow without bound. Beyond it the oldest sample goes.
constexpr std::size_t kLongQueueMargin = 500;
// The long-queue warning is repeated at the 10th, 100th ... sample dropped.
constexpr std::uint64_t kLongQueueWarningGrowth = 10;

struct StreamSample {
  double time;
  Eigen::Vector3d value;
};

class AccGyroSyncImplementation : public AccGyroSync {
 public:
  explicit AccGyroSyncImplementation(const Parameters& parameters) : parameters_(parameters) {}

  void addFollower(double time, const Eigen::Vector3d& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!followerTimeCheck_.accepts(time)) return;
    followerLatestTime_ = followers_.empty() ? time : std::max(followerLatestTime_, time);
    push(followers_, followerDrops_, {time, value},
         "Quorlis WARN: Long sample sync follower queue %zu\n");
  }

  void addLeader(double time, const Eigen::Vector3d& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!leaderTimeCheck_.accepts(time)) return;
    push(leaders_, leaderDrops_, {time, value},
         "Quorlis WARN: Long sample sync leader queue %zu\n");
  }

  bool popPair(ImuSample& pair) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t depth = parameters_.odometry.imuPairingDepth;
    if (leaders_.empty() || leaders_.size() < depth || followers_.size() < 2) return false;
    const double leaderTime = leaders_.top().time;
    if (leaderTime > followerLatestTime_) return false;

    const StreamSample leader = leaders_.pop();
    pair.time = leader.time;
    pair.gyroscope = leader.value;

    // Walk the followers up to the leader's time: the last one before it and the first one at or
    // after it compete; the older ones are used up.
    while (followers_.size() > 1 && followers_.top().time < leaderTime) {
      TimeHeap<StreamSample>::Entry before = followers_.popEntry();
      const StreamSample& after = followers_.top();
      if (after.time >= leaderTime) {
        const double beforeDistance = std::abs(before.record.time - leaderTime);
        fill(pair, beforeDistance > std::abs(after.time - leaderTime) ? after : before.record);
        followers_.restore(std::move(before));
        return true;
      }
    }
    fill(pair, followers_.top());
    return true;
  }

 private:
  // Drops counted, and the count at which the next warning is given.
  struct Drops {
    std::uint64_t count = 0;
    std::uint64_t nextWarning = 1;
  };

  void push(TimeHeap<StreamSample>& buffer, Drops& drops, const StreamSample& sample,
            const char* warning) {
    buffer.push(sample);
    const std::size_t depth = parameters_.odometry.imuPairingDepth;
    if (buffer.size() <= 2 * depth + kLongQueueMargin) return;
    if (++drops.count >= drops.nextWarning) {
      std::fprintf(stderr, warning, buffer.size());
      drops.nextWarning *= kLongQueueWarningGrowth;
    }
    buffer.pop();
  }

  static void fill(ImuSample& pair, const StreamSample& follower) {
    pair.accelerometerTime = follower.time;
    pair.accelerometer = follower.value;
  }

  const Parameters& parameters_;
  std::mutex mutex_;
  double followerLatestTime_ = 0.0;
  TimeHeap<StreamSample> leaders_;
  TimeHeap<StreamSample> followers_;
  Drops leaderDrops_;
  Drops followerDrops_;
  InputTimeCheck leaderTimeCheck_{"leader sample"};
  InputTimeCheck followerTimeCheck_{"follower sample"};
};

}  // namespace

std::unique_ptr<AccGyroSync> AccGyroSync::create(const Parameters& parameters) {
  return std::make_unique<AccGyroSyncImplementation>(parameters);
}

}  // namespace odometry
