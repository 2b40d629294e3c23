/*
 * Turns the parameter record into the back end's residual weights and spreads some of them over
 * 9x9 prior matrices. The common scale is computed first and enters most weights, so changing the
 * pixel or image noise moves the inertial and prior terms together. The matrix builders clear
 * their whole output before filling diagonal triples from finished weights.
 */
#include "slam/optimization/core/noise_weights.h"

#include "parameters/parameters.h"

namespace slam {
namespace {

// The scale constant, used at its single-precision value.
constexpr double kScaleConstant = static_cast<double>(0.00218353f);

// Writes only the 3x3 block on the diagonal, so callers zero the matrix first. With firstTriple 1,
// rows and columns 3 to 5 are written and the weight lands at indices 30, 40 and 50.
void blockDiagonal(float out[81], int firstTriple, float weight) {
  for (int row = 3 * firstTriple; row < 3 * firstTriple + 3; ++row) {
    for (int column = 3 * firstTriple; column < 3 * firstTriple + 3; ++column) {
      out[column * 9 + row] = row == column ? weight : weight * 0.0f;
    }
  }
}

// The back end's own image noise when it has one, else the filter's.
double imageNoise(const odometry::Parameters& parameters) {
  const double own = parameters.slam.slamImageNoise;
  // A NaN also fails the comparison and selects the filter's value.
  return own > 0.0 ? own : parameters.odometry.visualUpdateNoise;
}

}  // namespace

NoiseWeights NoiseWeights::fromParameters(const odometry::Parameters& parameters) {
  const odometry::OdometryParameters& odometry = parameters.odometry;
  const odometry::SlamParameters& slam = parameters.slam;
  // Rounded to float before use, so the weights below derive from the rounded scale. With
  // pixelNoiseStd 1 and image noise 1, s is about 457.97.
  const double s = static_cast<float>(static_cast<double>(slam.pixelNoiseStd) /
                                      (kScaleConstant * imageNoise(parameters)));
  const double accelerometerNoise = odometry.accelerometerNoise;
  const double gyroscopeNoise = odometry.gyroscopeNoise;
  // A strict comparison: equal noises, and a NaN, take the accelerometer term.
  const double smallestNoiseTerm =
      gyroscopeNoise < accelerometerNoise ? s * gyroscopeNoise : s * accelerometerNoise;

  NoiseWeights weights;
  weights.robustLossThreshold = slam.huberThreshold;
  weights.visualScaleNumerator = slam.pixelNoiseStd;
  weights.gravity = static_cast<float>(odometry.gravity);
  // With s = 100 and noises 0.02 and 0.01 the smaller term is 1, giving 10000, while the two
  // weights below become 0.5 and 1.
  weights.imuNoiseWeightMax = 10000.0f / static_cast<float>(smallestNoiseTerm);
  weights.imuNoiseWeightA = static_cast<float>(1.0 / (s * accelerometerNoise));
  weights.imuNoiseWeightB = static_cast<float>(1.0 / (s * gyroscopeNoise));
  weights.imuDriftA = static_cast<float>(s * odometry.accelerometerBiasRandomWalk);
  weights.imuDriftB = static_cast<float>(s * odometry.gyroscopeBiasRandomWalk);
  weights.velocityPriorWeight = static_cast<float>(1.0 / (s * odometry.initialVelocityStd));
  // The letters swap meaning here: B is the accelerometer in the bias priors but the gyroscope in
  // the noise and drift terms above.
  weights.biasBPriorWeight =
      static_cast<float>(1.0 / (odometry.initialAccelerometerBiasStd * s * 1000.0));
  weights.biasAPriorWeight = static_cast<float>(1.0 / (s * odometry.initialGyroscopeBiasStd));
  weights.auxWeight = static_cast<float>((1.0 / (odometry.initialOrientationStd * s)) * 0.5);
  // Reads auxWeight, so it must follow the line that sets it.
  weights.auxWeightScaled = weights.auxWeight / slam.gaugeFixWeightDivisor;
  weights.inverseSmallNoise = 1.0f / slam.intrinsicsPriorNoise;
  weights.velocityOnlyPriorWeight = static_cast<float>(1.0 / (s * odometry.velocityOnlyPriorStd));
  return weights;
}

NoiseWeights NoiseWeights::fromDefaults() { return fromParameters(odometry::Parameters()); }

void velocityAndBiasesPriorWeight(float out[81], const NoiseWeights& weights) {
  for (int i = 0; i < 81; ++i) out[i] = 0.0f;
  blockDiagonal(out, 0, weights.velocityPriorWeight);
  // Triple 1 is the gyroscope bias and triple 2 the accelerometer bias, matching the state's
  // order.
  blockDiagonal(out, 1, weights.biasAPriorWeight);
  blockDiagonal(out, 2, weights.biasBPriorWeight);
}

void velocityOnlyPriorWeight(float out[81], const NoiseWeights& weights) {
  for (int i = 0; i < 81; ++i) out[i] = 0.0f;
  blockDiagonal(out, 0, weights.velocityOnlyPriorWeight);
}

void zeroVector9(float out[9]) {
  for (int i = 0; i < 9; ++i) out[i] = 0.0f;
}

}  // namespace slam
