// The robust scorer: weighted draws without replacement in the stated draw form, the raw-modulo
// shuffle, zero scores, the partition of state features, the baseline gate and the errors.

#include "odometry/visual_update/robust_scorer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "odometry/ekf/ekf.h"
#include "odometry/visual_update/frame_trail.h"
#include "parameters/parameters.h"
#include "tests/support/error_text.h"

namespace odometry {
namespace {

using Status = tracker::Feature::Status;

// The weighted draw as the scorer must make it, written out independently: u from two raw draws
// a, b as (a + b 2³²) / 2⁶⁴ (below 1), target u x the remaining weight, first running sum above
// it (else entry 0), the pick replaced by the last remaining entry.
std::vector<std::size_t> referenceDraw(std::vector<std::size_t> list, std::vector<double> weights,
                                       std::mt19937& generator) {
  double sum = std::accumulate(weights.begin(), weights.end(), 0.0);
  std::size_t remaining = list.size();
  std::vector<std::size_t> drawn;
  while (remaining > 0 && sum > 1e-6) {
    const double a = generator();
    const double b = generator();
    double u = (a + b * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1) u = std::nextafter(1.0, 0.0);
    const double target = u * sum;
    std::size_t k = 0;
    double running = 0;
    for (std::size_t i = 0; i < remaining; ++i) {
      running += weights[i];
      if (running > target) {
        k = i;
        break;
      }
    }
    drawn.push_back(list[k]);
    sum -= weights[k];
    if (weights[k] == 0) break;
    --remaining;
    std::swap(list[k], list[remaining]);
    std::swap(weights[k], weights[remaining]);
  }
  return drawn;
}

std::vector<std::size_t> referenceShuffle(std::vector<std::size_t> list, std::mt19937& generator) {
  for (std::size_t i = list.size(); i-- > 1;) {
    std::swap(list[i], list[generator() % (i + 1)]);
  }
  return list;
}

class RobustScorerTest : public ::testing::Test {
 protected:
  void SetUp() override { parameters.odometry.trackScoringMethod = TrackScoringMethod::UNIFORM; }

  // Tracks with ids 1 .. n; every `monoEvery`-th (1-based) has no second observation.
  void makeTracks(int n, int monoEvery) {
    tracks.clear();
    for (int i = 1; i <= n; ++i) {
      tracker::Feature t;
      t.id = i;
      t.cameraIndex = {0, 1};
      t.status = {Status::TRACKED, i % monoEvery == 0 ? Status::NONE : Status::TRACKED};
      tracks.push_back(t);
    }
  }

  std::vector<std::size_t> allCandidates() const {
    std::vector<std::size_t> candidates(tracks.size());
    std::iota(candidates.begin(), candidates.end(), 0);
    return candidates;
  }

  void order(std::vector<std::size_t>& candidates, std::mt19937& generator,
             const std::map<int, int>& stateSlots = {}, DistanceHint hint = {}) {
    const std::unique_ptr<RobustScorer> scorer = RobustScorer::create(parameters);
    scorer->order(*filter, trail, tracks, {}, stateSlots, hint, generator, candidates);
  }

  // The candidates the scorer's own generator draws after prepare with `scores`.
  std::vector<std::size_t> drawAll(const std::vector<float>& scores, unsigned seed) {
    parameters.odometry.randomSeed = seed;
    const std::unique_ptr<RobustScorer> scorer = RobustScorer::create(parameters);
    makeTracks(static_cast<int>(scores.size()), 1000);
    scorer->prepare(
        [&](const tracker::Feature& t, const std::vector<double>&) { return scores.at(t.id - 1); },
        *filter, tracks, allCandidates());
    std::vector<std::size_t> drawn;
    std::size_t out = 77;
    while (scorer->drawNext(out)) drawn.push_back(out);
    EXPECT_EQ(out, drawn.empty() ? 77u : drawn.back());
    return drawn;
  }

  Parameters parameters;
  std::unique_ptr<Ekf> filter = Ekf::create(parameters);
  FrameTrail trail{parameters};
  std::vector<tracker::Feature> tracks;
};

// Seed 0: the order is the stated draw with stereo weight 1 and mono weight 0.05.
TEST_F(RobustScorerTest, WeightedOrderIsTheStatedDrawWithMonoTracksAtAOneTwentieth) {
  makeTracks(20, 3);
  std::vector<double> weights;
  for (const tracker::Feature& t : tracks)
    weights.push_back(t.status[1] == Status::NONE ? 0.05f : 1.0f);
  std::mt19937 generator(0), reference(0);
  std::vector<std::size_t> candidates = allCandidates();
  order(candidates, generator);
  const std::vector<std::size_t> expected = referenceDraw(allCandidates(), weights, reference);
  EXPECT_EQ(candidates, expected);
  EXPECT_EQ(candidates.size(), 20u);
  EXPECT_EQ(generator, reference);
  // The same seed gives the same order again.
  std::mt19937 again(0);
  std::vector<std::size_t> repeated = allCandidates();
  order(repeated, again);
  EXPECT_EQ(repeated, candidates);
}

TEST_F(RobustScorerTest, ShuffleUsesRawDrawsModuloTheRange) {
  parameters.odometry.trackScoringMethod = TrackScoringMethod::RANDOM;
  makeTracks(12, 2);
  std::mt19937 generator(0), reference(0);
  std::vector<std::size_t> candidates = allCandidates();
  order(candidates, generator);
  EXPECT_EQ(candidates, referenceShuffle(allCandidates(), reference));
  EXPECT_EQ(generator, reference);

  // One candidate: unchanged, and the generator is not advanced.
  std::vector<std::size_t> one = {5};
  std::mt19937 untouched(0);
  order(one, untouched);
  EXPECT_EQ(one, (std::vector<std::size_t>{5}));
  EXPECT_EQ(untouched, std::mt19937(0));
}

struct ScoresCase {
  const char* name;
  std::vector<float> scores;
  std::set<std::size_t> drawn;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const ScoresCase& value, std::ostream* os) { *os << value.name; }

class ZeroScores : public RobustScorerTest, public ::testing::WithParamInterface<ScoresCase> {};

TEST_P(ZeroScores, AreNeverDrawn) {
  for (unsigned seed = 0; seed < 50; ++seed) {
    const std::vector<std::size_t> drawn = drawAll(GetParam().scores, seed);
    EXPECT_EQ(std::set<std::size_t>(drawn.begin(), drawn.end()), GetParam().drawn) << seed;
    EXPECT_EQ(drawn.size(), GetParam().drawn.size()) << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Scores, ZeroScores,
                         ::testing::Values(ScoresCase{"AllZero", {0, 0, 0}, {}},
                                           ScoresCase{"OneZero", {1, 0, 3}, {0, 2}},
                                           ScoresCase{"NoneZero", {2, 1, 4}, {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RobustScorerTest, StateFeaturesComeFirst) {
  makeTracks(6, 1000);
  // Track 4 is a state feature; with stereo weights 1 it is drawn anywhere.
  bool drawnLate = false;
  for (unsigned seed = 0; seed < 20; ++seed) {
    std::mt19937 generator(seed), copy(seed);
    std::vector<std::size_t> plain = allCandidates();
    order(plain, copy);
    drawnLate = drawnLate || plain.back() == 3;
    std::vector<std::size_t> candidates = allCandidates();
    order(candidates, generator, {{4, 0}});
    ASSERT_EQ(candidates.size(), 6u);
    EXPECT_EQ(candidates.front(), 3u) << seed;
  }
  EXPECT_TRUE(drawnLate);
}

TEST_F(RobustScorerTest, BaselineScoringGatesShortBaselinesWhenTheHintIsLarge) {
  parameters.odometry.trackScoringMethod = TrackScoringMethod::BASELINE;
  // Frames 0 .. 2; track 1 reaches back to frame 1 (filter pose 0, 9 m away), track 2 to frame 2
  // (pose 1, 16 m away): distance-table entries 3 and 4.
  trail.addFrame(1, 1.0, 1.0);
  trail.addFrame(2, 2.0, 2.0);
  makeTracks(2, 1000);
  for (int f = 0; f < 3; ++f) {
    for (int id : {1, 2}) {
      if (id == 1 && f == 2) continue;
      FrameTrail::Observation o;
      o.cameraIndex = {0, 1};
      trail.frameAt(f)->observations[id] = o;
    }
  }
  Eigen::VectorXd x = filter->state();
  const EkfStateLayout& layout = filter->layoutRef();
  x.segment<3>(layout.positionIndex(-1)).setZero();
  x.segment<3>(layout.positionIndex(0)) = Eigen::Vector3d(9, 0, 0);
  x.segment<3>(layout.positionIndex(1)) = Eigen::Vector3d(0, 16, 0);
  filter->setState(x);

  std::mt19937 generator(0), reference(0);
  std::vector<std::size_t> candidates = allCandidates();
  order(candidates, generator);
  EXPECT_EQ(candidates, referenceDraw(allCandidates(), {3.0, 4.0}, reference));

  // b x hint = 0.1 x 100 = 10 > 3²: track 1 scores 0; 4² = 16 is not gated.
  for (unsigned seed = 0; seed < 10; ++seed) {
    std::mt19937 seeded(seed);
    std::vector<std::size_t> gated = allCandidates();
    order(gated, seeded, {}, DistanceHint{true, 100});
    EXPECT_EQ(gated, (std::vector<std::size_t>{1})) << seed;
  }
  // A hint below the gate range (50) gates nothing.
  std::vector<std::size_t> small = allCandidates();
  std::mt19937 seeded(0);
  order(small, seeded, {}, DistanceHint{true, 40});
  EXPECT_EQ(small.size(), 2u);
}

TEST_F(RobustScorerTest, Errors) {
  makeTracks(2, 1000);
  parameters.odometry.trackScoringMethod = static_cast<TrackScoringMethod>(7);
  std::vector<std::size_t> candidates = allCandidates();
  std::mt19937 generator(0);
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { order(candidates, generator); }),
            "Quorlis error: invalid scoring method");
  EXPECT_EQ(candidates, allCandidates());

  parameters.odometry.trackScoringMethod = TrackScoringMethod::UNIFORM;
  std::vector<std::size_t> beyond = {0, 5};
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { order(beyond, generator); }),
            "vector::_M_range_check: __n (which is 5) >= this->size() (which is 2)");
  // Only the low 32 bits of a candidate name its track.
  std::vector<std::size_t> high = {(std::size_t{1} << 32) | 1};
  order(high, generator);
  EXPECT_EQ(high.size(), 1u);
}

TEST(DepthWeightDivisor, StaysWithinItsRange) {
  EXPECT_EQ(depthWeightDivisor(-1), 1.0f);
  EXPECT_EQ(depthWeightDivisor(0.01f), 0.1f);
  EXPECT_EQ(depthWeightDivisor(2), 1.0f);
  EXPECT_EQ(depthWeightDivisor(10), 5.0f);
  EXPECT_EQ(depthWeightDivisor(1000), 20.0f);
}

}  // namespace
}  // namespace odometry
