// Prints the filter's dead-reckoning error every 10 s along the simulated rocking loop (60 s, IMU
// only, starting at the true state, biases known): at 200 Hz and 400 Hz with the bias decay
// switched off, and at 200 Hz with the default gyroscope-bias decay.

#include <cstdio>
#include <memory>

#include "odometry/ekf/ekf.h"
#include "parameters/parameters.h"
#include "tests/support/dead_reckoning.h"
#include "tests/support/inertial_simulator.h"

namespace {

const Eigen::Vector3d kGyroscopeBias(0.01, -0.02, 0.015);
const Eigen::Vector3d kAccelerometerBias(0.05, -0.03, 0.08);

void run(const char* title, double rate, bool defaultGyroscopeDecay) {
  odometry::Parameters parameters;
  odometry::OdometryParameters& p = parameters.odometry;
  p.initialGyroscopeBias = {kGyroscopeBias.x(), kGyroscopeBias.y(), kGyroscopeBias.z()};
  p.initialAccelerometerBias = {kAccelerometerBias.x(), kAccelerometerBias.y(),
                                kAccelerometerBias.z()};
  p.accelerometerBiasDecayRate = 0;
  p.magnetometerBiasDecayRate = 0;
  if (!defaultGyroscopeDecay) p.gyroscopeBiasDecayRate = 0;

  test_support::ImuModel model;
  model.rate = rate;
  model.gravity = p.gravity;
  model.gyroscopeBias = kGyroscopeBias;
  model.accelerometerBias = kAccelerometerBias;
  const test_support::RockingLoopTrajectory trajectory;
  const std::vector<test_support::ImuSample> samples =
      test_support::simulateImu(trajectory, model, 0, 60);
  const std::unique_ptr<odometry::Ekf> ekf = odometry::Ekf::create(parameters);
  std::printf("%s\n", title);
  std::printf("  %6s  %12s  %14s\n", "t (s)", "position (m)", "attitude (deg)");
  for (const test_support::PoseError& error :
       test_support::deadReckon(*ekf, trajectory, samples, 10)) {
    std::printf("  %6.1f  %12.4f  %14.6f\n", error.time, error.position, error.attitudeDegrees);
  }
}

}  // namespace

int main() {
  run("200 Hz, no bias decay", 200, false);
  run("400 Hz, no bias decay", 400, false);
  run("200 Hz, default gyroscope-bias decay (1e-5 1/s)", 200, true);
  return 0;
}
