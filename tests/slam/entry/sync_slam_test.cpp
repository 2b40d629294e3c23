#include "slam/entry/sync_slam.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "mesh/mesh_data.h"
#include "odometry/core/mapper_output_sink.h"
#include "parameters/parameters.h"
#include "quorlis/mapping.h"
#include "slam/entry/async_slam.h"
#include "slam/entry/internal/sync_slam_core.h"
#include "slam/files/map_files.h"
#include "slam/map/debug_sink.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/gate.h"
#include "tests/support/loop_map.h"
#include "tests/support/room_clouds.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/temporary_directory.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"
#include "util/profiler.h"

namespace slam {
namespace {

using test_support::errorOf;

// A camera-to-world pose: at `position`, turned by `degrees` about the x axis (which moves the
// optical axis by that angle).
util::Transform cameraPose(const Eigen::Vector3d& position, double degrees = 0.0) {
  return util::Transform::make(position, Eigen::Quaterniond(Eigen::AngleAxisd(
                                             degrees * M_PI / 180.0, Eigen::Vector3d::UnitX())));
}

// Records the order of the debug-map calls.
class CallLog : public DebugSink {
 public:
  void beginMap() override { calls.push_back("beginMap"); }
  void setMap(const SlamMap&) override { calls.push_back("setMap"); }
  void publishFrames(const std::vector<tracker::CameraFrame*>& frames,
                     std::int32_t keyFrameId) override {
    calls.push_back("frames " + std::to_string(keyFrameId) + " " + std::to_string(frames.size()));
  }
  void publishKeyFrame(std::int32_t id, const Matrix4&, std::uint64_t& flags, double) override {
    calls.push_back("keyFrame " + std::to_string(id) + " " + std::to_string(flags));
  }
  void publishLink(std::int32_t a, std::int32_t b, std::int32_t kind) override {
    calls.push_back("link " + std::to_string(a) + " " + std::to_string(b) + " " +
                    std::to_string(kind));
  }
  void publishMapPoint(std::int32_t id, const MapPoint&, std::uint64_t& flags) override {
    calls.push_back("point " + std::to_string(id) + " " + std::to_string(flags));
  }
  void publishLoopEstimate(const LoopDiagnostics&) override { calls.push_back("loopEstimate"); }
  void reportStatus(std::int32_t code) override {
    calls.push_back("status " + std::to_string(code));
  }
  void endMap() override { calls.push_back("endMap"); }

  std::vector<std::string> calls;
};

// One pinhole camera with a blank image, so the step finds nothing to track: every key frame is
// placed by the odometry's trail alone.
class SyncSlamTest : public ::testing::Test {
 protected:
  SyncSlamTest() { frameSet = frameSetAt(0.0); }

  std::shared_ptr<const tracker::FrameSet> frameSetAt(double time) {
    const std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
    auto frames = std::make_shared<tracker::FrameSet>();
    frames->reset(0, layout, time);
    frames->resize(1);
    tracker::CameraFrame& frame = *frames->frames[0];
    frame.setReady(true);
    frame.camera = tracker::createCamera(
        test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 300, 300, 160, 120), 320,
        240);
    frame.bitmap = util::Bitmap::createZeroed(320, 240, quorlis::ColorFormat::GRAY);
    layout->rebuild(*frames, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
    return frames;
  }

  // The request of frame n at time n with the camera at `pose`; its trail reaches back over the
  // frames requested before (newest first, at most 4 entries).
  Slam::Input request(std::int32_t n, const util::Transform& pose) {
    history[n] = pose;
    Slam::Input input;
    input.frameSet = frameSetAt(n);
    input.frameNumber = n;
    for (auto it = history.rbegin(); it != history.rend() && input.trailPoses.size() < 4; ++it) {
      if (it->first > n) continue;
      Slam::TrailPose& trail = input.trailPoses.emplace_back();
      trail.cameraPose = util::Transform::toMatrix(util::Transform::inverse(it->second));
      trail.orientationSpread = Eigen::Matrix3d::Identity() * 1e-4;
      trail.positionCovariance = Eigen::Matrix3d::Identity() * 1e-4;
      trail.time = it->first;
      trail.frameNumber = it->first;
    }
    return input;
  }

  // Key frames along x, 1 m apart: none is ever culled.
  Slam::Input walk(std::int32_t n) { return request(n, cameraPose({1.0 * n, 0, 1})); }

  // The walk's request with the odometry's tracks, each described, of three points 3 m ahead of
  // the first two key frames (at x = 0.3, 0.5 and 0.7 m; track ids 0, 1, 2).
  Slam::Input walkWithTracks(std::int32_t n) {
    Slam::Input input = walk(n);
    tracker::TrackDescriptors& descriptors = input.descriptors;
    descriptors.descriptorLength = 32;
    for (int i = 0; i < 3; ++i) {
      const Eigen::Vector3d inCamera =
          Eigen::Vector3d(0.3 + 0.2 * i, 0, 4) - Eigen::Vector3d(n, 0, 1);
      tracker::Feature& track = input.tracks.emplace_back();
      track.id = i;
      track.cameraIndex = {0, -1};
      track.status = {tracker::Feature::Status::TRACKED, tracker::Feature::Status::NONE};
      track.pixel[0] = {static_cast<float>(300 * inCamera.x() / inCamera.z() + 160),
                        static_cast<float>(300 * inCamera.y() / inCamera.z() + 120)};
      track.depth = static_cast<float>(inCamera.norm());
      tracker::TrackDescriptors::Entry& entry = descriptors.entries.emplace_back();
      entry.hasFirst = true;
      entry.first = static_cast<std::uint64_t>(i);
      descriptors.attributes.emplace_back();
      descriptors.bytes.insert(descriptors.bytes.end(), 32, static_cast<std::uint8_t>(17 * i));
    }
    return input;
  }

  std::unique_ptr<SyncSlamCore> make(DebugSink* sink = nullptr) {
    history.clear();
    auto core = createSyncSlam(parameters, walk(0), nullptr, sink);
    return std::unique_ptr<SyncSlamCore>(static_cast<SyncSlamCore*>(core.release()));
  }

  std::vector<std::int32_t> keyFrameIds(SlamMap& map) {
    std::vector<std::int32_t> ids;
    for (const auto& entry : map.keyFrames()) ids.push_back(entry.first);
    return ids;
  }

  odometry::Parameters parameters;
  std::shared_ptr<const tracker::FrameSet> frameSet;
  std::map<std::int32_t, util::Transform> history;
  Slam::Result result;
  test_support::TemporaryDirectory folder;
};

// A map with key frames 3 and 12 that both observe map point 41.
void saveSmallMap(const std::string& path, bool brokenChain = false) {
  std::unique_ptr<SlamMap> map = SlamMap::create();
  CameraRecord& camera = map->addCamera(0);
  const double pinhole[4] = {300.0, 300.0, 160.0, 120.0};
  camera.model = createCameraModel(kPinholeModelKind, pinhole, 4);
  for (const std::int32_t id : {3, 12}) {
    KeyFrame& keyFrame = map->addKeyFrame(id);
    keyFrame.time = id;
    keyFrame.frameNumber = id;
    keyFrame.pose = cameraPose({0.1 * id, 0, 1});
  }
  // A predecessor must be older; the broken chain says otherwise.
  if (brokenChain) map->keyFrame(3, false).time = 20.0;
  map->setPreviousKeyFrame(12, 3);
  map->addMapPoint(41).position = Eigen::Vector3d(0, 0, 3);
  for (const std::int32_t id : {3, 12}) {
    Observation& observation = map->addObservation(id, 41);
    observation.entries = {{0, 160.0f, 120.0f}};
  }
  saveMap(*map, path);
}

std::unique_ptr<SlamMap> loaded(const std::string& path) {
  std::unique_ptr<SlamMap> map = SlamMap::create();
  loadMap(*map, path, false);
  return map;
}

TEST_F(SyncSlamTest, ConstructionRefusals) {
  struct Case {
    const char* what;
    std::function<void(odometry::Parameters&)> set;
    std::string error;
  };
  const std::string missing = folder / "missing.bin";
  const std::vector<Case> cases = {
      {"load without fixedMap (the file is not read)",
       [&](odometry::Parameters& p) { p.slam.mapLoadPath = missing; },
       "Quorlis error: mapLoadPath requires: -fixedMap"},
      {"missing map file",
       [&](odometry::Parameters& p) {
         p.slam.mapLoadPath = missing;
         p.slam.fixedMap = true;
       },
       "Quorlis error: failed to open " + missing + " for reading"},
  };
  for (const Case& c : cases) {
    odometry::Parameters p;
    c.set(p);
    EXPECT_EQ(errorOf([&] { createSyncSlam(p, walk(0), nullptr, nullptr); }), c.error) << c.what;
  }

  // A first frame set without a selected frame.
  Slam::Input empty = walk(0);
  auto frames = std::make_shared<tracker::FrameSet>();
  frames->reset(0, tracker::FrameSetConfig::create(), 0.0);
  empty.frameSet = frames;
  EXPECT_THROW(createSyncSlam(parameters, empty, nullptr, nullptr), std::out_of_range);
}

TEST_F(SyncSlamTest, ALoadedMapSetsTheNextIdsAndKeepsItsKeyFramesAtTeardown) {
  const std::string mapPath = folder / "small.bin";
  saveSmallMap(mapPath);
  parameters.slam.mapLoadPath = mapPath;
  parameters.slam.fixedMap = true;
  parameters.slam.mapSavePath = folder / "saved.bin";
  CallLog log;
  {
    std::unique_ptr<SyncSlamCore> core = make(&log);
    EXPECT_EQ(core->nextMapPointId(), 42);
    EXPECT_TRUE(core->isMapLoaded());
    EXPECT_FALSE(core->isTracking());
    // Nothing to relocalise against in a blank image: the key frame (id 13) is discarded.
    core->process(walk(1), result);
    EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "frames 13 1"), 1);
    EXPECT_FALSE(result.ready);
    EXPECT_EQ(keyFrameIds(core->map()), (std::vector<std::int32_t>{3, 12}));
    // The relocalization that gave up left the key frame where the odometry put it.
    ASSERT_EQ(result.keyFrames.size(), 1u);
    EXPECT_LT((result.keyFrames[0].cameraPose - walk(1).trailPoses[0].cameraPose).norm(), 1e-12);
  }
  // The default trimming of three key frames removes none of the loaded map's own.
  EXPECT_EQ(keyFrameIds(*loaded(folder / "saved.bin")), (std::vector<std::int32_t>{3, 12}));
}

TEST_F(SyncSlamTest, LoadedMapsThatAreEmptyOrBroken) {
  parameters.slam.fixedMap = true;
  const std::string emptyPath = folder / "empty.bin";
  saveMap(*SlamMap::create(), emptyPath);
  parameters.slam.mapLoadPath = emptyPath;
  std::unique_ptr<SyncSlamCore> core = make();
  EXPECT_FALSE(core->isMapLoaded());
  EXPECT_TRUE(core->isTracking());
  EXPECT_EQ(core->nextMapPointId(), 1);
  core->process(walk(1), result);
  EXPECT_EQ(keyFrameIds(core->map()), (std::vector<std::int32_t>{1}));

  const std::string brokenPath = folder / "broken.bin";
  saveSmallMap(brokenPath, true);
  parameters.slam.mapLoadPath = brokenPath;
  const std::string error = errorOf([&] { make(); });
  EXPECT_EQ(error.rfind("Quorlis error: map file " + brokenPath + " is inconsistent (", 0), 0u)
      << error;
}

TEST_F(SyncSlamTest, TeardownTrimsTheNewestKeyFramesBeforeSaving) {
  struct Case {
    std::int32_t dropNewest;
    std::vector<std::int32_t> kept;
  };
  for (const Case& c : {Case{3, {1, 2}}, Case{0, {1, 2, 3, 4, 5}}, Case{9, {}}}) {
    parameters.slam.dropNewestKeyFrames = c.dropNewest;
    parameters.slam.mapSavePath = folder / ("trim" + std::to_string(c.dropNewest) + ".bin");
    {
      std::unique_ptr<SyncSlamCore> core = make();
      for (std::int32_t n = 0; n < 5; ++n) core->process(walk(n), result);
      EXPECT_EQ(keyFrameIds(core->map()).size(), 5u);
    }
    EXPECT_EQ(keyFrameIds(*loaded(parameters.slam.mapSavePath)), c.kept)
        << "dropNewestKeyFrames " << c.dropNewest;
  }

  // The trimming stops at a key frame with a loop edge, so that the saved map keeps the loop.
  for (const bool fromNewer : {true, false}) {
    parameters.slam.dropNewestKeyFrames = 3;
    parameters.slam.mapSavePath = folder / (fromNewer ? "loopFrom.bin" : "loopTo.bin");
    {
      std::unique_ptr<SyncSlamCore> core = make();
      for (std::int32_t n = 0; n < 5; ++n) core->process(walk(n), result);
      if (fromNewer) {
        core->map().addLoopClosure(4, 1);
      } else {
        core->map().addLoopClosure(2, 4);
      }
    }
    const std::unique_ptr<SlamMap> saved = loaded(parameters.slam.mapSavePath);
    EXPECT_EQ(keyFrameIds(*saved), (std::vector<std::int32_t>{1, 2, 3, 4}));
    EXPECT_TRUE(fromNewer ? saved->hasLoopClosure(4, 1) : saved->hasLoopClosure(2, 4));
  }

  // With the defaults nothing is written.
  {
    const test_support::TemporaryDirectory workingFolder;
    {
      const test_support::WorkingDirectory inFolder(workingFolder.path());
      parameters = odometry::Parameters();
      std::unique_ptr<SyncSlamCore> core = make();
      for (std::int32_t n = 0; n < 5; ++n) core->process(walk(n), result);
    }
    EXPECT_TRUE(std::filesystem::is_empty(workingFolder.path()));
  }

  // A save that fails is reported, not thrown.
  parameters.slam.mapSavePath = folder / "no/such/folder/map.bin";
  testing::internal::CaptureStderr();
  make().reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis ERROR: saving the map to " + parameters.slam.mapSavePath +
                " failed: Quorlis error: failed to open " + parameters.slam.mapSavePath +
                " for writing\n");

  // So is a key-frame file that cannot be written, after the map was saved.
  parameters.slam.mapSavePath = folder / "saved.bin";
  parameters.slam.keyFrameJsonPath = folder / "no/such/folder/key_frames.json";
  testing::internal::CaptureStderr();
  make().reset();
  const std::string report = testing::internal::GetCapturedStderr();
  const std::string prefix =
      "Quorlis ERROR: writing the key frames to " + parameters.slam.keyFrameJsonPath + " failed: ";
  EXPECT_EQ(report.rfind(prefix, 0), 0u) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << report;
  EXPECT_TRUE(std::filesystem::exists(parameters.slam.mapSavePath));
}

// The odometry's outputs stand off the map by as much as their tie to it lets them; the saved map
// is moved by the shift that puts its newest kept key frame where the outputs had it, so that a
// run relocalised in it continues the outputs' coordinates. Only the shift is taken (a tie that
// also turns leaves the key frames' orientations as they are), and without a tie in the requests
// the map is saved as it stands. Each case against the same walk saved without a tie.
TEST_F(SyncSlamTest, TheSavedMapStandsWhereTheOutputsPutItsNewestKeyFrame) {
  Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
  shift.topRightCorner<3, 1>() = Eigen::Vector3d(0.02, -0.03, 0.01);
  Eigen::Matrix4d turnAndShift = shift;
  turnAndShift.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(10.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  struct Case {
    const char* name;
    std::optional<Eigen::Matrix4d> tie;
    std::int32_t dropNewest;
  };
  for (const Case& c : {Case{"no tie", std::nullopt, 0}, Case{"a shift", shift, 0},
                        Case{"a turn and a shift, the two newest dropped", turnAndShift, 2}}) {
    SCOPED_TRACE(c.name);
    parameters.slam.dropNewestKeyFrames = c.dropNewest;
    const auto save = [&](const std::string& name, const std::optional<Eigen::Matrix4d>& tie) {
      parameters.slam.mapSavePath = folder / name;
      {
        std::unique_ptr<SyncSlamCore> core = make();
        for (std::int32_t n = 0; n < 5; ++n) {
          Slam::Input input = walkWithTracks(n);
          input.odometryToOutput = tie;
          core->process(input, result);
        }
      }
      return loaded(parameters.slam.mapSavePath);
    };
    const std::unique_ptr<SlamMap> plain = save("plain.bin", std::nullopt);
    const std::unique_ptr<SlamMap> tied = save("tied.bin", c.tie);
    ASSERT_EQ(keyFrameIds(*tied), keyFrameIds(*plain));
    ASSERT_GT(plain->mapPointCount(), 0u);
    Eigen::Vector3d expected = Eigen::Vector3d::Zero();
    if (c.tie) {
      const Eigen::Vector3d newest = plain->keyFramesReversed().begin()->second.pose.translation;
      expected = (*c.tie * newest.homogeneous()).head<3>() - newest;
    }
    for (const auto& [id, keyFrame] : plain->keyFrames()) {
      const util::Transform& moved = tied->keyFrame(id, false).pose;
      EXPECT_LT((moved.translation - keyFrame.pose.translation - expected).norm(), 1e-9) << id;
      EXPECT_LT(moved.rotation.angularDistance(keyFrame.pose.rotation), 1e-9) << id;
    }
    for (const auto& [id, point] : plain->mapPoints()) {
      EXPECT_LT((tied->mapPoint(id).position - point.position - expected).norm(), 1e-9) << id;
    }
  }
}

// The teardown has the online calibration write its result when the engine has a calibration
// document and the adjustments estimate an extrinsic; five key frames give no snapshot.
TEST_F(SyncSlamTest, TeardownWritesTheCalibrationResultWithADocumentAndEstimatedExtrinsics) {
  struct Case {
    std::string calibrationJson;
    bool translation;
    bool rotation;
    bool written;
  };
  int run = 0;
  for (const Case& c : {Case{"{}", true, false, true}, Case{"{}", false, true, true},
                        Case{"{}", false, false, false}, Case{"", true, true, false}}) {
    parameters.calibrationJson = c.calibrationJson;
    parameters.slam.slamEstimateExtrinsicTranslation = c.translation;
    parameters.slam.slamEstimateExtrinsicRotation = c.rotation;
    parameters.slam.calibrationOutputPath = folder / ("calibration" + std::to_string(run++));
    {
      std::unique_ptr<SyncSlamCore> core = make();
      for (std::int32_t n = 0; n < 5; ++n) core->process(walk(n), result);
    }
    EXPECT_EQ(std::filesystem::exists(parameters.slam.calibrationOutputPath), c.written)
        << "run " << run;
    if (!c.written) continue;
    std::ifstream in(parameters.slam.calibrationOutputPath);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text,
              R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})");
  }
}

TEST_F(SyncSlamTest, AnEmptyTrailIsAConsistencyError) {
  std::unique_ptr<SyncSlamCore> core = make();
  Slam::Input input = walk(1);
  input.trailPoses.clear();
  EXPECT_EQ(errorOf([&] { core->process(input, result); }), "Quorlis error: x:913");
}

TEST_F(SyncSlamTest, AStepClearsTheResultItIsGiven) {
  std::unique_ptr<SyncSlamCore> core = make();
  result.ready = result.lost = result.chainFlag = true;
  result.mapPoints.resize(3);
  result.keyFrames.resize(7);
  result.keyFrames[2].keypoints.resize(4);
  result.mesh = std::make_shared<const mapping::MeshData>();
  core->process(walk(0), result);
  EXPECT_FALSE(result.ready);
  EXPECT_FALSE(result.lost);
  EXPECT_FALSE(result.chainFlag);
  EXPECT_TRUE(result.mapPoints.empty());
  ASSERT_EQ(result.keyFrames.size(), 1u);
  EXPECT_EQ(result.keyFrames[0].frameId, 0);
  EXPECT_TRUE(result.keyFrames[0].keypoints.empty());
  EXPECT_EQ(result.mesh, nullptr);
}

TEST_F(SyncSlamTest, StepsCountProfilerFramesAndTimeTheirParts) {
  util::slamProfiler = std::make_unique<util::Profiler>("SLAM", false);
  {
    std::unique_ptr<SyncSlamCore> core = make();
    for (std::int32_t n = 0; n < 3; ++n) core->process(walk(n), result);
  }
  const std::string averages = util::slamProfiler->printPerFrameAverages();
  util::slamProfiler.reset();
  EXPECT_NE(averages.find("Frame count: 3\n"), std::string::npos) << averages;
  for (const char* part :
       {"SyncSlam::addKeyFrame", "SyncSlam::attemptLoopClosure", "SyncSlam::localMapTracking",
        "SyncSlam::bundleAdjust", "SyncSlam::fillResult", "SyncSlam::keyFrameDecision"}) {
    EXPECT_NE(averages.find(part), std::string::npos) << part;
  }
}

TEST_F(SyncSlamTest, ThePreviousKeyFrameIsCulledNearAnOlderOneOnly) {
  struct Case {
    double metres;
    double degrees;
    bool loopEdge;
    bool culled;
  };
  for (const Case& c : {Case{0.1, 20, false, true}, Case{0.2, 20, false, false},
                        Case{0.1, 40, false, false}, Case{0.1, 20, true, false}}) {
    std::unique_ptr<SyncSlamCore> core = make();
    core->process(request(0, cameraPose({0, 0, 1})), result);
    core->process(request(1, cameraPose({2, 0, 1})), result);
    // Key frame 3 returns near key frame 1; it is judged when key frame 4 comes.
    core->process(request(2, cameraPose({c.metres, 0, 1}, c.degrees)), result);
    if (c.loopEdge) core->map().addLoopClosure(3, 1);
    core->process(request(3, cameraPose({4, 0, 1})), result);
    const std::vector<std::int32_t> expected =
        c.culled ? std::vector<std::int32_t>{1, 2, 4} : std::vector<std::int32_t>{1, 2, 3, 4};
    EXPECT_EQ(keyFrameIds(core->map()), expected)
        << c.metres << " m, " << c.degrees << " deg" << (c.loopEdge ? ", with a loop edge" : "");
  }
}

TEST_F(SyncSlamTest, GlobalAdjustmentsComeEveryIntervalOfKeptKeyFrames) {
  parameters.slam.checkTracking = false;
  struct Case {
    std::uint32_t interval;
    // The third key frame comes back next to the first, so the fourth step culls it.
    bool culling;
    std::set<std::int32_t> globalSteps;
  };
  for (const Case& c : {Case{2, false, {3, 5}}, Case{2, true, {3, 6}}, Case{0, false, {}}}) {
    parameters.slam.globalBaInterval = c.interval;
    CallLog log;
    std::unique_ptr<SyncSlamCore> core = make(&log);
    std::set<std::int32_t> globalSteps;
    for (std::int32_t n = 0; n < 7; ++n) {
      log.calls.clear();
      core->process(n == 2 && c.culling ? request(n, cameraPose({0.1, 0, 1})) : walk(n), result);
      // A global adjustment takes in every key frame, the step's own too (without points it
      // stops there); the disabled local one takes in none.
      const std::string own = "keyFrame " + std::to_string(n + 1) + " ";
      for (const std::string& call : log.calls) {
        if (call.rfind(own, 0) == 0 && (std::stoull(call.substr(own.size())) & 1)) {
          globalSteps.insert(n);
        }
      }
    }
    EXPECT_EQ(globalSteps, c.globalSteps)
        << "interval " << c.interval << (c.culling ? ", one key frame culled" : "");
  }
}

TEST_F(SyncSlamTest, ARequestThatHoldsTrackingTriesNoLoopButCommits) {
  parameters.slam.checkTracking = false;
  CallLog log;
  std::unique_ptr<SyncSlamCore> core = make(&log);
  core->process(walk(0), result);
  log.calls.clear();
  Slam::Input held = walk(1);
  held.holdTracking = true;
  core->process(held, result);
  EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "status 0"), 0);
  EXPECT_TRUE(result.ready);
  EXPECT_EQ(keyFrameIds(core->map()), (std::vector<std::int32_t>{1, 2}));
}

TEST_F(SyncSlamTest, ResultFramesFollowTheTrackingCheck) {
  // Tracking check off: every step counts as tracked and lists up to 5 key frames, newest first.
  parameters.slam.checkTracking = false;
  std::unique_ptr<SyncSlamCore> core = make();
  for (std::int32_t n = 0; n < 7; ++n) {
    core->process(walk(n), result);
    EXPECT_TRUE(result.ready);
    ASSERT_EQ(result.keyFrames.size(), std::min<std::size_t>(n + 1, 5)) << n;
    for (std::size_t i = 0; i < result.keyFrames.size(); ++i) {
      const Slam::Result::KeyFrame& frame = result.keyFrames[i];
      EXPECT_EQ(frame.frameId, n - static_cast<int>(i));
      EXPECT_EQ(frame.time, n - static_cast<double>(i));
      EXPECT_LT((frame.cameraPose - walk(frame.frameId).trailPoses[0].cameraPose).norm(), 1e-9);
    }
  }

  // The check fails on a blank image: one entry, from the committed key frame; never ready.
  parameters.slam.checkTracking = true;
  core = make();
  for (std::int32_t n = 0; n < 3; ++n) {
    core->process(walk(n), result);
    EXPECT_FALSE(result.ready);
    ASSERT_EQ(result.keyFrames.size(), 1u);
    EXPECT_EQ(result.keyFrames[0].frameId, n);
    EXPECT_TRUE(result.mapPoints.empty());
  }
  EXPECT_EQ(keyFrameIds(core->map()).size(), 3u) << "committed although not tracked";
}

TEST_F(SyncSlamTest, AnObservationWithoutNormalizedCoordinatesIsLeftOutOfTheFrames) {
  parameters.slam.checkTracking = false;
  std::unique_ptr<SyncSlamCore> core = make();
  core->process(walkWithTracks(0), result);
  ASSERT_EQ(result.mapPoints.size(), 3u);
  // Key frame 1's observation of the middle point now names a camera whose model unprojects
  // nothing.
  SlamMap& map = core->map();
  const double zeros[4] = {0, 0, 0, 0};
  map.addCamera(7).model = createCameraModel(kPinholeModelKind, zeros, 4);
  std::int32_t middle = -1;
  for (Observation& observation : map.observationsOf(1)) {
    if (std::abs(map.mapPoint(observation.mapPointId).position.x() - 0.5) < 1e-3) {
      middle = observation.mapPointId;
      observation.entries.at(0).cameraId = 7;
    }
  }
  ASSERT_NE(middle, -1);

  core->process(walkWithTracks(1), result);
  ASSERT_EQ(result.keyFrames.size(), 2u);
  ASSERT_EQ(result.mapPoints.size(), 3u);
  EXPECT_EQ(result.keyFrames[0].keypoints.size(), 3u);
  EXPECT_EQ(result.keyFrames[1].keypoints.size(), 2u);
  for (const Slam::Result::MapPoint& point : result.mapPoints) {
    std::vector<std::size_t> frames;
    for (const auto& [frame, keypoint] : point.observations) {
      frames.push_back(frame);
      // The keypoint points back at its map point, in normalized coordinates of its frame.
      const Slam::Result::Keypoint& seen = result.keyFrames[frame].keypoints.at(keypoint);
      EXPECT_EQ(&result.mapPoints.at(seen.mapPointIndex), &point);
      const double x = point.position.x() - static_cast<double>(1 - frame);
      EXPECT_NEAR(seen.normalized.x(), x / 3.0, 1e-4);
    }
    const std::vector<std::size_t> expected =
        point.id == middle ? std::vector<std::size_t>{0} : std::vector<std::size_t>{0, 1};
    EXPECT_EQ(frames, expected) << "map point " << point.id;
  }
}

TEST_F(SyncSlamTest, TheWholeMapGoesIntoTheResultWhenAsked) {
  parameters.slam.resultWholeMap = true;
  for (const bool checkTracking : {true, false}) {
    // The blank images fail the check; without it the step counts as tracked.
    parameters.slam.checkTracking = checkTracking;
    std::unique_ptr<SyncSlamCore> core = make();
    core->process(walkWithTracks(0), result);
    core->process(walkWithTracks(1), result);
    std::vector<std::int32_t> ids;
    for (const auto& entry : core->map().mapPoints()) ids.push_back(entry.first);
    std::vector<std::int32_t> listed;
    for (const Slam::Result::MapPoint& point : result.mapPoints) {
      listed.push_back(point.id);
      EXPECT_EQ(point.trackId, -1);
      EXPECT_EQ(point.position, core->map().mapPoint(point.id).position);
      EXPECT_EQ(point.observations.size(), checkTracking ? 0u : 2u);
    }
    EXPECT_EQ(listed, ids);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(result.keyFrames.size(), checkTracking ? 1u : 2u);
  }
}

TEST_F(SyncSlamTest, RegistrationOfTheRequestCloudsPlacesTheKeyFrame) {
  // Two views into a corner of the room with a box, the odometry's second one 4 cm and 1° off;
  // each request carries the cloud its camera saw, in its own coordinates.
  const test_support::Scene room = test_support::roomScene();
  const std::shared_ptr<const tracker::Camera> camera = tracker::createCamera(
      test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 300, 300, 160, 120), 320,
      240);
  const auto view = [](const Eigen::Vector3d& eye) {
    return util::Transform::fromMatrix(
        test_support::lookAt(eye, Eigen::Vector3d(3.5, 3.0, 0.8), Eigen::Vector3d(0, 0, 1))
            .matrix());
  };
  const util::Transform first = view({0.5, 0.5, 1.5});
  const util::Transform second = view({0.8, 0.6, 1.5});
  const util::Transform odometryError = util::Transform::make(
      Eigen::Vector3d(0.05, -0.03, 0.0),
      Eigen::Quaterniond(Eigen::AngleAxisd(1.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ())));
  const util::Transform drifted = util::Transform::compose(odometryError, second);
  std::mt19937_64 random(5);
  const auto cloud = [&](const util::Transform& pose) {
    return *test_support::renderRoomCloud(room, *camera, util::Transform::identity(), pose, {},
                                          random);
  };
  const PointCloudData firstCloud = cloud(first);
  const PointCloudData secondCloud = cloud(second);

  parameters.slam.checkTracking = false;
  parameters.slam.keyFramePointCloudFromRequest = true;
  struct Case {
    bool icp;
    bool betweenKeyFrames;
    bool placed;
  };
  for (const Case& c :
       {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    parameters.slam.icpEnabled = c.icp;
    parameters.slam.icpBetweenKeyFrames = c.betweenKeyFrames;
    history.clear();
    Slam::Input input = request(0, first);
    input.lidarCloud = firstCloud;
    std::unique_ptr<SyncSlamCore> core(
        static_cast<SyncSlamCore*>(createSyncSlam(parameters, input, nullptr, nullptr).release()));
    core->process(input, result);
    input = request(1, drifted);
    input.lidarCloud = secondCloud;
    core->process(input, result);
    const util::Transform pose =
        util::Transform::inverse(util::Transform::fromMatrix(result.keyFrames.at(0).cameraPose));
    const double error = (pose.translation - second.translation).norm();
    EXPECT_EQ(result.chainFlag, c.placed) << c.icp << c.betweenKeyFrames;
    if (c.placed) {
      EXPECT_LT(error, 0.01);
      EXPECT_LT(pose.rotation.angularDistance(second.rotation), 0.2 * M_PI / 180.0);
    } else {
      // Where the odometry put it.
      EXPECT_NEAR(error, (drifted.translation - second.translation).norm(), 1e-9);
    }
  }
}

TEST_F(SyncSlamTest, AnchoringMakesTheResultReadyBeyondTheAnchoringDistance) {
  parameters.slam.checkTracking = false;
  parameters.slam.useAbsolutePosePrior = true;
  parameters.slam.absolutePositionAnchoring = true;
  testing::internal::CaptureStderr();
  std::unique_ptr<SyncSlamCore> core = make();
  testing::internal::GetCapturedStderr();
  struct Step {
    bool hasSource;
    double x;  // position of the absolute pose sample
    bool ready;
  };
  // No source before the anchor; the anchor; a source inside 30 m; one beyond; then no source.
  const std::vector<Step> steps = {{false, 0, false},   {true, 0, false},   {false, 0, false},
                                   {true, 29.5, false}, {true, 30.5, true}, {false, 0, true}};
  for (std::size_t n = 0; n < steps.size(); ++n) {
    Slam::Input input = walk(static_cast<std::int32_t>(n));
    input.globalPoseMatch.valid = steps[n].hasSource;
    input.globalPoseMatch.time = n;
    input.globalPoseMatch.position = Eigen::Vector3d(steps[n].x, 1.0, 0.0);
    input.globalPoseMatch.positionCovariance = Eigen::Matrix3d::Identity();
    core->process(input, result);
    EXPECT_EQ(result.ready, steps[n].ready) << "step " << n;
  }
}

// A host that receives mapper outputs, keeping each output's key-frame count and final flag.
class MapperOutputLog : public odometry::MapperOutputSink {
 public:
  bool hasMapperCallback() const override { return true; }
  void addMapperOutput(std::shared_ptr<const odometry::MapperOutputDelivery> delivery) override {
    outputs.emplace_back(delivery->output->map->keyFrames.size(), delivery->output->finalMap);
  }
  std::vector<std::pair<std::size_t, bool>> outputs;
};

TEST_F(SyncSlamTest, MapperOutputsGrowByKeyFrameAndTheFinalMapComesLast) {
  parameters.slam.checkTracking = false;
  MapperOutputLog host;
  {
    auto core = createSyncSlam(parameters, walk(0), &host, nullptr);
    history.clear();
    for (std::int32_t n = 0; n < 5; ++n) core->process(walk(n), result);
  }
  // One output per step, then the final one, after the newest three were dropped.
  const std::vector<std::pair<std::size_t, bool>> expected = {{1, false}, {2, false}, {3, false},
                                                              {4, false}, {5, false}, {2, true}};
  EXPECT_EQ(host.outputs, expected);

  // The same through the SLAM object, whose destruction ends the run after the worker stopped.
  for (const bool worker : {true, false}) {
    parameters.slam.slamWorkerThread = worker;
    MapperOutputLog asyncHost;
    {
      std::unique_ptr<Slam> slam = createAsyncSlam(parameters, &asyncHost);
      history.clear();
      for (std::int32_t n = 0; n < 5; ++n) {
        const std::shared_ptr<Slam::AsyncResult> pending =
            slam->submit(std::make_shared<const Slam::Input>(walk(n)));
        pending->future.get();
      }
    }
    EXPECT_EQ(asyncHost.outputs, expected) << (worker ? "with" : "without") << " the worker";
  }
}

// A host that refuses the final mapper output.
class RefusingHost : public odometry::MapperOutputSink {
 public:
  bool hasMapperCallback() const override { return true; }
  void addMapperOutput(std::shared_ptr<const odometry::MapperOutputDelivery> delivery) override {
    if (delivery->output->finalMap) throw std::runtime_error("the host has gone");
    ++outputs;
  }
  int outputs = 0;
};

TEST_F(SyncSlamTest, AFinalMapperOutputThatFailsIsReportedAndTheKeyFramesAreStillWritten) {
  parameters.slam.checkTracking = false;
  parameters.slam.mapSavePath = folder / "map.bin";
  parameters.slam.keyFrameJsonPath = folder / "key_frames.json";
  RefusingHost host;
  auto core = createSyncSlam(parameters, walk(0), &host, nullptr);
  history.clear();
  for (std::int32_t n = 0; n < 5; ++n) core->process(walk(n), result);
  testing::internal::CaptureStderr();
  core.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis ERROR: publishing the final mapper output failed: the host has gone\n");
  EXPECT_EQ(host.outputs, 5);
  EXPECT_EQ(keyFrameIds(*loaded(parameters.slam.mapSavePath)), (std::vector<std::int32_t>{1, 2}));
  EXPECT_FALSE(test_support::fileBytes(parameters.slam.keyFrameJsonPath).empty());
}

TEST_F(SyncSlamTest, TheDenseReconstructionGetsMapperOutputsWithoutAHostCallback) {
  parameters.slam.checkTracking = false;
  parameters.slam.denseReconstructionEnabled = true;
  std::unique_ptr<SyncSlamCore> core = make();
  // Its meshes come back with the results once a run on the published map has finished.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kPatience;
  std::int32_t n = 0;
  core->process(walk(n++), result);
  while (result.mesh == nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    core->process(walk(n++), result);
  }
  EXPECT_NE(result.mesh, nullptr);
}

TEST_F(SyncSlamTest, DebugMapStreamOrder) {
  parameters.slam.checkTracking = false;
  CallLog log;
  std::unique_ptr<SyncSlamCore> core = make(&log);
  core->process(walk(0), result);
  log.calls.clear();
  core->process(walk(1), result);
  // The loop-closure attempt begins (0) and place recognition finds no candidate points (1). Key
  // frame 2 carries an odometry-pose prior (drawn as auxiliary pose -2 with flag 16); with local
  // bundle adjustment off no key frame is adjusted.
  const std::vector<std::string> expected = {
      "status 0",     "status 1",     "beginMap",     "setMap",     "frames 2 1", "keyFrame -2 16",
      "loopEstimate", "keyFrame 1 0", "keyFrame 2 0", "link 2 1 0", "endMap"};
  EXPECT_EQ(log.calls, expected);
}

TEST_F(SyncSlamTest, TheTeardownAdjustsOnlyAMapThatIsWantedAndOnlyInItsRounds) {
  // A loaded map whose key frames sit where a drifting odometry put them, while its points were
  // seen from the true poses: a global adjustment moves them.
  test_support::LoopMapOptions options;
  options.keyFrames = 16;
  options.landmarks = 1500;
  const std::string loadPath = folder / "loop.bin";
  saveMap(*test_support::buildLoopMap(options).map, loadPath);
  const std::unique_ptr<SlamMap> loadedMap = loaded(loadPath);

  struct Case {
    bool finalGlobalBa;
    std::int32_t rounds;
    bool save;
    bool adjusted;
  };
  const std::vector<Case> cases = {
      {true, 1, true, true},   {true, 0, true, false},  {true, -2, true, false},
      {false, 1, true, false}, {true, 1, false, false},
  };
  std::vector<std::string> jsons;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    parameters = odometry::Parameters();
    parameters.slam.fixedMap = true;
    parameters.slam.mapLoadPath = loadPath;
    parameters.slam.finalGlobalBa = c.finalGlobalBa;
    parameters.slam.finalBaIterations = c.rounds;
    parameters.slam.mapSavePath = c.save ? folder / ("saved" + std::to_string(i) + ".bin") : "";
    parameters.slam.keyFrameJsonPath = folder / ("key_frames" + std::to_string(i) + ".json");
    make().reset();
    jsons.push_back(test_support::fileBytes(parameters.slam.keyFrameJsonPath));
    EXPECT_FALSE(jsons.back().empty());
    if (!c.save) continue;
    // The loaded key frames all stay; only an adjustment moves them.
    const std::unique_ptr<SlamMap> saved = loaded(parameters.slam.mapSavePath);
    ASSERT_EQ(keyFrameIds(*saved), keyFrameIds(*loadedMap)) << "case " << i;
    double moved = 0.0;
    for (const auto& [id, keyFrame] : saved->keyFrames()) {
      moved = std::max(
          moved,
          (keyFrame.pose.translation - loadedMap->keyFrame(id, false).pose.translation).norm());
    }
    EXPECT_EQ(moved > 1e-6, c.adjusted) << "case " << i << ": moved " << moved << " m";
  }
  // The key-frame JSON comes after the adjustment: as loaded unless adjusted, also without a map
  // file (no map file and no mapper outputs: no adjustment).
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(jsons[i] == jsons[3], !cases[i].adjusted) << "case " << i;
  }
}

}  // namespace
}  // namespace slam
