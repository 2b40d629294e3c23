// The Ceres cost functions of every residual kind: their Jacobians against central differences
// along Ceres' own manifolds, their partial evaluations, and the cases their kinds single out.
#include "slam/optimization/ceres/cost_functions.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <ceres/manifold.h>
#include <gtest/gtest.h>

#include "tests/slam/optimization/ceres/term_cases.h"
#include "tests/support/error_text.h"

namespace {

using slam::optimization::createCostFunction;
using test_support::CaseState;
using test_support::errorOf;
using test_support::evaluateTerm;
using test_support::ResidualBlock;
using test_support::TermCase;
using test_support::TermEvaluation;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Builds the request flags for `evaluateTerm`: one entry per parameter block, true where its
// Jacobian is wanted.
std::vector<bool> all(std::size_t count, bool value = true) {
  return std::vector<bool>(count, value);
}

// The block's values moved by `step` along tangent coordinate `coordinate`: added for a vector,
// Exp(step e) ⊗ q on Ceres' quaternion manifold for an orientation.
std::vector<double> moved(const std::vector<double>& values, bool orientation, int coordinate,
                          double step) {
  std::vector<double> out = values;
  if (!orientation) {
    out[coordinate] += step;
    return out;
  }
  double delta[3] = {0, 0, 0};
  delta[coordinate] = step;
  // Ceres takes the length of the tangent vector as half the rotation angle, so a step of 1e-6
  // turns the orientation by 2e-6. The Plus Jacobian below follows the same convention, which
  // keeps numeric and analytic columns comparable.
  ceres::EigenQuaternionManifold().Plus(values.data(), delta, out.data());
  return out;
}

// The Jacobian of a block by its tangent: through the manifold's Plus Jacobian for an orientation.
Eigen::MatrixXd tangentJacobian(const Eigen::MatrixXd& jacobian, const std::vector<double>& values,
                                bool orientation) {
  if (!orientation) return jacobian;
  // Ceres writes the 4×3 matrix in row-major order. Eigen's default column-major type would read
  // the same twelve numbers into the wrong places.
  RowMajor plus(4, 3);
  ceres::EigenQuaternionManifold().PlusJacobian(values.data(), plus.data());
  // The cost function differentiates by all four quaternion values. Multiplying rows×4 by 4×3
  // leaves one column per rotational degree of freedom, the same shape that the numeric
  // differences have.
  return jacobian * plus;
}

// The parameter scales a fixed offset: 0 leaves the state at the origin and 2500 shifts it by
// (2000, -2500, 1000). A term that loses precision by subtracting large coordinates too late would
// pass the first and fail the second.
class EveryTerm : public ::testing::TestWithParam<double> {
 protected:
  // Every position kilometres (or not at all) away from the origin.
  CaseState state() const { return CaseState(Eigen::Vector3d(0.8, -1, 0.4) * GetParam()); }
  test_support::TermCaseResources resources;
};

// GoogleTest allows only letters, digits and underscores in these names, so the parameter is
// turned into words and not printed as 2500.0.
INSTANTIATE_TEST_SUITE_P(Offsets, EveryTerm, ::testing::Values(0.0, 2500.0), [](const auto& info) {
  return info.param == 0 ? std::string("NearTheOrigin") : std::string("KilometresAway");
});

TEST_P(EveryTerm, JacobiansMatchCentralDifferencesAlongTheManifolds) {
  // The step balances two errors. Near 2500 doubles are about 4.5e-13 apart, which divided by 2e-6
  // leaves noise near 2e-7 per unit of weight. A step ten times smaller would raise that above the
  // limit of 1e-6; a much larger one would add truncation error.
  const double step = 1e-6;
  double largest = 0;
  for (const TermCase& term : test_support::everyTerm(state(), resources)) {
    SCOPED_TRACE(term.name);
    // The loops below index by block, so the number of blocks and the size of each must match the
    // term before anything is evaluated.
    ASSERT_EQ(term.term->parameter_block_sizes().size(), term.blocks.size());
    for (std::size_t k = 0; k < term.blocks.size(); ++k) {
      ASSERT_EQ(term.term->parameter_block_sizes()[k], static_cast<int>(term.blocks[k].size()));
    }
    const TermEvaluation full = evaluateTerm(*term.term, term.blocks, all(term.blocks.size()));
    ASSERT_TRUE(full.succeeded);
    for (std::size_t k = 0; k < term.blocks.size(); ++k) {
      // Blocks flagged here are not compared with central differences.
      if (term.notDerivatives[k]) continue;
      SCOPED_TRACE("block " + std::to_string(k));
      const Eigen::MatrixXd analytic =
          tangentJacobian(full.jacobians[k], term.blocks[k], term.orientations[k]);
      Eigen::MatrixXd numeric(analytic.rows(), analytic.cols());
      for (Eigen::Index c = 0; c < analytic.cols(); ++c) {
        auto plus = term.blocks, minus = term.blocks;
        plus[k] = moved(term.blocks[k], term.orientations[k], static_cast<int>(c), step);
        minus[k] = moved(term.blocks[k], term.orientations[k], static_cast<int>(c), -step);
        // Each column is (r(+h) - r(-h)) / 2h, with only block k moved and the others at their
        // original values. No Jacobians are requested for these evaluations.
        numeric.col(c) =
            (evaluateTerm(*term.term, plus).residual - evaluateTerm(*term.term, minus).residual) /
            (2 * step);
      }
      // The error is relative for large blocks and absolute for those whose entries stay below 1,
      // so a block that is entirely zero does not cause a division by zero.
      const double scale = std::max(1.0, numeric.cwiseAbs().maxCoeff());
      const double difference = (analytic - numeric).cwiseAbs().maxCoeff() / scale;
      largest = std::max(largest, difference);
      EXPECT_LT(difference, 1e-6) << "analytic:\n" << analytic << "\nnumeric:\n" << numeric;
    }
  }
  std::printf("largest difference from central differences, relative to the block: %.1e\n",
              largest);
}

// Ceres may ask for any subset of the Jacobians, with null for the rest. Blocks that were not
// requested must still hold the sentinel afterwards, and the residual must be bit for bit the same
// whatever was requested.
TEST_P(EveryTerm, PartialRequestsWriteExactlyTheAskedBlocks) {
  for (const TermCase& term : test_support::everyTerm(state(), resources)) {
    SCOPED_TRACE(term.name);
    const std::size_t count = term.blocks.size();
    const TermEvaluation full = evaluateTerm(*term.term, term.blocks, all(count));
    // No Jacobian array, and an array of null entries: the residual alone.
    for (const TermEvaluation& bare : {evaluateTerm(*term.term, term.blocks),
                                       evaluateTerm(*term.term, term.blocks, all(count, false))}) {
      ASSERT_TRUE(bare.succeeded);
      EXPECT_EQ(bare.residual, full.residual);
      for (const Eigen::MatrixXd& block : bare.jacobians) {
        EXPECT_TRUE((block.array() == test_support::kSentinel).all());
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      std::vector<bool> asked = all(count, false);
      // Exactly one block is requested at a time, so a term that computes one block from another's
      // output buffer would fail here.
      asked[k] = true;
      const TermEvaluation one = evaluateTerm(*term.term, term.blocks, asked);
      ASSERT_TRUE(one.succeeded);
      EXPECT_EQ(one.residual, full.residual);
      for (std::size_t j = 0; j < count; ++j) {
        if (j == k) {
          // The same values to rounding: a body rotation without its derivatives comes from the
          // unit formula, with them from the homogeneous one.
          EXPECT_LT((one.jacobians[j] - full.jacobians[j]).cwiseAbs().maxCoeff(),
                    1e-14 * std::max(1.0, full.jacobians[j].cwiseAbs().maxCoeff()))
              << "block " << j;
        } else {
          EXPECT_TRUE((one.jacobians[j].array() == test_support::kSentinel).all()) << "block " << j;
        }
      }
    }
  }
}

// A pose at the origin looking along z, a point at `point`: the blocks of the depth kinds.
std::vector<std::vector<double>> depthBlocks(const Eigen::Vector3d& point) {
  // With the identity orientation at the origin, the point's coordinates are also its camera
  // coordinates when the body-to-camera transform is the identity.
  return {{0, 0, 0}, {0, 0, 0, 1}, {point.x(), point.y(), point.z()}};
}

TEST(ReprojectionErrorWithDepth, ClampsTheDepthInTheResidualAndNotInTheJacobian) {
  ResidualBlock::ReprojectionErrorWithDepth record{};
  record.rayRotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  record.inverseDepth = 0.25f;
  record.weight = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  record.bodyToCamera = util::Transform::identity();
  const auto term = createCostFunction(record);
  const TermEvaluation at = evaluateTerm(*term, depthBlocks({0.2, -0.1, 0.0005}), all(3));
  // This is 0.001f written out as a double: the floor that replaces the true depth 0.0005 in the
  // residual. The third row is therefore 1/0.001f - 0.25, about 999.75, where the unclamped value
  // would be 1999.75.
  const double divisor = 0.0010000000474974513;
  EXPECT_DOUBLE_EQ(at.residual[0], 0.2 / divisor);
  EXPECT_DOUBLE_EQ(at.residual[1], -0.1 / divisor);
  EXPECT_DOUBLE_EQ(at.residual[2], 999.999952502551 - 0.25);
  // d(1/z)/dz and d(x/z)/dx at the true z.
  EXPECT_DOUBLE_EQ(at.jacobians[2](2, 2), -1.0 / (0.0005 * 0.0005));
  EXPECT_DOUBLE_EQ(at.jacobians[2](0, 0), 1.0 / 0.0005);
}

TEST(DepthErrorWithVariableIntrinsics, InverseDepthHasNoFloorAndPointsBehindCount) {
  for (const double depth : {0.0005, -2.0}) {
    SCOPED_TRACE(depth);
    const ResidualBlock::DepthErrorWithVariableIntrinsics record{
        {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}, {0, 0, 0, 1}, 0, nullptr, 0.0f, nullptr,
        {}};
    const TermEvaluation at = evaluateTerm(*createCostFunction(record), depthBlocks({0, 0, depth}));
    ASSERT_TRUE(at.succeeded);
    // The observed inverse depth is 0 and the weight the identity, so the third row is the inverse
    // depth itself: 2000 for 0.0005, where the kind above would stop near 1000, and -0.5 for a
    // point 2 behind the camera, which is evaluated and not rejected.
    EXPECT_DOUBLE_EQ(at.residual[2], 1.0 / depth);
  }
}

TEST(RobustPoseGraphConstraint, TheSwitchScalesTheConstraintOrPaysItsWeight) {
  const CaseState state(Eigen::Vector3d::Zero());
  const auto record = test_support::robustPoseGraphRecord();
  const std::vector<std::vector<double>> poses = {
      test_support::values(state.positionI), state.orientationI,
      test_support::values(state.positionJ), state.orientationJ};
  // The same constraint without a switch serves as the reference for both ends of the switch's
  // range.
  const TermEvaluation plain =
      evaluateTerm(*createCostFunction(test_support::poseGraphRecord()), poses);
  const auto term = createCostFunction(record);
  auto blocks = poses;
  blocks.push_back({1.0});
  const TermEvaluation on = evaluateTerm(*term, blocks, all(5));
  // With e the plain residual and w the switch weight, the seven rows are s·e and w (1 - s). At s
  // = 1 the first six equal e exactly and the last is 0.
  EXPECT_EQ(on.residual.head<6>(), plain.residual);
  EXPECT_EQ(on.residual[6], 0.0);
  blocks.back() = {0.0};
  const TermEvaluation off = evaluateTerm(*term, blocks, all(5));
  EXPECT_TRUE(off.residual.head<6>().isZero(0));
  EXPECT_EQ(off.residual[6], record.switchWeight);
  // The pose Jacobians are scaled by s as well, so at s = 0 the constraint no longer pulls on
  // either pose.
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(off.jacobians[k].isZero(0));
  Eigen::VectorXd expected(7);
  expected << plain.residual, -record.switchWeight;
  // The derivative by s is e in the first six rows and -w in the last. It stays non-zero at s = 0,
  // so the solver can switch the constraint on again.
  EXPECT_EQ(Eigen::VectorXd(off.jacobians[4]), expected);
}

TEST(GaugeFixConstraint, MeasuresHalfTheTurnAboutTheVerticalWithTheNoiseWeight) {
  const slam::NoiseWeights weights = slam::NoiseWeights::fromDefaults();
  const Eigen::Quaterniond reference(
      Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.3, -0.2, 1).normalized()));
  const ResidualBlock::GaugeFixConstraint record{
      {static_cast<float>(reference.x()), static_cast<float>(reference.y()),
       static_cast<float>(reference.z()), static_cast<float>(reference.w())},
      nullptr};
  const auto term = createCostFunction(record, &weights);
  // The reference is read back from the record's floats, so the angle is measured from what the
  // term actually holds and not from the double it was rounded from. Eigen takes w first, hence
  // index 3 ahead of 0, 1 and 2.
  const Eigen::Quaterniond exact(record.reference[3], record.reference[0], record.reference[1],
                                 record.reference[2]);
  const auto residualAt = [&](double angle) {
    // The turn is multiplied from the left, which makes it a rotation about the world's z axis and
    // not about the tilted body's.
    const Eigen::Quaterniond q = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()) * exact;
    return evaluateTerm(*term, {{q.x(), q.y(), q.z(), q.w()}}).residual[0];
  };
  EXPECT_NEAR(residualAt(0), 0, 1e-7 * weights.auxWeightScaled);
  const double alpha = 1e-3;
  // For α = 1e-3 the expected value is 5e-4 times the weight, with a tolerance of 1e-9 times the
  // weight. A term that measured the full angle would be off by 5e-4 and fail clearly.
  EXPECT_NEAR(residualAt(alpha), weights.auxWeightScaled * alpha / 2,
              1e-6 * weights.auxWeightScaled * alpha);
}

TEST(ImuFactor, VanishesForAStateAtRest) {
  const slam::NoiseWeights weights = slam::NoiseWeights::fromDefaults();
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -0.5).normalized()));
  const Eigen::Vector3d gyroscopeBias(0.01, -0.02, 0.005), accelerometerBias(0.1, 0.05, -0.2);
  const Eigen::Vector3d gravity(0, 0, weights.gravity);
  // An accelerometer at rest reads its bias plus the upward reaction to gravity, turned into the
  // body frame by the conjugate of q. The gyroscope reads its bias alone.
  const Eigen::Vector3d specificForce = accelerometerBias + q.conjugate() * gravity;
  const ResidualBlock::ImuFactor record{
      0.1f,
      {static_cast<float>(gyroscopeBias.x()), static_cast<float>(gyroscopeBias.y()),
       static_cast<float>(gyroscopeBias.z())},
      {static_cast<float>(specificForce.x()), static_cast<float>(specificForce.y()),
       static_cast<float>(specificForce.z())},
      {}};
  // The biases as the record holds them, so that the sample and the biases agree exactly.
  std::vector<double> state = {0, 0, 0};
  for (int i = 0; i < 3; ++i) state.push_back(record.angularVelocity[i]);
  for (int i = 0; i < 3; ++i) {
    state.push_back(record.acceleration[i] - (q.conjugate() * gravity)[i]);
  }
  // Position, orientation and state are passed twice, once for each end of the factor. As nothing
  // moves between them, the large coordinates must cancel.
  const std::vector<double> position = {1200, -300, 45};
  const std::vector<double> orientation = {q.x(), q.y(), q.z(), q.w()};
  const TermEvaluation at =
      evaluateTerm(*createCostFunction(record, &weights),
                   {position, orientation, state, position, orientation, state});
  // Relative to the size of the weighted rows.
  EXPECT_LT(at.residual.cwiseAbs().maxCoeff(), 1e-6 * weights.imuNoiseWeightA);
}

// The count is tested when the cost function is created, before any evaluation. The two kinds
// differ at 0: the reprojection refuses it, while the depth error takes it to mean that there is
// no intrinsics block.
TEST(VariableIntrinsicsKinds, RefuseUnsupportedIntrinsicsCounts) {
  for (const int count : {5, 0, 2, -1}) {
    ResidualBlock::ReprojectionErrorWithVariableCamera record{};
    record.intrinsicsCount = count;
    EXPECT_EQ(errorOf([&] { createCostFunction(record); }),
              "Quorlis error: unsupported number of intrinsics " + std::to_string(count));
  }
  for (const int count : {5, 1, 2, -1}) {
    ResidualBlock::DepthErrorWithVariableIntrinsics record{};
    record.intrinsicsCount = count;
    EXPECT_EQ(errorOf([&] { createCostFunction(record); }),
              "Quorlis error: unsupported number of intrinsics " + std::to_string(count));
  }
  ResidualBlock::DepthErrorWithVariableIntrinsics zero{};
  EXPECT_EQ(createCostFunction(zero)->parameter_block_sizes(),
            (std::vector<std::int32_t>{3, 4, 3}));
  zero.intrinsicsCount = 3;
  // With a count of 3 a fourth block of three values is added. Creation succeeds although the
  // record's projection is still null.
  EXPECT_EQ(createCostFunction(zero)->parameter_block_sizes(),
            (std::vector<std::int32_t>{3, 4, 3, 3}));
}

// The blocks of a variable-camera reprojection at the shared state.
std::vector<std::vector<double>> variableCameraBlocks(const CaseState& state,
                                                      std::vector<double> intrinsics) {
  // The intrinsics come last, so removing the final entry leaves the five blocks of the
  // fixed-camera reprojection in their proper order.
  return {test_support::values(state.positionI),
          state.orientationI,
          test_support::values(state.point),
          state.cameraTranslation,
          state.cameraRotation,
          std::move(intrinsics)};
}

TEST(ReprojectionErrorWithVariableCamera, WithoutProjectionItIsTheFixedCameraReprojection) {
  const CaseState state(Eigen::Vector3d(300, 20, -40));
  static const double kMotion[6] = {0.3, -0.2, 0.5, 1.0, 0.2, -0.4};
  // The motion and the time offset are non-zero so that the comparison also covers the part of the
  // reprojection that depends on them.
  const ResidualBlock::ReprojectionError fixed = test_support::reprojectionRecord(kMotion, 0.01f);
  const ResidualBlock::ReprojectionErrorWithVariableCamera variable{
      fixed.observation, fixed.weight, fixed.timeOffset, fixed.motion, 4, nullptr, {}};
  auto blocks = variableCameraBlocks(state, {1, 2, 3, 4});
  // With a null projection the intrinsics 1, 2, 3, 4 must have no effect. If they were used as
  // focal lengths or centres, the residual would differ from the fixed camera's.
  const TermEvaluation withIntrinsics = evaluateTerm(*createCostFunction(variable), blocks, all(6));
  blocks.pop_back();
  const TermEvaluation plain = evaluateTerm(*createCostFunction(fixed), blocks, all(5));
  EXPECT_EQ(withIntrinsics.residual, plain.residual);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(withIntrinsics.jacobians[k], plain.jacobians[k]) << k;
  // The intrinsics block is still written when it is requested: zeros, not the sentinel, since
  // Ceres would otherwise read whatever was in the buffer.
  EXPECT_TRUE(withIntrinsics.jacobians[5].isZero(0));
}

TEST(ReprojectionErrorWithVariableCamera, PinholeIntrinsicsJacobianIsTheWeightedPointLayout) {
  const CaseState state(Eigen::Vector3d::Zero());
  const slam::ProjectionFunction pinhole = test_support::projectionOf(
      test_support::cameraModel(slam::kPinholeModelKind, test_support::pinholeIntrinsics()));
  const ResidualBlock::ReprojectionErrorWithVariableCamera record{
      {300, 200}, {2, 0.5f, -0.3f, 1.5f}, 0.0f, nullptr, 4, &pinhole, {}};
  const TermEvaluation at =
      evaluateTerm(*createCostFunction(record),
                   variableCameraBlocks(state, test_support::pinholeIntrinsics()), all(6));
  // The shared state puts the point at (0.3, -0.2, 4) in the camera.
  const double nx = 0.3 / 4, ny = -0.2 / 4;
  Eigen::Matrix<double, 2, 4> layout;
  // For c = (fx·nx + cx, fy·ny + cy) the columns follow the order fx, fy, cx, cy. Here nx = 0.075
  // and ny = -0.05.
  layout << nx, 0, 1, 0, 0, ny, 0, 1;
  // Eigen reads the four floats column by column, giving rows (2, -0.3) and (0.5, 1.5). The first
  // row of the product is then 0.15, 0.015, 2 and -0.3. The asymmetric weight would reveal a
  // transposed reading.
  const Eigen::Matrix2d w = Eigen::Map<const Eigen::Matrix2f>(record.weight.data()).cast<double>();
  // The plain derivative of c, as every other block's.
  EXPECT_LT((at.jacobians[5] - w * layout).cwiseAbs().maxCoeff(), 1e-12);
}

// A projection function that records how it is called and fails when told to.
struct ProbeProjection {
  bool fail = false;
  int calls = 0;
  bool askedPointJacobian = false;
  bool askedIntrinsicsJacobian = false;

  // The returned function holds a pointer to this object, so the probe must outlive it and must
  // not be moved. The two flags describe the latest call only; `calls` adds up over all of them.
  slam::ProjectionFunction function() {
    return [this](const double* normalized, const double*, double* point, double* pointJacobian,
                  double* intrinsicsJacobian) {
      ++calls;
      askedPointJacobian = pointJacobian != nullptr;
      askedIntrinsicsJacobian = intrinsicsJacobian != nullptr;
      point[0] = normalized[0];
      point[1] = normalized[1];
      if (pointJacobian) Eigen::Map<Eigen::Matrix2d>(pointJacobian).setIdentity();
      if (intrinsicsJacobian) Eigen::Map<Eigen::Matrix<double, 2, 3>>(intrinsicsJacobian).setOnes();
      return !fail;
    };
  }
};

TEST(VariableIntrinsicsKinds, AskTheProjectionForWhatIsWantedAndFailWithIt) {
  const CaseState state(Eigen::Vector3d::Zero());
  ProbeProjection probe;
  const slam::ProjectionFunction function = probe.function();
  // Both terms share one probe, so its flags and counter must be read right after the evaluation
  // they belong to.
  const ResidualBlock::ReprojectionErrorWithVariableCamera camera{
      {0, 0}, {1, 0, 0, 1}, 0.0f, nullptr, 3, &function, {}};
  const ResidualBlock::DepthErrorWithVariableIntrinsics depth{{0, 0, 0.2f},
                                                              {1, 0, 0, 0, 1, 0, 0, 0, 1},
                                                              {0, 0, 0},
                                                              {0, 0, 0, 1},
                                                              3,
                                                              &function,
                                                              0.0f,
                                                              nullptr,
                                                              {}};
  const auto cameraTerm = createCostFunction(camera);
  const auto depthTerm = createCostFunction(depth);
  const auto cameraBlocks = variableCameraBlocks(state, {1, 0, 0});
  const std::vector<std::vector<double>> depthTermBlocks = {test_support::values(state.positionI),
                                                            state.orientationI,
                                                            test_support::values(state.point),
                                                            {1, 0, 0}};
  struct Case {
    const ceres::CostFunction& term;
    const std::vector<std::vector<double>>& blocks;
  };
  for (const Case& kind : {Case{*cameraTerm, cameraBlocks}, Case{*depthTerm, depthTermBlocks}}) {
    const std::size_t count = kind.blocks.size();
    evaluateTerm(kind.term, kind.blocks);
    EXPECT_FALSE(probe.askedPointJacobian);
    EXPECT_FALSE(probe.askedIntrinsicsJacobian);
    // Only the first position is requested. Its Jacobian goes through the projection by the chain
    // rule, so the point derivative is needed, but the one by the intrinsics is not and must not
    // be asked for.
    evaluateTerm(kind.term, kind.blocks, {true, false, false, false, false, false});
    EXPECT_TRUE(probe.askedPointJacobian);
    EXPECT_FALSE(probe.askedIntrinsicsJacobian);
    // Only the intrinsics block: both derivatives, and that block alone written.
    std::vector<bool> intrinsicsOnly = all(count, false);
    intrinsicsOnly.back() = true;
    const TermEvaluation alone = evaluateTerm(kind.term, kind.blocks, intrinsicsOnly);
    EXPECT_TRUE(probe.askedPointJacobian);
    EXPECT_TRUE(probe.askedIntrinsicsJacobian);
    EXPECT_FALSE((alone.jacobians.back().array() == test_support::kSentinel).any());

    probe.fail = true;
    const int calls = probe.calls;
    // Everything is requested, yet a failure must cost a single call and leave the residual and
    // all Jacobians untouched, so no half-written values reach the solver.
    const TermEvaluation failed = evaluateTerm(kind.term, kind.blocks, all(count));
    EXPECT_EQ(probe.calls, calls + 1);
    EXPECT_FALSE(failed.succeeded);
    EXPECT_TRUE((failed.residual.array() == test_support::kSentinel).all());
    for (const Eigen::MatrixXd& block : failed.jacobians) {
      EXPECT_TRUE((block.array() == test_support::kSentinel).all());
    }
    // The probe is shared with the next kind, whose first evaluations must succeed again.
    probe.fail = false;
  }
}

// An empty function is not the same as a null pointer. Null means that no projection is applied; a
// pointer to an empty function is accepted at creation and throws `std::bad_function_call` at the
// first evaluation.
TEST(VariableIntrinsicsKinds, AnEmptyProjectionFunctionIsABadCall) {
  const slam::ProjectionFunction empty;
  const ResidualBlock::ReprojectionErrorWithVariableCamera record{
      {0, 0}, {1, 0, 0, 1}, 0.0f, nullptr, 3, &empty, {}};
  const auto term = createCostFunction(record);
  EXPECT_THROW(
      evaluateTerm(*term, variableCameraBlocks(CaseState(Eigen::Vector3d::Zero()), {1, 0, 0})),
      std::bad_function_call);
}

}  // namespace
