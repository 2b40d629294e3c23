#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "slam/backend/ba_problem_builder.h"
#include "slam/map/map_queries.h"
#include "slam/marginalization/marginalization_module.h"
#include "slam/marginalization/marginalization_runner.h"
#include "tests/slam/marginalization/key_frame_state.h"

namespace slam {
namespace {

constexpr double kDegree = M_PI / 180.0;
constexpr int kKeyFrames = 60;
constexpr int kFirstKeyFrames = 10;

// Appends key frame `id` of `source` (its pose, inertial state, IMU constraint from its
// predecessor, observations and the map points they name) to the chain of `target`.
void appendKeyFrame(const SlamMap& source, SlamMap& target, std::int32_t id) {
  const std::int32_t newest = target.keyFramesReversed().begin()->first;
  const KeyFrame& original = source.keyFrame(id, false);
  KeyFrame& added = target.addKeyFrame(id);
  added.frameNumber = original.frameNumber;
  added.time = original.time;
  added.pose = original.pose;
  added.odometryPose = original.odometryPose;
  target.setPreviousKeyFrame(id, newest);
  target.addInertialState(id) = source.inertialState(id);
  target.addConstraint(newest, id) = source.constraint(original.previous->id, id);
  for (const std::int32_t pointId : source.mapPointIdList(id)) {
    if (!target.hasMapPoint(pointId)) {
      target.addMapPoint(pointId).position = source.mapPoint(pointId).position;
    }
    const Observation observation = source.observation(id, pointId);
    target.addObservation(id, pointId) = observation;
  }
}

// A bundle adjustment of the whole map on the built-in solver, the key frame `gaugeId` holding the
// gauge.
void adjust(SlamMap& map, std::int32_t gaugeId, int iterations = 30, bool fixGauge = false) {
  odometry::Parameters parameters;
  parameters.slam.baMaxIterations = iterations;
  const auto builder = BaProblemBuilder::create(parameters, 2);
  BaProblemVariables variables;
  variables.assign(map, nullptr);
  variables.gaugeKeyFrameId = gaugeId;
  if (fixGauge) variables.fixed.insert({VariableKind::KEY_FRAME, gaugeId});
  ASSERT_NE(builder->solve(map, variables), 2);
}

struct StateErrors {
  double position = 0;
  double rotation = 0;
  double velocity = 0;
};

// Largest differences of `map`'s key frames from the same key frames of `reference`.
StateErrors differences(SlamMap& map,
                        const std::map<std::int32_t, test_support::MapKeyFrameState>& reference) {
  StateErrors errors;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    const test_support::MapKeyFrameState& other = reference.at(id);
    errors.position =
        std::max(errors.position, (keyFrame.pose.translation - other.pose.translation).norm());
    errors.rotation = std::max(errors.rotation,
                               keyFrame.pose.rotation.angularDistance(other.pose.rotation));
    errors.velocity = std::max(errors.velocity, (map.inertialState(id).velocity() -
                                                 other.state.velocity())
                                                    .norm());
  }
  return errors;
}

std::map<std::int32_t, test_support::MapKeyFrameState> statesOf(const SlamMap& map) {
  std::map<std::int32_t, test_support::MapKeyFrameState> states;
  for (const auto& entry : map.keyFrames()) states[entry.first] = test_support::stateOf(map, entry.first);
  return states;
}

std::map<std::int32_t, test_support::MapKeyFrameState> truthOf(
    const test_support::RoomTourSlamMap& room) {
  std::map<std::int32_t, test_support::MapKeyFrameState> states;
  for (const auto& [id, pose] : room.truePoses) states[id] = {pose, room.trueInertialStates.at(id)};
  return states;
}

// The priors keep the relative information of what they replace, but the stretch problems also
// count the observations of their two ends, which stay in the map, and merges keep only inertial
// information: the kept key frames come within a centimetre and a tenth of a degree of the full
// adjustment (dropping the stretches without priors leaves them several centimetres and degrees
// off).
void expectClose(const char* name, const StateErrors& errors, const StateErrors& fullError) {
  std::printf("%s: kept key frames off the full adjustment by %.3f mm, %.4f°, %.3f mm/s "
              "(full adjustment off the truth by %.3f mm, %.4f°, %.3f mm/s)\n",
              name, errors.position * 1e3, errors.rotation / kDegree, errors.velocity * 1e3,
              fullError.position * 1e3, fullError.rotation / kDegree, fullError.velocity * 1e3);
  EXPECT_LT(errors.position, std::max(12e-3, 0.1 * fullError.position));
  EXPECT_LT(errors.rotation, std::max(0.1 * kDegree, 0.1 * fullError.rotation));
  EXPECT_LT(errors.velocity, std::max(6e-3, 0.1 * fullError.velocity));
}

class MarginalizationChain : public testing::Test {
 protected:
  MarginalizationChain() {
    test_support::InertialChainOptions options;
    options.keyFrames = kKeyFrames;
    options.landmarks = 400;
    options.interval = 0.25;
    options.positionPerturbation = 0.01;
    options.rotationPerturbation = 0.2 * kDegree;
    options.velocityPerturbation = 0.02;
    room_ = test_support::buildInertialChain(parameters_, options);
  }

  // The full adjustment over all key frames, with its error against the truth over `kept`.
  StateErrors adjustFull(SlamMap& kept, std::int32_t gaugeId) {
    adjust(*room_.map, gaugeId);
    full_ = statesOf(*room_.map);
    std::map<std::int32_t, test_support::MapKeyFrameState> fullKept;
    for (const auto& entry : kept.keyFrames()) fullKept[entry.first] = full_.at(entry.first);
    const auto truth = truthOf(room_);
    StateErrors error;
    for (const auto& [id, state] : fullKept) {
      error.position = std::max(error.position,
                                (state.pose.translation - truth.at(id).pose.translation).norm());
      error.rotation =
          std::max(error.rotation, state.pose.rotation.angularDistance(truth.at(id).pose.rotation));
      error.velocity = std::max(error.velocity,
                                (state.state.velocity() - truth.at(id).state.velocity()).norm());
    }
    return error;
  }

  odometry::Parameters parameters_;
  test_support::RoomTourSlamMap room_;
  std::map<std::int32_t, test_support::MapKeyFrameState> full_;
  std::unique_ptr<MapQueries> queries_ = MapQueries::create();
};

// The runner thins the growing chain to 20 key frames; an adjustment of what remains agrees with
// the full adjustment over all 60 on the kept key frames.
TEST_F(MarginalizationChain, RunnerKeepsTheInformationOfRemovedKeyFrames) {
  odometry::Parameters parameters;
  parameters.slam.marginalizationMaxKeyFrames = 20;
  const VariableSet none;
  const auto runner = createMarginalizationRunner(parameters, none);
  auto work = SlamMap::create();
  BaProblemVariables first;
  first.assign(*room_.map, nullptr);
  first.variables.erase(std::remove_if(first.variables.begin(), first.variables.end(),
                                       [](const VariableKey& key) {
                                         return key.kind == VariableKind::KEY_FRAME &&
                                                key.id > kFirstKeyFrames;
                                       }),
                        first.variables.end());
  first.copyMapSubset(*room_.map, *work);
  for (std::int32_t id = kFirstKeyFrames + 1; id <= kKeyFrames; ++id) {
    appendKeyFrame(*room_.map, *work, id);
    // The mapper adjusts its map before it thins it.
    adjust(*work, work->keyFrames().begin()->first, 5);
    ASSERT_TRUE(runner->reduce(*work)) << "key frame " << id;
    runner->cullMapPoints(*work, false);
    queries_->checkConsistency(*work);
  }
  EXPECT_LE(work->keyFrameCount(), 20u);
  std::size_t priors = 0;
  for (const auto& [key, constraint] : work->constraints()) {
    if (constraint.kind == KeyFrameConstraint::VIO_FACTOR) ++priors;
  }
  std::printf("runner: %llu key frames and %zu prior constraints left\n",
              static_cast<unsigned long long>(work->keyFrameCount()), priors);
  EXPECT_GT(priors, 0u);

  const std::int32_t gauge = work->keyFrames().begin()->first;
  adjust(*work, gauge);
  const StateErrors fullError = adjustFull(*work, gauge);
  expectClose("runner", differences(*work, full_), fullError);
}

// Merging every other key frame away and folding the chain start into the permanent prior keep
// the same information.
TEST_F(MarginalizationChain, MergesAndThePermanentPriorKeepTheInformation) {
  odometry::Parameters parameters;
  const auto module = createMarginalizationModule(parameters, true);
  // The merges linearize at the adjusted map, as they would in the mapper.
  adjust(*room_.map, 1);
  auto work = SlamMap::create();
  BaProblemVariables all;
  all.assign(*room_.map, nullptr);
  all.copyMapSubset(*room_.map, *work);
  for (std::int32_t id = 2; id < kKeyFrames; id += 2) {
    ASSERT_TRUE(module->removeKeyFrame(*work, work->keyFrame(id, false), id + 1, -1));
  }
  for (int i = 0; i < 5; ++i) {
    const KeyFrame& start = work->keyFrames().begin()->second;
    const std::int32_t next = std::next(work->keyFrames().begin())->first;
    ASSERT_TRUE(module->removeKeyFrame(*work, start, next, -1));
  }
  queries_->checkConsistency(*work);
  ASSERT_TRUE(work->hasPriorVariables());
  const std::int32_t gauge = work->keyFrames().begin()->first;
  adjust(*work, gauge);
  const StateErrors fullError = adjustFull(*work, gauge);
  expectClose("merges and permanent prior", differences(*work, full_), fullError);
}

// An IMU-only chain adjusted to its optimum with key frame `gauge` holding the gauge: a runner
// step, merges and a chain-start marginalization made there keep that optimum as the optimum of
// what remains, which the reduced problem finds again from perturbed start values.
class MarginalizationExactness : public testing::Test {
 protected:
  MarginalizationExactness() {
    test_support::InertialChainOptions options;
    options.keyFrames = 16;
    options.landmarks = 20;
    options.positionPerturbation = 0.01;
    options.velocityPerturbation = 0.02;
    room_ = test_support::buildInertialChain(parameters_, options);
    IdSet points;
    for (const auto& entry : room_.map->mapPoints()) points.insert(entry.first);
    room_.map->removeMapPoints(points);
    // A loop closure that disagrees with the IMU factors, between key frames that the first
    // stretch removes, so that the optimum has residuals to balance.
    SlamMap& map = *room_.map;
    LoopClosure& loop = map.addLoopClosure(3, 6);
    loop.relativePose = util::Transform::compose(util::Transform::inverse(room_.truePoses.at(6)),
                                                 room_.truePoses.at(3));
    loop.relativePose.translation.z() += 0.05;
    for (const int diagonal : {0, 4, 8, 9, 13, 17}) loop.weights[diagonal] = 1e-4f;
  }

  // Adjusts the whole chain to its optimum and returns its states.
  std::map<std::int32_t, test_support::MapKeyFrameState> optimum(std::int32_t gauge) {
    adjust(*room_.map, gauge, 100, true);
    return statesOf(*room_.map);
  }

  // Moves every free state of `map` off, then adjusts it again.
  double readjust(SlamMap& map, std::int32_t gauge,
                  const std::map<std::int32_t, test_support::MapKeyFrameState>& optimum) {
    for (auto& [id, keyFrame] : map.keyFrames()) {
      if (id == gauge) continue;
      keyFrame.pose.translation.x() += 1e-3;
      map.inertialState(id).values[1] += 1e-3;
    }
    adjust(map, gauge, 100, true);
    double largest = 0.0;
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      const test_support::MapKeyFrameState& best = optimum.at(id);
      largest = std::max(largest, (keyFrame.pose.translation - best.pose.translation).norm());
      largest = std::max(largest, keyFrame.pose.rotation.angularDistance(best.pose.rotation));
      for (int i = 0; i < 9; ++i) {
        largest = std::max(largest, std::abs(map.inertialState(id).values[i] -
                                             best.state.values[i]));
      }
    }
    return largest;
  }

  odometry::Parameters parameters_;
  test_support::RoomTourSlamMap room_;
};

TEST_F(MarginalizationExactness, ReducedProblemsKeepTheFullOptimum) {
  const auto best = optimum(1);
  {
    odometry::Parameters parameters;
    parameters.slam.marginalizationRefine = false;
      const VariableSet none;
    const auto runner = createMarginalizationRunner(parameters, none);
    ASSERT_TRUE(runner->reduce(*room_.map));
    ASSERT_TRUE(room_.map->hasConstraint(1, 8));
    const double difference = readjust(*room_.map, 1, best);
    std::printf("runner step: kept optimum off the full one by %.3g\n", difference);
    EXPECT_LT(difference, 1e-8);
  }
  {
    const auto module = createMarginalizationModule(parameters_, true);
    for (const std::int32_t id : {10, 12}) {
      ASSERT_TRUE(module->removeKeyFrame(*room_.map, room_.map->keyFrame(id, false), id + 1, -1));
    }
    // A prior on one side: the merged constraint is a prior.
    ASSERT_TRUE(module->removeKeyFrame(*room_.map, room_.map->keyFrame(8, false), 9, -1));
    EXPECT_EQ(room_.map->constraint(1, 9).kind, KeyFrameConstraint::VIO_FACTOR);
    const double difference = readjust(*room_.map, 1, best);
    std::printf("merges: kept optimum off the full one by %.3g\n", difference);
    EXPECT_LT(difference, 1e-8);
  }
}

TEST_F(MarginalizationExactness, ChainStartMarginalizationKeepsTheFullOptimum) {
  const auto best = optimum(7);
  const auto module = createMarginalizationModule(parameters_, true);
  for (const std::int32_t id : {1, 2}) {
    ASSERT_TRUE(module->removeKeyFrame(*room_.map, room_.map->keyFrame(id, false), id + 1, -1));
  }
  const double difference = readjust(*room_.map, 7, best);
  std::printf("chain start: kept optimum off the full one by %.3g\n", difference);
  EXPECT_LT(difference, 1e-8);
}

}  // namespace
}  // namespace slam
