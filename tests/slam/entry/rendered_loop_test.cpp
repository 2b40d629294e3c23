// The SLAM object end to end on the rendered loop (tests/support/rendered_loop.h): a stereo rig
// goes once round the textured room in 40 s and on past its start, while an odometry whose yaw
// drifts by 8° and whose position drifts by 0.8 m over the lap sends a key-frame request every
// 0.25 s. The first lap builds the map and closes the loop at the revisit; a second session
// relocalizes on the saved map.

#include "tests/support/rendered_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/files/map_files.h"
#include "slam/map/debug_sink.h"
#include "slam/map/slam_map.h"
#include "tests/slam/entry/slam_session.h"
#include "tests/support/temporary_directory.h"

namespace slam {
namespace {

constexpr double kDegree = M_PI / 180.0;
// Step statuses on the debug sink.
constexpr std::int32_t kLoopClosureBegun = 0;
constexpr std::int32_t kLoopClosed = 7;

struct PoseError {
  double position;  // m
  double angle;     // rad
};

PoseError errorOf(const util::Transform& pose, const util::Transform& truth) {
  return {(pose.translation - truth.translation).norm(),
          pose.rotation.angularDistance(truth.rotation)};
}

// Keeps the status codes of the steps with the request that reported them, and what the debug
// maps drew of loops: best-match links with the loop candidate's pose, and loop edges.
class StatusLog : public DebugSink {
 public:
  void reportStatus(std::int32_t code) override { statuses.emplace_back(request, code); }
  void publishLink(std::int32_t, std::int32_t, std::int32_t kind) override {
    if (kind == kBestMatchLink) bestMatches.push_back(request);
  }
  void publishKeyFrame(std::int32_t id, const Matrix4&, std::uint64_t& flags, double) override {
    if (id == kAuxiliaryPose && flags == kLoopCandidatePose) candidatePoses.push_back(request);
  }
  void publishLoopClosure(const Eigen::Vector3d&, const Eigen::Vector3d&, const KeyFrame&,
                          double) override {
    loopEdges.push_back(request);
  }

  int request = 0;
  std::vector<std::pair<int, std::int32_t>> statuses;
  std::vector<int> bestMatches;
  std::vector<int> candidatePoses;
  std::vector<int> loopEdges;

 private:
  static constexpr std::int32_t kBestMatchLink = 2;
  static constexpr std::int32_t kAuxiliaryPose = -2;
  static constexpr std::uint64_t kLoopCandidatePose = 2047;
};

struct LapRun {
  std::vector<Slam::Result> results;
  std::vector<std::pair<int, std::int32_t>> statuses;
  std::vector<int> bestMatches;
  std::vector<int> candidatePoses;
  std::vector<int> loopEdges;
};

// Requests 0 .. count - 1 of the drifting odometry through one SLAM object, which ends with the
// run; with `debugMaps` the step's statuses and debug maps go to a log.
LapRun runFirstLap(const test_support::RenderedLoop& loop, const odometry::Parameters& parameters,
                   int count, bool debugMaps = true) {
  StatusLog log;
  SlamSession session(parameters, debugMaps ? &log : nullptr);
  LapRun run;
  const auto drifting = [&loop](double time) { return loop.driftedPose(time); };
  for (int k = 0; k < count; ++k) {
    log.request = k;
    run.results.push_back(session.step(loop.request(k, drifting)));
  }
  session.end();
  run.statuses = std::move(log.statuses);
  run.bestMatches = std::move(log.bestMatches);
  run.candidatePoses = std::move(log.candidatePoses);
  run.loopEdges = std::move(log.loopEdges);
  return run;
}

// Whether a request's step tracked: with the odometry's tracks in every request, a tracked step
// lists the map points of its key frame, a failed one none.
bool tracked(const Slam::Result& result) { return !result.mapPoints.empty(); }

bool sameResults(const Slam::Result& a, const Slam::Result& b) {
  if (a.ready != b.ready || a.lost != b.lost || a.chainFlag != b.chainFlag || a.mesh != b.mesh ||
      a.mapPoints.size() != b.mapPoints.size() || a.keyFrames.size() != b.keyFrames.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.mapPoints.size(); ++i) {
    const Slam::Result::MapPoint& p = a.mapPoints[i];
    const Slam::Result::MapPoint& q = b.mapPoints[i];
    if (p.id != q.id || p.trackId != q.trackId || p.position != q.position ||
        p.observations != q.observations) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.keyFrames.size(); ++i) {
    const Slam::Result::KeyFrame& f = a.keyFrames[i];
    const Slam::Result::KeyFrame& g = b.keyFrames[i];
    if (f.frameId != g.frameId || f.time != g.time || f.cameraPose != g.cameraPose ||
        f.keypoints.size() != g.keypoints.size()) {
      return false;
    }
    for (std::size_t j = 0; j < f.keypoints.size(); ++j) {
      if (f.keypoints[j].normalized != g.keypoints[j].normalized ||
          f.keypoints[j].mapPointIndex != g.keypoints[j].mapPointIndex) {
        return false;
      }
    }
  }
  return true;
}

TEST(RenderedLoop, TheLoopClosesOnceAtTheRevisitAndTheWorkerThreadChangesNothing) {
  test_support::RenderedLoopOptions options;
  options.scale = 0.75;
  const test_support::RenderedLoop loop(options);
  // Once round and 2 s on past the start.
  const int count = loop.requestsPerLap() + 8;
  const test_support::TemporaryDirectory folder;
  odometry::Parameters parameters;
  parameters.slam.mapSavePath = folder / "worker.bin";
  const LapRun worker = runFirstLap(loop, parameters, count);
  parameters.slam.slamWorkerThread = false;
  parameters.slam.mapSavePath = folder / "inline.bin";
  const LapRun inlineSteps = runFirstLap(loop, parameters, count);
  parameters.slam.loopClosureEnabled = false;
  parameters.slam.mapSavePath.clear();
  const LapRun open = runFirstLap(loop, parameters, count);

  // Ready from the first tracked step on.
  ASSERT_EQ(worker.results.size(), static_cast<std::size_t>(count));
  int firstTracked = 0;
  while (firstTracked < count && !tracked(worker.results[firstTracked])) ++firstTracked;
  ASSERT_LT(firstTracked, count);
  for (int k = 0; k < count; ++k) {
    EXPECT_EQ(worker.results[k].ready, k >= firstTracked) << "request " << k;
  }
  int trackedSteps = 0;
  for (const Slam::Result& result : worker.results) trackedSteps += tracked(result) ? 1 : 0;

  // One closure, when the rig sees its start again.
  std::vector<int> closures;
  for (const auto& [request, code] : worker.statuses) {
    if (code == kLoopClosed) closures.push_back(request);
  }
  ASSERT_EQ(closures.size(), 1u);
  const double closedAt = loop.requestTime(closures[0]);
  EXPECT_GT(closedAt, 0.75 * options.lapTime);
  // The closing step's debug map draws its best match and the candidate's pose; the loop edge
  // it added is drawn from then on, and never before.
  EXPECT_NE(std::find(worker.bestMatches.begin(), worker.bestMatches.end(), closures[0]),
            worker.bestMatches.end());
  EXPECT_NE(std::find(worker.candidatePoses.begin(), worker.candidatePoses.end(), closures[0]),
            worker.candidatePoses.end());
  ASSERT_FALSE(worker.loopEdges.empty());
  EXPECT_EQ(worker.loopEdges.front(), closures[0]);
  // Without loop closure there is no attempt at all.
  for (const auto& [request, code] : open.statuses) {
    EXPECT_NE(code, kLoopClosureBegun) << "request " << request;
  }

  const util::Transform truth = loop.truePose(loop.requestTime(count - 1));
  const PoseError closed = errorOf(resultPose(worker.results.back()), truth);
  const PoseError drifted = errorOf(resultPose(open.results.back()), truth);
  const PoseError before = errorOf(resultPose(worker.results[closures[0] - 1]),
                                   loop.truePose(loop.requestTime(closures[0] - 1)));
  std::printf(
      "rendered loop: first tracked request %d, %d of %d requests tracked; loop closed at %.2f s "
      "(error before %.3f m, %.2f deg); final error %.3f m, %.2f deg with loop closure, %.3f m, "
      "%.2f deg without\n",
      firstTracked, trackedSteps, count, closedAt, before.position, before.angle / kDegree,
      closed.position, closed.angle / kDegree, drifted.position, drifted.angle / kDegree);
  EXPECT_TRUE(closed.position <= drifted.position / 3 || closed.position < 0.05);
  EXPECT_LE(closed.angle, drifted.angle / 3);

  // The worker thread changes nothing: the same results and the same map file, bit for bit.
  ASSERT_EQ(inlineSteps.results.size(), worker.results.size());
  for (int k = 0; k < count; ++k) {
    EXPECT_TRUE(sameResults(worker.results[k], inlineSteps.results[k])) << "request " << k;
  }
  EXPECT_EQ(worker.statuses, inlineSteps.statuses);
  EXPECT_EQ(worker.loopEdges, inlineSteps.loopEdges);
  const std::string workerMap = test_support::fileBytes(folder / "worker.bin");
  EXPECT_FALSE(workerMap.empty());
  EXPECT_TRUE(workerMap == test_support::fileBytes(folder / "inline.bin"));
}

// How far key frames lie from the truth: the one nearest to half the lap, the newest and the
// worst.
struct MapErrors {
  PoseError midLap;
  PoseError newest;
  PoseError worst{0.0, 0.0};
};

MapErrors errorsOf(const test_support::RenderedLoop& loop,
                   const std::vector<std::pair<double, util::Transform>>& keyFrames) {
  MapErrors errors{};
  double midLapDistance = 1e9;
  for (const auto& [time, pose] : keyFrames) {
    const PoseError error = errorOf(pose, loop.truePose(time));
    const double distance = std::abs(time - 0.5 * loop.options().lapTime);
    if (distance < midLapDistance) {
      midLapDistance = distance;
      errors.midLap = error;
    }
    errors.newest = error;
    errors.worst.position = std::max(errors.worst.position, error.position);
    errors.worst.angle = std::max(errors.worst.angle, error.angle);
  }
  return errors;
}

TEST(RenderedLoop, TheFinalAdjustmentKeepsTheClosedLoop) {
  test_support::RenderedLoopOptions options;
  options.scale = 0.75;
  const test_support::RenderedLoop loop(options);
  const test_support::TemporaryDirectory folder;
  odometry::Parameters parameters;
  parameters.slam.slamWorkerThread = false;
  parameters.slam.finalGlobalBa = true;
  parameters.slam.mapSavePath = folder / "adjusted.bin";
  SlamSession session(parameters);
  const auto drifting = [&loop](double time) { return loop.driftedPose(time); };
  for (int k = 0; k < loop.requestsPerLap() + 8; ++k) session.step(loop.request(k, drifting));
  // The loop closed: its edge is in the map.
  std::map<std::int32_t, std::pair<double, util::Transform>> closed;
  int loopEdges = 0;
  const SlamMap& map = session.core().map();
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    closed.emplace(id, std::make_pair(keyFrame.time, keyFrame.pose));
    const auto edges = map.loopClosuresOf(id);
    loopEdges += static_cast<int>(std::distance(edges.begin(), edges.end()));
  }
  session.end();
  ASSERT_EQ(loopEdges, 1);

  // The saved key frames as the loop closure left them, and after the final adjustment.
  std::unique_ptr<SlamMap> saved = SlamMap::create();
  loadMap(*saved, parameters.slam.mapSavePath, false);
  std::vector<std::pair<double, util::Transform>> before;
  std::vector<std::pair<double, util::Transform>> after;
  for (const auto& [id, keyFrame] : saved->keyFrames()) {
    before.push_back(closed.at(id));
    after.emplace_back(keyFrame.time, keyFrame.pose);
  }
  ASSERT_GT(after.size(), 10u);
  const MapErrors closure = errorsOf(loop, before);
  const MapErrors adjusted = errorsOf(loop, after);
  for (const auto& [name, e] : {std::pair<const char*, const MapErrors&>{"closed", closure},
                                {"adjusted", adjusted}}) {
    std::printf(
        "%s map: mid-lap %.3f m, %.2f deg; newest %.3f m, %.2f deg; worst %.3f m, %.2f deg\n",
        name, e.midLap.position, e.midLap.angle / kDegree, e.newest.position,
        e.newest.angle / kDegree, e.worst.position, e.worst.angle / kDegree);
  }
  // The adjustment may refine the closed loop, never open it again.
  EXPECT_LE(adjusted.worst.position, closure.worst.position + 0.01);
  EXPECT_LE(adjusted.worst.angle, closure.worst.angle + 0.1 * kDegree);
}

TEST(RenderedLoop, TheSavedMapRelocalizesTheSecondLapAndAgainAfterBlankFrames) {
  // The full-size rig: its map comes out of the loop closure within a few centimetres.
  const test_support::RenderedLoop loop;
  const test_support::TemporaryDirectory folder;
  const int firstLap = loop.requestsPerLap() + 8;
  odometry::Parameters parameters;
  parameters.slam.mapSavePath = folder / "loop.bin";
  runFirstLap(loop, parameters, firstLap, false);
  std::unique_ptr<SlamMap> saved = SlamMap::create();
  loadMap(*saved, parameters.slam.mapSavePath, false);
  const std::uint64_t loadedKeyFrames = saved->keyFrameCount();
  ASSERT_GT(loadedKeyFrames, 10u);

  // A new odometry session 1 s later, in a frame turned by 30° and shifted by 1 m, for a second
  // lap; 15 s into it, three frames come blank.
  odometry::Parameters second;
  second.slam.fixedMap = true;
  second.slam.mapLoadPath = parameters.slam.mapSavePath;
  const test_support::RenderedLoop::Odometry offset =
      loop.offsetOdometry(30.0 * kDegree, Eigen::Vector3d(0.6, -0.8, 0.0));
  const int start = firstLap + 4;
  const int blankFrom = start + 60;
  const int end = start + loop.requestsPerLap() + 3;
  SlamSession session(second);
  int relocalized = -1;
  int relocalizedAgain = -1;
  PoseError worst{0.0, 0.0};
  for (int k = start; k < end; ++k) {
    const bool blank = k >= blankFrom && k < blankFrom + 3;
    const Slam::Result result = session.step(loop.request(k, offset, start, blank));
    SyncSlamCore& core = session.core();
    // A fixed map grows by at most one key frame of its own.
    EXPECT_LE(core.map().keyFrameCount(), loadedKeyFrames + 1) << "request " << k;
    if (relocalized < 0 && result.ready) relocalized = k;
    if (relocalized >= 0) {
      const PoseError error = errorOf(resultPose(result), loop.truePose(loop.requestTime(k)));
      worst.position = std::max(worst.position, error.position);
      worst.angle = std::max(worst.angle, error.angle);
      EXPECT_LT(error.position, 0.05) << "request " << k;
      EXPECT_LT(error.angle, 1.0 * kDegree) << "request " << k;
    }
    if (blank) {
      // Lost at the third failure in a row: its own key frame goes, the blank one is dropped.
      const bool third = k == blankFrom + 2;
      EXPECT_EQ(core.isTracking(), !third) << "request " << k;
      if (third) {
        EXPECT_EQ(core.map().keyFrameCount(), loadedKeyFrames);
      }
    } else if (k >= blankFrom + 3 && relocalizedAgain < 0 && core.isTracking()) {
      relocalizedAgain = k;
    }
  }
  std::printf(
      "relocalization: %llu key frames loaded; ready at request %d of the second lap, again %d "
      "requests after the blank ones; worst error %.3f m, %.2f deg\n",
      static_cast<unsigned long long>(loadedKeyFrames), relocalized - start,
      relocalizedAgain - (blankFrom + 3), worst.position, worst.angle / kDegree);
  ASSERT_GE(relocalized, start);
  EXPECT_LT(relocalized - start, 5);
  ASSERT_GE(relocalizedAgain, 0);
  EXPECT_LT(relocalizedAgain - (blankFrom + 3), 5);
}

// The first requests of the loop at half size, through a SLAM object that runs its local bundle
// adjustment.
struct AdjustedStart {
  explicit AdjustedStart(DebugSink* debugSink = nullptr) : session(parameters, debugSink) {}

  Slam::Result step(int k) {
    return session.step(loop.request(k, [this](double time) { return loop.driftedPose(time); }));
  }

  static odometry::Parameters withLocalAdjustment() {
    odometry::Parameters parameters;
    parameters.slam.localBaEnabled = true;
    return parameters;
  }
  static test_support::RenderedLoopOptions halfSize() {
    test_support::RenderedLoopOptions options;
    options.scale = 0.5;
    return options;
  }

  const odometry::Parameters parameters = withLocalAdjustment();
  const test_support::RenderedLoop loop{halfSize()};
  SlamSession session;
};

TEST(RenderedLoop, ANumericallyFailedAdjustmentWarnsAndReportsLost) {
  AdjustedStart start;
  for (int k = 0; k < 4; ++k) EXPECT_FALSE(start.step(k).lost);

  // A point that the newest key frame and an older one see goes where no number is.
  SlamMap& map = start.session.core().map();
  std::int32_t spoiled = -1;
  for (const std::int32_t id : map.mapPointIdList(map.keyFramesReversed().begin()->first)) {
    if (map.observerCount(id) >= 2) spoiled = id;
  }
  ASSERT_NE(spoiled, -1);
  map.mapPoint(spoiled).position = Eigen::Vector3d::Constant(std::nan(""));
  testing::internal::CaptureStderr();
  const Slam::Result result = start.step(4);
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result.lost);
  EXPECT_NE(warnings.find("Quorlis WARN: SLAM back-end: numerical error\n"), std::string::npos)
      << warnings;
}

// Checks every map point's debug-map flags that follow from the map against the map the sink was
// given, and keeps the flags of the last map drawn.
class FlagCheck : public DebugSink {
 public:
  void beginMap() override {
    points.clear();
    keyFrames.clear();
  }
  void setMap(const SlamMap& map) override { map_ = &map; }
  void publishFrames(const std::vector<tracker::CameraFrame*>&, std::int32_t keyFrameId) override {
    stepKeyFrame = keyFrameId;
  }
  void publishKeyFrame(std::int32_t id, const Matrix4&, std::uint64_t& flags, double) override {
    keyFrames.emplace_back(id, flags);
  }
  void publishMapPoint(std::int32_t id, const MapPoint&, std::uint64_t& flags) override {
    points.emplace_back(id, flags);
    const std::uint64_t expected = (map_->observerCount(id) <= 1 ? 1u : 0u) |
                                   (map_->hasDescriptors(id) ? 8u : 0u) |
                                   (map_->hasObservation(stepKeyFrame, id) ? 16u : 0u);
    if ((flags & (1 | 8 | 16)) != expected) ++mismatches;
  }
  void endMap() override { ++maps; }

  std::int32_t stepKeyFrame = -1;
  std::vector<std::pair<std::int32_t, std::uint64_t>> points;
  std::vector<std::pair<std::int32_t, std::uint64_t>> keyFrames;
  int mismatches = 0;
  int maps = 0;

 private:
  const SlamMap* map_ = nullptr;
};

TEST(RenderedLoop, DebugMapFlagsFollowTheMapAndTheLastAdjustment) {
  FlagCheck sink;
  AdjustedStart start(&sink);
  const int count = 6;
  for (int k = 0; k < count; ++k) start.step(k);
  EXPECT_EQ(sink.maps, count);
  EXPECT_EQ(sink.mismatches, 0);

  // The last step adjusted its own key frame and the points it sees; one key frame anchors the
  // window, and the points are drawn with the points' own tests combined.
  std::uint64_t stepFlags = 0;
  std::uint64_t allKeyFrameFlags = 0;
  for (const auto& [id, flags] : sink.keyFrames) {
    if (id == sink.stepKeyFrame) stepFlags = flags;
    allKeyFrameFlags |= flags;
  }
  EXPECT_EQ(stepFlags & 1, 1u);
  EXPECT_NE(allKeyFrameFlags & (2 | 1024), 0u);
  int adjustedAndSeen = 0;
  for (const auto& [id, flags] : sink.points) {
    if ((flags & (2 | 16)) == (2 | 16)) ++adjustedAndSeen;
  }
  EXPECT_GT(adjustedAndSeen, 20);
}

}  // namespace
}  // namespace slam

