// Runs the EKF odometry over the real EuRoC stereo excerpt of the shared data folder (stereo
// frames, IMU, calibration.json) through the real feature tracker and prints one line per output:
// time since the first frame, tracking status and position.
//
//   odometry_demo [-name=value ...]     (parameters over the defaults; the run is inline)

#include <cstdio>
#include <exception>
#include <filesystem>

#include "odometry/core/ekf_odometry.h"
#include "parameters/command_line_parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/euroc_recording.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/shared_data.h"
#include "tests/support/tracker_session.h"

int main(int argc, char** argv) {
  try {
    if (!std::filesystem::exists(test_support::sharedDataPath(test_support::kEurocFolder))) {
      std::fprintf(stderr, "The EuRoC excerpt %s is not available.\n",
                   test_support::sharedDataPath(test_support::kEurocFolder).c_str());
      return 1;
    }
    CommandLineParameters configuration(0, nullptr, true);
    configuration.parseCommandLine(argc, argv, true);
    odometry::Parameters& parameters = configuration.parameters;
    parameters.odometry.vioThread = false;

    const test_support::EurocStereoExcerpt excerpt = test_support::loadEurocStereoExcerpt();
    test_support::TrackerSession frames(parameters, excerpt.rig.cameras, excerpt.rig.imuToCamera);
    test_support::OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters* filters) {
      return odometry::EkfOdometry::create(parameters, nullptr, filters);
    });
    std::printf("EKF odometry over %zu stereo frame sets and %zu IMU samples of %s\n",
                excerpt.frameTimes.size(), excerpt.imu.size(), test_support::kEurocFolder);
    harness.play(excerpt.imu, excerpt.frameTimes, [&](std::size_t frame) {
      const std::array<cv::Mat, 2> images = excerpt.images(frame);
      return frames.frameSet({images[0], images[1]}, excerpt.frameTimes[frame]);
    });
    harness.finish();
    harness.rethrowFailure();
    std::printf("%8s %6s %10s %10s %10s\n", "time (s)", "status", "x (m)", "y (m)", "z (m)");
    for (const auto& delivered : harness.outputs()) {
      const odometry::Output& output = delivered.output;
      const Eigen::Vector3d p = output.getPosition();
      std::printf("%8.3f %6d %10.4f %10.4f %10.4f\n", output.time, output.status, p.x(), p.y(),
                  p.z());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
