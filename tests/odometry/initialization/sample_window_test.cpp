// Velocities derived from global positions.

#include "odometry/initialization/sample_window.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"

namespace {

// Only the time and position are set; the other fields keep the defaults of GlobalPoseSample.
odometry::GlobalPoseSample position(double time, const Eigen::Vector3d& p) {
  odometry::GlobalPoseSample sample;
  sample.time = time;
  sample.position = p;
  return sample;
}

// The velocity derived at `now` after positions (t, t x (1, 2, 0)) at the given times.
std::optional<odometry::VelocitySample> derive(const std::vector<double>& times, double now) {
  const odometry::Parameters parameters;  // d = 2 s
  auto window = odometry::SampleWindow::create(parameters);
  for (double t : times) window->addSample(position(t, t * Eigen::Vector3d(1, 2, 0)));
  // False on entry says that no velocity was supplied; update() turns it true when it derives one,
  // so the flag is both input and output.
  bool present = false;
  odometry::VelocitySample velocity;
  window->update(present, velocity, now);
  if (!present) return std::nullopt;
  return velocity;
}

TEST(SampleWindowTest, OlderPositionBetweenOneAndThreeIntervals) {
  struct Case {
    std::vector<double> times;
    double now;
    bool derived;
  };
  // The newest position needs a partner 2 to 6 s older, both ends included: gaps of 2.0 and 6.0 s
  // derive, 1.9 and 6.5 s do not, and a lone position has no partner.
  for (const Case& c :
       {Case{{0.0, 2.0}, 2.0, true}, Case{{0.0, 1.9}, 2.0, false}, Case{{0.0, 6.5}, 6.5, false},
        Case{{0.0, 6.0}, 6.0, true}, Case{{0.0, 1.0, 2.5, 3.0}, 3.0, true}, Case{{5.0}, 5.0, false},
        // Aged out: 7.2 s after the newest nothing is left.
        Case{{0.0, 2.0}, 9.3, false}}) {
    const std::optional<odometry::VelocitySample> v = derive(c.times, c.now);
    EXPECT_EQ(v.has_value(), c.derived) << c.times.back() << " at " << c.now;
    if (!v) continue;
    EXPECT_EQ(v->time, c.times.back());
    // Every position lies on one straight constant-speed path, so any pair gives (1, 2, 0). This
    // cannot show which partner was chosen; the next test does.
    EXPECT_TRUE(v->velocity.isApprox(Eigen::Vector3d(1, 2, 0), 1e-12));
    EXPECT_EQ(v->covariance, Eigen::Matrix3d::Identity());
    EXPECT_TRUE(v->derived);
  }
}

TEST(SampleWindowTest, WalksBackToTheNewestOlderPositionThatIsFarEnough) {
  const odometry::Parameters parameters;
  auto window = odometry::SampleWindow::create(parameters);
  // The speeds differ by partner, so the result reveals the choice: against the sample at 3.0 s,
  // 0.0 s gives 14/3 m/s, 1.0 s gives (14 - 10)/2 = 2 and 2.5 s gives (14 - 50)/0.5 = -72.
  window->addSample(position(0.0, Eigen::Vector3d(0, 0, 0)));
  window->addSample(position(1.0, Eigen::Vector3d(10, 0, 0)));
  window->addSample(position(2.5, Eigen::Vector3d(50, 0, 0)));
  window->addSample(position(3.0, Eigen::Vector3d(14, 0, 0)));
  // Repeated and older times are ignored.
  window->addSample(position(3.0, Eigen::Vector3d(99, 0, 0)));
  window->addSample(position(2.9, Eigen::Vector3d(99, 0, 0)));
  bool present = false;
  odometry::VelocitySample velocity;
  window->update(present, velocity, 3.0);
  ASSERT_TRUE(present);
  // From 1.0 s (dt 2.0), past 2.5 s (dt 0.5).
  EXPECT_EQ(velocity.velocity, Eigen::Vector3d(2, 0, 0));
}

TEST(SampleWindowTest, AVelocityInputSwitchesTheDerivationOff) {
  const odometry::Parameters parameters;
  auto window = odometry::SampleWindow::create(parameters);
  window->addSample(position(0.0, Eigen::Vector3d::Zero()));
  window->addSample(position(2.0, Eigen::Vector3d(2, 0, 0)));
  // True on entry marks a supplied velocity; update() leaves it alone and stays switched off for
  // later calls.
  bool present = true;
  odometry::VelocitySample input;
  input.velocity = Eigen::Vector3d(7, 7, 7);
  window->update(present, input, 2.0);
  EXPECT_EQ(input.velocity, Eigen::Vector3d(7, 7, 7));  // untouched
  present = false;
  odometry::VelocitySample velocity;
  // The stored positions are 2 s apart and would give 1 m/s, so only the earlier velocity input
  // keeps this call from deriving.
  window->update(present, velocity, 2.0);
  EXPECT_FALSE(present);
  // Samples still enter while disabled.
  window->addSample(position(4.0, Eigen::Vector3d(4, 0, 0)));
  window->setEnabled(true);
  window->update(present, velocity, 4.0);
  ASSERT_TRUE(present);
  // The pairs from 0.0 s and 2.0 s both give 1 m/s, so it is the time that proves the sample added
  // while disabled was kept.
  EXPECT_EQ(velocity.time, 4.0);
  EXPECT_EQ(velocity.velocity, Eigen::Vector3d(1, 0, 0));
}

}  // namespace
