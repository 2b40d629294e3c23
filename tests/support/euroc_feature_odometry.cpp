/*
 * Plays a recorded feature sequence through the EKF odometry and returns what it delivered. The
 * harness feeds IMU samples and frame times, and asks the tracker session for a frame set that the
 * sequence fills with its stored features.
 */
#include "tests/support/euroc_feature_odometry.h"

#include "odometry/core/ekf_odometry.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/tracker_session.h"

namespace test_support {

std::vector<odometry::Output> runEkfOnFeatures(const EurocFeatureSequence& sequence,
                                               odometry::Parameters parameters) {
  // These must be set before the session and the harness are built, as both take the parameters.
  parameters.odometry.vioThread = false;
  parameters.tracker.useStereo = false;
  parameters.odometry.useEkfInit = false;
  TrackerSession frames(parameters, sequence.rig.cameras, sequence.rig.imuToCamera);
  OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters* filters) {
    return odometry::EkfOdometry::create(parameters, nullptr, filters);
  });
  harness.play(sequence.imu, sequence.frameTimes, [&](std::size_t frame) {
    return frames.frameSet(sequence.frameTimes[frame], 1,
                           [&](tracker::FrameSet& set) { sequence.fillFeatureFrame(frame, set); });
  });
  harness.finish();
  // A failure during the run surfaces here, before any outputs are collected.
  harness.rethrowFailure();
  std::vector<odometry::Output> outputs;
  for (const auto& delivered : harness.outputs()) outputs.push_back(delivered.output);
  return outputs;
}

}  // namespace test_support
