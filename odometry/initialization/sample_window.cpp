/*
 * Turns recent global positions into a velocity by finite difference. Positions sit in a deque
 * whose times strictly increase; an update that derives first trims it against the step time, then
 * searches from the newest entry backwards for a partner far enough away in time. A step that
 * brings its own velocity switches the derivation off until setEnabled turns it back on.
 */
#include "odometry/initialization/sample_window.h"

#include <deque>

#include <Eigen/Core>

#include "parameters/parameters.h"

namespace odometry {
namespace {

class SampleWindowImpl final : public SampleWindow {
 public:
  explicit SampleWindowImpl(const Parameters& parameters)
      : parameters_(parameters),
        windowSeconds_(3.0 * parameters.odometry.velocityFromPositionInterval +
                       parameters.odometry.maxSampleTimeDifference) {}

  void addSample(const GlobalPoseSample& sample) override {
    if (!samples_.empty() && sample.time <= samples_.back().time) return;
    samples_.push_back({sample.time, sample.position});
    while (!samples_.empty() && sample.time - samples_.front().time > windowSeconds_) {
      samples_.pop_front();
    }
  }

  void update(bool& hasVelocity, VelocitySample& velocity, double now) override {
    if (hasVelocity) {
      // The input has velocities of its own.
      enabled_ = false;
      return;
    }
    if (!enabled_) return;
    while (!samples_.empty() && now - samples_.front().time > windowSeconds_) samples_.pop_front();
    if (samples_.size() < 2) return;
    const double interval = parameters_.odometry.velocityFromPositionInterval;
    const Sample& newest = samples_.back();
    for (auto older = samples_.rbegin() + 1; older != samples_.rend(); ++older) {
      const double dt = newest.time - older->time;
      // Times only fall from here, so the search can end. With an interval of 0.5 and a newest
      // position at 10.0, one at 9.7 is skipped and one at 9.4 is used; if 8.4 came next instead,
      // its gap of 1.6 exceeds 1.5 and no velocity results.
      if (dt > 3.0 * interval) return;
      if (dt < interval) continue;
      hasVelocity = true;
      // Stamped with the newest position's time, which can lie before `now`.
      velocity.time = newest.time;
      velocity.velocity = (newest.position - older->position) / dt;
      velocity.covariance = Eigen::Matrix3d::Identity();
      velocity.derived = true;
      return;
    }
  }

  void setEnabled(bool enabled) override { enabled_ = enabled; }

 private:
  struct Sample {
    double time;
    Eigen::Vector3d position;
  };

  const Parameters& parameters_;
  double windowSeconds_;
  bool enabled_ = true;
  std::deque<Sample> samples_;
};

}  // namespace

SampleWindow::~SampleWindow() = default;

std::unique_ptr<SampleWindow> SampleWindow::create(const Parameters& parameters) {
  return std::make_unique<SampleWindowImpl>(parameters);
}

}  // namespace odometry
