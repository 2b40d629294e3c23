// The EKF odometry coupled to a scripted SLAM core through the SLAM bridge and the asynchronous
// SLAM object, with and without its worker thread: which frames become requests and what they
// carry, when results are applied, the map frame the outputs move into, the configuration check,
// and a long run whose candidate window is cut short by a switch to one request at a time.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/core/coordinate_transformer.h"
#include "odometry/core/ekf_odometry.h"
#include "odometry/core/lidar_input.h"
#include "odometry/core/slam_bridge.h"
#include "odometry/ekf/ekf.h"
#include "odometry/modules/feature_tracking_stage.h"
#include "parameters/parameters.h"
#include "slam/entry/async_slam.h"
#include "slam/entry/sync_slam.h"
#include "slam/map/debug_sink.h"
#include "tests/odometry/core/still_device_session.h"
#include "tests/support/error_text.h"
#include "tests/support/recording_visualization_sink.h"
#include "tools/runner/forwarding_slam_bridge.h"
#include "tracker/frames/frame_set_config.h"
#include "util/lidar_sample.h"

namespace {

using odometry_test::StillDeviceSession;

Eigen::Matrix4d rigid(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
  m.topRightCorner<3, 1>() = t;
  return m;
}

// The map frame of the scripted SLAM: map coordinates are G times odometry coordinates. Both
// frames have gravity along -z: they differ by a heading and a shift.
const Eigen::Matrix4d kOdometryToMap =
    rigid(Eigen::Vector3d::UnitZ(), 0.7, Eigen::Vector3d(4.0, -2.0, 1.5));

// Three map points: two made from tracks, one without a track; odometry coordinates.
const std::vector<Eigen::Vector3d> kPointsInOdometry = {
    Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(-1, 0.5, 2), Eigen::Vector3d(0, 0, 5)};
const std::vector<int> kPointTracks = {3, -1, 7};

Eigen::Vector3d transformed(const Eigen::Matrix4d& m, const Eigen::Vector3d& p) {
  return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

// What the scripted core saw of one request.
struct SeenRequest {
  int frameNumber = -1;
  std::vector<int> trailFrames;
  std::vector<Eigen::Matrix3d> positionCovariances;
  std::vector<Eigen::Matrix3d> orientationSpreads;
  std::vector<float> trackDepths;
  std::size_t lidarPoints = 0;
  bool globalPoseMatched = false;
  std::optional<Eigen::Matrix4d> odometryToOutput;
};

// What the tests script and read, shared with the core on the SLAM worker.
struct Script {
  std::mutex mutex;
  std::vector<SeenRequest> requests;
  // Put a key frame of a frame that is not in the trail first.
  bool staleFirstKeyFrame = false;
  // Report `lost` and no key frame of the trail.
  bool lostWithoutKeyFrames = false;
  // The results' `ready`.
  bool ready = true;
  int coresAlive = 0;
  // The debug sink the core was made with.
  slam::DebugSink* coreDebugSink = nullptr;
  // The requests of these frames wait until released.
  std::set<int> heldFrames;
  std::condition_variable changed;

  void release(int frame) {
    std::lock_guard<std::mutex> lock(mutex);
    heldFrames.erase(frame);
    changed.notify_all();
  }

  void waitForRequests(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return requests.size() >= count; });
  }

  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
  }
};

// A SLAM core whose key frames are the request's trail poses seen from the map frame.
class ScriptedCore : public slam::SyncSlam {
 public:
  explicit ScriptedCore(Script& script) : script_(script) {
    std::lock_guard<std::mutex> lock(script_.mutex);
    ++script_.coresAlive;
  }
  ~ScriptedCore() override {
    std::lock_guard<std::mutex> lock(script_.mutex);
    --script_.coresAlive;
  }

  int process(const slam::Slam::Input& request, slam::Slam::Result& result) override {
    SeenRequest seen;
    seen.frameNumber = request.frameNumber;
    for (const slam::Slam::TrailPose& pose : request.trailPoses) {
      seen.trailFrames.push_back(pose.frameNumber);
      seen.positionCovariances.push_back(pose.positionCovariance);
      seen.orientationSpreads.push_back(pose.orientationSpread);
    }
    for (const tracker::Feature& track : request.tracks) seen.trackDepths.push_back(track.depth);
    seen.lidarPoints = request.lidarCloud.points.size();
    seen.globalPoseMatched = request.globalPoseMatch.valid;
    seen.odometryToOutput = request.odometryToOutput;

    result = slam::Slam::Result();
    bool stale = false;
    bool lost = false;
    bool ready = true;
    {
      std::unique_lock<std::mutex> lock(script_.mutex);
      script_.changed.wait(lock,
                           [&] { return script_.heldFrames.count(request.frameNumber) == 0; });
      script_.requests.push_back(seen);
      stale = script_.staleFirstKeyFrame;
      lost = script_.lostWithoutKeyFrames;
      ready = script_.ready;
      script_.changed.notify_all();
    }
    result.ready = ready;
    result.lost = lost;
    if (lost) return 1;
    const Eigen::Matrix4d mapToOdometry = kOdometryToMap.inverse();
    if (stale) {
      slam::Slam::Result::KeyFrame old;
      old.frameId = -100;
      old.cameraPose = rigid(Eigen::Vector3d::UnitX(), 1.0, Eigen::Vector3d(9, 9, 9));
      result.keyFrames.push_back(old);
    }
    for (const slam::Slam::TrailPose& pose : request.trailPoses) {
      if (result.keyFrames.size() == 5) break;
      slam::Slam::Result::KeyFrame keyFrame;
      keyFrame.frameId = pose.frameNumber;
      keyFrame.cameraPose = pose.cameraPose * mapToOdometry;
      result.keyFrames.push_back(keyFrame);
    }
    for (std::size_t k = 0; k < kPointsInOdometry.size(); ++k) {
      slam::Slam::Result::MapPoint point;
      point.id = static_cast<int>(k) + 10;
      point.trackId = kPointTracks[k];
      point.position = transformed(kOdometryToMap, kPointsInOdometry[k]);
      result.mapPoints.push_back(point);
    }
    return 1;
  }

 private:
  Script& script_;
};

// The asynchronous SLAM object, noting the completion of every request it is given (without
// keeping it from its pool).
class RecordingSlam : public slam::Slam {
 public:
  RecordingSlam(std::unique_ptr<slam::Slam> slam,
                std::vector<std::weak_ptr<AsyncResult>>& completions)
      : slam_(std::move(slam)), completions_(completions) {}

  std::shared_ptr<AsyncResult> submit(std::shared_ptr<const Input> request) override {
    std::shared_ptr<AsyncResult> completion = slam_->submit(std::move(request));
    completions_.push_back(completion);
    return completion;
  }
  void setControlValue(slam::DebugSink* debugSink) override { slam_->setControlValue(debugSink); }

 private:
  std::unique_ptr<slam::Slam> slam_;
  std::vector<std::weak_ptr<AsyncResult>>& completions_;
};

// An EKF odometry of a still, slowly turning device with the real bridge over the asynchronous
// SLAM object and the scripted core. `wrap` may put a bridge of the test around the real one.
struct CoupledOdometry {
  using Wrap =
      std::function<std::unique_ptr<odometry::SlamBridge>(std::unique_ptr<odometry::SlamBridge>)>;

  // Without the worker, and results taken once ready: each result comes in the frame that sends
  // its request.
  CoupledOdometry() {
    session.yawRate = 0.05;
    session.parameters.slam.useSlam = true;
    session.parameters.slam.slamWorkerThread = false;
  }

  void build(Wrap wrap = nullptr) {
    session.build([this, wrap](odometry::OdometrySession& odometrySession,
                               odometry::CoordinateTransformer& transformer,
                               odometry::LidarInput& lidarInput) {
      this->transformer = &transformer;
      std::unique_ptr<odometry::SlamBridge> bridge = odometry::createSlamBridge(
          odometrySession, transformer, lidarInput,
          [this](const odometry::Parameters& parameters, odometry::MapperOutputSink* sink) {
            std::unique_ptr<slam::Slam> slam = slam::createAsyncSlam(
                parameters, sink,
                [this](const odometry::Parameters&, const slam::Slam::Input&,
                       odometry::MapperOutputSink*, slam::DebugSink* debugSink) {
                  {
                    std::lock_guard<std::mutex> lock(script.mutex);
                    script.coreDebugSink = debugSink;
                  }
                  return std::make_unique<ScriptedCore>(script);
                });
            return std::make_unique<RecordingSlam>(std::move(slam), completions);
          });
      return wrap ? wrap(std::move(bridge)) : std::move(bridge);
    });
  }

  // To be waited for between frames, while the bridge does not touch them.
  std::vector<std::weak_ptr<slam::Slam::AsyncResult>> completions;
  // The scripted cores use the script until the session's back end is gone.
  Script script;
  StillDeviceSession session;
  odometry::CoordinateTransformer* transformer = nullptr;
};

class SlamCouplingTest : public ::testing::Test {
 protected:
  void build() { odometry_.build(); }

  // The frames' results: 2 where a SLAM result was applied.
  std::vector<int> run(int frames) {
    std::vector<int> results;
    for (const StillDeviceSession::Step& step : session_.runFrames(frames)) {
      results.push_back(step.result);
    }
    return results;
  }

  CoupledOdometry odometry_;
  StillDeviceSession& session_ = odometry_.session;
  Script& script_ = odometry_.script;
  odometry::CoordinateTransformer*& transformer_ = odometry_.transformer;
};

// worker thread, non-blocking results
using WorkerCase = std::tuple<bool, bool>;

class ScriptedSlamRun : public SlamCouplingTest,
                        public ::testing::WithParamInterface<WorkerCase> {};

// The transformer finds the map frame from the first applied result; the outputs, their pose
// trail and the map points come out in the map frame.
TEST_P(ScriptedSlamRun, TheOutputsMoveIntoTheMapFrame) {
  session_.parameters.slam.slamWorkerThread = std::get<0>(GetParam());
  session_.parameters.slam.nonBlockingSlamResults = std::get<1>(GetParam());
  build();
  const std::vector<int> results = run(60);
  ASSERT_GE(script_.seen().size(), 4u);
  int applied = 0;
  for (int r : results) applied += r == 2;
  EXPECT_GE(applied, 3);

  EXPECT_TRUE(transformer_->odometryToSlam.isApprox(kOdometryToMap, 1e-6))
      << transformer_->odometryToSlam;
  EXPECT_TRUE(transformer_->slamToOdometry.isApprox(kOdometryToMap.inverse(), 1e-6));
  // Every request carries the tie of the outputs as it stood: none before the first result, the
  // map frame's after it.
  const std::vector<SeenRequest> seen = script_.seen();
  ASSERT_TRUE(seen.front().odometryToOutput);
  EXPECT_TRUE(seen.front().odometryToOutput->isIdentity(1e-12));
  ASSERT_TRUE(seen.back().odometryToOutput);
  EXPECT_TRUE(seen.back().odometryToOutput->isApprox(kOdometryToMap, 1e-6));

  const odometry::Ekf& filter = session_.backend->filter();
  double t = 0.0;
  ASSERT_TRUE(filter.time(t));
  odometry::Output output;
  session_.backend->computeOutputAt(output, false, t);
  EXPECT_LT((output.getPosition() - transformed(kOdometryToMap, filter.position())).norm(), 1e-6);
  ASSERT_GT(output.poseTrailSize(), 0);
  for (int i = 0; i < output.poseTrailSize(); ++i) {
    EXPECT_LT(
        (output.poseTrailPosition(i) - transformed(kOdometryToMap, filter.cameraPosePosition(i)))
            .norm(),
        1e-6);
  }

  // The map points come back in odometry coordinates; the output shows them in the map frame.
  const StillDeviceSession::Step step = session_.runFrames(1).back();
  ASSERT_NE(step.output.features, nullptr);
  int mapPoints = 0;
  for (const odometry::OutputFeature& feature : *step.output.features) {
    if (feature.code != static_cast<int>(odometry::OutputFeatureCode::SLAM_MAP_POINT)) continue;
    ASSERT_LT(mapPoints, 3);
    EXPECT_LT((feature.position - transformed(kOdometryToMap, kPointsInOdometry[mapPoints])).norm(),
              1e-6);
    ++mapPoints;
  }
  EXPECT_EQ(mapPoints, 3);
}

INSTANTIATE_TEST_SUITE_P(Worker, ScriptedSlamRun,
                         ::testing::Values(WorkerCase{false, true}, WorkerCase{false, false},
                                           WorkerCase{true, false}));

// With results awaited, a worker changes nothing: the two runs give the same outputs bit by bit,
// and the result of frame n is applied at frame n + delayFrames + waitForResultsFrames.
TEST_F(SlamCouplingTest, AwaitedResultsComeAtTheSameFramesWithAndWithoutTheWorker) {
  std::vector<std::vector<StillDeviceSession::Step>> runs;
  for (bool worker : {false, true}) {
    CoupledOdometry other;
    other.session.parameters.slam.slamWorkerThread = worker;
    other.session.parameters.slam.nonBlockingSlamResults = false;
    other.build();
    runs.push_back(other.session.runFrames(40));
    const std::vector<SeenRequest> seen = other.script.seen();
    ASSERT_GE(seen.size(), 2u);
    for (std::size_t k = 0; k < runs.back().size(); ++k) {
      const int frame = runs.back()[k].output.tag;
      bool due = false;
      for (const SeenRequest& request : seen) due = due || request.frameNumber + 12 == frame;
      EXPECT_EQ(runs.back()[k].result, due ? 2 : 1) << "frame " << frame;
    }
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (std::size_t k = 0; k < runs[0].size(); ++k) {
    EXPECT_EQ(runs[0][k].output.getPosition(), runs[1][k].output.getPosition()) << k;
    EXPECT_EQ(runs[0][k].output.getOrientation(), runs[1][k].output.getOrientation()) << k;
  }
}

// Results taken as they come, from the worker: while the first request is held, nothing is
// applied however old it gets; once it and the one queued behind it are done, the next frame
// applies the older and discards the newer.
TEST_F(SlamCouplingTest, ResultsTakenAsTheyComeWaitForTheOldest) {
  session_.parameters.slam.slamWorkerThread = true;
  // Frame 18's request (sent at frame 26) is held throughout, so that only the first two can be
  // taken.
  script_.heldFrames = {2, 18};
  build();
  for (const StillDeviceSession::Step& step : session_.runFrames(26)) {
    EXPECT_EQ(step.result, 1) << step.output.tag;
  }
  script_.release(2);
  // Frames 2 and 10, sent at frames 10 and 18.
  ASSERT_GE(odometry_.completions.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) odometry_.completions[k].lock()->future.wait();
  EXPECT_EQ(session_.runFrames(1).back().result, 2);
  EXPECT_TRUE(transformer_->odometryToSlam.isApprox(kOdometryToMap, 1e-6));
  // Frame 10's result was taken with it and discarded: the next frame has nothing to apply.
  EXPECT_EQ(session_.runFrames(1).back().result, 1);
  script_.release(18);
}

struct ScheduleCase {
  const char* name;
  unsigned interval;
  unsigned windowSize;
  // Smallest and largest distance between consecutive requested frames.
  int minGap;
  int maxGap;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const ScheduleCase& value, std::ostream* os) { *os << value.name; }

class RequestSchedule : public SlamCouplingTest,
                        public ::testing::WithParamInterface<ScheduleCase> {};

// The frames sent: the first candidate can be frame 1, here the first frame with tracks, frame 2
// (the tracker's first frame set only detects); then every interval-th frame with a window
// of one, a pick among the window that opens interval - window/2 frames after the last pick, or
// every frame with interval 0. Each goes out delayFrames later with the trail poses of the frames
// up to its own, and no frame newer.
TEST_P(RequestSchedule, FramesSentAndTheirTrailPoses) {
  const ScheduleCase c = GetParam();
  session_.parameters.slam.keyframeCandidateInterval = c.interval;
  session_.parameters.slam.slamCandidateWindowSize = c.windowSize;
  build();
  const std::vector<StillDeviceSession::Step> steps = session_.runFrames(60);
  const std::vector<SeenRequest> seen = script_.seen();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_GE(seen[0].frameNumber, 2);
  EXPECT_LE(seen[0].frameNumber, static_cast<int>(c.windowSize) + 1);
  for (std::size_t k = 1; k < seen.size(); ++k) {
    const int gap = seen[k].frameNumber - seen[k - 1].frameNumber;
    EXPECT_GE(gap, c.minGap) << k;
    EXPECT_LE(gap, c.maxGap) << k;
  }
  for (const SeenRequest& request : seen) {
    ASSERT_FALSE(request.trailFrames.empty());
    EXPECT_EQ(request.trailFrames[0], request.frameNumber);
    for (std::size_t i = 1; i < request.trailFrames.size(); ++i) {
      EXPECT_LT(request.trailFrames[i], request.trailFrames[i - 1]);
    }
    // Only the oldest pose sent has no uncertainty of its own.
    const std::size_t last = request.trailFrames.size() - 1;
    EXPECT_TRUE(request.positionCovariances[last].isZero(0.0));
    if (last > 0) {
      EXPECT_GT(request.positionCovariances[0].trace(), 0.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestSchedule,
                         ::testing::Values(ScheduleCase{"Defaults", 8, 1, 8, 8},
                                           ScheduleCase{"EveryFrame", 0, 1, 1, 1},
                                           ScheduleCase{"WindowOfFour", 8, 4, 6, 9}),
                         [](const ::testing::TestParamInfo<ScheduleCase>& info) {
                           return info.param.name;
                         });

// Without a delay, a request sent at once carries every trail frame but the oldest: the first
// one (frame 2, its trail holding frames 1 and 0 and the trail's initial frame) gives its current
// pose and frame 1's with the uncertainty relative to the next older one, and frame 0's pose
// without one. Tracks without a world position have no depth.
TEST_F(SlamCouplingTest, RequestsWithoutDelayCarryTheWholeTrail) {
  session_.parameters.slam.delayFrames = 0;
  session_.parameters.slam.keyframeCandidateInterval = 0;
  build();
  run(4);
  const std::vector<SeenRequest> seen = script_.seen();
  ASSERT_FALSE(seen.empty());
  const SeenRequest& first = seen[0];
  EXPECT_EQ(first.frameNumber, 2);
  ASSERT_EQ(first.trailFrames, (std::vector<int>{2, 1, 0}));
  for (int k = 0; k < 2; ++k) {
    EXPECT_GT(first.positionCovariances[k].trace(), 0.0) << k;
    EXPECT_GT(first.orientationSpreads[k](0, 0), 0.0) << k;
    EXPECT_EQ(first.orientationSpreads[k],
              (first.orientationSpreads[k](0, 0) * Eigen::Matrix3d::Identity()).eval())
        << k;
  }
  EXPECT_TRUE(first.positionCovariances[2].isZero(0.0));
  EXPECT_TRUE(first.orientationSpreads[2].isZero(0.0));
  // The still device's tracks have no triangulated position.
  ASSERT_GE(seen.size(), 2u);
  ASSERT_FALSE(seen[1].trackDepths.empty());
  for (float depth : seen[1].trackDepths) EXPECT_EQ(depth, -1.0f);
}

// A result whose first key frame has already left the trail ties the frames through the first key
// frame that is still there, not through a pose of another frame.
TEST_F(SlamCouplingTest, TheAlignmentUsesTheKeyFrameThatIsInTheTrail) {
  script_.staleFirstKeyFrame = true;
  build();
  run(30);
  ASSERT_FALSE(script_.seen().empty());
  EXPECT_TRUE(transformer_->odometryToSlam.isApprox(kOdometryToMap, 1e-6))
      << transformer_->odometryToSlam;
}

// Results that SLAM does not call ready are applied (their map points come back) but leave the
// map frame where it is; the first ready result ties it.
TEST_F(SlamCouplingTest, OnlyReadyResultsTieTheMapFrame) {
  script_.ready = false;
  odometry::SlamBridge* bridge = nullptr;
  odometry_.build([&](std::unique_ptr<odometry::SlamBridge> inner) {
    bridge = inner.get();
    return inner;
  });
  const std::vector<int> results = run(30);
  EXPECT_GE(std::count(results.begin(), results.end(), 2), 2);
  EXPECT_FALSE(bridge->slamReady());
  EXPECT_TRUE(transformer_->odometryToSlam.isIdentity()) << transformer_->odometryToSlam;
  EXPECT_TRUE(transformer_->slamToOdometry.isIdentity());
  ASSERT_EQ(bridge->slamPoints().size(), kPointsInOdometry.size());
  EXPECT_LT((bridge->slamPoints()[0].position - transformed(kOdometryToMap, kPointsInOdometry[0]))
                .norm(),
            1e-6);

  {
    std::lock_guard<std::mutex> lock(script_.mutex);
    script_.ready = true;
  }
  run(10);
  EXPECT_TRUE(bridge->slamReady());
  EXPECT_TRUE(transformer_->odometryToSlam.isApprox(kOdometryToMap, 1e-6))
      << transformer_->odometryToSlam;
}

TEST_F(SlamCouplingTest, ALostResultMakesTheOdometryLostWithoutAnyKeyFrame) {
  script_.lostWithoutKeyFrames = true;
  build();
  const std::vector<StillDeviceSession::Step> steps = session_.runFrames(12);
  const std::vector<SeenRequest> seen = script_.seen();
  ASSERT_FALSE(seen.empty());
  // Results are taken as soon as they are ready: here in the frame that sends the request.
  const int answered = seen[0].frameNumber + 8;
  for (const StillDeviceSession::Step& step : steps) {
    if (step.output.tag > answered) break;
    EXPECT_EQ(step.output.status == static_cast<int>(odometry::OutputStatus::LOST),
              step.output.tag == answered)
        << step.output.tag;
  }
  EXPECT_TRUE(transformer_->odometryToSlam.isIdentity());
}

TEST_F(SlamCouplingTest, TheTrailMustOutlastTheWaitForAResult) {
  session_.parameters.odometry.cameraTrailLength = 13;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { build(); }),
            "Quorlis error: Invalid SLAM config: odometry.cameraTrailLength (13) <= "
            "slam.delayFrames (8) + slam.waitForResultsFrames (4) + 1");
  session_.parameters.odometry.cameraTrailLength = 14;
  EXPECT_NO_THROW(build());
}

// The refusal comes before the SLAM object is made, so before the trail check too; without SLAM
// the switch is no concern of the bridge.
TEST_F(SlamCouplingTest, ATrackerModeSlamCannotFollowIsRefusedOnlyWithSlam) {
  session_.parameters.tracker.slamIncompatibleTracker = true;
  session_.parameters.odometry.cameraTrailLength = 13;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { build(); }), "Quorlis error: x:1968");
  session_.parameters.slam.useSlam = false;
  EXPECT_NO_THROW(build());
}

// Hands the frames to the real bridge, after letting the test change what one frame hands over:
// the frame set and the tracking status.
class EditingBridge : public tools::ForwardingSlamBridge {
 public:
  using Scans = std::vector<std::shared_ptr<util::LidarSample>>;
  // (frame set, tracking status, lidar scans handed on); told afterwards whether a request was
  // made.
  using Edit = std::function<void(std::shared_ptr<tracker::FrameSet>&, int&, Scans&)>;
  using Told = std::function<void(int frameNumber, bool requestMade)>;
  // (frame number, the tracking result handed on).
  using EditTracking = std::function<void(int frameNumber, odometry::TrackingResult&)>;

  EditingBridge(std::unique_ptr<odometry::SlamBridge> inner, Edit edit, Told told,
                EditTracking editTracking)
      : ForwardingSlamBridge(std::move(inner)),
        edit_(std::move(edit)),
        told_(std::move(told)),
        editTracking_(std::move(editTracking)) {}

  bool processFrame(const Eigen::Vector3d& gyroscope, odometry::Ekf& filter,
                    odometry::FrameTrail& frameTrail, odometry::EkfPoseTrail& poseTrail,
                    odometry::GlobalPoseFusion* globalPoseFusion,
                    odometry::VisualUpdate& visualUpdate, int trackingStatus,
                    const std::shared_ptr<tracker::FrameSet>& frameSet,
                    const std::vector<std::shared_ptr<util::LidarSample>>& lidarSamples,
                    const std::vector<tracker::CameraFrame*>& cameras,
                    const odometry::TrackingResult& tracking, bool frameUsable, bool& requestMade,
                    bool& lost) override {
    std::shared_ptr<tracker::FrameSet> handed = frameSet;
    int status = trackingStatus;
    Scans scans = lidarSamples;
    if (edit_) edit_(handed, status, scans);
    odometry::TrackingResult tracks = tracking;
    if (editTracking_) editTracking_(frameSet->sequenceNumber, tracks);
    const bool applied = ForwardingSlamBridge::processFrame(
        gyroscope, filter, frameTrail, poseTrail, globalPoseFusion, visualUpdate, status, handed,
        scans, cameras, tracks, frameUsable, requestMade, lost);
    if (told_) told_(frameSet->sequenceNumber, requestMade);
    return applied;
  }

 private:
  Edit edit_;
  Told told_;
  EditTracking editTracking_;
};

CoupledOdometry::Wrap editing(EditingBridge::Edit edit, EditingBridge::Told told = nullptr,
                              EditingBridge::EditTracking editTracking = nullptr) {
  return [edit, told, editTracking](std::unique_ptr<odometry::SlamBridge> inner) {
    return std::make_unique<EditingBridge>(std::move(inner), edit, told, editTracking);
  };
}

// A window of four cut short midway: right after two candidates in a row comes a frame that
// offers SLAM nothing. The waiting candidates go back to the pool, and from then on every frame is
// sent on its own; the SLAM input store never runs out.
TEST_F(SlamCouplingTest, ASwitchToSingleRequestsWithCandidatesWaitingKeepsThePoolFree) {
  constexpr int kFrames = 12000;
  session_.parameters.slam.slamCandidateWindowSize = 4;
  int candidatesInARow = 0;
  int switchFrame = -1;
  odometry_.build(editing(
      [&](std::shared_ptr<tracker::FrameSet>& frameSet, int&, EditingBridge::Scans&) {
        if (switchFrame >= 0 || frameSet->sequenceNumber < kFrames / 2 || candidatesInARow < 2) {
          return;
        }
        switchFrame = frameSet->sequenceNumber;
        frameSet = session_.unusableFrameSet(frameSet->time);
        frameSet->sequenceNumber = switchFrame;
      },
      [&](int, bool requestMade) { candidatesInARow = requestMade ? candidatesInARow + 1 : 0; }));
  ASSERT_NO_THROW(session_.runFrames(kFrames));
  ASSERT_GE(switchFrame, kFrames / 2);
  std::size_t before = 0;
  std::size_t after = 0;
  for (const SeenRequest& request : script_.seen()) {
    (request.frameNumber < switchFrame ? before : after) += 1;
  }
  EXPECT_GT(before, static_cast<std::size_t>(kFrames / 2 / 9));
  // Every frame after the switch but the last eight, which are still held back.
  EXPECT_EQ(after, static_cast<std::size_t>(kFrames - 9 - switchFrame));
}

// While the odometry is not tracking, the frames that leave the delay queue are dropped.
TEST_F(SlamCouplingTest, FramesDueWhileNotTrackingAreNotSent) {
  odometry_.build(
      editing([](std::shared_ptr<tracker::FrameSet>& frameSet, int& status, EditingBridge::Scans&) {
        if (frameSet->sequenceNumber == 18) status = static_cast<int>(odometry::OutputStatus::LOST);
      }));
  run(40);
  std::vector<int> sent;
  for (const SeenRequest& request : script_.seen()) sent.push_back(request.frameNumber);
  // Frame 10 was due at frame 18; frame 18, not tracking, makes no candidate, so 19 does.
  EXPECT_EQ(sent, (std::vector<int>{2, 19, 27}));
}

// A frame whose tracking gave no track (the tracker's first frames only detect) is no candidate:
// SLAM's first key frame would share no map point with the next ones. The first request is the
// first tracked frame with tracks, and the schedule counts from it.
TEST_F(SlamCouplingTest, FramesWithoutTracksAreNoCandidates) {
  odometry_.build(editing(nullptr, nullptr, [](int frame, odometry::TrackingResult& tracking) {
    if (frame < 4 || frame == 12) tracking.tracks.clear();
  }));
  run(40);
  std::vector<int> sent;
  for (const SeenRequest& request : script_.seen()) sent.push_back(request.frameNumber);
  EXPECT_EQ(sent, (std::vector<int>{4, 13, 21, 29}));
}

// With at most two requests in flight, a frame becomes a candidate while two are in flight and
// not while three are. Results are awaited, so request n is in flight from frame n + 8 until it
// is served at frame n + 12.
TEST_F(SlamCouplingTest, TheInFlightLimitHoldsCandidatesBack) {
  session_.parameters.slam.keyframeCandidateInterval = 0;
  session_.parameters.slam.slamInFlightLimit = 2;
  session_.parameters.slam.nonBlockingSlamResults = false;
  build();
  run(60);
  std::vector<int> sent;
  for (const SeenRequest& request : script_.seen()) sent.push_back(request.frameNumber);
  ASSERT_GE(sent.size(), 4u);
  const auto inFlightAt = [&](int frame) {
    int count = 0;
    for (int n : sent) count += n + 8 <= frame - 1 && frame - 1 < n + 12;
    return count;
  };
  int skipped = 0;
  for (int frame = sent.front(); frame <= sent.back(); ++frame) {
    const bool isSent = std::find(sent.begin(), sent.end(), frame) != sent.end();
    EXPECT_EQ(isSent, inFlightAt(frame) <= 2) << frame;
    skipped += !isSent;
  }
  EXPECT_GT(skipped, 0);
}

// With one request at a time, a frame of keypoints with descriptors (here handed over while not
// tracking, so that it makes no candidate) warns at each such frame.
TEST_F(SlamCouplingTest, DescriptorFramesWarnOfTheSwitchWhileSendingOneRequestAtATime) {
  session_.parameters.slam.keyframeCandidateInterval = 0;
  odometry_.build(
      editing([](std::shared_ptr<tracker::FrameSet>& frameSet, int& status, EditingBridge::Scans&) {
        if (frameSet->sequenceNumber % 2 == 0) return;
        std::unique_ptr<tracker::FrameSetConfig> layout = frameSet->config->clone();
        layout->descriptorKind = tracker::FrameDescriptorKind::ORB;
        auto withDescriptors = std::make_shared<tracker::FrameSet>();
        withDescriptors->config = std::move(layout);
        withDescriptors->sequenceNumber = frameSet->sequenceNumber;
        frameSet = withDescriptors;
        status = static_cast<int>(odometry::OutputStatus::LOST);
      }));
  ::testing::internal::CaptureStderr();
  run(6);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  const std::string warning = "Quorlis WARN: Switching SLAM mode.\n";
  std::size_t count = 0;
  for (std::size_t at = warnings.find(warning); at != std::string::npos;
       at = warnings.find(warning, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << warnings;
}

// A scan of `points` points 2 m ahead of the lidar, from `start` over 10 ms.
std::shared_ptr<util::LidarSample> scanOf(std::int32_t model, double start, int points) {
  auto scan = std::make_shared<util::LidarSample>();
  scan->model = model;
  scan->time = start;
  scan->endTime = start + 0.01;
  for (int k = 0; k < points; ++k) {
    util::LidarPoint point;
    point.x = 2.0f;
    point.y = 0.1f * static_cast<float>(k);
    point.time = start + 0.001 * k;
    point.valid = 1;
    scan->points.push_back(point);
  }
  return scan;
}

// Only scans of the selected lidar are queued, and scans older than the oldest trail pose leave
// the queue; each request takes the next queued scan.
TEST_F(SlamCouplingTest, RequestsCarryScansOfTheSelectedLidarOnly) {
  constexpr std::int32_t kSelected = 2;
  constexpr std::int32_t kOther = 0;
  session_.parameters.odometry.lidarModel = kSelected;
  session_.parameters.odometry.lidarColumnStep = 1;
  session_.parameters.lidars.push_back({kSelected, odometry::kIdentityMatrix4d});
  session_.parameters.lidars.push_back({kOther, odometry::kIdentityMatrix4d});
  odometry_.build(
      editing([](std::shared_ptr<tracker::FrameSet>& frameSet, int&, EditingBridge::Scans& scans) {
        const double t = frameSet->time;
        scans.push_back(scanOf(kOther, t - 0.05, 7));
        scans.push_back(scanOf(kSelected, t - 100.0, 9));
        scans.push_back(scanOf(kSelected, t - 0.05, 5));
      }));
  run(30);
  const std::vector<SeenRequest> seen = script_.seen();
  ASSERT_GE(seen.size(), 2u);
  for (const SeenRequest& request : seen) EXPECT_EQ(request.lidarPoints, 5u) << request.frameNumber;
}

// A scan that starts before the filter's oldest trail pose leaves the queue unseen: the next
// request neither compensates nor publishes it, also when it is the only scan queued (the lidar
// module itself passes over old scans only while newer ones wait). A scan within the trail goes
// with the next request.
TEST_F(SlamCouplingTest, AScanOlderThanTheTrailIsNotSent) {
  session_.parameters.odometry.lidarColumnStep = 1;
  session_.parameters.lidars.push_back({0, odometry::kIdentityMatrix4d});
  for (const double age : {100.0, 0.01}) {
    const bool stale = age > 1.0;
    CoupledOdometry odometry;
    odometry.session.parameters = session_.parameters;
    // Requests of frames 2 and 10, sent at frames 10 and 18; the scan comes with frame 12.
    odometry.build(editing(
        [age](std::shared_ptr<tracker::FrameSet>& frameSet, int&, EditingBridge::Scans& scans) {
          if (frameSet->sequenceNumber == 12) scans.push_back(scanOf(0, frameSet->time - age, 5));
        }));
    const auto sink = std::make_shared<test_support::RecordingVisualizationSink>();
    const std::shared_ptr<odometry::VisualizationSink> holder = sink;
    odometry.session.backend->setVisualizationSink(holder);
    odometry.session.runFrames(19);
    const std::vector<SeenRequest> seen = odometry.script.seen();
    ASSERT_EQ(seen.size(), 2u) << age;
    EXPECT_EQ(seen[1].lidarPoints, stale ? 0u : 5u) << age;
    const auto raw = std::count_if(sink->pointClouds.begin(), sink->pointClouds.end(),
                                   [](const auto& cloud) { return cloud.rawScan; });
    EXPECT_EQ(raw, stale ? 0 : 1) << age;
  }
}

// A global pose kept by the global pose fusion goes with the first request whose frame is not
// older than it, matched to the trail; the other requests carry none.
TEST_F(SlamCouplingTest, AGlobalPoseGoesWithTheNextRequest) {
  build();
  run(4);
  odometry::GlobalPoseSample pose;
  pose.time = session_.time() - 0.05;
  pose.position = session_.backend->filter().position();
  pose.positionCovariance = 0.01 * Eigen::Matrix3d::Identity();
  session_.process(session_.sample(session_.time()), {pose});
  run(30);
  const std::vector<SeenRequest> seen = script_.seen();
  ASSERT_GE(seen.size(), 3u);
  // Frame 2's request is older than the pose (given after frame 3); frame 10's takes it.
  EXPECT_EQ(seen[0].frameNumber, 2);
  EXPECT_EQ(seen[1].frameNumber, 10);
  for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k].globalPoseMatched, k == 1) << k;
}

// The map points of the last result in odometry coordinates; the track table skips the point
// without a track but counts it.
TEST_F(SlamCouplingTest, MapPointsWithoutATrackAreKeptButNotLookedUp) {
  odometry::SlamBridge* bridge = nullptr;
  odometry_.build([&](std::unique_ptr<odometry::SlamBridge> inner) {
    bridge = inner.get();
    return inner;
  });
  run(12);
  ASSERT_FALSE(script_.seen().empty());
  const std::vector<odometry::SlamPoint>& points = bridge->slamPoints();
  ASSERT_EQ(points.size(), kPointsInOdometry.size());
  for (std::size_t k = 0; k < points.size(); ++k) {
    EXPECT_EQ(points[k].trackId, kPointTracks[k]);
    EXPECT_LT((points[k].position - kPointsInOdometry[k]).norm(), 1e-6) << k;
  }
  const odometry::TrackToSlamPoint expected = {{3, 0}, {7, 2}};
  EXPECT_EQ(bridge->trackToSlamPoint(), expected);
  EXPECT_TRUE(bridge->slamReady());
}

// The host's SLAM debug sink of the core reaches the SLAM core the bridge's SLAM object makes.
TEST_F(SlamCouplingTest, TheSlamCoreGetsTheHostsDebugSink) {
  class SinkWithSlamViews : public test_support::RecordingVisualizationSink {
   public:
    slam::DebugSink* slamDebugSink(int index) override { return index == 0 ? &core : &job; }
    slam::DebugSink core;
    slam::DebugSink job;
  };
  build();
  const auto sink = std::make_shared<SinkWithSlamViews>();
  const std::shared_ptr<odometry::VisualizationSink> holder = sink;
  session_.backend->setVisualizationSink(holder);
  run(12);
  ASSERT_FALSE(script_.seen().empty());
  std::lock_guard<std::mutex> lock(script_.mutex);
  EXPECT_EQ(script_.coreDebugSink, &sink->core);
}

}  // namespace
