// IMU stationarity: the Dickey-Fuller window statistics and the detector, on synthetic signals and
// on the standing vehicle of the EuRoC excerpt.

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/modules/stationarity_detector.h"
#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "tests/support/euroc_data.h"
#include "tests/support/random_draws.h"
#include "tests/support/shared_data.h"

namespace {

using odometry::StationarityDetector;
using odometry::WindowStatistics;

// Checks the sliding-window regression statistics and the three-axis detector built on them,
// mostly against values computed a second way. Small helpers supply parameters with a chosen
// window size and seeded noise around a constant acceleration. The window tests push scalars
// directly, while the detector tests feed whole acceleration vectors and read the decision after
// each sample. Both need one value more than the window size before they report anything, so the
// loops count 51 samples for a window of 50. The recorded-data test runs the detector next to a
// brute-force recomputation and compares how many samples each calls stationary.
odometry::Parameters withWindow(double size) {
  odometry::Parameters parameters;
  parameters.odometry.stationarityWindowSize = size;
  return parameters;
}

// A device standing still: gravity plus white noise on every axis.
std::vector<Eigen::Vector3d> stillSignal(int count, double noise, unsigned seed) {
  // A fixed seed repeats the same draws on every run, so the bounds in the tests are checked
  // against one known signal.
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal(0.0, noise);
  std::vector<Eigen::Vector3d> samples;
  for (int k = 0; k < count; ++k) {
    samples.push_back(Eigen::Vector3d(0.1, -0.2, 9.81) +
                      test_support::drawVector<3>(normal, engine));
  }
  return samples;
}

TEST(WindowStatisticsTest, FillsWithTheFirstNPlusOneValues) {
  WindowStatistics window(5);
  for (int k = 0; k < 5; ++k) {
    window.push(std::sin(k));
    // Five differences need six values, so after five pushes the window is still not full and its
    // statistics must read exactly zero rather than something half computed.
    EXPECT_FALSE(window.isFull());
    EXPECT_EQ(window.testStatistic(), 0.0);
    EXPECT_EQ(window.standardDeviation(), 0.0);
    EXPECT_EQ(window.slope(), 0.0);
  }
  window.push(std::sin(5));
  EXPECT_TRUE(window.isFull());
  EXPECT_NE(window.testStatistic(), 0.0);
}

// An independent evaluation of the regression over the last n + 1 values.
TEST(WindowStatisticsTest, RegressionOfDifferencesOnPreviousValues) {
  // Eight values go through a window that keeps six, so 0.3 and -0.1 must have dropped out without
  // a trace in the results.
  const std::vector<double> x = {0.3, -0.1, 0.7, 0.2, 0.9, -0.4, 0.1, 0.5};
  const int n = 5;
  WindowStatistics window(n);
  for (double v : x) window.push(v);
  // Pairs each value with the step that follows it: the previous values are 0.7, 0.2, 0.9, -0.4,
  // 0.1 and the differences -0.5, 0.7, -1.3, 0.5, 0.4.
  std::vector<double> previous(x.end() - n - 1, x.end() - 1);
  std::vector<double> differences;
  for (std::size_t k = x.size() - n; k < x.size(); ++k) differences.push_back(x[k] - x[k - 1]);
  double mx = 0, my = 0;
  for (int i = 0; i < n; ++i) mx += previous[i] / n, my += differences[i] / n;
  double sxx = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    sxx += (previous[i] - mx) * (previous[i] - mx);
    sxy += (previous[i] - mx) * (differences[i] - my);
  }
  const double b = sxy / sxx;
  double s2 = 0;
  for (int i = 0; i < n; ++i) s2 += std::pow(differences[i] - (my - b * mx) - b * previous[i], 2);
  // Intercept and slope are both fitted, which leaves n - 2 degrees of freedom for the residual
  // variance. The slope's standard error is then sqrt(s2 / sxx), and the test statistic is the
  // slope divided by it.
  s2 /= n - 2;
  EXPECT_NEAR(window.slope(), b, 1e-12);
  EXPECT_NEAR(window.testStatistic(), b / std::sqrt(s2 / sxx), 1e-9);
  EXPECT_NEAR(window.standardDeviation(), std::sqrt(sxx / (n - 1)), 1e-12);
}

TEST(WindowStatisticsTest, WhiteNoiseMeanRevertsAndARampDoesNot) {
  WindowStatistics noise(400);
  for (const Eigen::Vector3d& v : stillSignal(401, 0.01, 3)) noise.push(v.x());
  // For independent noise the best guess of the next value is the mean, whatever the previous
  // value was. The expected step therefore cancels the whole deviation, which is a slope of -1.
  EXPECT_NEAR(noise.slope(), -1.0, 0.15);
  EXPECT_LT(noise.testStatistic(), -10.0);
  EXPECT_NEAR(noise.standardDeviation(), 0.01, 0.002);

  // Constant differences: zero slope with zero error, a statistic that is not a number.
  WindowStatistics ramp(50);
  // Multiples of 0.25 are exact in binary, so every difference is exactly 0.25 and the slope can
  // be compared with zero without a tolerance.
  for (int k = 0; k <= 50; ++k) ramp.push(0.25 * k);
  EXPECT_EQ(ramp.slope(), 0.0);
  EXPECT_TRUE(std::isnan(ramp.testStatistic()));
}

TEST(StationarityDetectorTest, StillDeviceIsStationaryOnceTheWindowsAreFull) {
  const odometry::Parameters parameters;
  StationarityDetector detector(parameters);
  const std::vector<Eigen::Vector3d> samples = stillSignal(200, 0.01, 5);
  // The checks run before the sample is added, so the last pass sees 50 samples, one short of a
  // full window.
  for (int k = 0; k < 51; ++k) {
    EXPECT_FALSE(detector.isStationary()) << k;
    EXPECT_EQ(detector.maxTestStatistic(), 0.0);
    detector.addSample(samples[k]);
  }
  EXPECT_TRUE(detector.isReady());
  int stationary = 0;
  for (int k = 51; k < 200; ++k) {
    detector.addSample(samples[k]);
    stationary += detector.isStationary() ? 1 : 0;
  }
  // Samples 51 to 199 are 149 decisions, and every one of them has to be stationary.
  EXPECT_EQ(stationary, 149);
  EXPECT_LT(detector.maxTestStatistic(), -3.8);
  EXPECT_LT(detector.maxStandardDeviation(), 0.05);
}

TEST(StationarityDetectorTest, ASpikeOnOneAxisHoldsForAboutAWindow) {
  const odometry::Parameters parameters;
  StationarityDetector detector(parameters);
  std::vector<Eigen::Vector3d> samples = stillSignal(400, 0.01, 7);
  // A jump of 1.0 among 50 values gives a standard deviation of about 0.14, far above what the
  // 0.01 noise produces.
  samples[200].y() += 1.0;
  samples[300].z() = std::numeric_limits<double>::quiet_NaN();
  std::vector<int> moving;
  for (int k = 0; k < 400; ++k) {
    detector.addSample(samples[k]);
    // Indices up to 50 are left out because an unfilled window also reports not stationary and
    // would be counted as motion.
    if (k > 50 && !detector.isStationary()) moving.push_back(k);
  }
  // The spike enters the differences at 200 and the previous values at 201; it leaves them 50
  // samples later. A value that is not a number fails the tests while it is in a window.
  ASSERT_FALSE(moving.empty());
  EXPECT_EQ(moving.front(), 200);
  int spike = 0;
  int notANumber = 0;
  // The conditional picks which counter to increment: index 200 adds to spike, index 300 to
  // notANumber.
  for (int k : moving) (k < 300 ? spike : notANumber) += 1;
  EXPECT_GE(spike, 45);
  EXPECT_LE(spike, 51);
  // Indices 300 to 350 touch the bad value, either as a difference or as a previous value. An
  // exact 51 also proves that the statistics recover completely once it has left the window.
  EXPECT_EQ(notANumber, 51);
}

TEST(StationarityDetectorTest, WindowsShorterThanThreeAreRefused) {
  // 2.9 is refused because it truncates to 2, while the last two values have no int equivalent at
  // all.
  for (double size : {2.9, 2.0, 0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), 1e300}) {
    const odometry::Parameters parameters = withWindow(size);
    const std::string error = test_support::errorOf<std::invalid_argument>(
        [&] { StationarityDetector detector(parameters); });
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind("Quorlis error: stationarityWindowSize must be at least 3", 0), 0u)
        << size << ": " << error;
  }
  EXPECT_EQ(test_support::errorOf<std::invalid_argument>([] {
              const odometry::Parameters parameters = withWindow(2.5);
              StationarityDetector detector(parameters);
            }),
            "Quorlis error: stationarityWindowSize must be at least 3 (and at most 2147483647), "
            "got 2.5.");
  // Truncated toward zero: 3.9 is a window of 3, which fills with 4 samples.
  const odometry::Parameters three = withWindow(3.9);
  StationarityDetector detector(three);
  for (int k = 0; k < 4; ++k) {
    EXPECT_FALSE(detector.isReady());
    detector.addSample(Eigen::Vector3d(k % 2, 0.5 * (k % 3), 1.0 * (k == 1)));
  }
  EXPECT_TRUE(detector.isReady());
}

// An independent evaluation of the stationarity decisions on the excerpt, sample by sample.
int countStationary(const std::vector<test_support::ImuSample>& samples, double maxStdDev,
                    int window, double threshold, std::vector<double>* times) {
  int count = 0;
  // The first index with a full window behind it equals the window size, so 1141 samples and a
  // window of 50 give 1091 decisions.
  for (std::size_t k = window; k < samples.size(); ++k) {
    bool stationary = true;
    for (int axis = 0; axis < 3 && stationary; ++axis) {
      std::vector<double> x, y;
      for (std::size_t j = k - window; j < k; ++j) {
        x.push_back(samples[j].accelerometer[axis]);
        y.push_back(samples[j + 1].accelerometer[axis] - samples[j].accelerometer[axis]);
      }
      double mx = 0, my = 0;
      for (int i = 0; i < window; ++i) mx += x[i], my += y[i];
      mx /= window;
      my /= window;
      double sxx = 0, sxy = 0;
      for (int i = 0; i < window; ++i) {
        sxx += (x[i] - mx) * (x[i] - mx);
        sxy += (x[i] - mx) * (y[i] - my);
      }
      const double b = sxy / sxx;
      const double a = my - b * mx;
      double r = 0;
      for (int i = 0; i < window; ++i) r += std::pow(y[i] - a - b * x[i], 2);
      const double statistic = b / std::sqrt(r / (window - 2) / sxx);
      const double deviation = std::sqrt(sxx / (window - 1));
      // All three axes must pass, and the loop stops at the first that fails. A statistic that is
      // not a number compares false and so counts as moving.
      stationary = statistic < threshold && deviation < maxStdDev;
    }
    if (stationary) {
      ++count;
      if (times) times->push_back(samples[k].time);
    }
  }
  return count;
}

TEST(StationarityDetectorEurocTest, StandingVehicleVibratesTooMuchForTheDefaults) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocImuPath);
  const auto rows =
      test_support::readEurocImu(test_support::sharedDataPath(test_support::kEurocImuPath));
  ASSERT_EQ(rows.size(), 1141u);
  const std::vector<test_support::ImuSample> samples =
      test_support::toImuSamples(rows, rows[0].stamp);
  for (double maxStdDev : {0.05, 2.0}) {
    odometry::Parameters parameters;
    parameters.odometry.stationarityMaxStdDev = maxStdDev;
    StationarityDetector detector(parameters);
    int decisions = 0;
    int stationary = 0;
    std::vector<double> times;
    for (const test_support::ImuSample& sample : samples) {
      detector.addSample(sample.accelerometer);
      if (!detector.isReady()) continue;
      ++decisions;
      if (detector.isStationary()) {
        ++stationary;
        times.push_back(sample.time);
      }
    }
    std::vector<double> independentTimes;
    // The window of 50 and the threshold of -3.8 are passed by hand and must match the detector's
    // default parameters, otherwise the two counts drift apart.
    const int independent = countStationary(samples, maxStdDev, 50, -3.8, &independentTimes);
    std::printf("stationarityMaxStdDev %.2f: %d stationary of %d decisions (independently %d)",
                maxStdDev, stationary, decisions, independent);
    if (!times.empty())
      std::printf(", first at %.3f s, last at %.3f s", times.front(), times.back());
    std::printf("\n");
    EXPECT_EQ(decisions, 1091);
    // The tolerance leaves room for samples that lie close to a limit.
    EXPECT_NEAR(stationary, independent, 5);
    if (maxStdDev == 0.05) {
      EXPECT_NEAR(independent, 8, 5);
      ASSERT_FALSE(times.empty());
      // At the recording's 200 Hz the first possible decision, sample 50, falls at about 0.25 s,
      // so the stationary samples all lie at the very start.
      EXPECT_GE(times.front(), 0.24);
      EXPECT_LE(times.back(), 0.30);
    } else {
      EXPECT_NEAR(independent, 644, 5);
    }
  }
}

}  // namespace
