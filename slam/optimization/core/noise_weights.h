#ifndef QUORLIS_SLAM_OPTIMIZATION_CORE_NOISE_WEIGHTS_H
#define QUORLIS_SLAM_OPTIMIZATION_CORE_NOISE_WEIGHTS_H

namespace odometry {
struct Parameters;
}

namespace slam {

// The weights and noise terms of the SLAM back end's residuals, derived once from the parameter
// record. Standard deviations become inverse scales, all multiplied by one common scale
//   s = pixelNoiseStd / (0.00218353 q),
// rounded to single precision, with q the image noise in pixels: slamImageNoise when positive,
// else the filter's visualUpdateNoise. The image residuals are weighed by 1 / pixelNoiseStd, so
// against the inertial terms an image residual counts as having the deviation 0.00218353 q in
// normalised coordinates.
struct NoiseWeights {
  // Huber threshold of the reprojection residuals (huberThreshold); <= 0 selects the plain loss.
  float robustLossThreshold;
  // pixelNoiseStd, the numerator of the common scale.
  float visualScaleNumerator;
  // Gravity magnitude in m/s².
  float gravity;
  // 10000 / (s min(accelerometerNoise, gyroscopeNoise)).
  float imuNoiseWeightMax;
  // 1 / (s accelerometerNoise).
  float imuNoiseWeightA;
  // 1 / (s gyroscopeNoise).
  float imuNoiseWeightB;
  // s accelerometerBiasRandomWalk.
  float imuDriftA;
  // s gyroscopeBiasRandomWalk.
  float imuDriftB;
  // 1 / (s initialVelocityStd): velocity rows of a velocity-and-biases prior.
  float velocityPriorWeight;
  // 1 / (s initialAccelerometerBiasStd 1000): accelerometer-bias rows of that prior.
  float biasBPriorWeight;
  // 1 / (s initialGyroscopeBiasStd): gyroscope-bias rows of that prior.
  float biasAPriorWeight;
  // auxWeight / gaugeFixWeightDivisor: the weight of a gauge-fix constraint.
  float auxWeightScaled;
  // 0.5 / (s initialOrientationStd): the gravity-prior weight of inertial problems.
  float auxWeight;
  // 1 / intrinsicsPriorNoise: the weight of an intrinsics prior.
  float inverseSmallNoise;
  // 1 / (s velocityOnlyPriorStd): velocity rows of a velocity-only prior.
  float velocityOnlyPriorWeight;

  static NoiseWeights fromParameters(const odometry::Parameters& parameters);
  // fromParameters of a default-constructed parameter record.
  static NoiseWeights fromDefaults();
};

// The 9x9 column-major weight of a velocity-and-biases prior: velocityPriorWeight, biasAPriorWeight
// and biasBPriorWeight times the identity on the velocity, gyroscope-bias and accelerometer-bias
// triples. The off-diagonal entries inside each triple are the weight times 0 (NaN for a
// non-finite weight), the rest 0.
void velocityAndBiasesPriorWeight(float out[81], const NoiseWeights& weights);

// The same with velocityOnlyPriorWeight on the velocity triple and zeros in the bias rows and
// columns: such a prior constrains only the velocity.
void velocityOnlyPriorWeight(float out[81], const NoiseWeights& weights);

// The mean of a velocity-and-biases prior: nine zeros.
void zeroVector9(float out[9]);

}  // namespace slam

#endif
