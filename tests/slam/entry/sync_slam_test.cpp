#include "slam/entry/sync_slam.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <utility>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "odometry/core/mapper_output_sink.h"
#include "quorlis/mapping.h"
#include "parameters/parameters.h"
#include "slam/entry/internal/sync_slam_core.h"
#include "slam/files/map_files.h"
#include "slam/map/debug_sink.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

namespace slam {
namespace {

using test_support::errorOf;

// A camera-to-world pose: at `position`, turned by `degrees` about the x axis (which moves the
// optical axis by that angle).
util::Transform cameraPose(const Eigen::Vector3d& position, double degrees = 0.0) {
  return util::Transform::make(
      position, Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitX())));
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
      {"markers", [](odometry::Parameters& p) { p.slam.aprilTagsEnabled = true; },
       "Quorlis error: aprilTagsEnabled=true needs the AprilTag marker module, which this build "
       "does not have"},
      {"landmarks", [](odometry::Parameters& p) { p.slam.useLandmarks = true; },
       "Quorlis error: useLandmarks=true needs the landmark anchoring, which this build does not "
       "have"},
      {"submaps", [](odometry::Parameters& p) { p.slam.submapLoopClosureEnabled = true; },
       "Quorlis error: submapLoopClosureEnabled=true needs the submap refinement, which this "
       "build does not have"},
      {"final submaps", [](odometry::Parameters& p) { p.slam.finalSubmapIcp = true; },
       "Quorlis error: finalSubmapIcp=true needs the submap refinement, which this build does "
       "not have"},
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

  // A save that fails is reported, not thrown.
  parameters.slam.mapSavePath = folder / "no/such/folder/map.bin";
  testing::internal::CaptureStderr();
  make().reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis ERROR: saving the map to " + parameters.slam.mapSavePath +
                " failed: Quorlis error: failed to open " + parameters.slam.mapSavePath +
                " for writing\n");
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

TEST_F(SyncSlamTest, ThePreviousKeyFrameIsCulledNearAnOlderOneOnly) {
  struct Case {
    double metres;
    double degrees;
    bool culled;
  };
  for (const Case& c : {Case{0.1, 20, true}, Case{0.2, 20, false}, Case{0.1, 40, false}}) {
    std::unique_ptr<SyncSlamCore> core = make();
    core->process(request(0, cameraPose({0, 0, 1})), result);
    core->process(request(1, cameraPose({2, 0, 1})), result);
    // Key frame 3 returns near key frame 1; it is judged when key frame 4 comes.
    core->process(request(2, cameraPose({c.metres, 0, 1}, c.degrees)), result);
    core->process(request(3, cameraPose({4, 0, 1})), result);
    const std::vector<std::int32_t> expected =
        c.culled ? std::vector<std::int32_t>{1, 2, 4} : std::vector<std::int32_t>{1, 2, 3, 4};
    EXPECT_EQ(keyFrameIds(core->map()), expected) << c.metres << " m, " << c.degrees << " deg";
  }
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
  const std::vector<Step> steps = {{false, 0, false}, {true, 0, false}, {false, 0, false},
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
  const std::vector<std::pair<std::size_t, bool>> expected = {
      {1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {2, true}};
  EXPECT_EQ(host.outputs, expected);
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
      "status 0",   "status 1",   "beginMap",        "setMap",          "frames 2 1",   "keyFrame -2 16",
      "loopEstimate", "keyFrame 1 0",  "keyFrame 2 0",    "link 2 1 0",   "endMap"};
  EXPECT_EQ(log.calls, expected);
}

}  // namespace
}  // namespace slam
