// The SLAM-based odometry over the real VIO mapper on the room tour's stereo feature input,
// through the sample synchroniser: the mapper is made at the first sample on the processing thread
// "vio" (or the feeding thread without it), both roads give the same outputs, and the odometry
// (tracks from its tracking stage, its tracked poses as the mapper's prior) stays as close to the
// truth as the mapper fed the landmark tracks directly.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/core/slam_odometry.h"
#include "parameters/parameters.h"
#include "slam/map/debug_sink.h"
#include "slam/vio/vio_mapper.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/recording_visualization_sink.h"
#include "tests/support/room_tour_vio_stream.h"

namespace {

using test_support::PoseRecord;
using test_support::RoomTourVioStream;

constexpr double kDuration = 20.0;
// The odometry's final error may exceed the mapper's by this factor (0.46 m against 0.49 m).
constexpr double kMaxErrorRatio = 1.25;
// The mono SLAM odometry's final error as a share of its path.
constexpr double kMaxMonoDrift = 0.07;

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

// The largest number of key frames in the maps the mapping job publishes, and the largest key
// frame id among them.
class JobMapSize : public slam::DebugSink {
 public:
  void beginMap() override { current = 0; }
  void publishKeyFrame(std::int32_t id, const Matrix4&, std::uint64_t&, double) override {
    if (id < 0) return;
    ++current;
    largestId = std::max(largestId, id);
  }
  void endMap() override { largest = std::max(largest, current); }

  int current = 0;
  int largest = 0;
  std::int32_t largestId = 0;
};

class JobSink : public test_support::RecordingVisualizationSink {
 public:
  slam::DebugSink* slamDebugSink(int index) override {
    return index == slam::DebugHub::MAPPING_JOB ? &job : nullptr;
  }
  JobMapSize job;
};

// Every frame set carries the same given tag, as the camera index that euroc_run gives: the
// outputs keep that tag, while the mapper numbers its key frames by the synchroniser's count of
// frame sets. Its pose trail and status text show those numbers, and the mapping job's
// marginalization, which picks its key frames by these numbers, keeps the job's map small.
TEST(SlamOdometryStream, NumbersKeyFramesByTheSynchroniserWhateverTheGivenTag) {
  constexpr std::int32_t kGivenTag = 7;
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.slam.asyncMapping = true;
  parameters.slam.slamWorkerThread = false;
  parameters.slam.slamJobSlotsSet = false;
  RoomTourVioStream stream(parameters, {true, kDuration});
  const std::vector<double> frameTimes = stream.frameTimes();
  const auto sink = std::make_shared<JobSink>();
  // The back end keeps a pointer to the holder, which must outlive it.
  const std::shared_ptr<odometry::VisualizationSink> holder = sink;
  test_support::OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters*) {
    return odometry::SlamOdometry::create(parameters, nullptr, slam::createVioMapper);
  });
  harness.backend().setVisualizationSink(holder);
  harness.play(stream.samples(), frameTimes, [&](std::size_t frame) {
    std::shared_ptr<tracker::FrameSet> frameSet = stream.featureInputFrameSet(frameTimes[frame]);
    frameSet->number = kGivenTag;
    return frameSet;
  });
  ASSERT_TRUE(harness.waitForFrames(frameTimes.size() - 1));
  const std::string status = harness.backend().statusText();
  const std::size_t lastFrame = harness.framesSeen() - 1;
  harness.finish();
  harness.rethrowFailure();

  const std::vector<test_support::OdometryHarness::Delivered> outputs = harness.outputs();
  ASSERT_FALSE(outputs.empty());
  for (const auto& delivered : outputs) EXPECT_EQ(delivered.output.tag, kGivenTag);
  const odometry::Output& last = outputs.back().output;
  ASSERT_GT(last.poseTrailSize(), 2);
  for (std::int32_t n = 1; n < last.poseTrailSize(); ++n) {
    EXPECT_LT(last.poseTrailFrameIndex(n), last.poseTrailFrameIndex(n - 1)) << "entry " << n;
  }
  EXPECT_NE(status.find(", frame " + std::to_string(lastFrame) + ","), std::string::npos) << status;
  std::printf("Given tag %d: status \"%s\"; the job's map held at most %d of %d key frames\n",
              kGivenTag, status.c_str(), sink->job.largest, sink->job.largestId);
  // Numbered by their given tag, every key frame had number 7 and the job marginalized none: its
  // map grew to 354 key frames of the run's 400 (at most 54 with the synchroniser's numbers).
  EXPECT_GT(sink->job.largest, 0);
  EXPECT_LT(4 * sink->job.largest, sink->job.largestId);
}

// One camera, switched on while walking: the odometry starts from the moving start's state and
// tracks to the end. The mono mapper drifts on this stream from rest too (0.48 m of 15.7 m from
// 0 s); from 2 s it is 0.96 m of 16.9 m.
TEST(SlamOdometryStream, MonoStartsOnTheMove) {
  constexpr double kStart = 2.0;
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.tracker.useStereo = false;
  RoomTourVioStream::Options options;
  options.stereo = false;
  options.duration = kDuration;
  options.path = test_support::RoomTourTrajectory::Path::WALK;
  options.start = kStart;
  RoomTourVioStream stream(parameters, options);
  const std::vector<PoseRecord> outputs =
      test_support::runOdometry(stream, parameters, [&](odometry::AuxiliaryFilters*) {
        return odometry::SlamOdometry::create(parameters, nullptr, slam::createVioMapper);
      });
  const test_support::RunError error =
      test_support::judgeAgainstTruth(stream.trajectory(), outputs);
  std::printf(
      "Mono walk from %.0f s: SLAM odometry tracking from %.2f s, final error %.3f m of "
      "%.1f m\n",
      kStart, error.firstTrackingTime, error.finalError, error.pathLength);
  ASSERT_FALSE(outputs.empty());
  EXPECT_GE(error.firstTrackingTime, kStart);
  EXPECT_EQ(outputs.back().status, static_cast<std::int32_t>(odometry::OutputStatus::TRACKING));
  EXPECT_LT(error.finalError, kMaxMonoDrift * error.pathLength);
}

}  // namespace
