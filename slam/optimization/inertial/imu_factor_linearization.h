#ifndef QUORLIS_SLAM_OPTIMIZATION_INERTIAL_IMU_FACTOR_LINEARIZATION_H
#define QUORLIS_SLAM_OPTIMIZATION_INERTIAL_IMU_FACTOR_LINEARIZATION_H

// IMU factors in a block square-root system: linearising factors over key frames, eliminating a
// key frame's coordinates and reading the remaining rows back as a full linear factor.
//
// The system sees key frame number j as 15 columns in five column groups of three, keyed by
// their first column: position 15j, rotation 15j + 3 (the solver's increment: q ⊗ Exp(2δ)),
// velocity 15j + 6, gyroscope bias 15j + 9, accelerometer bias 15j + 12. Factor number i owns the
// row groups 15i, 15i + 3, ..., 15i + 12, in the order of its residual.

#include <Eigen/Core>

#include "slam/optimization/core/imu_factor_records.h"
#include "slam/optimization/inertial/block_square_root_system.h"
#include "util/transform.h"

namespace slam {

// Where one factor goes and the states at which it is linearised.
struct ImuFactorLinearizationSlot {
  int factor;     // i
  int keyFrameA;  // number of the factor's first key frame
  int keyFrameB;  // number of its second key frame
  const util::Transform* poseA;
  const util::Transform* poseB;
  // Velocity and biases (9 values) of the two key frames.
  const double* stateA;
  const double* stateB;
};

// Write the factor's residual at the slot's states and its Jacobian by both key frames'
// coordinates into the system: for each row group of the factor the blocks of position and
// rotation of a, position and rotation of b, then velocity, gyroscope bias and accelerometer bias
// of a and of b in turn (zero blocks too), then the group's residual.
void linearizeFullLinearImuFactor(BlockSquareRootSystem& system,
                                  const vek::FullLinearImuFactor& factor,
                                  const ImuFactorLinearizationSlot& slot);
void linearizeNormalizedLinearImuFactor(BlockSquareRootSystem& system,
                                        const vek::NormalizedLinearImuFactor& factor,
                                        const ImuFactorLinearizationSlot& slot);
void linearizeNonLinearRecoveredImuFactor(BlockSquareRootSystem& system,
                                          const vek::NonLinearRecoveredImuFactor& factor,
                                          const ImuFactorLinearizationSlot& slot);

// Removes key frame `keyFrame`'s 15 columns, pivoting on factor `factor`'s rows, which go with
// them: position on the first row group, accelerometer bias on the fourth, gyroscope bias on the
// fifth, velocity on the second and rotation on the third. False at the first degenerate
// elimination step (the system is then left half-eliminated).
bool eliminateMiddleKeyFrame(BlockSquareRootSystem& system, int factor, int keyFrame);

// What extractFullLinearImuFactor reads besides the system: the number of the second key frame
// and the linearisation states of both (key frame 0 and keyFrameC).
struct ImuFactorExtraction {
  int keyFrameC;
  const util::Transform* poseA;
  const util::Transform* poseC;
  const double* stateA;
  const double* stateC;
};

// The 15 remaining rows (row keys 0..14) over key frame 0 and key frame keyFrameC as a full
// linear factor referenced at the two poses' orientations: it reproduces the rows' residual r0 at
// the linearisation states and is linear in positions, velocities and biases. Returns r0.
Eigen::Matrix<double, 15, 1> extractFullLinearImuFactor(BlockSquareRootSystem& system,
                                                        const ImuFactorExtraction& extraction,
                                                        vek::FullLinearImuFactor& out);

}  // namespace slam

#endif
