// The SLAM-based odometry over the real VIO mapper on the room tour's stereo feature input,
// through the sample synchroniser: the mapper is made at the first sample on the processing thread
// "vio" (or the feeding thread without it), both roads give the same outputs, and the odometry
// (tracks from its tracking stage, its tracked poses as the mapper's prior) stays as close to the
// truth as the mapper fed the landmark tracks directly.

#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/core/slam_odometry.h"
#include "parameters/parameters.h"
#include "slam/vio/vio_mapper.h"
#include "tests/support/room_tour_vio_stream.h"

namespace {

using test_support::PoseRecord;
using test_support::RoomTourVioStream;

constexpr double kDuration = 20.0;
// The odometry's final error may exceed the mapper's by this factor (0.46 m against 0.49 m).
constexpr double kMaxErrorRatio = 1.25;

test_support::RunError runMapperAlone() {
  odometry::Parameters parameters;
  RoomTourVioStream stream(parameters, {true, kDuration});
  const std::unique_ptr<slam::VioMapper> mapper =
      slam::createVioMapper(parameters, nullptr, nullptr);
  return test_support::judgeAgainstTruth(stream.trajectory(),
                                         test_support::runVioMapper(stream, *mapper));
}

std::vector<PoseRecord> run(bool vioThread, test_support::RunError& error) {
  odometry::Parameters parameters;
  parameters.odometry.vioThread = vioThread;
  // The stream is fed at once: frames wait for the processing thread instead of being dropped.
  parameters.odometry.blockingReplay = true;
  RoomTourVioStream stream(parameters, {true, kDuration});
  const std::vector<PoseRecord> outputs =
      test_support::runOdometry(stream, parameters, [&](odometry::AuxiliaryFilters*) {
        return odometry::SlamOdometry::create(parameters, nullptr, slam::createVioMapper);
      });
  error = test_support::judgeAgainstTruth(stream.trajectory(), outputs);
  return outputs;
}

TEST(SlamOdometryStream, TracksTheRoomTourAlikeOnAndOffTheProcessingThread) {
  test_support::RunError inlineError;
  test_support::RunError threadedError;
  const std::vector<PoseRecord> inlineRun = run(false, inlineError);
  const std::vector<PoseRecord> threadedRun = run(true, threadedError);
  const test_support::RunError mapperError = runMapperAlone();
  std::printf(
      "Stereo room tour: SLAM odometry tracking from %.2f s, final error %.3f m of %.1f m; the "
      "mapper alone %.3f m\n",
      inlineError.firstTrackingTime, inlineError.finalError, inlineError.pathLength,
      mapperError.finalError);
  ASSERT_FALSE(inlineRun.empty());
  EXPECT_GE(inlineError.firstTrackingTime, 0.0);
  EXPECT_LT(inlineError.finalError, kMaxErrorRatio * mapperError.finalError);
  // The same steps in the same order: the same numbers.
  ASSERT_EQ(threadedRun.size(), inlineRun.size());
  for (std::size_t i = 0; i < inlineRun.size(); ++i) {
    EXPECT_EQ(threadedRun[i].time, inlineRun[i].time);
    EXPECT_EQ(threadedRun[i].status, inlineRun[i].status);
    EXPECT_EQ(threadedRun[i].position, inlineRun[i].position) << "output " << i;
  }
}

}  // namespace
