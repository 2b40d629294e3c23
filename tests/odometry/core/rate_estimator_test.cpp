#include "odometry/core/internal/rate_estimator.h"

#include <gtest/gtest.h>

namespace odometry {
namespace {

TEST(RateEstimatorTest, RateOverTheFifteenNewestTimes) {
  RateEstimator estimator;
  EXPECT_EQ(estimator.rate(), 0.0f);
  estimator.add(1.0);
  EXPECT_EQ(estimator.rate(), 0.0f);  // one time stamp
  estimator.add(1.0);
  EXPECT_EQ(estimator.rate(), 0.0f);  // no span
  estimator.add(1.5);
  EXPECT_FLOAT_EQ(estimator.rate(), 4.0f);  // 2 intervals over 0.5 s
  // Once full, the ring holds the 15 newest: a slow start leaves the estimate.
  for (int i = 1; i <= 30; ++i) estimator.add(10.0 + i * 0.05);
  EXPECT_FLOAT_EQ(estimator.rate(), 20.0f);
  estimator.add(0.0);  // a newest time before the oldest: no positive span
  EXPECT_EQ(estimator.rate(), 0.0f);
}

}  // namespace
}  // namespace odometry
