#include "odometry/modules/imu_spike_filter.h"

#include <deque>

namespace odometry {
namespace {

struct TimedVector {
  double time = 0.0;
  Eigen::Vector3d vector = Eigen::Vector3d::Zero();
};

class ImuSpikeFilterImpl final : public ImuSpikeFilter {
 public:
  ImuSpikeFilterImpl(std::uint64_t countLimit, double radius)
      : radiusSquared_(radius * radius), countLimit_(countLimit) {}

  void add(const Eigen::Vector3d& sample, double time) override {
    const TimedVector s{time, sample};
    if (hasReference_ && (sample - reference_.vector).squaredNorm() > radiusSquared_) {
      if (held_.size() < countLimit_) {
        held_.push_back(s);
        return;
      }
      // The jump lasted longer than a spike may: it is real.
      released_.insert(released_.end(), held_.begin(), held_.end());
    }
    // Back within the radius (or the jump confirmed above): a spike held so far is dropped.
    held_.clear();
    released_.push_back(s);
    reference_ = s;
    hasReference_ = true;
  }

  bool pop(double& time, Eigen::Vector3d& sample) override {
    if (!held_.empty() || released_.empty()) return false;
    time = released_.front().time;
    sample = released_.front().vector;
    released_.pop_front();
    return true;
  }

 private:
  double radiusSquared_;
  std::uint64_t countLimit_;
  TimedVector reference_;
  std::deque<TimedVector> released_;
  std::deque<TimedVector> held_;
  bool hasReference_ = false;
};

}  // namespace

ImuSpikeFilter::~ImuSpikeFilter() = default;

std::unique_ptr<ImuSpikeFilter> ImuSpikeFilter::create(std::uint64_t countLimit, double radius) {
  return std::make_unique<ImuSpikeFilterImpl>(countLimit, radius);
}

}  // namespace odometry
