/*
 * Turns IMU factors into 3x3 blocks of a square-root system, removes a key frame from it and reads
 * what is left back as one full linear factor. The linearise functions share one template and
 * differ only in the residual kernel they pass. The expected order is to linearise both factors,
 * eliminate the shared key frame on the second factor's rows, then extract; row and column keys
 * computed as 15 times a number plus an offset are what connects the three stages.
 */
#include "slam/optimization/inertial/imu_factor_linearization.h"

#include <array>

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/residuals/linear_imu_factors.h"
#include "slam/optimization/residuals/recovered_imu_factor.h"

namespace slam {
namespace {

constexpr int kRows = 15;
// Columns of a key frame's 15 coordinates, also the offsets of its column groups.
enum Coordinates { POSITION = 0, ROTATION = 3, VELOCITY = 6, GYRO_BIAS = 9, ACC_BIAS = 12 };
// Five groups of three cover the 15 rows or columns, and a 3x3 block stays within the 16 values a
// block may hold.
constexpr int kGroup = 3;

using Matrix15 = Eigen::Matrix<double, kRows, kRows>;
using Residual = Eigen::Matrix<double, kRows, 1>;
// The kernels' Jacobian arrays are read row by row, unlike Eigen's column-major default.
template <int Cols>
using RowMajorBlock = Eigen::Map<const Eigen::Matrix<double, kRows, Cols, Eigen::RowMajor>>;

const double* quaternionOf(const util::Transform& pose) { return pose.rotation.coeffs().data(); }

// The 15x15 Jacobian by one key frame's coordinates from the kernel's Jacobians by its stored
// position, orientation and velocity-and-biases values.
Matrix15 tangentJacobian(const double* position, const double* orientation, const double* state,
                         const double* quaternion) {
  Eigen::Matrix<double, 4, 3> plus;
  quaternionPlusJacobian(plus.data(), quaternion);
  Matrix15 out;
  out.middleCols<3>(POSITION) = RowMajorBlock<3>(position);
  // The kernel differentiates by four quaternion coordinates; 15x4 times 4x3 leaves the three
  // columns of the solver's increment.
  out.middleCols<3>(ROTATION) = RowMajorBlock<4>(orientation) * plus;
  out.rightCols<9>() = RowMajorBlock<9>(state);
  return out;
}

template <class Factor, class Kernel>
void linearize(BlockSquareRootSystem& system, const Factor& factor,
               const ImuFactorLinearizationSlot& slot, Kernel&& kernel) {
  // Position, orientation, then velocity and biases, for a and then b; the Jacobian pointers below
  // must keep the same order.
  const std::array<const double*, 6> values = {
      slot.poseA->translation.data(), quaternionOf(*slot.poseA), slot.stateA,
      slot.poseB->translation.data(), quaternionOf(*slot.poseB), slot.stateB};
  Residual residual;
  std::array<double, kRows * 3> positionA, positionB;
  std::array<double, kRows * 4> orientationA, orientationB;
  std::array<double, kRows * 9> stateA, stateB;
  kernel(factor, values, residual.data(),
         std::array<double*, 6>{positionA.data(), orientationA.data(), stateA.data(),
                                positionB.data(), orientationB.data(), stateB.data()});
  const Matrix15 jacobianA = tangentJacobian(positionA.data(), orientationA.data(), stateA.data(),
                                             quaternionOf(*slot.poseA));
  const Matrix15 jacobianB = tangentJacobian(positionB.data(), orientationB.data(), stateB.data(),
                                             quaternionOf(*slot.poseB));

  // For key frame 2 the columns start at 30, so its gyroscope bias has key 39; row group g = 6 of
  // factor 1 has key 21. The two key frames must differ, or the blocks of b would replace those of
  // a.
  const int columnA = kRows * slot.keyFrameA;
  const int columnB = kRows * slot.keyFrameB;
  for (int g = 0; g < kRows; g += kGroup) {
    const int row = kRows * slot.factor + g;
    const auto store = [&](int column, const Matrix15& jacobian, int coordinate) {
      // Blocks that are zero are stored as well, so a later elimination finds its pivot block
      // instead of throwing.
      system.addBlock(row, column + coordinate, jacobian.block<kGroup, kGroup>(g, coordinate));
    };
    store(columnA, jacobianA, POSITION);
    store(columnA, jacobianA, ROTATION);
    store(columnB, jacobianB, POSITION);
    store(columnB, jacobianB, ROTATION);
    for (const int coordinate : {VELOCITY, GYRO_BIAS, ACC_BIAS}) {
      store(columnA, jacobianA, coordinate);
      store(columnB, jacobianB, coordinate);
    }
    system.setResidual(row, residual.segment<kGroup>(g));
  }
}

}  // namespace

void linearizeFullLinearImuFactor(BlockSquareRootSystem& system,
                                  const vek::FullLinearImuFactor& factor,
                                  const ImuFactorLinearizationSlot& slot) {
  linearize(system, factor, slot, fullLinearImuFactorResidual);
}

void linearizeNormalizedLinearImuFactor(BlockSquareRootSystem& system,
                                        const vek::NormalizedLinearImuFactor& factor,
                                        const ImuFactorLinearizationSlot& slot) {
  linearize(system, factor, slot, normalizedLinearImuFactorResidual);
}

void linearizeNonLinearRecoveredImuFactor(BlockSquareRootSystem& system,
                                          const vek::NonLinearRecoveredImuFactor& factor,
                                          const ImuFactorLinearizationSlot& slot) {
  linearize(system, factor, slot, recoveredImuFactorResidual<double>);
}

// Each step uses up one pivot row group together with one column group, so after five steps the
// factor's 15 rows and the key frame's 15 columns are gone. For factor 1 and key frame 1 the (row,
// column) keys are (15, 15), (24, 27), (27, 24), (18, 21) and (21, 18).
bool eliminateMiddleKeyFrame(BlockSquareRootSystem& system, int factor, int keyFrame) {
  // (column group, pivot row group) by their offsets in the key frame and the factor.
  constexpr int kSteps[5][2] = {
      {POSITION, 0}, {ACC_BIAS, 9}, {GYRO_BIAS, 12}, {VELOCITY, 3}, {ROTATION, 6}};
  for (const auto& [column, row] : kSteps) {
    if (!system.eliminate(kRows * factor + row, kRows * keyFrame + column, true)) return false;
  }
  return true;
}

Eigen::Matrix<double, 15, 1> extractFullLinearImuFactor(BlockSquareRootSystem& system,
                                                        const ImuFactorExtraction& extraction,
                                                        vek::FullLinearImuFactor& out) {
  Eigen::Map<Matrix15> jacobianA(out.jacobianA.data());
  Eigen::Map<Matrix15> jacobianC(out.jacobianB.data());
  // Each read-out is valid only until the next call on the system, so it is copied at once. Rows
  // from 15 up must already be eliminated, since a block or residual beyond the requested size
  // throws.
  jacobianA = system.denseBlock(0, kRows, kRows);
  jacobianC = system.denseBlock(kRows * extraction.keyFrameC, kRows, kRows);
  const Residual r0 = system.residualVector(kRows);

  // Rotation offsets are zero at the linearisation orientations.
  const auto coordinates = [](const util::Transform& pose, const double* state) {
    Residual x;
    x << pose.translation, Eigen::Vector3d::Zero(),
        Eigen::Map<const Eigen::Matrix<double, 9, 1>>(state);
    return x;
  };
  // Both key frames' coordinates in Jacobian column order, 15 each; the constant then makes the
  // factor return r0 exactly here.
  Eigen::Matrix<double, 2 * kRows, 1> x0;
  x0 << coordinates(*extraction.poseA, extraction.stateA),
      coordinates(*extraction.poseC, extraction.stateC);
  Eigen::Matrix<double, kRows, 2 * kRows> both;
  both << jacobianA, jacobianC;
  Eigen::Map<Residual>(out.offset.data()) = r0 - both * x0;
  // These references are what justify the zero rotation offsets in x0, so the two must change
  // together.
  for (int i = 0; i < 4; ++i) {
    out.referenceRotationA[i] = quaternionOf(*extraction.poseA)[i];
    out.referenceRotationB[i] = quaternionOf(*extraction.poseC)[i];
  }
  // The caller needs r0 to convert the merged factor further without evaluating it again.
  return r0;
}

}  // namespace slam
