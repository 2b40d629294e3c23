/*
 * Builds a table of test cases, one for each kind of residual, so that the same checks can run
 * over them all. Each entry joins a name, a residual dimension, the starting values of its
 * variable blocks and a callable that forwards to the matching evaluator. The block values come
 * from the caller's state, and the records from shared helpers or from literals here. The order of
 * the blocks in an entry must match the order in which its evaluator reads them, as the callable
 * passes the block array on by position.
 */
#include "tests/slam/optimization/residuals/kind_cases.h"

#include "slam/optimization/residuals/imu_factor.h"
#include "slam/optimization/residuals/linear_prior_residual.h"
#include "slam/optimization/residuals/pose_graph_constraints.h"
#include "slam/optimization/residuals/pose_priors.h"
#include "slam/optimization/residuals/recovered_imu_factor.h"
#include "slam/optimization/residuals/reprojection_residuals.h"
#include "slam/optimization/residuals/single_variable_priors.h"
#include "slam/optimization/residuals/vio_factor.h"

namespace test_support {

// The callables capture records and weights by value because they run after this function has
// returned. Their context parameter is generic, so one case can serve contexts of different scalar
// types.
std::vector<KindCase> everyKind(const CaseState& state) {
  // Static storage keeps the array alive after the return, so a record that holds on to the
  // pointer remains usable when the case is run.
  static const double kMotion[6] = {0.3, -0.2, 0.5, 1.0, 0.2, -0.4};
  // The zero threshold goes to the reprojection evaluators, with and without depth. The other
  // evaluators that take weights get the defaults.
  const slam::NoiseWeights trivialLoss = weightsWithLoss(0);
  const slam::NoiseWeights defaults = slam::NoiseWeights::fromDefaults();
  // The flag beside the values marks quaternion blocks. It is true for the orientations and the
  // camera rotation and false for blocks that are plain vectors.
  const std::pair<std::vector<double>, bool> positionI{values(state.positionI), false};
  const std::pair<std::vector<double>, bool> orientationI{state.orientationI, true};
  const std::pair<std::vector<double>, bool> positionJ{values(state.positionJ), false};
  const std::pair<std::vector<double>, bool> orientationJ{state.orientationJ, true};
  const std::pair<std::vector<double>, bool> stateI{state.stateI, false};
  const std::pair<std::vector<double>, bool> stateJ{state.stateJ, false};
  const std::pair<std::vector<double>, bool> point{values(state.point), false};
  const std::pair<std::vector<double>, bool> cameraTranslation{state.cameraTranslation, false};
  const std::pair<std::vector<double>, bool> cameraRotation{state.cameraRotation, true};
  // Shared by the three factors between two key frames, which read position, orientation and the
  // nine-vector of i and then those of j.
  const std::vector<std::pair<std::vector<double>, bool>> twoStates = {
      positionI, orientationI, stateI, positionJ, orientationJ, stateJ};

  std::vector<KindCase> kinds;
  for (const bool corrected : {false, true}) {
    // A null motion pointer turns the correction off. The flags passed last follow the block list,
    // so with the correction on entries 3 and 4 mark the camera translation and rotation.
    // Reordering the blocks means reordering the flags.
    const auto record = reprojectionRecord(corrected ? kMotion : nullptr, 0.01f);
    kinds.push_back(kindCase(
        corrected ? "ReprojectionError, motion correction on" : "ReprojectionError", 2,
        {positionI, orientationI, point, cameraTranslation, cameraRotation},
        [record, trivialLoss](const double* values, const slam::VariableBlock* const* blocks,
                              auto* context) {
          return slam::evaluateReprojectionError(record, 5, values, blocks, trivialLoss, context);
        },
        // With the correction, the camera blocks leave it out.
        corrected ? std::vector<bool>{false, false, false, true, true} : std::vector<bool>{}));
  }
  const auto depth = depthRecord(state);
  // The depth adds a third row to the two image rows. This case lists no camera blocks, so only
  // the pose and the point are variables.
  kinds.push_back(
      kindCase("ReprojectionErrorWithDepth", 3, {positionI, orientationI, point},
               [depth, trivialLoss](const double* values, const slam::VariableBlock* const* blocks,
                                    auto* context) {
                 return slam::evaluateReprojectionErrorWithDepth(depth, 5, values, blocks,
                                                                 trivialLoss, context);
               }));
  const auto poseGraph = poseGraphRecord();
  kinds.push_back(kindCase(
      "PoseGraphConstraint", 6, {positionI, orientationI, positionJ, orientationJ},
      [poseGraph](const double* values, const slam::VariableBlock* const* blocks, auto* context) {
        return slam::evaluatePoseGraphConstraint(poseGraph, 5, values, blocks, context);
      }));
  const auto robust = robustPoseGraphRecord();
  // Compared with the plain constraint there is one more row and a fifth block holding a single
  // value, started at 0.8.
  kinds.push_back(kindCase(
      "RobustPoseGraphConstraint", 7,
      {positionI, orientationI, positionJ, orientationJ, {{0.8}, false}},
      [robust](const double* values, const slam::VariableBlock* const* blocks, auto* context) {
        return slam::evaluateRobustPoseGraphConstraint(robust, 5, values, blocks, context);
      }));
  // The offset comes from the case state, and the absolute position record below is built from the
  // same one. That prior has three rows but still depends on the orientation, so both pose blocks
  // are listed.
  const auto posePrior = posePriorRecord(state.offset);
  kinds.push_back(kindCase(
      "PosePrior", 6, {positionI, orientationI},
      [posePrior](const double* values, const slam::VariableBlock* const* blocks, auto* context) {
        return slam::evaluatePosePrior(posePrior, 5, values, blocks, context);
      }));
  const auto absolute = absolutePositionRecord(state.offset);
  kinds.push_back(kindCase(
      "AbsolutePositionPrior", 3, {positionI, orientationI},
      [absolute](const double* values, const slam::VariableBlock* const* blocks, auto* context) {
        return slam::evaluateAbsolutePositionPrior(absolute, 5, values, blocks, context);
      }));
  const auto imu = imuRecord();
  // The only one of the three two-state factors that needs noise weights. The recovered and VIO
  // factors carry their weighting in their own matrices.
  kinds.push_back(
      kindCase("ImuFactor", 15, twoStates,
               [imu, defaults](const double* values, const slam::VariableBlock* const* blocks,
                               auto* context) {
                 return slam::evaluateImuFactorBlock(imu, defaults, 5, values, blocks, context);
               }));
  const auto recovered = recoveredRecord();
  kinds.push_back(kindCase(
      "recovered IMU factor", 15, twoStates,
      [recovered](const double* values, const slam::VariableBlock* const* blocks, auto* context) {
        return slam::evaluateRecoveredImuFactorBlock(recovered, 5, values, blocks, context);
      }));
  const auto vio = vioRecord();
  kinds.push_back(kindCase(
      "VioFactor", 26, twoStates,
      [vio](const double* values, const slam::VariableBlock* const* blocks, auto* context) {
        return slam::evaluateVioFactorBlock(vio, 5, values, blocks, context);
      }));
  const slam::LinearPrior prior = squareRootPrior(state);
  // The evaluator takes the number of blocks as a separate argument, so the 3 in the call has to
  // change together with the block list.
  kinds.push_back(kindCase(
      "square-root linear prior", 1, {positionI, orientationI, stateI},
      [prior](const double* values, const slam::VariableBlock* const* blocks, auto* context) {
        return slam::evaluateLinearPrior(prior, 5, values, blocks, 3, context);
      }));
  // Placing the mean at (0.1, 0.2, -0.3) from the point keeps the difference away from zero, where
  // wrong scaling of the residual would go unnoticed.
  const Eigen::Vector3d mean = state.point + Eigen::Vector3d(0.1, 0.2, -0.3);
  const ProblemAdapter::Vector3Prior vector3{
      {mean.x(), mean.y(), mean.z()}, weightMatrix<9>(3, 2, 29), nullptr};
  // The single-variable priors take a reference to their one block rather than the array, hence
  // the dereferenced first entry here and in the cases below.
  kinds.push_back(kindCase(
      "Vector3Prior", 3, {point},
      [vector3, defaults](const double* values, const slam::VariableBlock* const* blocks,
                          auto* context) {
        return slam::evaluateVector3Prior(vector3, 5, values, *blocks[0], defaults, context);
      }));
  // The mean is itself a quaternion, but this prior has four rows, one per component, rather than
  // three for a rotation difference.
  const std::vector<double> mean4 = quaternionValues({0, 1, 1}, 0.3);
  const ProblemAdapter::Vector4Prior vector4{
      {mean4[0], mean4[1], mean4[2], mean4[3]}, weightMatrix<16>(4, 2, 31), nullptr};
  kinds.push_back(kindCase(
      "Vector4Prior", 4, {orientationI},
      [vector4, defaults](const double* values, const slam::VariableBlock* const* blocks,
                          auto* context) {
        return slam::evaluateVector4Prior(vector4, 5, values, *blocks[0], defaults, context);
      }));
  // The first six numbers are two unit columns, x and y, at right angles to the direction (0, 0,
  // -1). The four weights 3, 0.5, 0.5, 2 form a symmetric 2 by 2 matrix, so reading them by rows
  // or by columns gives the same result.
  const ResidualBlock::GravityPrior gravity{
      {1, 0, 0, 0, 1, 0}, {0, 0, -1}, {}, {3, 0.5, 0.5, 2}, nullptr};
  kinds.push_back(kindCase(
      "GravityPrior", 2, {orientationI},
      [gravity, defaults](const double* values, const slam::VariableBlock* const* blocks,
                          auto* context) {
        return slam::evaluateGravityPrior(gravity, 5, values, *blocks[0], defaults, context);
      }));
  // The reference is close to unit length without being exact: 0.2² + 0.98² = 1.0004. One row
  // suffices because the constraint fixes a single degree of freedom.
  const ResidualBlock::GaugeFixConstraint gauge{{0, 0, 0.2f, 0.98f}, nullptr};
  kinds.push_back(kindCase(
      "GaugeFixConstraint", 1, {orientationI},
      [gauge, defaults](const double* values, const slam::VariableBlock* const* blocks,
                        auto* context) {
        return slam::evaluateGaugeFixConstraint(gauge, 5, values, *blocks[0], defaults, context);
      }));
  const ProblemAdapter::VelocityAndBiasesPrior velocity{0, nullptr};
  // Covers velocity and both biases in one block of nine values with one row per value. The record
  // holds no weights, so they come from the defaults passed alongside it.
  kinds.push_back(
      kindCase("VelocityAndBiasesPrior", 9, {stateI},
               [velocity, defaults](const double* values, const slam::VariableBlock* const* blocks,
                                    auto* context) {
                 return slam::evaluateVelocityAndBiasesPrior(velocity, 5, values, *blocks[0],
                                                             defaults, context);
               }));
  return kinds;
}

}  // namespace test_support
