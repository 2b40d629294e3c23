#include "slam/vio/async_mapper_runner.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/backend/mapper_job_runner.h"
#include "slam/map/slam_map.h"
#include "tracker/frames/frame_set.h"

namespace slam {
namespace {

// Key frame `id` at x = id m, chained to id - 1, with an inertial state and map point 10 × id seen
// by it and by its predecessor.
void addKeyFrame(SlamMap& map, std::int32_t id) {
  if (!map.hasCamera(0)) map.addCamera(0);
  KeyFrame& keyFrame = map.addKeyFrame(id);
  keyFrame.time = id;
  keyFrame.pose.translation = Eigen::Vector3d(id, 0.0, 0.0);
  if (map.findKeyFrame(id - 1, false) != nullptr) map.setPreviousKeyFrame(id, id - 1);
  map.addInertialState(id).values[0] = id;
  map.addMapPoint(10 * id).position = Eigen::Vector3d(id, 1.0, 0.0);
  map.addObservation(id, 10 * id).entries = {{0, 1.0f, 2.0f}};
  if (map.findKeyFrame(id - 1, false) != nullptr) {
    map.addObservation(id - 1, 10 * id).entries = {{0, 3.0f, 4.0f}};
  }
}

std::vector<std::int32_t> keyFrameIds(const SlamMap& map) {
  std::vector<std::int32_t> ids;
  for (const auto& [id, keyFrame] : map.keyFrames()) ids.push_back(id);
  return ids;
}

std::vector<std::int32_t> poseSourceKinds(const SlamMap& map, std::int32_t id) {
  std::vector<std::int32_t> kinds;
  for (const PoseSource& source : map.poseSources(id)) kinds.push_back(source.kind);
  return kinds;
}

// What a job saw of its slot, and what it answers.
struct SeenSlot {
  std::vector<std::int32_t> keyFrames;
  std::vector<std::int32_t> oldestPoseSources;
  std::vector<std::int32_t> poseSourcesOf7;
  std::shared_ptr<const tracker::FrameSet> frameSet;
  VariableSet pairs;
};

class FakeJob : public MapperJob {
 public:
  using Answer = std::function<void(MapperJobSlot&, MapperJobResult&)>;
  FakeJob(std::vector<SeenSlot>& seen, Answer answer) : seen_(seen), answer_(std::move(answer)) {}

  void run(MapperJobSlot& slot, MapperJobResult& result) override {
    SeenSlot& record = seen_.emplace_back();
    const SlamMap& delta = *slot.mapDelta;
    record.keyFrames = keyFrameIds(delta);
    if (!record.keyFrames.empty()) {
      record.oldestPoseSources = poseSourceKinds(delta, record.keyFrames.front());
    }
    record.poseSourcesOf7 = poseSourceKinds(delta, 7);
    record.frameSet = slot.frameSet;
    record.pairs = slot.pairs;
    result.stop = false;
    result.failed = false;
    result.aligned = false;
    // Unless the answer says otherwise, the job estimated its key frames.
    result.reestimated = true;
    result.window.clear();
    if (answer_) answer_(slot, result);
  }

 private:
  std::vector<SeenSlot>& seen_;
  Answer answer_;
};

class AsyncMapperRunnerTest : public ::testing::Test {
 protected:
  AsyncMapperRunnerTest() {
    parameters.slam.slamWorkerThread = false;
    parameters.slam.slamJobSlotsSet = false;
    map = SlamMap::create();
    input.sharedFrameSet = std::make_shared<tracker::FrameSet>();
  }

  void start(FakeJob::Answer answer = {}) {
    runner = AsyncMapperRunner::create(parameters, std::make_unique<FakeJob>(seen, answer));
  }

  void grow(std::int32_t from, std::int32_t to) {
    for (std::int32_t id = from; id <= to; ++id) addKeyFrame(*map, id);
  }

  bool submit() { return runner->submit(*map, input, pending); }

  bool collect(bool& failed) { return runner->collect(*map, true, failed); }

  odometry::Parameters parameters;
  std::unique_ptr<SlamMap> map;
  VioFrameInput input;
  PendingGlobalPoses pending;
  std::vector<SeenSlot> seen;
  std::unique_ptr<AsyncMapperRunner> runner;
};

// Submissions skipped at the start are those that find key frames; the first job gives its oldest
// key frame the initial-state prior (kind 4) unless the first key frame is held fixed.
TEST_F(AsyncMapperRunnerTest, TheFirstTwoSubmissionsWithKeyFramesPostNothing) {
  for (const bool neverGauge : {false, true}) {
    parameters.slam.globalBaNeverGauge = neverGauge;
    map = SlamMap::create();
    seen.clear();
    start();
    EXPECT_FALSE(submit()) << "an empty map";
    grow(1, 3);
    EXPECT_FALSE(submit());
    grow(4, 5);
    EXPECT_FALSE(submit());
    EXPECT_TRUE(seen.empty());
    grow(6, 8);
    pending[7].position = Eigen::Vector3d(1.0, 2.0, 3.0);
    pending[99].position = Eigen::Vector3d(4.0, 5.0, 6.0);
    EXPECT_TRUE(submit());
    ASSERT_EQ(seen.size(), 1u);
    // From the last submitted key frame on; the skipped ones' key frames stay behind.
    EXPECT_EQ(seen[0].keyFrames, (std::vector<std::int32_t>{5, 6, 7, 8}));
    EXPECT_EQ(seen[0].oldestPoseSources,
              neverGauge ? std::vector<std::int32_t>{}
                         : std::vector<std::int32_t>{PoseSource::INITIAL_INERTIAL_STATE_PRIOR});
    EXPECT_EQ(seen[0].poseSourcesOf7, (std::vector<std::int32_t>{PoseSource::ABSOLUTE_POSE}));
    EXPECT_TRUE(pending.empty()) << "handed over, those of unknown key frames dropped";
    EXPECT_EQ(seen[0].frameSet, input.sharedFrameSet);
    EXPECT_EQ(seen[0].pairs, (VariableSet{{VariableKind::KEY_FRAME, 8}}));
    EXPECT_TRUE(runner->mergedVariables().contains({VariableKind::KEY_FRAME, 8}));

    grow(9, 10);
    EXPECT_TRUE(submit());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].keyFrames, (std::vector<std::int32_t>{8, 9, 10}));
    EXPECT_TRUE(seen[1].oldestPoseSources.empty()) << "only the first job";
  }
}

// The job's window takes its poses and inertial states, after the whole map moved by the job's
// alignment; the marginalization prior comes along over the window.
TEST_F(AsyncMapperRunnerTest, AResultMovesTheMapAndItsWindow) {
  parameters.slam.mappingSkippedSubmissions = 0;
  const util::Transform shift =
      util::Transform::make(Eigen::Vector3d(0.0, 0.0, 5.0), Eigen::Quaterniond::Identity());
  start([&](MapperJobSlot& slot, MapperJobResult& result) {
    result.aligned = true;
    result.alignment = shift;
    result.window = {{VariableKind::KEY_FRAME, 4}, {VariableKind::KEY_FRAME, 3}};
    result.submap = SlamMap::create();
    for (const std::int32_t id : {3, 4}) {
      KeyFrame& keyFrame = result.submap->addKeyFrame(id);
      keyFrame.pose.translation = Eigen::Vector3d(id, 7.0, 0.0);
      result.submap->addInertialState(id).values[0] = 100.0 + id;
    }
    result.marginalWindow = true;
    result.windowPrior.matrix = Eigen::MatrixXd::Identity(2, 2);
    (void)slot;
  });
  grow(1, 4);
  ASSERT_TRUE(submit());
  bool failed = true;
  EXPECT_TRUE(collect(failed));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(map->isAligned());
  EXPECT_EQ(map->keyFrame(1, false).pose.translation, Eigen::Vector3d(1.0, 0.0, 5.0));
  EXPECT_EQ(map->keyFrame(3, false).pose.translation, Eigen::Vector3d(3.0, 7.0, 0.0));
  EXPECT_EQ(map->inertialState(4).values[0], 104.0);
  EXPECT_EQ(map->inertialState(2).values[0], 2.0);
  EXPECT_EQ(map->priorVariables(),
            (std::vector<VariableKey>{{VariableKind::KEY_FRAME, 4}, {VariableKind::KEY_FRAME, 3}}));
  EXPECT_EQ(map->prior().matrix, Eigen::MatrixXd::Identity(2, 2));
  EXPECT_EQ(runner->mergedVariables(),
            (VariableSet{{VariableKind::KEY_FRAME, 3}, {VariableKind::KEY_FRAME, 4}}));
  EXPECT_EQ(runner->mergedKeyFrames(),
            (std::vector<VariableKey>{{VariableKind::KEY_FRAME, 3}, {VariableKind::KEY_FRAME, 4}}));
}

// A job that estimated nothing hands back the states it was given: the map keeps its own, newer
// ones and holds none of its key frames, while the window stays protected; with merged results
// that keep detached key frames, a key frame the map lacks still comes back.
TEST_F(AsyncMapperRunnerTest, AResultTheJobDidNotEstimateLeavesTheStatesAlone) {
  parameters.slam.mappingSkippedSubmissions = 0;
  for (const bool dropDetached : {false, true}) {
    SCOPED_TRACE(dropDetached ? "dropping detached key frames" : "keeping them");
    parameters.slam.mappingDropDetachedKeyFrames = dropDetached;
    map = SlamMap::create();
    start([&](MapperJobSlot&, MapperJobResult& result) {
      result.reestimated = false;
      result.window = {{VariableKind::KEY_FRAME, 4}};
      result.submap = SlamMap::create();
      result.submap->addKeyFrame(4).pose.translation = Eigen::Vector3d(4.0, 7.0, 0.0);
      result.submap->addInertialState(4).values[0] = 104.0;
      if (dropDetached) result.submap->addKeyFrame(50).time = 50.0;
    });
    grow(1, 4);
    ASSERT_TRUE(submit());
    bool failed = true;
    EXPECT_TRUE(collect(failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ(map->keyFrame(4, false).pose.translation, Eigen::Vector3d(4.0, 0.0, 0.0));
    EXPECT_EQ(map->inertialState(4).values[0], 4.0);
    EXPECT_TRUE(runner->mergedVariables().contains({VariableKind::KEY_FRAME, 4}));
    const std::vector<VariableKey> held =
        dropDetached ? std::vector<VariableKey>{{VariableKind::KEY_FRAME, 50}}
                     : std::vector<VariableKey>{};
    EXPECT_EQ(runner->mergedKeyFrames(), held);
    EXPECT_EQ(map->findKeyFrame(50, false) != nullptr, dropDetached);
  }
}

// The spread window brings older key frames of the job's map into the result, which the mapper
// may have removed since: with dropping off, those are skipped and the others still merged.
TEST_F(AsyncMapperRunnerTest, AResultKeyFrameTheMapRemovedIsSkippedWithoutDropping) {
  parameters.slam.mappingSkippedSubmissions = 0;
  parameters.slam.mappingDropDetachedKeyFrames = false;
  start([](MapperJobSlot&, MapperJobResult& result) {
    result.window = {{VariableKind::KEY_FRAME, 4}};
    result.submap = SlamMap::create();
    result.submap->addKeyFrame(1).pose.translation = Eigen::Vector3d(1.0, 5.0, 0.0);
    result.submap->addKeyFrame(4).pose.translation = Eigen::Vector3d(4.0, 5.0, 0.0);
    result.submap->addInertialState(4).values[0] = 104.0;
  });
  grow(1, 4);
  ASSERT_TRUE(submit());
  map->removeKeyFrame(1, false);
  bool failed = true;
  EXPECT_TRUE(collect(failed));
  EXPECT_FALSE(failed);
  EXPECT_EQ(map->findKeyFrame(1, true), nullptr);
  EXPECT_EQ(map->keyFrame(4, false).pose.translation, Eigen::Vector3d(4.0, 5.0, 0.0));
  EXPECT_EQ(map->inertialState(4).values[0], 104.0);
  EXPECT_EQ(runner->mergedKeyFrames(), (std::vector<VariableKey>{{VariableKind::KEY_FRAME, 4}}));
}

TEST_F(AsyncMapperRunnerTest, AResultNamingAKeyFrameTheMapLostIsNotMerged) {
  parameters.slam.mappingSkippedSubmissions = 0;
  for (const bool nonBlocking : {false, true}) {
    parameters.slam.slamJobSlotsSet = nonBlocking;
    map = SlamMap::create();
    start([](MapperJobSlot&, MapperJobResult& result) {
      result.window = {{VariableKind::KEY_FRAME, 2}, {VariableKind::KEY_FRAME, 99}};
      result.submap = SlamMap::create();
      result.submap->addKeyFrame(2).pose.translation = Eigen::Vector3d(9.0, 9.0, 9.0);
    });
    grow(1, 2);
    ASSERT_TRUE(submit());
    bool failed = true;
    testing::internal::CaptureStderr();
    collect(failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              nonBlocking ? "" : "Quorlis WARN: unexpected missing variable\n");
    EXPECT_FALSE(failed);
    EXPECT_EQ(map->keyFrame(2, false).pose.translation, Eigen::Vector3d(2.0, 0.0, 0.0));
    EXPECT_TRUE(runner->mergedKeyFrames().empty());
  }
}

// A failed job is reported and the next one runs; a job that stops its runner is reported once,
// and then neither waited for nor given work.
TEST_F(AsyncMapperRunnerTest, FailedAndStoppingJobsAreReported) {
  parameters.slam.mappingSkippedSubmissions = 0;
  for (const bool threaded : {false, true}) {
    parameters.slam.slamWorkerThread = threaded;
    map = SlamMap::create();
    seen.clear();
    start([&](MapperJobSlot&, MapperJobResult& result) {
      result.failed = seen.size() == 1;
      result.stop = seen.size() == 3;
      result.window = {{VariableKind::KEY_FRAME, 1}};
      result.submap = SlamMap::create();
      result.submap->addKeyFrame(1);
    });
    bool failed = false;
    for (std::int32_t id = 1; id <= 5; ++id) {
      grow(id, id);
      ASSERT_TRUE(submit());
      const bool merged = collect(failed);
      SCOPED_TRACE(std::string(threaded ? "threaded" : "inline") + ", job " + std::to_string(id));
      EXPECT_EQ(failed, id == 1 || id == 3);
      EXPECT_EQ(merged, id == 2);
    }
    EXPECT_EQ(seen.size(), 3u) << "no work after the stop";
  }
}

// With merged results that keep detached key frames, a key frame the map lacks is added without a
// link, with the observations of map points the map has, and the others take the job's pose
// sources.
TEST_F(AsyncMapperRunnerTest, DroppingDetachedKeyFramesMergesNewKeyFramesAndPoseSources) {
  parameters.slam.mappingSkippedSubmissions = 0;
  parameters.slam.mappingDropDetachedKeyFrames = true;
  start([](MapperJobSlot& slot, MapperJobResult& result) {
    result.window = {{VariableKind::KEY_FRAME, 2}};
    result.submap = SlamMap::create();
    SlamMap& submap = *result.submap;
    KeyFrame& first = submap.addKeyFrame(1);
    first.assign(slot.mapDelta->keyFrame(1, false));
    first.previous = nullptr;
    first.pose.translation = Eigen::Vector3d(5.0, 0.0, 0.0);
    submap.appendPoseSource(1)->initKind4();
    KeyFrame& added = submap.addKeyFrame(50);
    added.time = 50.0;
    submap.addMapPoint(10).position = Eigen::Vector3d::Zero();
    submap.addMapPoint(77).position = Eigen::Vector3d::Zero();
    submap.addObservation(50, 10).entries = {{0, 1.0f, 1.0f}};
    submap.addObservation(50, 77).entries = {{0, 2.0f, 2.0f}};
  });
  grow(1, 2);
  map->appendPoseSource(1)->initKind4();
  map->appendPoseSource(1)->initKind4();
  ASSERT_TRUE(submit());
  bool failed = false;
  ASSERT_TRUE(collect(failed));
  EXPECT_EQ(keyFrameIds(*map), (std::vector<std::int32_t>{1, 2, 50}));
  EXPECT_EQ(map->keyFrame(50, false).previous, nullptr);
  EXPECT_EQ(map->keyFrame(50, false).time, 50.0);
  EXPECT_TRUE(map->hasObservation(50, 10));
  EXPECT_FALSE(map->hasObservation(50, 77));
  EXPECT_EQ(map->keyFrame(1, false).pose.translation, Eigen::Vector3d(5.0, 0.0, 0.0));
  EXPECT_EQ(poseSourceKinds(*map, 1), (std::vector<std::int32_t>{4}));
  EXPECT_EQ(runner->mergedKeyFrames(), (std::vector<VariableKey>{{VariableKind::KEY_FRAME, 1},
                                                                 {VariableKind::KEY_FRAME, 50}}));
}

}  // namespace
}  // namespace slam
