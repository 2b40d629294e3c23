#ifndef QUORLIS_SLAM_OPTIMIZATION_INERTIAL_IMU_FACTOR_CONVERSIONS_H
#define QUORLIS_SLAM_OPTIMIZATION_INERTIAL_IMU_FACTOR_CONVERSIONS_H

// The kernels that carry an IMU factor from one model to the next (full linear → normalized
// linear → nonlinear recovered), re-expressing its linearisation in the coarser coordinates at
// given states of its key frames a and b. When the new coordinates z are a function of the old
// ones x, the new Jacobian is the old one times the pseudo-inverse of ∂z/∂x, and the new constant
// makes the factor return, at the given states, the residual r0 handed in. The source factor's
// own constant plays no part. Nothing is checked: a rank-deficient coordinate change gives
// non-finite output.

#include <Eigen/Core>
#include <Eigen/QR>

#include "slam/optimization/core/imu_factor_records.h"
#include "util/transform.h"

namespace slam {

// What a conversion reads; it borrows everything and keeps nothing. The output record is
// written whole and must not overlap an input.
template <class Factor>
struct ImuFactorConversionInput {
  const Factor* factor;
  // The states at which the output is linearised: poses, and velocity and biases (9 values).
  const util::Transform* poseA;
  const util::Transform* poseB;
  const double* stateA;
  const double* stateB;
  // Seconds from a to b.
  float timeSpan;
  // r0: the 15 values the output must give at these states.
  const double* residual;
};

// Reads the source's reference orientations and Jacobians, the positions (not the orientations),
// the velocities and biases, the time span and r0. The output keeps the source's references.
void toNormalizedLinearImuFactor(const ImuFactorConversionInput<vek::FullLinearImuFactor>& input,
                                 vek::NormalizedLinearImuFactor& out);

// Reads the source's reference orientations and matrix (not its constant or time span), both
// poses whole, the velocities and biases, the time span and r0. The output's reference is
// conj(q_a) ⊗ q_b of the given orientations and its gravity basis gravityTangentBasis(R(q_a)ᵀ
// (0, 0, -1)); the source's references enter only through the chain of its rotation offsets.
void toNonLinearRecoveredImuFactor(
    const ImuFactorConversionInput<vek::NormalizedLinearImuFactor>& input,
    vek::NonLinearRecoveredImuFactor& out);

// toNormalizedLinearImuFactor, then toNonLinearRecoveredImuFactor on the same states.
void fullLinearToNonLinearRecovered(const ImuFactorConversionInput<vek::FullLinearImuFactor>& input,
                                    vek::NonLinearRecoveredImuFactor& out);

// A⁺ = R⁻¹ Q₁ᵀ from the Householder QR factorisation of a 12x11 matrix A of full column rank
// (no rank test: a singular R gives non-finite values).
void qrPseudoInverse(const Eigen::HouseholderQR<Eigen::Matrix<double, 12, 11>>& factorization,
                     Eigen::Matrix<double, 11, 12>& out);

// Two directions perpendicular to g: u = g × e_k normalised (left as it is when zero), with e_k
// the axis of g's smallest-magnitude component (ties to the lower index), and w = g × u, not
// normalised.
void gravityTangentBasis(const double g[3], double u[3], double w[3]);

}  // namespace slam

// The factorisation qrPseudoInverse reads, compiled once in imu_factor_conversions.cpp rather
// than in every unit that builds one.
extern template class Eigen::HouseholderQR<Eigen::Matrix<double, 12, 11>>;

#endif
