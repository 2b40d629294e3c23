/*
 * Checks that util::QuantileEstimator turns a stream of time stamps into a rate, the reciprocal of
 * the median interval between stamps. Stamps go in one by one through addTime, and quantile()
 * reads the estimate or, with too few intervals, the fallback given to create. The window bounds
 * how many intervals are kept.
 */
#include "util/quantile_estimator.h"

#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace {

std::unique_ptr<util::QuantileEstimator> fed(std::uint64_t window, double fallback,
                                             const std::vector<double>& times) {
  auto estimator = util::QuantileEstimator::create(window, fallback);
  for (double time : times) estimator->addTime(time);
  return estimator;
}

// Expected rates are written as differences of the stamps, such as 1 / (0.6 - 0.3), so they carry
// the same rounding as the intervals.
struct RateCase {
  const char* label;
  std::uint64_t window;
  std::vector<double> times;
  double expected;
};

TEST(QuantileEstimator, RateIsReciprocalOfMedianInterval) {
  const std::vector<RateCase> cases = {
      {"odd count takes the middle", 10, {0.0, 0.1, 0.2, 0.35}, 1 / (0.1 - 0.0)},
      {"even count takes the upper middle", 10, {0.0, 0.1, 0.3, 0.6, 1.0}, 1 / (0.6 - 0.3)},
      {"no time stamp", 10, {}, 30.0},
      {"one time stamp", 10, {1.0}, 30.0},
      {"two time stamps", 10, {1.0, 2.0}, 30.0},
      {"window of one never estimates", 1, {0.0, 0.1, 0.2, 0.3, 0.4}, 30.0},
      {"equal time stamps store nothing", 10, {0.0, 0.0, 0.0, 0.0}, 30.0},
      {"backwards jump restarts from the new stamp", 10, {5.0, 5.5, 1.0, 1.25, 1.5}, 1 / 0.25},
  };
  for (const RateCase& rateCase : cases) {
    EXPECT_DOUBLE_EQ(fed(rateCase.window, 30.0, rateCase.times)->quantile(), rateCase.expected)
        << rateCase.label;
  }
}

TEST(QuantileEstimator, UnsortedIntervalsAreSortedForTheMedian) {
  // Intervals 0.4, 0.1, 0.3, 0.2: sorted, index 2 holds 0.3.
  auto estimator = fed(10, 30.0, {0.0, 0.4, 0.5, 0.8, 1.0});
  EXPECT_DOUBLE_EQ(estimator->quantile(), 1 / (0.8 - 0.5));
}

TEST(QuantileEstimator, OldestIntervalsAreOverwritten) {
  auto estimator = util::QuantileEstimator::create(10, 30.0);
  double time = 0.0;
  estimator->addTime(time);
  for (int i = 0; i < 11; ++i) estimator->addTime(time += 0.1);
  EXPECT_NEAR(estimator->quantile(), 10.0, 1e-9);
  // Ten new intervals replace the whole window. Were the old ones kept, eleven of 0.1 would
  // outnumber ten of 0.05 and the rate would stay at 10.
  for (int i = 0; i < 10; ++i) estimator->addTime(time += 0.05);
  EXPECT_NEAR(estimator->quantile(), 20.0, 1e-9);
}

TEST(QuantileEstimator, RepeatedTimeStampKeepsTheEstimate) {
  auto estimator = fed(10, 30.0, {0.0, 0.1, 0.3, 0.6});
  const double before = estimator->quantile();
  // A zero interval is not stored, so the median of 0.1, 0.2, 0.3 still gives the rate.
  estimator->addTime(0.6);
  EXPECT_EQ(estimator->quantile(), before);
  // Intervals stay measured from the repeated stamp.
  estimator->addTime(0.65);
  estimator->addTime(0.70);
  // The intervals are now 0.05, 0.05, 0.1, 0.2, 0.3 when sorted, and index 2 holds 0.1.
  EXPECT_DOUBLE_EQ(estimator->quantile(), 1 / (0.1 - 0.0));
}

TEST(QuantileEstimator, FallbackIsReturnedAsGiven) {
  EXPECT_EQ(fed(10, 15.0, {0.0})->quantile(), 15.0);
  EXPECT_EQ(fed(100, 100.0, {})->quantile(), 100.0);
}

TEST(QuantileEstimator, InvalidWindowIsRefused) {
  EXPECT_EQ(
      test_support::errorOf<std::runtime_error>([] { util::QuantileEstimator::create(0, 30.0); }),
      "Quorlis error: x:14");
  // The huge window passes the estimator's own check and fails in std::vector. The expected text
  // is the wording of libstdc++.
  EXPECT_EQ(test_support::errorOf<std::length_error>([] {
              util::QuantileEstimator::create(std::numeric_limits<std::uint64_t>::max(), 30.0);
            }),
            "cannot create std::vector larger than max_size()");
}

}  // namespace
