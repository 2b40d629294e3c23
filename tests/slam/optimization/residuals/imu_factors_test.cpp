// The three factors between two key-frame states: one IMU sample, the recovered pre-integrated
// factor and the VIO factor.
#include <array>
#include <cmath>
#include <type_traits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "slam/optimization/core/rotation_math.h"
#include "slam/optimization/residuals/imu_factor.h"
#include "slam/optimization/residuals/recovered_imu_factor.h"
#include "slam/optimization/residuals/vio_factor.h"
#include "tests/slam/optimization/jacobian_check.h"
#include "tests/slam/optimization/residuals/kind_cases.h"

namespace {

using test_support::RecordingContext;
using test_support::VariableSet;
using ResidualBlock = slam::ProblemAdapter::ResidualBlock;
using Vector9 = Eigen::Matrix<double, 9, 1>;

// Runs each typed test once in single and once in double precision. The states are always given in
// double; only the evaluation context changes with Scalar, so both runs start from the same inputs
// and differ in the tolerance.
template <class Scalar>
class TwoStatePrecision : public ::testing::Test {
 protected:
  // 1e-4 for float and 1e-10 for double. Tests multiply it where rows carry large weights, so it
  // is a base for bounds and not an absolute bound on each residual.
  static constexpr double kTolerance = std::is_same<Scalar, float>::value ? 1e-4 : 1e-10;
};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TwoStatePrecision, Precisions);

// Two key-frame states: position, orientation, velocity-and-biases of i and of j.
struct TwoStates {
  // The nine-vectors hold velocity in 0-2, gyroscope bias in 3-5 and accelerometer bias in 6-8.
  // The two states differ in every block, so a factor that mixes up i and j gives a different
  // residual.
  Eigen::Vector3d positionI{0.3, -0.2, 0.1};
  Eigen::Quaterniond orientationI{
      Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 1, 0.3).normalized())};
  Vector9 stateI = (Vector9() << 0.5, -0.3, 0.2, 0.01, -0.02, 0.015, 0.1, 0.05, -0.08).finished();
  Eigen::Vector3d positionJ{1.1, 0.4, -0.2};
  Eigen::Quaterniond orientationJ{
      Eigen::AngleAxisd(0.9, Eigen::Vector3d(-0.5, 0.2, 1).normalized())};
  Vector9 stateJ = (Vector9() << 0.7, 0.1, -0.1, 0.012, -0.018, 0.01, 0.09, 0.06, -0.07).finished();

  // Registers the six blocks in the order the factor evaluators index them: position, orientation,
  // state of i, then the same for j. The second argument is true just for the quaternions. The
  // pointers returned refer to blocks registered in the set, so the set must outlive them.
  std::vector<const slam::VariableBlock*> add(VariableSet& set) const {
    // Writes x, y, z, w, the storage order the factors use, whereas Eigen's four-number
    // constructor takes w first.
    const auto q = [](const Eigen::Quaterniond& o) {
      return std::vector<double>{o.x(), o.y(), o.z(), o.w()};
    };
    const auto v9 = [](const Vector9& v) { return std::vector<double>(v.data(), v.data() + 9); };
    return {&set.add(test_support::values(positionI), false, false),
            &set.add(q(orientationI), true, false),
            &set.add(v9(stateI), false, false),
            &set.add(test_support::values(positionJ), false, false),
            &set.add(q(orientationJ), true, false),
            &set.add(v9(stateJ), false, false)};
  }
};

// Evaluates with a recording context; the residual and the handed-over blocks.
template <class Scalar, class Evaluate>
RecordingContext<Scalar> evaluateAt(const TwoStates& states, Evaluate evaluate) {
  VariableSet set;
  // The blocks are added before the state pointer is read in the call below, because adding is
  // what fills the state array. The context is returned by value, so what it recorded survives the
  // local set.
  const auto variables = states.add(set);
  RecordingContext<Scalar> context;
  evaluate(set.state.data(), variables.data(), &context);
  return context;
}

template <class Scalar>
Eigen::VectorXd imuResidual(
    const ResidualBlock::ImuFactor& record, const TwoStates& states,
    const slam::NoiseWeights& weights = slam::NoiseWeights::fromDefaults()) {
  // One evaluation hands over one residual, so entry 0 is the whole 15-row vector: position 0-2,
  // velocity 3-5, rotation 6-8, accelerometer bias 9-11, gyroscope bias 12-14.
  return evaluateAt<Scalar>(states,
                            [&](const double* state, const slam::VariableBlock* const* v,
                                slam::EvaluationContext<Scalar>* context) {
                              return slam::evaluateImuFactorBlock<Scalar>(record, weights, 0, state,
                                                                          v, context);
                            })
      .residuals[0]
      .values;
}

// Builds state j by stepping state i through the sample, expects zero rows, then disturbs one
// orientation at a time to show which end each row depends on.
TYPED_TEST(TwoStatePrecision, ImuFactorRowsVanishWhereTheStatesFollowTheSample) {
  const ResidualBlock::ImuFactor record = test_support::imuRecord();
  const slam::NoiseWeights weights = slam::NoiseWeights::fromDefaults();
  const double dt = record.deltaTime;
  const Eigen::Vector3d omega = Eigen::Vector3f(record.angularVelocity.data()).cast<double>();
  const Eigen::Vector3d a = Eigen::Vector3f(record.acceleration.data()).cast<double>();
  TwoStates states;
  // A plain Euler step with the velocity of i. There is no half a dt² term, and adding one would
  // leave the heavily weighted position rows far from zero.
  states.positionJ = states.positionI + dt * states.stateI.head<3>();
  const Eigen::Vector3d rotatedRate = omega - states.stateI.segment<3>(3);
  // The turn is multiplied on the right because the rate is measured in the body frame of i, after
  // its gyroscope bias is taken off.
  states.orientationJ =
      states.orientationI *
      Eigen::Quaterniond(Eigen::AngleAxisd(dt * rotatedRate.norm(), rotatedRate.normalized()));
  // The acceleration is rotated by the orientation of j, not i, so orientationJ has to be set
  // before this step. Gravity is subtracted along world z after the rotation.
  states.stateJ.head<3>() = states.stateI.head<3>() +
                            dt * (states.orientationJ * (a - states.stateI.tail<3>()) -
                                  static_cast<double>(weights.gravity) * Eigen::Vector3d::UnitZ());
  states.stateJ.tail<6>() = states.stateI.tail<6>();
  // Guards the test itself: with a turn near zero, the rotation rows would vanish even if the rate
  // were ignored.
  ASSERT_GT(dt * rotatedRate.norm(), 0.01);
  const Eigen::VectorXd r = imuResidual<TypeParam>(record, states);
  // Position rows weigh about 5e6 per metre, velocity rows 3 per m/s, rotation rows 500 per rad.
  constexpr bool kSingle = std::is_same<TypeParam, float>::value;
  // At 5e6 per metre, a bound of 0.5 allows 1e-7 m of error, about the rounding of a float near 1,
  // and 1e-8 in double allows 2e-15 m.
  EXPECT_LT(r.segment<3>(0).norm(), kSingle ? 0.5 : 1e-8);
  // The bound is 0.1 in float and 1e-7 in double. For the rotation rows at 500 per radian, 0.1
  // corresponds to 2e-4 rad.
  EXPECT_LT(r.segment<3>(3).norm(), 1e3 * this->kTolerance);
  EXPECT_LT(r.segment<3>(6).norm(), 1e3 * this->kTolerance);
  // Exact zero is expected because equal biases are subtracted, which leaves no rounding error in
  // either precision.
  EXPECT_EQ(r.tail<6>().norm(), 0.0);

  // Turning i alone leaves the velocity rows; turning j does not.
  TwoStates turnedI = states;
  turnedI.orientationI =
      turnedI.orientationI * Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()));
  const Eigen::VectorXd afterTurningI = imuResidual<TypeParam>(record, turnedI);
  EXPECT_LT((afterTurningI.segment<3>(3) - r.segment<3>(3)).norm(), this->kTolerance);
  TwoStates turnedJ = states;
  turnedJ.orientationJ =
      turnedJ.orientationJ * Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()));
  const Eigen::VectorXd afterTurningJ = imuResidual<TypeParam>(record, turnedJ);
  // A turn of 0.3 rad at j changes the rotated acceleration, so the velocity rows must move by a
  // clear margin, whereas the same turn at i had to leave them within the tolerance.
  EXPECT_GT((afterTurningJ.segment<3>(3) - r.segment<3>(3)).norm(), 0.1);

  // The same orientation at both ends: the rotation rows are -w_r (ω - b_g,i).
  TwoStates still = states;
  still.orientationJ = still.orientationI;
  // There is no dt in this value: the rows compare angular rates, so with no turn between the
  // states the measured rate remains in full, with a minus sign.
  const Eigen::Vector3d expected = -static_cast<double>(weights.imuNoiseWeightB) * rotatedRate;
  const Eigen::VectorXd withoutTurn = imuResidual<TypeParam>(record, still);
  // The bound is relative to the size of the expected vector, 1e-3 of it in float and 1e-9 in
  // double, since the weight makes the rows large.
  EXPECT_LT((withoutTurn.segment<3>(6) - expected).norm(), this->kTolerance * expected.norm() * 10);
}

// Pins down that the bias rows swap the order of the state vector. The state has the gyroscope
// bias before the accelerometer bias, while the residual has the accelerometer rows first.
TYPED_TEST(TwoStatePrecision, ImuFactorBiasRowsAccelerometerFirst) {
  const slam::NoiseWeights weights = slam::NoiseWeights::fromDefaults();
  TwoStates states;
  // Starting from equal biases makes the two offsets added below the only bias differences.
  states.stateJ.tail<6>() = states.stateI.tail<6>();
  states.stateJ[6] += 1e-3;  // accelerometer bias x
  states.stateJ[4] += 2e-3;  // gyroscope bias y
  const Eigen::VectorXd r = imuResidual<TypeParam>(test_support::imuRecord(), states);
  // State entry 6, accelerometer x, lands in row 9, and entry 4, gyroscope y, lands in row 13. The
  // sign is j minus i, and each difference is divided by its drift value. The bound is 1e-4 of the
  // expected number.
  EXPECT_NEAR(r[9], 1e-3 / weights.imuDriftA, 1e-3 / weights.imuDriftA * 1e-4);
  EXPECT_NEAR(r[13], 2e-3 / weights.imuDriftB, 2e-3 / weights.imuDriftB * 1e-4);
  EXPECT_EQ(r[10], 0.0);
  EXPECT_EQ(r[12], 0.0);
  // The factor has no robust loss: the reprojection threshold changes nothing.
  const Eigen::VectorXd other = imuResidual<TypeParam>(test_support::imuRecord(), states,
                                                       test_support::weightsWithLoss(0.01f));
  EXPECT_EQ((other - r).norm(), 0.0);
}

// A recovered factor whose matrix selects rows of y.
vek::NonLinearRecoveredImuFactor selectingFactor(const std::vector<std::pair<int, int>>& picks) {
  // The record keeps its time step, gravity basis and reference rotation, and only the matrix and
  // offset are replaced. With a zero offset each picked residual row equals one entry of y, and
  // rows without a pick are zero.
  vek::NonLinearRecoveredImuFactor factor = test_support::recoveredRecord();
  factor.residualMatrix.fill(0);
  factor.offset.fill(0);
  // The matrix is 15 by 23 and stored by columns, so the pick {2, 7} sets element 2 + 15 * 7 =
  // 107.
  for (const auto& [row, column] : picks) factor.residualMatrix[row + 15 * column] = 1;
  return factor;
}

template <class Scalar>
RecordingContext<Scalar> recovered(const vek::NonLinearRecoveredImuFactor& factor,
                                   const TwoStates& states) {
  // Same path as for the IMU sample, but this factor brings its own matrix, so no noise weights
  // are passed.
  return evaluateAt<Scalar>(states, [&](const double* state, const slam::VariableBlock* const* v,
                                        slam::EvaluationContext<Scalar>* context) {
    return slam::evaluateRecoveredImuFactorBlock<Scalar>(factor, 0, state, v, context);
  });
}

// Reads groups of y one at a time through selecting matrices: tilt in 0-1, rotation in 2-4 and
// position change in 5-7. A change to the order of y breaks the picks here and the column numbers
// in the tests below.
TYPED_TEST(TwoStatePrecision, RecoveredFactorVectorInItsOrder) {
  TwoStates states;
  // Rows 0-2 of the residual pick the position change in frame i.
  const auto factor = selectingFactor({{0, 5}, {1, 6}, {2, 7}});
  const Eigen::VectorXd r = recovered<TypeParam>(factor, states).residuals[0].values;
  const Eigen::Vector3d expected =
      states.orientationI.conjugate() *
      (states.positionJ - states.positionI -
       static_cast<double>(factor.deltaTime) * states.stateI.head<3>());
  EXPECT_LT((r.head<3>() - expected).norm(), this->kTolerance);
  // Rows 3-14 of the selecting matrix are empty, so these entries are exactly zero.
  EXPECT_EQ(r.tail<12>().norm(), 0.0);

  // With q_i the identity the tilt rows are the negated third components of M's columns.
  const auto tilt = selectingFactor({{0, 0}, {1, 1}});
  TwoStates level = states;
  level.orientationI = Eigen::Quaterniond::Identity();
  const Eigen::VectorXd tiltRows = recovered<TypeParam>(tilt, level).residuals[0].values;
  // The basis is 3 by 2 and stored by columns, so elements 2 and 5 are the third components. The
  // tilt is the transposed basis times the down direction (0, 0, -1) seen in frame i, hence the
  // minus sign.
  EXPECT_NEAR(tiltRows[0], -tilt.gravityBasis[2], this->kTolerance);
  EXPECT_NEAR(tiltRows[1], -tilt.gravityBasis[5], this->kTolerance);

  // q_j = q_i ⊗ q_f: the rotation rows vanish.
  const auto rotation = selectingFactor({{0, 2}, {1, 3}, {2, 4}});
  TwoStates aligned = states;
  // The reference rotation is applied on the right of q_i, which makes it the turn from i to j
  // expressed in frame i.
  aligned.orientationJ =
      states.orientationI * test_support::quaternionOf(rotation.referenceRotation.data());
  EXPECT_LT(recovered<TypeParam>(rotation, aligned).residuals[0].values.norm(), this->kTolerance);
}

// The residual is linear in velocities and biases, so their Jacobians can be compared with matrix
// columns directly: gyroscope bias of i at 11, accelerometer bias of i at 14, then the same for j
// at 17 and 20.
TEST(RecoveredImuFactor, BiasColumnsAreColumnsOfTheMatrixAndDtScalesTheVelocity) {
  vek::NonLinearRecoveredImuFactor factor = test_support::recoveredRecord();
  const Eigen::Map<const Eigen::Matrix<double, 15, 23>> a(factor.residualMatrix.data());
  TwoStates states;
  // A zero step removes the influence of the velocity on the position entries, which leaves only
  // columns 8-10 in the velocity Jacobian.
  for (const float dt : {0.1f, 0.0f}) {
    factor.deltaTime = dt;
    std::array<double, 15 * 9> velocityI, velocityJ;
    VariableSet set;
    const auto variables = states.add(set);
    std::array<const double*, 6> values;
    for (int k = 0; k < 6; ++k) values[k] = variables[k]->values(set.state.data());
    double residual[15];
    // Calls the residual function directly, without a context. A null entry means that block's
    // Jacobian is not wanted, so just the two nine-column blocks are written, by rows.
    slam::recoveredImuFactorResidual<double>(
        factor, values, residual,
        {nullptr, nullptr, velocityI.data(), nullptr, nullptr, velocityJ.data()});
    using Block = Eigen::Map<const Eigen::Matrix<double, 15, 9, Eigen::RowMajor>>;
    const Block i(velocityI.data()), j(velocityJ.data());
    // Exact equality is intended: these columns are taken over from the matrix without arithmetic
    // that could round.
    EXPECT_EQ(i.middleCols<3>(3), a.middleCols<3>(11));
    EXPECT_EQ(i.middleCols<3>(6), a.middleCols<3>(14));
    EXPECT_EQ(j.middleCols<3>(3), a.middleCols<3>(17));
    EXPECT_EQ(j.middleCols<3>(6), a.middleCols<3>(20));
    const Eigen::Matrix3d inverse = states.orientationI.conjugate().toRotationMatrix();
    // The velocity of i enters y twice, as -dt R_i^T v in entries 5-7 and as -R_i^T v in entries
    // 8-10, so both column groups contribute. The step is widened from float as stored, so 0.1f is
    // not compared with the double 0.1.
    const Eigen::Matrix<double, 15, 3> expected =
        -(a.middleCols<3>(8) + static_cast<double>(dt) * a.middleCols<3>(5)) * inverse;
    EXPECT_LT((i.leftCols<3>() - expected).cwiseAbs().maxCoeff(), 1e-12) << dt;
  }
}

// Checks both the value and the stride of the kernel, which fills a single column of a 15 by 4
// block stored by rows.
TEST(RecoveredImuFactor, KernelWritesOneColumnOfTheOrientationBlock) {
  std::array<double, 60> block;
  // The marker value -7 shows afterwards whether neighbouring columns were overwritten.
  block.fill(-7);
  const auto factor = test_support::recoveredRecord();
  const double* a = factor.residualMatrix.data();
  // The kernel is linear in this matrix, so arbitrary numbers serve as well as a real rotation
  // derivative.
  const Eigen::Matrix3d derivative = Eigen::Matrix3d::Random();
  const double dp[3] = {0.1, -0.2, 0.3}, dv[3] = {1, 2, 3}, down[3] = {0, 0, -1};
  const Eigen::Matrix<double, 2, 3> basisTransposed =
      Eigen::Map<const Eigen::Matrix<double, 3, 2>>(factor.gravityBasis.data()).transpose();
  // Starting at offset 2 selects column 2 of the block. The three matrix pointers are the starts
  // of the position, velocity and tilt columns, 15 numbers per column. The rotation columns 2-4
  // take no part in this kernel.
  slam::imuFactorResidualKernel(block.data() + 2, a + 15 * 5, a + 15 * 8, a, derivative.data(), dp,
                                dv, basisTransposed.data(), down);
  const Eigen::Map<const Eigen::Matrix<double, 15, 23>> matrix(a);
  const Eigen::Matrix<double, 15, 1> expected =
      matrix.middleCols<3>(5) * (derivative * Eigen::Vector3d(dp)) +
      matrix.middleCols<3>(8) * (derivative * Eigen::Vector3d(dv)) +
      matrix.leftCols<2>() * (basisTransposed * (derivative * Eigen::Vector3d(down)));
  // Row r of the written column sits at 4r + 2, so for row 14 that is element 58 of 60. The
  // elements on either side must keep the marker.
  for (int row = 0; row < 15; ++row) {
    EXPECT_NEAR(block[4 * row + 2], expected[row], 1e-12);
    EXPECT_EQ(block[4 * row + 1], -7);
    EXPECT_EQ(block[4 * row + 3], -7);
  }
}

// A VIO factor with A the identity and b zero: the residual is the factor vector.
ResidualBlock::VioFactor identityVioFactor() {
  ResidualBlock::VioFactor record{};
  record.referenceRotation = {0, 0, 0, 1};
  record.gravityBasis = {1, 0, 0, 0, 1, 0};
  // A step of 27 walks the diagonal of a 26 by 26 matrix, ending at element 25 * 27 = 675, the
  // last one.
  for (int i = 0; i < 26; ++i) record.sqrtInformation[i * 27] = 1;
  return record;
}

template <class Scalar>
Eigen::VectorXd vioResidual(const ResidualBlock::VioFactor& record, const TwoStates& states) {
  return evaluateAt<Scalar>(states,
                            [&](const double* state, const slam::VariableBlock* const* v,
                                slam::EvaluationContext<Scalar>* context) {
                              return slam::evaluateVioFactorBlock<Scalar>(record, 0, state, v,
                                                                          context);
                            })
      .residuals[0]
      .values;
}

// Checks the rows with hand-computed numbers: tilt 0-1, velocity change 5-7, rotation 11-13,
// biases of i 14-19 and of j 20-25. Both orientations are a quarter turn about z, so a world
// vector (x, y, z) reads (y, -x, z) in frame i.
TYPED_TEST(TwoStatePrecision, VioFactorWorkedExample) {
  const double h = std::sqrt(0.5);
  TwoStates states;
  states.orientationI = states.orientationJ = Eigen::Quaterniond(h, 0, 0, h);
  states.positionI = {0, 0, 0};
  states.positionJ = {1, 0, 0};
  states.stateI.head<3>() = Eigen::Vector3d(1, 0, 0);
  states.stateJ.head<3>() = Eigen::Vector3d(1, 1, 0);
  const Eigen::VectorXd r = vioResidual<TypeParam>(identityVioFactor(), states);
  Eigen::Matrix<double, 14, 1> expected;
  // The velocity of i and the position change are both (1, 0, 0), which gives (0, -1, 0) in rows
  // 2-4 and 8-10. The velocity change (0, 1, 0) becomes (1, 0, 0) in rows 5-7. Equal orientations
  // and an identity reference leave the rotation rows at zero.
  expected << 0, 0, 0, -1, 0, 1, 0, 0, 0, -1, 0, 0, 0, 0;
  EXPECT_LT((r.head<14>() - expected).cwiseAbs().maxCoeff(), this->kTolerance);
  Eigen::Matrix<double, 12, 1> biases;
  // Unlike the bias rows of the IMU sample factor, these keep the order of the state vector,
  // gyroscope first.
  biases << states.stateI.tail<6>(), states.stateJ.tail<6>();
  EXPECT_LT((r.tail<12>() - biases).cwiseAbs().maxCoeff(), this->kTolerance);

  TwoStates turned = states;
  turned.orientationI = Eigen::Quaterniond::Identity();
  const Eigen::VectorXd turnedRows = vioResidual<TypeParam>(identityVioFactor(), turned);
  // The states now differ by 90 degrees about z, yet the row is π/4: the rotation rows hold half
  // the rotation angle times the axis.
  EXPECT_LT((turnedRows.segment<3>(11) - Eigen::Vector3d(0, 0, M_PI / 4)).norm(), this->kTolerance);
  TwoStates tilted = states;
  // A quarter turn about x takes the down direction (0, 0, -1) to (0, -1, 0) in frame i, and the
  // first two components are the tilt rows.
  tilted.orientationI = Eigen::Quaterniond(h, h, 0, 0);
  const Eigen::VectorXd tiltedRows = vioResidual<TypeParam>(identityVioFactor(), tilted);
  EXPECT_LT((tiltedRows.head<2>() - Eigen::Vector2d(0, -1)).norm(), this->kTolerance);

  // With q_i the identity the tilt rows are the negated third components of M's columns.
  ResidualBlock::VioFactor basis = identityVioFactor();
  basis.gravityBasis = test_support::tiltBasis(3);
  TwoStates level = states;
  level.orientationI = Eigen::Quaterniond::Identity();
  const Eigen::VectorXd tilt = vioResidual<TypeParam>(basis, level);
  EXPECT_NEAR(tilt[0], -basis.gravityBasis[2], this->kTolerance);
  EXPECT_NEAR(tilt[1], -basis.gravityBasis[5], this->kTolerance);
}

TEST(VioFactor, AtTheReferenceRotationTheRotationRowsVanish) {
  ResidualBlock::VioFactor record = identityVioFactor();
  const std::vector<double> reference = test_support::quaternionValues({1, -2, 0.5}, 0.6);
  std::copy(reference.begin(), reference.end(), record.referenceRotation.begin());
  TwoStates states;
  const Eigen::Quaterniond referenceRotation = test_support::quaternionOf(reference.data());
  // Makes the relative rotation equal to the reference, so the error quaternion is the identity
  // and its logarithm has a simple derivative.
  states.orientationJ = states.orientationI * referenceRotation;
  VariableSet set;
  const auto variables = states.add(set);
  std::array<const double*, 6> values;
  for (int k = 0; k < 6; ++k) values[k] = variables[k]->values(set.state.data());
  double residual[26];
  std::array<double, 26 * 4> byOrientationJ;
  // Only the Jacobian by the orientation of j is requested. It has four columns, one per
  // quaternion component, not three for a tangent step.
  slam::vioFactorResidualKernel<double>(
      record, values, residual,
      {nullptr, nullptr, nullptr, nullptr, byOrientationJ.data(), nullptr});
  EXPECT_LT(Eigen::Map<const Eigen::Vector3d>(residual + 11).norm(), 1e-15);
  // Rows 11-13 of ∂y/∂q_j: the first three rows of L(q_ref* ⊗ q_i*).
  const Eigen::Quaterniond product =
      referenceRotation.conjugate() * states.orientationI.conjugate();
  const double productValues[4] = {product.x(), product.y(), product.z(), product.w()};
  Eigen::Matrix4d left;
  slam::quaternionLeftProductMatrix(left.data(), productValues);
  const Eigen::Map<const Eigen::Matrix<double, 26, 4, Eigen::RowMajor>> jacobian(
      byOrientationJ.data());
  // The error quaternion is linear in q_j. At the identity its half-angle logarithm equals the
  // vector part to first order, so the Jacobian is the top three rows of the product matrix with
  // no factor of 2.
  EXPECT_LT((jacobian.middleRows<3>(11) - left.topRows<3>()).cwiseAbs().maxCoeff(), 1e-15);

  // Bias columns of the velocity-and-biases blocks are columns of A for any state.
  const ResidualBlock::VioFactor full = test_support::vioRecord();
  const Eigen::Map<const Eigen::Matrix<double, 26, 26>> a(full.sqrtInformation.data());
  std::array<double, 26 * 9> velocityI, velocityJ;
  slam::vioFactorResidualKernel<double>(
      full, values, residual,
      {nullptr, nullptr, velocityI.data(), nullptr, nullptr, velocityJ.data()});
  using Block = Eigen::Map<const Eigen::Matrix<double, 26, 9, Eigen::RowMajor>>;
  // As in the recovered factor, the bias columns are copied unchanged, but here they start at 14
  // because y has three more entries before them.
  EXPECT_EQ(Block(velocityI.data()).middleCols<3>(3), a.middleCols<3>(14));
  EXPECT_EQ(Block(velocityI.data()).middleCols<3>(6), a.middleCols<3>(17));
  EXPECT_EQ(Block(velocityJ.data()).middleCols<3>(3), a.middleCols<3>(20));
  EXPECT_EQ(Block(velocityJ.data()).middleCols<3>(6), a.middleCols<3>(23));
}

}  // namespace
