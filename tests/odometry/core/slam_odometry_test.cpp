// SLAM-based odometry back end over a scripted VIO mapper: what the IMU step carries (reset and
// tracked poses), the mapper's input per frame (tracks, global pose samples), the outputs, the
// status line, trigger warnings, the lidar queue and rebuilding.

#include "odometry/core/slam_odometry.h"

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/core/internal/lidar_queue.h"
#include "odometry/core/output_pose_trail.h"
#include "parameters/parameters.h"
#include "slam/map/debug_sink.h"
#include "slam/vio_mapper.h"
#include "tests/odometry/core/still_device_session.h"
#include "tests/support/error_text.h"
#include "tests/support/lidar_scene.h"
#include "tests/support/recording_visualization_sink.h"
#include "tracker/culling/track_culling.h"

namespace {

using odometry::Output;
using odometry::OutputStatus;
using odometry_test::StillDeviceSession;

// What the scripted mapper was given.
struct MapperLog {
  int created = 0;
  slam::DebugHub* hub = nullptr;
  std::vector<slam::VioImuSample> imuSamples;
  struct Frame {
    int frameNumber = -1;
    std::size_t trackCount = 0;
    bool stationary = false;
    bool hasGlobalPose = false;
    slam::PoseSampleMaybeWgs globalPose;
    std::size_t lidarPoints = 0;
    Eigen::Vector3f lidarPointSum = Eigen::Vector3f::Zero();
  };
  std::vector<Frame> frames;
};

// A mapper that begins a key frame on every frame sample (unless told to refuse) and answers with
// the scripted output.
class ScriptedMapper : public slam::VioMapper {
 public:
  ScriptedMapper(MapperLog& log, const Output& answer, const Eigen::Vector3d& prediction,
                 bool acceptFrames)
      : log_(log), answer_(answer), prediction_(prediction), acceptFrames_(acceptFrames) {}

  bool addImuSample(const slam::VioImuSample& sample, std::array<double, 3>& position,
                    std::array<double, 4>& orientation) override {
    log_.imuSamples.push_back(sample);
    if (sample.hasFrame == 0 || !acceptFrames_) return false;
    position = {prediction_.x(), prediction_.y(), prediction_.z()};
    orientation = {1.0, 0.0, 0.0, 0.0};
    return true;
  }

  bool update(const slam::VioFrameInput& input, Output& output) override {
    MapperLog::Frame frame;
    frame.frameNumber = input.frameNumber;
    frame.trackCount = input.tracks != nullptr ? input.tracks->features.size() : 0;
    frame.stationary = input.stationary != 0;
    frame.hasGlobalPose = input.hasGlobalPose != 0;
    frame.globalPose = input.globalPose;
    const auto* cloud = static_cast<const odometry::PointCloudRecord*>(input.lidar);
    frame.lidarPoints = cloud->points.size();
    for (const Eigen::Vector3f& point : cloud->points) frame.lidarPointSum += point;
    log_.frames.push_back(frame);
    output = answer_;
    return true;
  }

 private:
  MapperLog& log_;
  const Output& answer_;
  const Eigen::Vector3d& prediction_;
  bool acceptFrames_;
};

// A recording sink that also keeps the motion of its IMU samples and offers a SLAM debug sink.
class MotionRecordingSink : public test_support::RecordingVisualizationSink {
 public:
  void addImuSample(double time, const Eigen::Vector3f& angularVelocity,
                    const Eigen::Vector3f& acceleration) override {
    RecordingVisualizationSink::addImuSample(time, angularVelocity, acceleration);
    angularVelocities.push_back(angularVelocity);
    accelerations.push_back(acceleration);
  }
  slam::DebugSink* slamDebugSink(int index) override { return index == 0 ? &debugSink : nullptr; }

  std::vector<Eigen::Vector3f> angularVelocities;
  std::vector<Eigen::Vector3f> accelerations;
  slam::DebugSink debugSink;
};

class SlamOdometryTest : public ::testing::Test {
 protected:
  SlamOdometryTest() {
    // Only the session's samples and frame sets are used, not its EKF back end.
    frames_.build();
    answer.status = static_cast<std::int32_t>(OutputStatus::TRACKING);
    answer.setPosition(Eigen::Vector3d(1.0, 2.0, 3.0));
    answer.setOrientation(Eigen::Vector4d(1.0, 0.0, 0.0, 0.0));
    answer.accelerometerTransform = Eigen::Vector3d::Ones();
    answer.features = std::make_shared<odometry::OutputFeatureList>(2);
    answer.setPoseTrail(std::make_shared<odometry::PoseTrailList>(2));
  }

  odometry::VioMapperFactory factory(bool acceptFrames = true) {
    return [this, acceptFrames](const odometry::Parameters&, odometry::MapperOutputSink*,
                                slam::DebugHub* hub) -> std::unique_ptr<slam::VioMapper> {
      ++log.created;
      log.hub = hub;
      return std::make_unique<ScriptedMapper>(log, answer, prediction, acceptFrames);
    };
  }

  std::unique_ptr<odometry::SlamOdometry> create(bool acceptFrames = true) {
    return odometry::SlamOdometry::create(parameters(), nullptr, factory(acceptFrames));
  }

  odometry::Parameters& parameters() { return frames_.parameters; }

  // One step at time t, with a frame set when asked.
  int step(odometry::Odometry& backend, double t, bool withFrame,
           const std::vector<odometry::GlobalPoseSample>& poses = {}) {
    odometry::SyncedSample sample = frames_.sample(t);
    if (withFrame) sample.frameSet = frames_.frameSet(t);
    output = Output();
    return backend.process(sample, poses, nullptr, odometry::EnuOrigin(), nullptr, output);
  }

  StillDeviceSession frames_;
  MapperLog log;
  Output answer;
  // The pose the mapper predicts for each frame (orientation: the identity).
  Eigen::Vector3d prediction = Eigen::Vector3d::Zero();
  Output output;
};

// --- The prior pose of the IMU step ---

struct PriorCase {
  const char* name;
  bool reset;
  Eigen::Vector4d orientation;
  std::array<double, 3> position;
  std::array<float, 4> expected;
};

TEST_F(SlamOdometryTest, TheImuStepCarriesTheResetPoseConjugatedOrTheIdentity) {
  const Eigen::Vector3d p(1.0, 2.0, 3.0);
  const PriorCase cases[] = {
      {"no reset", false, Eigen::Vector4d::Zero(), {0, 0, 0}, {0, 0, 0, 1}},
      {"near-zero orientation", true, Eigen::Vector4d(1e-13, 0, 0, 0), {0, 0, 0}, {0, 0, 0, 1}},
      {"identity", true, Eigen::Vector4d(1, 0, 0, 0), {1, 2, 3}, {-0.0f, -0.0f, -0.0f, 1}},
      {"turned", true, Eigen::Vector4d(0.5, 0.5, -0.5, 0.5), {1, 2, 3}, {-0.5f, 0.5f, -0.5f, 0.5f}},
  };
  for (const PriorCase& c : cases) {
    SCOPED_TRACE(c.name);
    log = MapperLog();
    std::unique_ptr<odometry::SlamOdometry> backend = create();
    if (c.reset) backend->resetPose(p, c.orientation, false);
    step(*backend, 0.0, false);
    ASSERT_EQ(log.imuSamples.size(), 1u);
    const slam::VioImuSample& sample = log.imuSamples[0];
    EXPECT_EQ(sample.position, c.position);
    EXPECT_EQ(sample.orientation, c.expected);
    // -0 and 0 compare equal: the signs come from the conjugate.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(std::signbit(sample.orientation[i]), std::signbit(c.expected[i]));
    }
    EXPECT_EQ(sample.hasFrame, 0);
    EXPECT_FLOAT_EQ(sample.accelerometer[2], static_cast<float>(parameters().odometry.gravity));
  }
}

TEST_F(SlamOdometryTest, MapperIsMadeAtTheFirstSampleAndRefusesWithoutAFactory) {
  std::unique_ptr<odometry::SlamOdometry> backend = create();
  EXPECT_EQ(log.created, 0);
  step(*backend, 0.0, false);
  step(*backend, 0.005, false);
  EXPECT_EQ(log.created, 1);
  EXPECT_EQ(log.hub, nullptr);

  std::unique_ptr<odometry::SlamOdometry> without =
      odometry::SlamOdometry::create(parameters(), nullptr, nullptr);
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { step(*without, 0.0, false); }),
            "Quorlis error: unsupported in the build");
  std::unique_ptr<odometry::SlamOdometry> empty = odometry::SlamOdometry::create(
      parameters(), nullptr,
      [](const odometry::Parameters&, odometry::MapperOutputSink*, slam::DebugHub*) {
        return std::unique_ptr<slam::VioMapper>();
      });
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { step(*empty, 0.0, false); }),
            "Quorlis error: unsupported in the build");
}

TEST_F(SlamOdometryTest, TheMapperGetsTheSinksSlamDebugSinkAsItsHub) {
  auto sink = std::make_shared<MotionRecordingSink>();
  // The back end keeps a pointer to the holder.
  const std::shared_ptr<odometry::VisualizationSink> holder = sink;
  std::unique_ptr<odometry::SlamOdometry> backend = create();
  backend->setVisualizationSink(holder);
  step(*backend, 0.0, false);
  ASSERT_NE(log.hub, nullptr);
  EXPECT_EQ(log.hub->debugSink(slam::DebugHub::VIO_BACKEND), &sink->debugSink);
  EXPECT_EQ(log.hub->debugSink(slam::DebugHub::MAPPING_JOB), nullptr);
}

// --- Frames and outputs ---

TEST_F(SlamOdometryTest, FramesGoToTheMapperWithTheirTracksAndGiveTaggedOutputs) {
  answer.setOrientation(Eigen::Vector4d(0.5, 0.5, -0.5, 0.5));
  std::unique_ptr<odometry::SlamOdometry> backend = create();
  EXPECT_EQ(backend->statusText(), "UNINITIALIZED, frame -1, KPs 0");
  EXPECT_EQ(step(*backend, 0.0, false), 0);
  // The mapper tracks, the tracking status has its say: INIT at first.
  ASSERT_EQ(step(*backend, 0.125, true), 1);
  EXPECT_EQ(output.status, static_cast<std::int32_t>(OutputStatus::INITIALIZING));
  EXPECT_EQ(log.imuSamples.back().hasFrame, 1);
  ASSERT_EQ(log.frames.size(), 1u);
  EXPECT_EQ(backend->statusText(), "UNINITIALIZED, frame " +
                                       std::to_string(log.frames[0].frameNumber) + ", KPs " +
                                       std::to_string(log.frames[0].trackCount));
  // An output that is not tracking leaves the prior unset.
  step(*backend, 0.13, false);
  EXPECT_EQ(log.imuSamples.back().position, (std::array<double, 3>{0.0, 0.0, 0.0}));

  // Then tracking: the output's pose becomes the prior of the IMU steps.
  ASSERT_EQ(step(*backend, 0.25, true), 1);
  EXPECT_EQ(output.status, static_cast<std::int32_t>(OutputStatus::TRACKING));
  step(*backend, 0.255, false);
  EXPECT_EQ(log.imuSamples.back().position, (std::array<double, 3>{1.0, 2.0, 3.0}));
  EXPECT_EQ(log.imuSamples.back().orientation, (std::array<float, 4>{-0.5f, 0.5f, -0.5f, 0.5f}));

  // The tracker has tracks from the third frame on; a mapper verdict other than tracking stays.
  answer.status = static_cast<std::int32_t>(OutputStatus::LOST);
  ASSERT_EQ(step(*backend, 0.375, true), 1);
  ASSERT_EQ(log.frames.size(), 3u);
  const MapperLog::Frame& frame = log.frames[2];
  EXPECT_EQ(frame.trackCount, static_cast<std::size_t>(StillDeviceSession::kFeatureCount));
  EXPECT_FALSE(frame.hasGlobalPose);
  EXPECT_EQ(output.time, 0.375);
  EXPECT_EQ(output.tag, frame.frameNumber);
  EXPECT_EQ(output.getPosition(), Eigen::Vector3d(1.0, 2.0, 3.0));
  EXPECT_EQ(output.status, static_cast<std::int32_t>(OutputStatus::LOST));
  const std::string status = backend->statusText();
  EXPECT_EQ(status.rfind("KFs 3, MPs 2, t 0.375, quality ", 0), 0u) << status;
  const std::string tail = ", frame " + std::to_string(frame.frameNumber) + ", KPs " +
                           std::to_string(StillDeviceSession::kFeatureCount);
  EXPECT_EQ(status.substr(status.size() - tail.size()), tail) << status;
}

TEST_F(SlamOdometryTest, AFrameTheMapperDoesNotTakeRunsNoTracking) {
  std::unique_ptr<odometry::SlamOdometry> backend = create(false);
  EXPECT_EQ(step(*backend, 0.0, true), 0);
  EXPECT_TRUE(log.frames.empty());
  EXPECT_EQ(backend->statusText(), "UNINITIALIZED, frame -1, KPs 0");
}

TEST_F(SlamOdometryTest, TheSinkSeesTheBiasCorrectedMotionAndThePose) {
  auto sink = std::make_shared<MotionRecordingSink>();
  // The back end keeps a pointer to the holder.
  const std::shared_ptr<odometry::VisualizationSink> holder = sink;
  std::unique_ptr<odometry::SlamOdometry> backend = create();
  backend->setVisualizationSink(holder);
  frames_.yawRate = 0.5;
  answer.gyroscopeBias = Eigen::Vector3d(0.0, 0.0, 0.125);
  answer.accelerometerBias = Eigen::Vector3d(0.0, 0.0, 0.25);
  answer.accelerometerTransform = Eigen::Vector3d(1.0, 1.0, 2.0);
  ASSERT_EQ(step(*backend, 0.0, true), 1);
  ASSERT_EQ(sink->angularVelocities.size(), 1u);
  EXPECT_NEAR(sink->angularVelocities[0].z(), 0.375f, 1e-6f);
  EXPECT_NEAR(sink->accelerations[0].z(), 2.0 * parameters().odometry.gravity - 0.25, 1e-5);
  ASSERT_EQ(sink->odometryPoses.size(), 1u);
  EXPECT_EQ(sink->odometryPoses[0].position, Eigen::Vector3d(1.0, 2.0, 3.0));
  // The trail held no tracked output yet: the frame set is not shown; then it is.
  EXPECT_EQ(sink->count("addFrameSet"), 0);
  ASSERT_EQ(step(*backend, 0.125, true), 1);
  EXPECT_EQ(sink->frameSetTimes, std::vector<double>{0.125});
}

TEST_F(SlamOdometryTest, TriggersAreOnlyWarnedAbout) {
  std::unique_ptr<odometry::SlamOdometry> backend = create();
  Output o;
  o.time = 3.0;
  o.tag = 7;
  ::testing::internal::CaptureStderr();
  backend->computeOutputAt(o, true, 12.25);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quorlis WARN: ignoring trigger 12.25\n");
  EXPECT_EQ(o.time, 3.0);
  EXPECT_EQ(o.tag, 7);
  EXPECT_EQ(o.status, static_cast<std::int32_t>(OutputStatus::INITIALIZING));
  EXPECT_FALSE(backend->isWaitingForInit());
}

// Without being kept only, the first GNSS sample of an unaligned fusion module comes back as a
// position reset, which this back end cannot apply.
TEST_F(SlamOdometryTest, GlobalPoseSamplesReachTheMapperWithTheFrameAfterThem) {
  ASSERT_TRUE(parameters().odometry.useGlobalPoseFusion);
  std::unique_ptr<odometry::SlamOdometry> backend = create();
  odometry::GlobalPoseSample gnss;
  gnss.time = 0.1;
  gnss.position = Eigen::Vector3d(4.0, 5.0, 6.0);
  gnss.positionCovariance = Eigen::Matrix3d::Identity();
  odometry::GlobalPoseSample later = gnss;
  later.time = 0.4;
  later.position = Eigen::Vector3d(7.0, 8.0, 9.0);
  step(*backend, 0.1, false, {gnss});
  step(*backend, 0.2, true, {later});
  step(*backend, 0.5, true);
  ASSERT_EQ(log.frames.size(), 2u);
  EXPECT_TRUE(log.frames[0].hasGlobalPose);
  EXPECT_EQ(log.frames[0].globalPose.position, gnss.position);
  EXPECT_EQ(log.frames[0].globalPose.time, 0.1);
  EXPECT_EQ(log.frames[0].globalPose.source, slam::PoseSampleSource::GNSS);
  EXPECT_TRUE(log.frames[1].hasGlobalPose);
  EXPECT_EQ(log.frames[1].globalPose.position, later.position);
}

TEST_F(SlamOdometryTest, RecreateKeepsTheStateAndMakesTheMapperAgain) {
  auto sink = std::make_shared<MotionRecordingSink>();
  // The back end keeps a pointer to the holder.
  const std::shared_ptr<odometry::VisualizationSink> holder = sink;
  std::unique_ptr<odometry::SlamOdometry> backend = create();
  backend->setVisualizationSink(holder);
  backend->resetPose(Eigen::Vector3d(1.0, 0.0, 0.0), Eigen::Vector4d(1, 0, 0, 0), false);
  ASSERT_EQ(step(*backend, 0.0, true), 1);
  const std::string status = backend->statusText();
  backend = odometry::SlamOdometry::recreate(std::move(backend));
  EXPECT_EQ(backend->statusText(), status);
  EXPECT_EQ(log.created, 1);
  step(*backend, 0.005, false);
  EXPECT_EQ(log.created, 2);
  EXPECT_NE(log.hub, nullptr);
  EXPECT_EQ(log.imuSamples.back().position, (std::array<double, 3>{1.0, 0.0, 0.0}));
  EXPECT_EQ(log.imuSamples.back().orientation, (std::array<float, 4>{-0.0f, -0.0f, -0.0f, 1}));
}

// A scan of two planes seen from a still device over 0.05-0.1 s, with its lidar's calibration.
std::shared_ptr<util::LidarSample> stillScanCalibratedIn(odometry::Parameters& parameters) {
  const Eigen::Matrix4d imuToLidar = test_support::exampleImuToLidar();
  test_support::PlanarMotion still;
  still.speed = 0.0;
  still.yawRate = 0.0;
  const std::shared_ptr<util::LidarSample> scan =
      test_support::sweepTwoPlanes(still, test_support::TwoPlanes(), imuToLidar, 0.05, 0.1);
  odometry::LidarCalibration lidar;
  lidar.model = scan->model;
  Eigen::Map<Eigen::Matrix4d>(lidar.imuToLidar.data()) = imuToLidar;
  parameters.lidars.push_back(lidar);
  return scan;
}

TEST_F(SlamOdometryTest, AQueuedLidarScanIsCompensatedIntoTheMapperInputOnceTheTrailHasPoses) {
  const std::shared_ptr<util::LidarSample> scan = stillScanCalibratedIn(parameters());
  std::unique_ptr<odometry::SlamOdometry> backend = create();
  odometry::SyncedSample sample = frames_.sample(0.0);
  sample.frameSet = frames_.frameSet(0.0);
  sample.lidarSamples.push_back(scan);
  ASSERT_EQ(backend->process(sample, {}, nullptr, odometry::EnuOrigin(), nullptr, output), 1);
  // No trail pose yet: the scan waits.
  EXPECT_EQ(log.frames.back().lidarPoints, 0u);
  ASSERT_EQ(step(*backend, 0.2, true), 1);
  EXPECT_GT(log.frames.back().lidarPoints, 1000u);
  // Consumed: the next frame carries an empty cloud.
  ASSERT_EQ(step(*backend, 0.4, true), 1);
  EXPECT_EQ(log.frames.back().lidarPoints, 0u);
}

// The pose prediction switch: on, the pose trail takes the mapper's predicted pose at the frame
// before the frame is tracked, so the scan queued with the first frame (0.05-0.1 s) is
// compensated between the last output (1, 2, 3 at 0 s) and the prediction at 0.2 s: as still
// when the prediction is that output, otherwise along the move. Off, the trail ends at the last
// output, before the scan, which cannot be placed.
TEST_F(SlamOdometryTest, ThePosePredictionSwitchMovesTheTrailToThePrediction) {
  const std::shared_ptr<util::LidarSample> scan = stillScanCalibratedIn(parameters());
  const auto compensated = [&](bool predict, const Eigen::Vector3d& predicted) {
    parameters().odometry.predictSlamOdometryPoses = predict;
    prediction = predicted;
    std::unique_ptr<odometry::SlamOdometry> backend = create();
    odometry::SyncedSample sample = frames_.sample(0.0);
    sample.frameSet = frames_.frameSet(0.0);
    sample.lidarSamples.push_back(scan);
    EXPECT_EQ(backend->process(sample, {}, nullptr, odometry::EnuOrigin(), nullptr, output), 1);
    EXPECT_EQ(step(*backend, 0.2, true), 1);
    return std::make_pair(log.frames.back().lidarPoints, log.frames.back().lidarPointSum);
  };
  const auto still = compensated(true, answer.getPosition());
  EXPECT_GT(still.first, 1000u);
  EXPECT_NE(compensated(true, Eigen::Vector3d::Zero()), still);
  EXPECT_EQ(compensated(false, answer.getPosition()).first, 0u);
}

// --- The lidar queue ---

std::shared_ptr<util::LidarSample> scan(double time, int model) {
  auto sample = std::make_shared<util::LidarSample>();
  sample->time = time;
  sample->model = model;
  return sample;
}

std::vector<double> timesOf(const odometry::LidarQueue& queue) {
  std::vector<double> times;
  for (const auto& sample : queue) times.push_back(sample->time);
  return times;
}

// A trail of tracked poses at the given times, newest first.
std::unique_ptr<odometry::OutputPoseTrail> trailAt(const std::vector<double>& times) {
  odometry::Parameters parameters;
  std::unique_ptr<odometry::OutputPoseTrail> trail = odometry::OutputPoseTrail::create(parameters);
  Output output;
  output.status = static_cast<std::int32_t>(OutputStatus::TRACKING);
  auto entries = std::make_shared<odometry::PoseTrailList>(times.size());
  output.setPoseTrail(entries);
  for (std::size_t i = 0; i < times.size(); ++i) {
    output.setPoseTrailEntry(static_cast<std::int32_t>(i), times[i], Eigen::Vector3d::Zero(),
                             Eigen::Vector4d(1, 0, 0, 0));
  }
  trail->setOutput(output);
  return trail;
}

TEST(LidarQueueTest, KeepsTheScansOfTheSelectedModel) {
  const odometry::LidarQueue scans = {scan(1.0, 0), scan(2.0, 1), scan(3.0, 2)};
  odometry::LidarQueue every;
  odometry::queueLidarScans(scans, -1, every);
  EXPECT_EQ(timesOf(every), (std::vector<double>{1.0, 2.0, 3.0}));
  odometry::LidarQueue selected = {scan(0.5, 1)};
  odometry::queueLidarScans(scans, 1, selected);
  EXPECT_EQ(timesOf(selected), (std::vector<double>{0.5, 2.0}));
}

TEST(LidarQueueTest, DropsScansOlderThanTheTrailThenKeepsTheFifteenNewest) {
  odometry::LidarQueue twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(scan(i, 0));
  std::vector<double> newest;
  for (int i = 6; i <= 20; ++i) newest.push_back(i);

  odometry::LidarQueue queue = twenty;
  odometry::trimLidarQueue(*trailAt({10.0, 5.0, 3.5}), queue);
  EXPECT_EQ(timesOf(queue), newest);

  queue = twenty;
  odometry::trimLidarQueue(*trailAt({}), queue);
  EXPECT_EQ(queue.size(), 20u);

  queue = {scan(1.0, 0), scan(4.0, 0), scan(5.0, 0)};
  odometry::trimLidarQueue(*trailAt({10.0, 3.5}), queue);
  EXPECT_EQ(timesOf(queue), (std::vector<double>{4.0, 5.0}));
}

}  // namespace
