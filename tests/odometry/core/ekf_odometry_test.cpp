// EKF odometry back end: the frame step's decisions, outputs at trigger times with their
// interpolation, the status line, rebuilding over the same session, the order of the calls on a
// visualisation sink, provisional outputs, physical covariances and the per-sample warnings.

#include "odometry/core/ekf_odometry.h"

#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/core/internal/frame_decision.h"
#include "odometry/core/tracking_status.h"
#include "odometry/ekf/ekf.h"
#include "odometry/initialization/vio_init.h"
#include "odometry/visual_update/frame_trail.h"
#include "parameters/parameters.h"
#include "tests/odometry/core/still_device_session.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/recording_visualization_sink.h"
#include "tests/support/room_tour.h"
#include "tests/support/tracker_session.h"

namespace {

using odometry::FrameDecision;
using odometry::FramePath;
using odometry::MotionClass;
using odometry_test::StillDeviceSession;

// --- The frame step's decision table ---

struct DecisionCase {
  int frameIndex;
  int interval;
  std::size_t trailFrames;
  MotionClass motion;
  int lastUsedCount;
  bool slamRequestMade;
  bool doUpdate;
  bool keepPrevious;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* os) {
  *os << "frame " << c.frameIndex << ", interval " << c.interval << ", trail " << c.trailFrames
      << ", motion " << static_cast<int>(c.motion) << ", last used " << c.lastUsedCount << ", SLAM request "
      << (c.slamRequestMade ? "on" : "off");
}

class FrameDecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(FrameDecisionTest, UpdateFramesAndTheFateOfThePreviousFrame) {
  const DecisionCase& c = GetParam();
  const FrameDecision decision = odometry::decideFrame(
      c.frameIndex, c.interval, c.trailFrames, c.motion, c.lastUsedCount, c.slamRequestMade);
  EXPECT_EQ(decision.doUpdate, c.doUpdate);
  EXPECT_EQ(decision.keepPrevious, c.keepPrevious);
}

constexpr MotionClass STILL = MotionClass::STATIONARY;
constexpr MotionClass NO_REF = MotionClass::NO_REFERENCE;
constexpr MotionClass MOVING = MotionClass::MOVING;

INSTANTIATE_TEST_SUITE_P(
    Table, FrameDecisionTest,
    ::testing::Values(
        // Interval 3: frames 0, 3, 6 update; frame 1 only while the trail holds one frame.
        DecisionCase{0, 3, 5, MOVING, 4, false, true, true},
        DecisionCase{3, 3, 5, MOVING, 4, false, true, true},
        DecisionCase{6, 3, 5, MOVING, 4, false, true, true},
        DecisionCase{1, 3, 5, MOVING, 4, false, false, false},
        DecisionCase{1, 3, 1, MOVING, 4, false, true, true},
        DecisionCase{-3, 3, 5, MOVING, 4, false, true, true},  // signed remainder
        // Update frames drop the previous frame only when it looked stationary after an update
        // that accepted tracks and without a pending SLAM request.
        DecisionCase{4, 1, 5, STILL, 4, false, true, false},
        DecisionCase{4, 1, 5, NO_REF, 4, false, true, true},
        DecisionCase{4, 1, 5, STILL, 0, false, true, true},
        DecisionCase{4, 1, 5, STILL, 4, true, true, true},
        // Other frames keep it only after an empty update or a SLAM request.
        DecisionCase{4, 3, 5, MOVING, 4, false, false, false},
        DecisionCase{4, 3, 5, STILL, 0, false, false, true},
        DecisionCase{4, 3, 5, MOVING, 4, true, false, true}));

struct PathCase {
  bool visualUpdate;
  bool stationary;
  std::size_t trailFrames;
  bool bridge;
  bool slamReady;
  FramePath expected;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) {
  *os << "visual update " << (c.visualUpdate ? "on" : "off") << ", stationary " << (c.stationary ? "on" : "off") << ", trail " << c.trailFrames
      << ", bridge " << (c.bridge ? "on" : "off") << ", SLAM ready " << (c.slamReady ? "on" : "off");
}

class FramePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(FramePathTest, StationaryFullTrailsAndTheVisualUpdateSwitchChooseThePath) {
  const PathCase& c = GetParam();
  odometry::FramePathInputs inputs;
  inputs.visualUpdateEnabled = c.visualUpdate;
  inputs.filterStationary = c.stationary;
  inputs.trailFrames = c.trailFrames;
  inputs.cameraTrailLength = 20;
  inputs.hasSlamBridge = c.bridge;
  inputs.slamReady = c.slamReady;
  EXPECT_EQ(odometry::chooseFramePath(inputs), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FramePathTest,
    ::testing::Values(PathCase{false, true, 21, true, true, FramePath::ADD_WITHOUT_UPDATE},
                      PathCase{false, false, 3, false, false, FramePath::ADD_WITHOUT_UPDATE},
                      PathCase{true, true, 20, false, false, FramePath::UPDATE},
                      PathCase{true, false, 21, false, false, FramePath::UPDATE},
                      PathCase{true, true, 21, false, false, FramePath::NOTHING},
                      PathCase{true, true, 21, true, true, FramePath::BRIDGE_ONLY},
                      PathCase{true, true, 21, true, false, FramePath::ADD_WITHOUT_UPDATE}));

TEST(EkfOdometryConstructionTest, RefusesAVisualUpdateIntervalBelowOne) {
  odometry::Parameters parameters;
  parameters.tracker.useStereo = false;
  parameters.odometry.useEkfInit = false;
  parameters.odometry.visualUpdateInterval = 0;
  EXPECT_THROW(odometry::EkfOdometry::create(parameters, nullptr, nullptr), std::invalid_argument);
}

TEST(EkfOdometryConstructionTest, TheStereoFilterInitialiserRefusesMonoInput) {
  odometry::Parameters parameters;
  parameters.tracker.useStereo = false;
  try {
    odometry::EkfOdometry::create(parameters, nullptr, nullptr);
    FAIL() << "expected an error";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("EkfInit requires -useStereo."), std::string::npos)
        << error.what();
  }
}

// --- The back end driven step by step ---

class EkfOdometryTest : public ::testing::Test {
 protected:
  StillDeviceSession session_;
};

// A stationary filter with a full trail adds no frames (without a SLAM bridge): the newest slot is
// rewritten while the frames behind it stay. With the visual update off, every frame is added.
TEST_F(EkfOdometryTest, AStationaryFilterWithAFullTrailStopsAddingFrames) {
  for (const bool visualUpdate : {true, false}) {
    SCOPED_TRACE(visualUpdate);
    StillDeviceSession session;
    session.parameters.odometry.detectImuStationarity = true;
    session.parameters.odometry.visualUpdateEnabled = visualUpdate;
    session.accelerometerNoise = 0.01;
    session.build();
    const int trailLength = session.parameters.odometry.cameraTrailLength;
    const std::vector<StillDeviceSession::Step> steps = session.runFrames(trailLength + 10);
    for (const StillDeviceSession::Step& step : steps) EXPECT_EQ(step.result, 1);
    ASSERT_TRUE(session.backend->filter().isStationary());
    const odometry::FrameTrail& trail = session.backend->frameTrail();
    const int newest = steps.back().output.tag;
    ASSERT_EQ(trail.frameCount(), static_cast<std::size_t>(trailLength + 1));
    if (visualUpdate) {
      // Frame 0 is the slot of the frame being processed; frame 1 stopped at the frame that filled
      // the trail.
      EXPECT_EQ(trail.frameId(1), trailLength - 1);
      EXPECT_EQ(steps.back().output.poseTrailSize(), trailLength);
      EXPECT_EQ(steps.back().output.poseTrail->front().frameIndex, trailLength - 1);
    } else {
      EXPECT_EQ(trail.frameId(1), newest);
    }
  }
}

// A mono device at rest sees its tracks without parallax: they fit a point at any depth, so they
// measure nothing against the estimate, and the device stays TRACKING for as long as it rests
// (before, each track whose triangulation failed counted as a failed update, and the device was
// LOST within 4 s). A device whose IMU turns while its view stays still is contradicted by its
// tracks and ends LOST.
TEST(EkfOdometryStillViewTest, TracksWithoutParallaxMeasureNothingAndTracksThatDisagreeFail) {
  struct Case {
    const char* name;
    double yawRate;
    bool lost;
  };
  const Case cases[] = {{"at rest", 0.0, false}, {"turning under a still view", 0.3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StillDeviceSession session;
    session.parameters.odometry.trackingStatusMaxTimeWithoutVisualUpdates =
        odometry::Parameters().odometry.trackingStatusMaxTimeWithoutVisualUpdates;
    session.yawRate = c.yawRate;
    session.featureNoise = 0.3;
    session.build();
    const std::vector<StillDeviceSession::Step> steps = session.runFrames(150);
    bool tracked = false;
    bool lost = false;
    for (const StillDeviceSession::Step& step : steps) {
      const auto status = static_cast<odometry::OutputStatus>(step.output.status);
      tracked = tracked || status == odometry::OutputStatus::TRACKING;
      lost = lost || (tracked && status == odometry::OutputStatus::LOST);
    }
    EXPECT_TRUE(tracked);
    EXPECT_EQ(lost, c.lost);
  }
}

TEST_F(EkfOdometryTest, NothingHappensBeforeTheFirstFrameAndTheFilterWaits) {
  session_.build();
  EXPECT_TRUE(session_.backend->isWaitingForInit());
  const StillDeviceSession::Step first = session_.process(session_.sample(0.0));
  EXPECT_EQ(first.result, 0);
  double filterTime = 0.0;
  EXPECT_FALSE(session_.backend->filter().time(filterTime));  // not predicted yet
  EXPECT_EQ(session_.backend->trackingState(), 2);
  const std::vector<StillDeviceSession::Step> steps = session_.runFrames(3);
  EXPECT_FALSE(session_.backend->isWaitingForInit());
  EXPECT_EQ(steps.front().result, 1);
  EXPECT_TRUE(steps.front().output.poseReset == false);  // an initialisation of state 1
  // Without a fixed heading and position the back end stays uninitialised, so the tracking state
  // is 2 even while the tracking status reports tracking.
  EXPECT_FALSE(session_.backend->isInitialized());
  EXPECT_EQ(steps.back().output.status, static_cast<int>(odometry::OutputStatus::TRACKING));
  EXPECT_EQ(session_.backend->trackingState(), 2);
  EXPECT_EQ(session_.backend->filterAuxiliaryValue(1.0, 42.5, 1.0), 42.5);
}

TEST_F(EkfOdometryTest, LargeAccGyroTimeDifferencesOnlyWarn) {
  session_.build();
  session_.runFrames(1);
  for (const auto& [difference, warning] :
       {std::pair{0.025, ""}, std::pair{0.026,
                                        "Quorlis WARN: Large acc-gyro timestamp difference: "
                                        "0.026\n"}}) {
    odometry::SyncedSample sample = session_.sample(session_.time());
    sample.imu.accelerometerTime = sample.imu.time - difference;
    ::testing::internal::CaptureStderr();
    session_.process(sample);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning);
  }
}

// Triggers between the trail poses interpolate; triggers outside them return the current pose.
TEST_F(EkfOdometryTest, OutputsAtTriggerTimesInterpolateAlongThePoseTrail) {
  session_.yawRate = 0.8;
  session_.build();
  odometry::Output single;
  session_.backend->computeOutputAt(single, true, 0.0);
  EXPECT_EQ(single.poseTrailSize(), 0);
  EXPECT_EQ(single.angularVelocity, Eigen::Vector3f::Zero());

  session_.runFrames(4);
  for (int k = 0; k < 10; ++k) session_.next();  // the filter moves on past the newest frame
  double tf = 0.0;
  ASSERT_TRUE(session_.backend->filter().time(tf));
  odometry::Output current;
  session_.backend->computeOutputAt(current, false, tf);
  ASSERT_GE(current.poseTrailSize(), 3);
  const double t0 = current.poseTrailTime(0);
  const double t1 = current.poseTrailTime(1);

  struct Case {
    double t;
    int older;  // trail entry below t; -2: no interpolation
    int newer;  // -1: the current pose
  };
  const double oldest = current.poseTrailTime(current.poseTrailSize() - 1);
  for (const Case& c : {Case{0.5 * (t0 + tf), 0, -1}, Case{0.25 * t1 + 0.75 * t0, 1, 0},
                        Case{oldest - 0.05, -2, -2}, Case{tf, -2, -2}, Case{tf + 0.3, -2, -2}}) {
    SCOPED_TRACE(c.t);
    odometry::Output o;
    session_.backend->computeOutputAt(o, true, c.t);
    EXPECT_EQ(o.time, c.t);
    if (c.older == -2) {
      EXPECT_EQ(o.getPosition(), current.getPosition());
      EXPECT_EQ(o.getOrientation(), current.getOrientation());
      continue;
    }
    const double ta = current.poseTrailTime(c.older);
    const double tb = c.newer < 0 ? tf : current.poseTrailTime(c.newer);
    const double w = (c.t - ta) / (tb - ta);
    const Eigen::Vector3d pa = current.poseTrailPosition(c.older);
    const Eigen::Vector3d pb =
        c.newer < 0 ? current.getPosition() : current.poseTrailPosition(c.newer);
    EXPECT_LT((o.getPosition() - (pa + w * (pb - pa))).norm(), 1e-12);
    const Eigen::Vector4d qa = current.poseTrailOrientation(c.older);
    const Eigen::Vector4d qb =
        c.newer < 0 ? current.getOrientation() : current.poseTrailOrientation(c.newer);
    const Eigen::Quaterniond slerp = Eigen::Quaterniond(qa(0), qa(1), qa(2), qa(3))
                                         .slerp(w, Eigen::Quaterniond(qb(0), qb(1), qb(2), qb(3)));
    EXPECT_LT(
        (o.getOrientation() - Eigen::Vector4d(slerp.w(), slerp.x(), slerp.y(), slerp.z())).norm(),
        1e-12);
    // The turn between the two poses over their time: the yaw rate (world and device z agree).
    EXPECT_NEAR(o.angularVelocity.z(), session_.yawRate, 0.05);
    EXPECT_EQ(o.angularVelocity, odometry::angularVelocityBetween(qa, qb, tb - ta));
  }
  // Without interpolation the angular velocity runs from trail entry 1 to the current pose.
  EXPECT_EQ(current.angularVelocity,
            odometry::angularVelocityBetween(current.poseTrailOrientation(1),
                                             current.getOrientation(), tf - t1));
  EXPECT_NEAR(current.angularVelocity.z(), session_.yawRate, 0.05);
}

TEST_F(EkfOdometryTest, TheStatusLineEndsWithTheTrailSpanAndTheStateName) {
  session_.build();
  session_.runFrames(3);
  const odometry::FrameTrail& trail = session_.backend->frameTrail();
  std::ostringstream span;
  span << trail.frameTime(0) - trail.frameTime(static_cast<int>(trail.frameCount()) - 1);
  const std::string prefix = session_.backend->filter().printCovariance() + ", trail len (s) ";
  ASSERT_EQ(session_.backend->session().trackingStatus->stateName(), "");
  EXPECT_EQ(session_.backend->statusText(), prefix + span.str());
  EXPECT_EQ(span.str(), "0.2");

  session_.backend->session().trackingStatus->setLost(10.0);
  EXPECT_EQ(session_.backend->statusText(), prefix + span.str() + ", LOST");
}

TEST_F(EkfOdometryTest, RecreateKeepsTheSessionAndStartsTheInitialiserOver) {
  session_.build();
  session_.runFrames(4);
  const odometry::OdometrySession& before = session_.backend->session();
  const odometry::TrackingStatus* status = before.trackingStatus.get();
  const auto* window = before.sampleWindow.get();
  const auto* pool = before.pointCloudPool.get();
  const odometry::VioInit* init = before.vioInit.get();
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(status->state(), odometry::TrackingStatus::State::TRACKING);

  session_.backend = odometry::EkfOdometry::recreate(std::move(session_.backend), nullptr, false);
  const odometry::OdometrySession& after = session_.backend->session();
  EXPECT_EQ(after.trackingStatus.get(), status);
  EXPECT_EQ(after.sampleWindow.get(), window);
  EXPECT_EQ(after.pointCloudPool.get(), pool);
  EXPECT_EQ(after.vioInit.get(), init);
  EXPECT_TRUE(session_.backend->isWaitingForInit());
  EXPECT_EQ(status->state(), odometry::TrackingStatus::State::INIT);
  EXPECT_EQ(session_.backend->frameTrail().frameCount(), 1u);
  EXPECT_EQ(session_.runUntilOutput().result, 1);
}

TEST_F(EkfOdometryTest, RecreateWithKeepPoseStartsFromTheLastTrackedPose) {
  session_.yawRate = 0.3;
  session_.build();
  session_.runFrames(4);
  const Eigen::Vector3d tracked = session_.backend->lastTrackedPosition();
  const Eigen::Vector4d orientation = session_.backend->orientation();
  const odometry::VioInit* init = session_.backend->session().vioInit.get();

  session_.backend = odometry::EkfOdometry::recreate(std::move(session_.backend), nullptr, true);
  EXPECT_NE(session_.backend->session().vioInit.get(), init);
  EXPECT_EQ(session_.backend->lastTrackedPosition(), tracked);
  session_.yawRate = 0.0;
  session_.runUntilOutput();
  EXPECT_LT((session_.backend->filter().position() - tracked).norm(), 1e-6);
  // The carried yaw survives on the new level orientation.
  const Eigen::Quaterniond was(orientation(0), orientation(1), orientation(2), orientation(3));
  const Eigen::Vector4d now4 = session_.backend->orientation();
  const Eigen::Quaterniond now(now4(0), now4(1), now4(2), now4(3));
  EXPECT_LT(was.angularDistance(now), 0.01);
}

TEST_F(EkfOdometryTest, TheSinkSeesEachStepsCallsInTheirOrder) {
  session_.build();
  auto sink = std::make_shared<test_support::RecordingVisualizationSink>();
  const std::shared_ptr<odometry::VisualizationSink> empty;
  session_.backend->setVisualizationSink(empty);
  session_.runFrames(2);
  std::shared_ptr<odometry::VisualizationSink> holder = sink;
  session_.backend->setVisualizationSink(holder);

  const auto withoutTasks = [&] {
    std::vector<std::string> calls;
    for (const std::string& call : sink->sequence) {
      if (call != "addTask") calls.push_back(call);
    }
    sink->sequence.clear();
    return calls;
  };
  StillDeviceSession::Step step;
  for (;;) {
    sink->sequence.clear();
    step = session_.next();
    if (step.hadFrame) break;
    EXPECT_EQ(withoutTasks(), std::vector<std::string>{"addImuSample"});
  }
  EXPECT_EQ(withoutTasks(), (std::vector<std::string>{"addImuSample", "addFrameSet",
                                                      "addOutputMotion", "addOdometryPose"}));
  EXPECT_EQ(sink->record.updateTime(odometry::VisualizationUpdate::FRAME), step.time);
  // The tracking status got the sink too: its evaluation of the frame reached the record.
  EXPECT_EQ(sink->record.trackingQualityTime, step.time);
  EXPECT_EQ(sink->odometryPoses.back().position, step.output.getPosition());
}

TEST_F(EkfOdometryTest, AFrameSetWithoutUsableInputGivesNoOutputButTakesTheNewestSlot) {
  session_.build();
  auto sink = std::make_shared<test_support::RecordingVisualizationSink>();
  std::shared_ptr<odometry::VisualizationSink> holder = sink;
  session_.backend->setVisualizationSink(holder);
  session_.runFrames(3);
  const std::size_t frames = session_.backend->frameTrail().frameCount();
  const int framesSeen = sink->count("addFrameSet");

  odometry::SyncedSample sample = session_.sample(session_.time());
  sample.frameSet = session_.unusableFrameSet(sample.imu.time);
  sample.frameSet->sequenceNumber = 1000;
  ASSERT_FALSE(sample.frameSet->hasUsableInput());
  const StillDeviceSession::Step step = session_.process(sample);
  EXPECT_EQ(step.result, 0);
  EXPECT_EQ(step.output.poseTrail, nullptr);
  EXPECT_EQ(sink->count("addFrameSet"), framesSeen + 1);
  EXPECT_EQ(session_.backend->frameTrail().frameCount(), frames);
  EXPECT_EQ(session_.backend->frameTrail().frameId(0), 1000);
}

// Global pose samples after initialisation reach a global pose fusion module made on demand when
// one of its switches is on, and are ignored otherwise.
TEST_F(EkfOdometryTest, GlobalPosesNeedAFusionSwitch) {
  for (const bool fusion : {false, true}) {
    SCOPED_TRACE(fusion);
    StillDeviceSession session;
    session.parameters.odometry.useGlobalPoseFusion = fusion;
    session.parameters.odometry.expectGlobalPoseInput = false;
    session.build();
    session.runFrames(2);
    // Samples with an orientation: the first aligns, the second updates the position.
    odometry::GlobalPoseSample pose;
    pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
    pose.positionCovariance = 0.01 * Eigen::Matrix3d::Identity();
    StillDeviceSession::Step step;
    for (int k = 0; k < 2; ++k) {
      pose.time = session.backend->frameTrail().frameTime(1);  // the newest processed frame
      step = session.process(session.sample(session.time()), {pose});
    }
    EXPECT_EQ(session.backend->session().globalPoseFusion != nullptr, fusion);
    EXPECT_EQ(step.output.globalStatus, fusion ? static_cast<int>(odometry::GlobalStatus::GNSS)
                                               : static_cast<int>(odometry::GlobalStatus::VIO));
    // An aligned fusion module initialises the back end.
    EXPECT_EQ(session.backend->isInitialized(), fusion);
  }
}

// An initial pose from the engine's source goes to the VIO initialiser as a global pose with an
// orientation and marks its input external: the filter starts at that pose with its heading
// fixed, the back end counts as initialised, and the tracking status is charged a
// re-initialisation.
TEST_F(EkfOdometryTest, AnExternalInitialPoseStartsTheFilterThereAsAReinitialisation) {
  session_.build();
  const Eigen::Quaterniond imuToWorld(Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitZ()));
  odometry::InitialPose pose;
  pose.time = 0.0;
  pose.position = Eigen::Vector3d(1, 2, 3);
  pose.orientation =
      Eigen::Vector4d(imuToWorld.w(), imuToWorld.x(), imuToWorld.y(), imuToWorld.z());
  session_.backend->addInitPose(pose);
  const StillDeviceSession::Step step = session_.runUntilOutput();
  EXPECT_TRUE(step.output.poseReset);
  EXPECT_TRUE(session_.backend->isInitialized());
  EXPECT_LT((step.output.getPosition() - pose.position).norm(), 1e-9);
  const Eigen::Vector4d q = step.output.getOrientation();
  EXPECT_LT(Eigen::Quaterniond(q(0), q(1), q(2), q(3)).angularDistance(imuToWorld.conjugate()),
            1e-9);
  odometry::TrackingStatus& status = *session_.backend->session().trackingStatus;
  status.updateQuality();
  EXPECT_NEAR(status.componentQualities()[0],
              1.0 - session_.parameters.odometry.trackingStatusReinitPenalty /
                        session_.parameters.odometry.trackingStatusPenaltyMax,
              1e-6);
  // Once initialised, further initial poses are ignored.
  pose.position = Eigen::Vector3d(-5, 0, 0);
  session_.backend->addInitPose(pose);
  EXPECT_FALSE(session_.runUntilOutput().output.poseReset);
}

// Without SLAM coupling a tracking status of 2 is reported as 2 before initialisation, unless
// the not-initialised switch asks for 1.
TEST_F(EkfOdometryTest, TrackingBeforeInitialisationIsReportedAsTheSwitchSays) {
  for (const bool report : {false, true}) {
    SCOPED_TRACE(report);
    StillDeviceSession session;
    session.parameters.odometry.reportUninitializedTracking = report;
    session.build();
    const odometry::Output o = session.runFrames(3).back().output;
    ASSERT_FALSE(session.backend->isInitialized());
    EXPECT_EQ(o.status, static_cast<int>(report ? odometry::OutputStatus::TRACKING_UNINITIALIZED
                                                : odometry::OutputStatus::TRACKING));
    EXPECT_FALSE(o.initialized);
  }
}

TEST_F(EkfOdometryTest, OutsideModulesMovePosesAndKeepFrames) {
  session_.build();
  session_.runFrames(3);
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()));
  const Eigen::Vector4d q(turn.w(), turn.x(), turn.y(), turn.z());
  session_.backend->addPoseMeasurement(Eigen::Vector3d(4, 5, 6), q, -1);
  EXPECT_LT((session_.backend->filter().position() - Eigen::Vector3d(4, 5, 6)).norm(), 1e-9);
  EXPECT_LT((session_.backend->orientation() - q).norm(), 1e-9);

  session_.backend->addKeptFrameId(5, std::nullopt);
  session_.backend->addKeptFrameId(7, std::nullopt);
  EXPECT_EQ(session_.backend->frameTrail().keptFrameIds(), (std::vector<int>{5, 7}));
  session_.backend->addKeptFrameId(9, 6);  // releases the ids below 7
  EXPECT_EQ(session_.backend->frameTrail().keptFrameIds(), (std::vector<int>{7, 9}));
}

// On the room tour the visual update accepts tracks, so frames that are not update frames drop
// their predecessor: with the interval 3 and the device moving, only the frames just before an
// update frame (index 2 modulo 3) stay in the dense part of the trail.
TEST(EkfOdometryRoomTourTest, FramesBetweenUpdateFramesLeaveTheTrail) {
  odometry::Parameters parameters;
  parameters.tracker.useStereo = false;
  parameters.odometry.useEkfInit = false;
  parameters.odometry.visualUpdateInterval = 3;
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  const test_support::RoomTourTrajectory trajectory;
  const std::vector<Eigen::Vector3d> landmarks = test_support::roomLandmarks(1500, 11);
  test_support::CameraSimulator camera(trajectory, {rig.cameras[0]}, {rig.imuToCamera[0]}, 0.5, 3);
  test_support::TrackerSession frames(parameters, {rig.cameras[0]}, {rig.imuToCamera[0]});
  const std::vector<test_support::ImuSample> samples =
      test_support::simulateImu(trajectory, test_support::ImuModel(), 0.0, 5.0);
  auto backend = odometry::EkfOdometry::create(parameters, nullptr, nullptr);
  const odometry::EnuOrigin origin;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    odometry::SyncedSample sample;
    sample.imu.time = samples[k].time;
    sample.imu.accelerometerTime = samples[k].time;
    sample.imu.gyroscope = samples[k].gyroscope;
    sample.imu.accelerometer = samples[k].accelerometer;
    if (k % 10 == 0) {
      std::vector<api::MonoFeature> features;
      for (std::size_t id = 0; id < landmarks.size(); ++id) {
        const auto seen = camera.observe(0, sample.imu.time, landmarks[id], 2.0);
        if (seen) {
          features.push_back({static_cast<int>(id), static_cast<float>(seen->pixel.x()),
                              static_cast<float>(seen->pixel.y())});
        }
      }
      sample.frameSet = frames.frameSet(sample.imu.time, 1, [&](tracker::FrameSet& set) {
        tracker::CameraFrame& frame = *set.frames[0];
        frame.setReady(true);
        frame.setWidth(752);
        frame.setHeight(480);
        frame.camera = rig.cameras[0];
        frame.monoFeatures = features;
      });
    }
    odometry::Output output;
    backend->process(sample, {}, nullptr, origin, nullptr, output);
  }
  // Frames 0 and 1 are the newest frame (its slot and itself); the last `sparseFrameCount`
  // frames are the trail's sparse part, kept from earlier.
  const odometry::FrameTrail& trail = backend->frameTrail();
  const int newest = frames.frameSet(0.0, 1, [](tracker::FrameSet&) {})->sequenceNumber - 1;
  ASSERT_EQ(trail.frameId(0), newest);
  ASSERT_EQ(trail.frameId(1), newest);
  const int dense = static_cast<int>(trail.frameCount()) - parameters.odometry.sparseFrameCount;
  ASSERT_GT(dense, 8);
  for (int i = 2; i < dense; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trail.frameId(i) % 3, 2);
    if (i > 2) {
      EXPECT_EQ(trail.frameId(i - 1) - trail.frameId(i), 3);
    }
  }
}

// A frame set more than the frame-gap limit after the previous one first drops every older
// observation from the trail; with the limit 0 nothing is dropped.
TEST_F(EkfOdometryTest, AFrameGapBeyondTheLimitPrunesTheOlderObservations) {
  for (const double limit : {0.0, 0.5}) {
    SCOPED_TRACE(limit);
    StillDeviceSession session;
    session.parameters.odometry.frameGapLimit = limit;
    session.build();
    session.runFrames(4);
    const odometry::FrameTrail& trail = session.backend->frameTrail();
    ASSERT_FALSE(trail.frameAt(2)->observations.empty());
    // The IMU goes on through the second without frames.
    const double gapEnd = session.time() + 1.0;
    for (double t = session.time(); t < gapEnd - 1e-9; t += 0.005) {
      session.process(session.sample(t));
    }
    odometry::SyncedSample sample = session.sample(gapEnd);
    sample.frameSet = session.frameSet(sample.imu.time);
    ASSERT_EQ(session.process(sample).result, 1);
    // The two frames before the gap, which saw the features (the first ones of the session
    // precede the tracker's first reported tracks).
    for (int i : {2, 3}) EXPECT_EQ(trail.frameAt(i)->observations.empty(), limit > 0.0) << i;
  }
}

// An initialiser that never initialises but has a pose to show.
class ProvisionalInit : public odometry::VioInit {
 public:
  void reset() override {}
  bool isInitialized() const override { return false; }
  void addGlobalPose(const odometry::GlobalPoseSample&) override {}
  void addMagnetometer(const Eigen::Vector3d&, double, double) override {}
  void addHeading(const odometry::HeadingSample&) override {}
  void addVelocity(const odometry::VelocitySample&) override {}
  void setExternalInput(bool) override {}
  int process(const odometry::SyncedSample&, odometry::VioInitResult&) override { return 0; }
  bool pendingPose(Eigen::Vector3d& position, Eigen::Vector4d& orientation,
                   Eigen::Matrix3d& covariance) const override {
    position = Eigen::Vector3d(1, 2, 3);
    orientation = Eigen::Vector4d(0, 1, 0, 0);
    covariance = 0.25 * Eigen::Matrix3d::Identity();
    return true;
  }
  void setSharedObject(odometry::VisualizationSink*) override {}
};

TEST_F(EkfOdometryTest, AWaitingInitialiserWithAPoseGivesProvisionalOutputs) {
  for (const bool provisional : {false, true}) {
    SCOPED_TRACE(provisional);
    StillDeviceSession session;
    session.parameters.odometry.provisionalOutputs = provisional;
    session.build();
    session.backend->session().vioInit = std::make_unique<ProvisionalInit>();
    auto sink = std::make_shared<test_support::RecordingVisualizationSink>();
    std::shared_ptr<odometry::VisualizationSink> holder = sink;
    session.backend->setVisualizationSink(holder);

    EXPECT_EQ(session.next().result, 0);  // no frame set
    const std::vector<StillDeviceSession::Step> steps = session.runFrames(2);
    if (!provisional) {
      EXPECT_EQ(steps.back().result, 0);
      EXPECT_EQ(sink->count("addOdometryPose"), 0);
      continue;
    }
    const StillDeviceSession::Step& step = steps.back();
    EXPECT_EQ(step.result, 1);
    const odometry::Output& o = step.output;
    EXPECT_EQ(o.time, step.time);
    EXPECT_EQ(o.tag, 1);
    EXPECT_EQ(o.getPosition(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(o.getOrientation(), Eigen::Vector4d(0, 1, 0, 0));
    EXPECT_EQ(o.getPositionCovariance(), 0.25 * Eigen::Matrix3d::Identity());
    EXPECT_EQ(o.getVelocityCovariance(), 0.01 * Eigen::Matrix3d::Identity());
    EXPECT_EQ(o.status, static_cast<int>(odometry::OutputStatus::TRACKING));
    EXPECT_EQ(o.trackingQuality, 1.0f);
    EXPECT_FALSE(o.initialized);  // no local-frame origin
    EXPECT_FALSE(o.hasEnuReference);
    EXPECT_EQ(sink->count("addFrameSet"), 2);
    EXPECT_EQ(sink->odometryPoses.back().time, step.time);
    double filterTime = 0.0;
    EXPECT_FALSE(session.backend->filter().time(filterTime));
  }
}

// The filter stores covariances times noiseScale²; the output carries physical ones, so right
// after initialisation it reports the configured prior deviations.
TEST_F(EkfOdometryTest, AnInitialisedFilterReportsItsPhysicalPriorCovariances) {
  session_.build();
  const odometry::Output o = session_.runFrames(1).front().output;
  const odometry::OdometryParameters& p = session_.parameters.odometry;
  ASSERT_GT(p.noiseScale, 1.0);
  const auto near = [](double actual, double expected) {
    return std::abs(actual - expected) <= 1e-6 * expected;
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_PRED2(near, o.getPositionCovariance()(i, i),
                 p.initialPositionStd * p.initialPositionStd);
    EXPECT_PRED2(near, o.getGyroscopeBiasVariance()(i),
                 p.initialGyroscopeBiasStd * p.initialGyroscopeBiasStd);
    EXPECT_PRED2(near, o.getAccelerometerBiasVariance()(i),
                 p.initialAccelerometerBiasStd * p.initialAccelerometerBiasStd);
  }
  const double s = p.noiseScale * p.noiseScale;
  EXPECT_TRUE(o.getVelocityCovariance().isApprox(
      session_.backend->filter().velocityCovariance() / s, 1e-12));
}

TEST(EkfOdometrySlamSwitchTest, UseSlamWithoutABridgeFailsNamingTheParameter) {
  odometry::Parameters parameters;
  parameters.tracker.useStereo = false;
  parameters.odometry.useEkfInit = false;
  parameters.slam.useSlam = true;
  try {
    odometry::EkfOdometry::create(parameters, nullptr, nullptr);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("useSlam"), std::string::npos) << error.what();
  }
}

}  // namespace
