/*
 * Exercises the generic consensus library by fitting lines to 2D points, where results can be
 * worked out by hand. LineEstimator supplies the model, makeLineData the points with their true
 * inlier indices, and lineParameters the working settings that tests then alter. The helper
 * estimate creates the estimator for a RansacType, calls Initialize and then Estimate, and returns
 * the results in an Outcome. Later tests drive the quality measures, the random number generator
 * and the samplers directly. Copies of one RansacParameters share a generator through a pointer,
 * so successive runs with them continue one sequence.
 */
#include "tracker/geometry/sample_consensus.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using consensus::RansacParameters;
using consensus::RansacSummary;
using consensus::RansacType;

// A line y = slope x + offset through 2D points; the error is the vertical distance. Points with
// equal x give no model, and a model is valid only when its slope is below maxSlope.
struct Line {
  double slope = 0.0;
  double offset = 0.0;
};

class LineEstimator : public consensus::Estimator<Eigen::Vector2d, Line> {
 public:
  explicit LineEstimator(double maxSlope = 1e9) : maxSlope_(maxSlope) {}

  int SampleSize() const override { return 2; }
  // Uses the first two entries of `data` and needs both to exist. Clearing comes first, so a
  // failed fit leaves no old model behind. Points (0, 2) and (10, 7) give slope 5 / 10 = 0.5 and
  // offset 2 - 0.5 * 0 = 2.
  bool EstimateModel(const std::vector<Eigen::Vector2d>& data,
                     std::vector<Line>* models) const override {
    models->clear();
    const Eigen::Vector2d delta = data[1] - data[0];
    // Only exactly equal x would divide by zero; nearly equal x still give a line, possibly a very
    // steep one, which is left to ValidModel.
    if (delta.x() == 0.0) return false;
    const double slope = delta.y() / delta.x();
    models->push_back({slope, data[0].y() - slope * data[0].x()});
    return true;
  }
  double Error(const Eigen::Vector2d& point, const Line& line) const override {
    return std::abs(point.y() - (line.slope * point.x() + line.offset));
  }
  // The strict comparison rejects a slope equal to maxSlope and also a NaN slope.
  bool ValidModel(const Line& line) const override { return std::abs(line.slope) < maxSlope_; }

 private:
  const double maxSlope_;
};

// Points on y = 0.5 x + 2 with noise well below the threshold, and outliers at least 5 away.
struct LineData {
  std::vector<Eigen::Vector2d> points;
  // Ascending, as makeLineData appends in index order; tests compare it directly with the
  // summary's list, which must therefore be ascending too.
  std::vector<int> inliers;
};

// With 60 points and a fraction of 0.7, 42 become outliers and 18 stay. Noise lies ten times below
// the threshold of 0.5 in lineParameters and outliers at least ten times above it, so the true
// inliers are unambiguous. Two inliers close in x still make a poor model: 1 apart, noise can tilt
// the line by 0.1, which is 5 at a distance of 50.
LineData makeLineData(int count, double outlierFraction, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> x(-50.0, 50.0);
  std::uniform_real_distribution<double> noise(-0.05, 0.05);
  std::uniform_real_distribution<double> away(5.0, 40.0);
  LineData data;
  const int outliers = static_cast<int>(std::lround(count * outlierFraction));
  std::vector<bool> isOutlier(count, false);
  std::fill(isOutlier.begin(), isOutlier.begin() + outliers, true);
  std::shuffle(isOutlier.begin(), isOutlier.end(), engine);
  for (int i = 0; i < count; ++i) {
    const double px = x(engine);
    const double onLine = 0.5 * px + 2.0;
    const double sign = (engine() & 1) ? 1.0 : -1.0;
    data.points.emplace_back(px,
                             isOutlier[i] ? onLine + sign * away(engine) : onLine + noise(engine));
    if (!isOutlier[i]) data.inliers.push_back(i);
  }
  return data;
}

// Each call makes a new generator, so two calls with one seed start the same sequence. With
// samples of two, the minimum ratio of 0.1 asks for 459 iterations, well inside the limit of
// 10000.
RansacParameters lineParameters(unsigned seed = 4649) {
  RansacParameters parameters;
  parameters.rng = std::make_shared<consensus::RandomNumberGenerator>(seed);
  parameters.errorThreshold = 0.5;
  parameters.failureProbability = 0.01;
  parameters.minInlierRatio = 0.1;
  parameters.minIterations = 0;
  parameters.maxIterations = 10000;
  parameters.useMle = false;
  return parameters;
}

struct Outcome {
  bool found = false;
  Line line;
  RansacSummary summary;
};

// The temporary default estimator lives until the caller's full expression ends, and so outlasts
// the consensus object built from it.
Outcome estimate(RansacType type, const RansacParameters& parameters,
                 const std::vector<Eigen::Vector2d>& points,
                 const LineEstimator& estimator = LineEstimator()) {
  auto consensusEstimator = consensus::CreateSampleConsensusEstimator(type, parameters, estimator);
  EXPECT_TRUE(consensusEstimator->Initialize());
  Outcome run;
  run.found = consensusEstimator->Estimate(points, &run.line, &run.summary);
  return run;
}

struct VariantCase {
  RansacType type;
  bool useMle;
  double outlierFraction;
};

void PrintTo(const VariantCase& variant, std::ostream* out) {
  *out << "type " << static_cast<int>(variant.type) << (variant.useMle ? ", MLE" : ", support")
       << ", outliers " << variant.outlierFraction;
}

class SampleConsensusVariantTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(SampleConsensusVariantTest, FindsTheLineAndExactlyItsInliers) {
  const VariantCase& variant = GetParam();
  const LineData data = makeLineData(60, variant.outlierFraction, 7);
  RansacParameters parameters = lineParameters();
  parameters.useMle = variant.useMle;

  const Outcome run = estimate(variant.type, parameters, data.points);

  ASSERT_TRUE(run.found);
  // The tolerance allows for a model through just two noisy points: 40 apart in x, their noise of
  // 0.05 each changes the slope by up to 0.1 / 40 = 0.0025.
  EXPECT_NEAR(run.line.slope, 0.5, 0.01);
  EXPECT_NEAR(run.line.offset, 2.0, 0.2);
  EXPECT_EQ(run.summary.inliers, data.inliers);
  EXPECT_EQ(run.summary.numInputDataPoints, 60);
  EXPECT_GT(run.summary.numIterations, 0);
}

// The points are not ranked by quality, so their order gives PROSAC no help. The last entry passes
// the value 2 through a cast, and the factory has to return a working estimator for it as well.
INSTANTIATE_TEST_SUITE_P(AllVariants, SampleConsensusVariantTest,
                         ::testing::Values(VariantCase{RansacType::RANSAC, false, 0.0},
                                           VariantCase{RansacType::RANSAC, false, 0.5},
                                           VariantCase{RansacType::RANSAC, true, 0.7},
                                           VariantCase{RansacType::PROSAC, false, 0.5},
                                           VariantCase{RansacType::PROSAC, true, 0.3},
                                           VariantCase{RansacType::EXHAUSTIVE, false, 0.5},
                                           VariantCase{RansacType::EXHAUSTIVE, true, 0.8},
                                           VariantCase{static_cast<RansacType>(2), true, 0.5}),
                         [](const ::testing::TestParamInfo<VariantCase>& info) {
                           // gtest needs unique names and allows no dot in them, so the fraction
                           // becomes a percentage: 0.7 with MLE ends in "MleOutliers70".
                           return "Type" + std::to_string(static_cast<int>(info.param.type)) +
                                  (info.param.useMle ? "Mle" : "Support") + "Outliers" +
                                  std::to_string(std::lround(info.param.outlierFraction * 100));
                         });

TEST(SampleConsensusTest, ExhaustiveSearchTriesEveryPairOnceUpToTheIterationLimit) {
  // Two inliers in 20 points: an adaptive search would stop at its bound long before.
  const LineData data = makeLineData(20, 0.9, 3);
  RansacParameters parameters = lineParameters();
  parameters.minIterations = 1000;  // ignored by exhaustive search
  EXPECT_EQ(estimate(RansacType::EXHAUSTIVE, parameters, data.points).summary.numIterations,
            20 * 19 / 2);

  // Has to drop again, since 1000 would exceed the new limit of 25 and such settings fail
  // Initialize.
  parameters.minIterations = 0;
  parameters.maxIterations = 25;
  const Outcome limited = estimate(RansacType::EXHAUSTIVE, parameters, data.points);
  EXPECT_EQ(limited.summary.numIterations, 25);
}

// Besides the plain bounds, the table covers the limits: 17 is raised to a minimum of 50 or cut to
// a maximum of 10. A ratio of 1 leaves log(0) and yields the minimum, a ratio of 0 divides by
// log(1) = 0 and yields the maximum. Squaring 1e-200 underflows to 0, so it has to end at the
// maximum too.
TEST(SampleConsensusTest, RequiredIterationsFollowsTheStandardBoundWithinTheLimits) {
  struct Case {
    double ratio;
    int minIterations;
    int maxIterations;
    int expected;
  };
  // log(0.01) / log(1 - 0.5^2) = 16.008 -> 17; log(0.01) / log(1 - 0.1^2) = 458.2 -> 459.
  const Case cases[] = {
      {0.5, 0, 1000, 17}, {0.1, 0, 1000, 459},  {0.5, 50, 1000, 50}, {0.5, 0, 10, 10},
      {1.0, 3, 1000, 3},  {0.0, 0, 1000, 1000}, {1e-200, 0, 77, 77},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consensus::RequiredIterations(c.ratio, 2, 0.01, c.minIterations, c.maxIterations),
              c.expected)
        << "ratio " << c.ratio;
  }
}

TEST(SampleConsensusTest, AdaptiveSearchStopsAtTheBoundOfTheBestRatio) {
  // All points on the line: the first model has every point and the bound falls to its floor.
  std::vector<Eigen::Vector2d> clean;
  for (int i = 0; i < 30; ++i) clean.emplace_back(i, 0.5 * i + 2.0);
  RansacParameters parameters = lineParameters();
  for (RansacType type : {RansacType::RANSAC, RansacType::PROSAC}) {
    parameters.minIterations = 0;
    EXPECT_EQ(estimate(type, parameters, clean).summary.numIterations, 1);
    parameters.minIterations = 40;
    EXPECT_EQ(estimate(type, parameters, clean).summary.numIterations, 40);
  }

  // Scattered points: no line holds half of them, so the search gives up after the bound of the
  // minimum ratio (17 for 0.5) and reports no model.
  std::vector<Eigen::Vector2d> scattered;
  for (int i = 0; i < 30; ++i) scattered.emplace_back(i, (i * i * 7919) % 101);
  // The loop above left 40 here, which would hide the bound of 17.
  parameters.minIterations = 0;
  parameters.minInlierRatio = 0.5;
  // Marks the line, since a failed Estimate must not write to it. The helper estimate would not
  // show this, as it starts from a line of its own.
  Line untouched{42.0, 42.0};
  Outcome run;
  run.line = untouched;
  const LineEstimator estimator;
  auto ransac =
      consensus::CreateSampleConsensusEstimator(RansacType::RANSAC, parameters, estimator);
  ASSERT_TRUE(ransac->Initialize());
  EXPECT_FALSE(ransac->Estimate(scattered, &run.line, &run.summary));
  EXPECT_TRUE(run.summary.inliers.empty());
  EXPECT_EQ(run.summary.numIterations, 17);
  EXPECT_EQ(run.line.slope, 42.0);

  parameters.maxIterations = 9;
  EXPECT_EQ(estimate(RansacType::RANSAC, parameters, scattered).summary.numIterations, 9);
}

TEST(SampleConsensusTest, SameSeedGivesTheSameResultAlsoOnParallelThreads) {
  const LineData data = makeLineData(80, 0.6, 11);
  const Outcome first = estimate(RansacType::RANSAC, lineParameters(99), data.points);
  ASSERT_TRUE(first.found);

  // Owners with their own generators do not disturb each other when they run at once.
  std::vector<Outcome> parallel(4);
  // Each thread writes to its own element of a vector that does not grow, only reads `data` and
  // builds its own generator. The joins have to come before the results are read.
  std::vector<std::thread> threads;
  for (Outcome& run : parallel) {
    threads.emplace_back(
        [&run, &data] { run = estimate(RansacType::RANSAC, lineParameters(99), data.points); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Outcome& run : parallel) {
    EXPECT_EQ(run.summary.inliers, first.summary.inliers);
    EXPECT_EQ(run.summary.numIterations, first.summary.numIterations);
    EXPECT_EQ(run.line.slope, first.line.slope);
    EXPECT_EQ(run.line.offset, first.line.offset);
  }
}

TEST(SampleConsensusTest, TooFewDataFindNoModelWithoutSampling) {
  const LineEstimator estimator;
  auto ransac =
      consensus::CreateSampleConsensusEstimator(RansacType::RANSAC, lineParameters(), estimator);
  ASSERT_TRUE(ransac->Initialize());
  for (const std::vector<Eigen::Vector2d>& points :
       {std::vector<Eigen::Vector2d>{}, std::vector<Eigen::Vector2d>{Eigen::Vector2d(1, 2)}}) {
    // Old contents on purpose: the call has to empty the inlier list and report the data size, yet
    // leave the line as it was.
    Line line{3.0, 4.0};
    RansacSummary summary;
    summary.inliers = {7};
    EXPECT_FALSE(ransac->Estimate(points, &line, &summary));
    EXPECT_TRUE(summary.inliers.empty());
    EXPECT_EQ(summary.numIterations, 0);
    EXPECT_EQ(summary.numInputDataPoints, static_cast<int>(points.size()));
    EXPECT_EQ(line.slope, 3.0);
  }
}

// The last three points lie on y = 400 x + 1 and would win with three inliers against two for the
// horizontal line; the slope limit of 1.0 keeps that line out.
TEST(SampleConsensusTest, InvalidModelsAreNeverChosen) {
  // Every line through two of these points is steep except the horizontal one.
  std::vector<Eigen::Vector2d> points = {{0, 0}, {10, 0}, {0.01, 5}, {0.02, 9}, {0.03, 13}};
  RansacParameters parameters = lineParameters();
  parameters.errorThreshold = 0.01;
  const Outcome run = estimate(RansacType::EXHAUSTIVE, parameters, points, LineEstimator(1.0));
  ASSERT_TRUE(run.found);
  EXPECT_EQ(run.line.slope, 0.0);
  EXPECT_EQ(run.summary.inliers, (std::vector<int>{0, 1}));
}

TEST(SampleConsensusTest, UnusableSettingsFailInitializationAndFindNothing) {
  // Starts from working settings and spoils one aspect, so each case fails for its own reason.
  // Lambdas without captures convert to the function pointer.
  const auto bad = [](void (*spoil)(RansacParameters&)) {
    RansacParameters parameters = lineParameters();
    spoil(parameters);
    return parameters;
  };
  // NaN gets a case of its own because a test such as threshold <= 0 is false for it.
  const RansacParameters cases[] = {
      bad([](RansacParameters& p) { p.rng.reset(); }),
      bad([](RansacParameters& p) { p.errorThreshold = 0.0; }),
      bad([](RansacParameters& p) { p.errorThreshold = std::nan(""); }),
      bad([](RansacParameters& p) { p.failureProbability = 0.0; }),
      bad([](RansacParameters& p) { p.failureProbability = 1.0; }),
      bad([](RansacParameters& p) { p.minInlierRatio = 0.0; }),
      bad([](RansacParameters& p) { p.minInlierRatio = 1.5; }),
      bad([](RansacParameters& p) { p.minIterations = -1; }),
      bad([](RansacParameters& p) {
        // Each value is legal alone; only the pair, with the minimum above the maximum, is not.
        p.minIterations = 20;
        p.maxIterations = 10;
      }),
      bad([](RansacParameters& p) { p.maxIterations = 0; }),
  };
  const LineData data = makeLineData(20, 0.0, 1);
  const LineEstimator estimator;
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (RansacType type : {RansacType::RANSAC, RansacType::PROSAC, RansacType::EXHAUSTIVE}) {
      auto consensusEstimator =
          consensus::CreateSampleConsensusEstimator(type, cases[i], estimator);
      EXPECT_FALSE(consensusEstimator->Initialize()) << "case " << i;
      Line line;
      RansacSummary summary;
      EXPECT_FALSE(consensusEstimator->Estimate(data.points, &line, &summary)) << "case " << i;
      EXPECT_EQ(summary.numIterations, 0);
    }
  }

  // Never initialised: the same.
  consensus::Ransac<LineEstimator> ransac(lineParameters(), estimator);
  Line line;
  RansacSummary summary;
  EXPECT_FALSE(ransac.Estimate(data.points, &line, &summary));
}

// The residuals 1.0 (equal to the threshold), 3.0 and NaN are not inliers. The MLE cost counts
// each of them as the threshold, giving 0.0 + 0.2 + 0.5 + 3 * 1.0 = 3.7. The inlier list is
// replaced by a call, not extended.
TEST(SampleConsensusTest, QualityMeasuresCountStrictlyBelowTheThreshold) {
  const std::vector<double> residuals = {0.0, 0.2, 1.0, 3.0, std::nan(""), 0.5};
  std::vector<int> inliers;
  EXPECT_EQ(consensus::InlierSupport(1.0).ComputeCost(residuals, &inliers), 3.0);
  EXPECT_EQ(inliers, (std::vector<int>{0, 1, 5}));
  EXPECT_DOUBLE_EQ(consensus::MLEQualityMeasurement(1.0).ComputeCost(residuals, &inliers),
                   0.0 + 0.2 + 1.0 + 1.0 + 1.0 + 0.5);
  EXPECT_EQ(inliers, (std::vector<int>{0, 1, 5}));

  // With the same support, the MLE cost prefers the tighter fit.
  const consensus::MLEQualityMeasurement mle(1.0);
  // Both have two inliers, but the costs are 0.1 + 0.1 + 1.0 = 1.2 and 0.1 + 0.6 + 1.0 = 1.7.
  EXPECT_LT(mle.ComputeCost({0.1, 0.1, 5.0}, &inliers), mle.ComputeCost({0.1, 0.6, 5.0}, &inliers));
}

// Both generators must get the same calls in the same order, or they fall out of step. RandInt
// includes both ends, hence seven values from -3 to 3, while RandDouble excludes its upper end.
TEST(SampleConsensusTest, RandomNumberGeneratorRepeatsItsSequenceAndKeepsItsRanges) {
  consensus::RandomNumberGenerator a(4649);
  consensus::RandomNumberGenerator b(4649);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const int value = a.RandInt(-3, 3);
    EXPECT_EQ(value, b.RandInt(-3, 3));
    EXPECT_GE(value, -3);
    EXPECT_LE(value, 3);
    seen.insert(value);
    const double real = a.RandDouble(2.0, 5.0);
    EXPECT_EQ(real, b.RandDouble(2.0, 5.0));
    EXPECT_GE(real, 2.0);
    EXPECT_LT(real, 5.0);
  }
  EXPECT_EQ(seen.size(), 7u);
  const Eigen::Vector4d vector = a.RandVector4d();
  EXPECT_EQ(vector, b.RandVector4d());
  EXPECT_LE(vector.cwiseAbs().maxCoeff(), 1.0);

  // The documented mapping: one mt19937 output per value.
  std::mt19937 engine(7);
  consensus::RandomNumberGenerator c(7);
  EXPECT_EQ(c.RandDouble(0.0, 1.0), engine() / 4294967296.0);
  c.Seed(7);
  engine.seed(7);
  // Scales the 32-bit output to the range instead of taking a remainder: an output of 2^31 gives
  // 2^31 * 10 / 2^32 = 5. The product can exceed 32 bits, hence the cast before it.
  EXPECT_EQ(c.RandInt(0, 9), static_cast<int>((static_cast<std::uint64_t>(engine()) * 10) >> 32));
}

// Five data taken three at a time give 10 combinations, expected in lexicographic order.
// Initialize(3) then leaves exactly one, and the failed Initialize(2) must leave none from the
// earlier run.
TEST(SampleConsensusSamplerTest, ExhaustiveSamplerEnumeratesEveryCombinationOnce) {
  consensus::ExhaustiveSampler sampler(3);
  ASSERT_TRUE(sampler.Initialize(5));
  std::vector<std::vector<int>> samples;
  std::vector<int> indices;
  while (sampler.Sample(&indices)) samples.push_back(indices);
  ASSERT_EQ(samples.size(), 10u);
  EXPECT_EQ(samples.front(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(samples[1], (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(samples.back(), (std::vector<int>{2, 3, 4}));
  EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
  EXPECT_EQ(std::set<std::vector<int>>(samples.begin(), samples.end()).size(), 10u);

  // A new estimation starts over; too few data give nothing.
  ASSERT_TRUE(sampler.Initialize(3));
  ASSERT_TRUE(sampler.Sample(&indices));
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(sampler.Sample(&indices));
  EXPECT_FALSE(sampler.Initialize(2));
  EXPECT_FALSE(sampler.Sample(&indices));
}

// Indices of a sample must be distinct and inside the data.
void expectValidSample(const std::vector<int>& indices, int sampleSize, int numData) {
  ASSERT_EQ(static_cast<int>(indices.size()), sampleSize);
  EXPECT_EQ(std::set<int>(indices.begin(), indices.end()).size(), indices.size());
  for (int index : indices) {
    EXPECT_GE(index, 0);
    EXPECT_LT(index, numData);
  }
}

TEST(SampleConsensusSamplerTest, RandomSamplerDrawsDistinctIndicesOverAllData) {
  consensus::RandomSampler sampler(std::make_shared<consensus::RandomNumberGenerator>(1), 3);
  EXPECT_FALSE(sampler.Initialize(2));
  ASSERT_TRUE(sampler.Initialize(10));
  std::set<int> seen;
  std::vector<int> indices;
  // A sample of 3 out of 10 misses a given index with a chance of 0.7, so 200 samples miss it with
  // a chance of about 1e-31.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(sampler.Sample(&indices));
    expectValidSample(indices, 3, 10);
    seen.insert(indices.begin(), indices.end());
  }
  EXPECT_EQ(seen.size(), 10u);
}

// The phases depend on how many samples were drawn so far, so an added or dropped Sample call
// would shift the later checks.
TEST(SampleConsensusSamplerTest, ProsacSamplerGrowsFromTheTopDataToAllData) {
  const int numData = 50;
  const int rankingIterations = 400;
  consensus::ProsacSampler sampler(std::make_shared<consensus::RandomNumberGenerator>(2), 3,
                                   rankingIterations);
  ASSERT_TRUE(sampler.Initialize(numData));
  std::vector<int> indices;
  ASSERT_TRUE(sampler.Sample(&indices));
  EXPECT_EQ(std::set<int>(indices.begin(), indices.end()), (std::set<int>{0, 1, 2}));

  // While the top set grows, its newest datum is in every sample.
  int reach = 2;
  // Starts at 1 because one sample is already drawn. As each sample holds the newest datum, its
  // largest index is the current end of the top set and cannot fall.
  for (int t = 1; t < rankingIterations; ++t) {
    ASSERT_TRUE(sampler.Sample(&indices));
    expectValidSample(indices, 3, numData);
    const int top = *std::max_element(indices.begin(), indices.end());
    EXPECT_GE(top, reach) << "sample " << t;
    reach = top;
  }
  EXPECT_LT(reach, numData - 1);
  // The schedule reaches the last datum within one extra sample per datum.
  for (int t = 0; t < numData; ++t) {
    ASSERT_TRUE(sampler.Sample(&indices));
    // The running maximum is needed because a sample may miss the last datum once growth has
    // ended.
    reach = std::max(reach, *std::max_element(indices.begin(), indices.end()));
  }
  EXPECT_EQ(reach, numData - 1);

  // Afterwards sampling is uniform over all data.
  std::set<int> tops;
  for (int t = 0; t < 200; ++t) {
    ASSERT_TRUE(sampler.Sample(&indices));
    expectValidSample(indices, 3, numData);
    tops.insert(*std::max_element(indices.begin(), indices.end()));
  }
  // Were the newest datum still forced into each sample, the largest index would be 49 each time
  // and the set would hold one entry.
  EXPECT_GT(tops.size(), 5u);
}

}  // namespace
