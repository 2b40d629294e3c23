#ifndef QUORLIS_SLAM_OPTIMIZATION_INERTIAL_IMU_FACTOR_MERGE_ENGINE_H
#define QUORLIS_SLAM_OPTIMIZATION_INERTIAL_IMU_FACTOR_MERGE_ENGINE_H

#include <memory>

#include "slam/optimization/core/imu_factor_records.h"
#include "util/transform.h"

namespace slam {

// Two IMU factors of one model over key frames a-b and b-c, with the states of the three key
// frames. Everything is borrowed.
template <class Factor>
struct ImuFactorMergeInput {
  const Factor* first;   // a-b
  const Factor* second;  // b-c
  const util::Transform* poseA;
  const util::Transform* poseB;
  const util::Transform* poseC;
  // Velocity and biases (9 values) of a, b and c.
  const double* stateA;
  const double* stateB;
  const double* stateC;
  // Seconds from a to c: the time span of a merged normalized linear or recovered factor.
  float timeSpan;
};

// Merges two IMU factors into one factor a-c of the same model that summarises both with the
// middle key frame b marginalised out: both are linearised into a block square-root system, b's
// coordinates are eliminated by Householder reflections and the remaining rows become the merged
// factor. The full and normalized linear models linearise at the factors' reference orientations
// (a and b at the first factor's, c at the second's), the recovered model at the key frames'
// current orientations; positions, velocities and biases are always the current ones.
//
// Each operation returns false, leaving `out` as it was, when the elimination breaks down
// numerically. The engine's system is scratch state: merges on one engine must not overlap.
class ImuFactorMergeEngine {
 public:
  virtual ~ImuFactorMergeEngine() = default;
  virtual bool mergeFullLinear(const ImuFactorMergeInput<vek::FullLinearImuFactor>& input,
                               vek::FullLinearImuFactor& out) = 0;
  virtual bool mergeNormalizedLinear(
      const ImuFactorMergeInput<vek::NormalizedLinearImuFactor>& input,
      vek::NormalizedLinearImuFactor& out) = 0;
  virtual bool mergeNonLinearRecovered(
      const ImuFactorMergeInput<vek::NonLinearRecoveredImuFactor>& input,
      vek::NonLinearRecoveredImuFactor& out) = 0;
};

std::unique_ptr<ImuFactorMergeEngine> createImuFactorMergeEngine();

}  // namespace slam

#endif
