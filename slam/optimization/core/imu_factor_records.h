#ifndef QUORLIS_SLAM_OPTIMIZATION_CORE_IMU_FACTOR_RECORDS_H
#define QUORLIS_SLAM_OPTIMIZATION_CORE_IMU_FACTOR_RECORDS_H

#include <array>

namespace vek {

// The IMU factors between key frames a and b are 15-value residuals r = c + M x, affine in a
// coordinate vector x of the two key frames' states; the three models differ in those
// coordinates. A rotation coordinate θ(q, q_ref) is half the rotation vector of q_ref* ⊗ q.
// Matrices are column-major with 15 rows.

// Affine in the absolute coordinates of both states: x = (p_a, θ(q_a, q_ref,a), s_a, p_b,
// θ(q_b, q_ref,b), s_b), s the velocity-and-biases record (velocity, gyroscope bias,
// accelerometer bias); r = offset + jacobianA x_a + jacobianB x_b.
struct FullLinearImuFactor {
  std::array<double, 4> referenceRotationA;  // x, y, z, w
  std::array<double, 4> referenceRotationB;
  // 15x15 each; columns position, rotation, velocity, gyroscope bias, accelerometer bias.
  std::array<double, 225> jacobianA;
  std::array<double, 225> jacobianB;
  std::array<double, 15> offset;
};

// Affine in the rotation offsets, the biases and the world-frame differences of positions and
// velocities: x = (θ(q_a, q_ref,a), b_g,a, b_a,a, θ(q_b, q_ref,b), b_g,b, b_a,b,
// p_b - p_a - Δt v_a, v_b - v_a).
struct NormalizedLinearImuFactor {
  std::array<double, 4> referenceRotationA;
  std::array<double, 4> referenceRotationB;
  // 15x24.
  std::array<double, 360> residualMatrix;
  std::array<double, 15> offset;
  // Δt: seconds from a to b.
  float deltaTime;
};

// A pre-integrated IMU factor between key frames i and j in recovered form: the 15-value residual
// offset + residualMatrix y over the 23-value factor vector y of the two key frames' states.
struct NonLinearRecoveredImuFactor {
  // Reference value of the rotation of frame j relative to frame i (x, y, z, w).
  std::array<double, 4> referenceRotation;
  // 3x2, column-major: the two vectors onto which the down direction seen in frame i is projected.
  std::array<double, 6> gravityBasis;
  // 15x23, column-major.
  std::array<double, 345> residualMatrix;
  std::array<double, 15> offset;
  // Seconds from i to j.
  float deltaTime;
};

}  // namespace vek

namespace slam {

// A VIO factor between key frames a and b: the condensed information of key frames marginalized
// between them, as 26 residuals r = offset + sqrtInformation x over coordinates x of the two
// states that do not change when both key frames are shifted or turned about the vertical. The
// data part of the residual record that the problem's addVioFactor takes.
struct VioFactorData {
  // q_ref: the relative rotation conj(q_a) ⊗ q_b at which the factor was made (x, y, z, w).
  std::array<double, 4> referenceRotation;
  // G: the two vectors g1 then g2 onto which the down direction seen in frame a is projected
  // (a 2x3 matrix row after row, the same layout as 3x2 column-major).
  std::array<double, 6> gravityBasis;
  // M: 26x26, column-major, upper triangular (zeros below the diagonal).
  std::array<double, 676> sqrtInformation;
  // c: 26 values.
  std::array<double, 26> offset;
};

}  // namespace slam

namespace slam::optimization {

// An IMU factor with the parameter blocks it constrains: position (3), orientation (4) and
// velocity-and-biases (9) of key frame i, then the same three of key frame j.
template <class Factor>
struct ImuBlock {
  Factor factor;
  std::array<double*, 6> variables;
};

}  // namespace slam::optimization

#endif
