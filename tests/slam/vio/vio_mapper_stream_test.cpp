// The VIO mapper on the room tour: the seeded IMU and the landmarks the cameras see as feature
// tracks go straight into the mapper; the outputs are judged against the exact trajectory after
// aligning the first pose's position and yaw, next to the EKF odometry on the same stream.

#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/core/output.h"
#include "parameters/parameters.h"
#include "slam/vio/vio_mapper.h"
#include "tests/support/room_tour_vio_stream.h"

namespace {

using test_support::PoseRecord;
using test_support::RoomTourVioStream;
using test_support::RunError;

constexpr double kDuration = 60.0;
// The final error may reach this share of the path length.
constexpr double kMaxErrorShare = 0.03;

struct MapperRun {
  std::vector<PoseRecord> outputs;
  std::size_t largestTrail = 0;
  RunError error;
};

MapperRun runMapper(bool stereo) {
  odometry::Parameters parameters;
  RoomTourVioStream stream(parameters, {stereo, kDuration});
  const std::unique_ptr<slam::VioMapper> mapper =
      slam::createVioMapper(parameters, nullptr, nullptr);
  MapperRun run;
  run.outputs = test_support::runVioMapper(stream, *mapper, [&](const odometry::Output& output) {
    if (output.poseTrail != nullptr) {
      run.largestTrail = std::max(run.largestTrail, output.poseTrail->size());
    }
  });
  run.error = test_support::judgeAgainstTruth(stream.trajectory(), run.outputs);
  return run;
}

RunError runEkf(bool stereo) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.tracker.useStereo = stereo;
  if (!stereo) parameters.odometry.useEkfInit = false;
  RoomTourVioStream stream(parameters, {stereo, kDuration});
  return test_support::judgeAgainstTruth(stream.trajectory(),
                                         test_support::runEkfOdometry(stream, parameters));
}

void report(const char* name, const RunError& error) {
  std::printf("%s: status 2 from %.2f s, final error %.3f m of %.1f m (%.2f %%)\n", name,
              error.firstTrackingTime, error.finalError, error.pathLength,
              100.0 * error.finalError / error.pathLength);
}

// Stereo tracks: initialising until the first adjustment that improves, tracking from then on,
// the window never beyond cameraTrailLength key frames, and the final error under 3 % of the path.
TEST(VioMapperStream, StereoRoomTourStaysWithinThreePercentOfThePath) {
  const MapperRun run = runMapper(true);
  report("VIO mapper, stereo", run.error);
  report("EKF odometry, stereo", runEkf(true));
  ASSERT_FALSE(run.outputs.empty());
  bool tracking = false;
  for (const PoseRecord& output : run.outputs) {
    if (tracking) {
      EXPECT_EQ(output.status, 2) << "at " << output.time;
    } else {
      EXPECT_TRUE(output.status == 0 || output.status == 2) << "at " << output.time;
      tracking = output.status == 2;
    }
  }
  EXPECT_TRUE(tracking);
  // The trail holds every key frame of the window but the newest.
  const odometry::Parameters defaults;
  EXPECT_LE(run.largestTrail + 1, static_cast<std::size_t>(defaults.odometry.cameraTrailLength));
  EXPECT_GT(run.largestTrail, 0u);
  EXPECT_LT(run.error.finalError, kMaxErrorShare * run.error.pathLength);
}

// Mono tracks: reported next to the EKF odometry on the same stream.
TEST(VioMapperStream, MonoRoomTourIsReported) {
  const MapperRun run = runMapper(false);
  report("VIO mapper, mono", run.error);
  report("EKF odometry, mono", runEkf(false));
  ASSERT_FALSE(run.outputs.empty());
  EXPECT_TRUE(std::isfinite(run.error.finalError));
}

}  // namespace
