/*
 * Checks how noise parameters are turned into the record of single-precision weights, and how
 * helpers expand those weights into 9x9 matrices and a zero mean. Most tests derive a record from
 * default or edited parameters and compare it with literal values, with a second record or with a
 * relation between its own fields. Many comparisons are exact, so even a change in the order of
 * rounding between double and float can make them fail.
 */
#include "slam/optimization/core/noise_weights.h"

#include <cmath>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "parameters/parameters.h"

namespace {

using slam::NoiseWeights;

// Every field, in the record's order.
std::vector<float> fieldsOf(const NoiseWeights& weights) {
  // The order must agree with the expected list in the default test, which compares by index. A
  // field left out here would also escape the comparison between whole records further down.
  return {weights.robustLossThreshold,
          weights.visualScaleNumerator,
          weights.gravity,
          weights.imuNoiseWeightMax,
          weights.imuNoiseWeightA,
          weights.imuNoiseWeightB,
          weights.imuDriftA,
          weights.imuDriftB,
          weights.velocityPriorWeight,
          weights.biasBPriorWeight,
          weights.biasAPriorWeight,
          weights.auxWeightScaled,
          weights.auxWeight,
          weights.inverseSmallNoise,
          weights.velocityOnlyPriorWeight};
}

TEST(NoiseWeights, DefaultRecordGivesTheFifteenValues) {
  const NoiseWeights weights = NoiseWeights::fromDefaults();
  // Neighbouring fields can differ by a factor of a thousand, such as 90.98 for one bias prior and
  // 0.09098 for the other, so swapped entries show up at once.
  const float expected[15] = {1.5f,         0.012f,       9.819f,          535178.875f,
                              3.03268051f,  53.5178909f,  0.000109913766f, 5.49568831e-05f,
                              0.090980418f, 0.090980418f, 90.9804153f,     143.852661f,
                              0.143852666f, 999.999939f,  9098042.0f};
  const std::vector<float> actual = fieldsOf(weights);
  ASSERT_EQ(actual.size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(actual[i], expected[i]) << "field " << i;
  // The common scale of the defaults, rounded to single precision.
  EXPECT_EQ(weights.imuDriftA, static_cast<float>(109.91376495361328 * 1e-6));
}

// The back end's image noise replaces the filter's in the common scale when it is positive; the
// default leaves the weights those of visualUpdateNoise, so that the configuration can give the
// filter and the back end their own image noise.
TEST(NoiseWeights, OwnImageNoiseReplacesTheFiltersWhenPositive) {
  // Both -1.0 and 0.0 count as not set. The rows with 0.5 against 0.05 and 0.5 against 2.0 show
  // that a positive value wins whether it is the larger or the smaller, so the rule is
  // replacement, not a maximum or minimum.
  const struct {
    double slamImageNoise;
    double visualUpdateNoise;
    double imageNoiseInEffect;
  } cases[] = {
      {-1.0, 0.05, 0.05},  // the defaults
      {-1.0, 0.8, 0.8},   {0.0, 0.8, 0.8}, {0.05, 0.05, 0.05},
      {0.5, 0.05, 0.5},   {0.5, 2.0, 0.5}, {1.0, 0.01, 1.0},
  };
  // The reference record sets only the filter's noise and leaves the back end's at its default, so
  // the comparison relies on that default being non-positive.
  for (const auto& c : cases) {
    odometry::Parameters parameters;
    parameters.slam.slamImageNoise = c.slamImageNoise;
    parameters.odometry.visualUpdateNoise = c.visualUpdateNoise;
    odometry::Parameters filterOnly;
    filterOnly.odometry.visualUpdateNoise = c.imageNoiseInEffect;
    EXPECT_EQ(fieldsOf(NoiseWeights::fromParameters(parameters)),
              fieldsOf(NoiseWeights::fromParameters(filterOnly)))
        << "slamImageNoise " << c.slamImageNoise << ", visualUpdateNoise " << c.visualUpdateNoise;
  }
}

TEST(NoiseWeights, EqualImuNoisesTakeTheAccelerometerTerm) {
  odometry::Parameters parameters;
  parameters.odometry.accelerometerNoise = 0.002;
  parameters.odometry.gyroscopeNoise = 0.002;
  const NoiseWeights equal = NoiseWeights::fromParameters(parameters);
  // With both noises at 0.002 neither is smaller; exact equality pins the tie to the A term.
  EXPECT_EQ(equal.imuNoiseWeightMax, 10000.0f * equal.imuNoiseWeightA);

  // The accelerometer noise stays at 0.002 from above, so halving the gyroscope noise makes the B
  // term the one in effect.
  parameters.odometry.gyroscopeNoise = 0.001;
  const NoiseWeights gyroscopeSmaller = NoiseWeights::fromParameters(parameters);
  // Tolerates a few float steps, because the product can round differently from the stored value.
  // In the defaults, 10000 * 53.5178909 rounds to 535178.9375 in single precision, while the
  // stored maximum is 535178.875.
  EXPECT_FLOAT_EQ(gyroscopeSmaller.imuNoiseWeightMax, 10000.0f * gyroscopeSmaller.imuNoiseWeightB);
}

TEST(NoiseWeights, PriorWeightHelpersFillTheirTriples) {
  const NoiseWeights weights = NoiseWeights::fromDefaults();
  // Left uninitialized on purpose of the check below: the helper has to write all 81 entries,
  // zeros included, for the comparison to hold.
  float values[81];
  slam::velocityAndBiasesPriorWeight(values, weights);
  Eigen::Matrix<float, 9, 9> expected = Eigen::Matrix<float, 9, 9>::Zero();
  // The diagonal runs velocity, bias A, bias B, whereas the record lists bias B before bias A.
  expected.diagonal() << Eigen::Vector3f::Constant(weights.velocityPriorWeight),
      Eigen::Vector3f::Constant(weights.biasAPriorWeight),
      Eigen::Vector3f::Constant(weights.biasBPriorWeight);
  EXPECT_EQ((Eigen::Map<const Eigen::Matrix<float, 9, 9>>(values)), expected);

  // Reuses the filled array, so the bias weights from the first call must be overwritten with
  // zeros.
  slam::velocityOnlyPriorWeight(values, weights);
  expected.setZero();
  expected.diagonal().head<3>().setConstant(weights.velocityOnlyPriorWeight);
  EXPECT_EQ((Eigen::Map<const Eigen::Matrix<float, 9, 9>>(values)), expected);

  // Starting from 5 makes sure that the zeros come from the call.
  float mean[9];
  for (float& value : mean) value = 5;
  slam::zeroVector9(mean);
  for (const float value : mean) EXPECT_EQ(value, 0.0f);
}

// A zero deviation is not clamped. Its weight becomes infinite, and in the top-left 3x3 block the
// off-diagonal entries become NaN, as zero times infinity does in IEEE arithmetic; with a finite
// weight they are plain zeros.
TEST(NoiseWeights, ZeroVelocityOnlyDeviationGivesAnInfiniteWeightAndNanOffDiagonals) {
  odometry::Parameters parameters;
  parameters.odometry.velocityOnlyPriorStd = 0.0;
  const NoiseWeights weights = NoiseWeights::fromParameters(parameters);
  EXPECT_EQ(weights.velocityOnlyPriorWeight, std::numeric_limits<float>::infinity());
  float values[81];
  slam::velocityOnlyPriorWeight(values, weights);
  const Eigen::Map<const Eigen::Matrix<float, 9, 9>> matrix(values);
  for (int row = 0; row < 9; ++row) {
    for (int column = 0; column < 9; ++column) {
      if (row < 3 && column < 3) {
        if (row == column) {
          EXPECT_EQ(matrix(row, column), std::numeric_limits<float>::infinity());
        } else {
          // NaN compares unequal to itself, so an equality check could not pass here.
          EXPECT_TRUE(std::isnan(matrix(row, column)));
        }
      } else {
        // Entries outside the velocity block stay exactly zero, untouched by the infinite weight.
        EXPECT_EQ(matrix(row, column), 0.0f) << row << ", " << column;
      }
    }
  }
}

}  // namespace
