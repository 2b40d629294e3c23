/*
 * Builds a table of named Ceres cost functions, each paired with parameter block values taken from
 * one shared state, so that a test can loop over them and evaluate each in the same way. A small
 * lambda turns a term, its blocks and its per-block flags into one table entry, and the rest of
 * the function is a run of calls to it with different measurement records. Block order matters
 * throughout, because evaluation hands the blocks to the term by position and the flags are
 * matched to them by index. Some terms are given addresses from the caller's resources, so those
 * resources should live at least as long as the returned cases.
 */
#include "tests/slam/optimization/ceres/term_cases.h"

#include "slam/optimization/ceres/cost_functions.h"

namespace test_support {

std::vector<TermCase> everyTerm(const CaseState& state, const TermCaseResources& keep) {
  using slam::optimization::createCostFunction;
  // Static storage keeps this array's address valid after the function returns, which matters
  // because records passed to the terms below carry a pointer to it. A null pointer in the same
  // place selects the uncorrected variant.
  static const double kMotion[6] = {0.3, -0.2, 0.5, 1.0, 0.2, -0.4};
  const std::vector<double> positionI = values(state.positionI);
  const std::vector<double> positionJ = values(state.positionJ);
  const std::vector<double> point = values(state.point);
  const std::vector<double>& orientationI = state.orientationI;
  const std::vector<double>& orientationJ = state.orientationJ;
  // Shared by the three terms that link two states: position, orientation and remaining state of
  // I, then the same for J. The flags below mark indices 1 and 4, the two quaternions, so
  // reordering one list means reordering the other.
  const std::vector<std::vector<double>> twoStates = {positionI, orientationI, state.stateI,
                                                      positionJ, orientationJ, state.stateJ};
  const std::vector<bool> twoStateOrientations = {false, true, false, false, true, false};
  // The depth terms with variable intrinsics take the camera pose as fixed-size arrays inside
  // their record rather than as parameter blocks, hence these element-by-element copies.
  const std::array<double, 3> cameraTranslation = {
      state.cameraTranslation[0], state.cameraTranslation[1], state.cameraTranslation[2]};
  const std::array<double, 4> cameraRotation = {state.cameraRotation[0], state.cameraRotation[1],
                                                state.cameraRotation[2], state.cameraRotation[3]};

  std::vector<TermCase> cases;
  const auto add = [&](std::string name, std::unique_ptr<ceres::CostFunction> term,
                       std::vector<std::vector<double>> blocks, std::vector<bool> orientations,
                       std::vector<bool> notDerivatives = {}) {
    // An omitted list means that every Jacobian is a true derivative; five blocks give five false
    // entries. The size has to be read here, before the next statement moves the blocks away. The
    // orientation flags get no such default, so callers list one per block.
    if (notDerivatives.empty()) notDerivatives.assign(blocks.size(), false);
    cases.push_back({std::move(name), std::move(term), std::move(blocks), std::move(orientations),
                     std::move(notDerivatives)});
  };

  // Both passes use the same blocks and the same 0.01f; only the motion pointer differs. With
  // correction on, the camera translation and rotation at indices 3 and 4 are flagged, so a
  // derivative check can skip them while still covering the pose and the point.
  for (const bool corrected : {false, true}) {
    add(corrected ? "ReprojectionError, motion correction on" : "ReprojectionError",
        createCostFunction(reprojectionRecord(corrected ? kMotion : nullptr, 0.01f)),
        {positionI, orientationI, point, state.cameraTranslation, state.cameraRotation},
        {false, true, false, false, true},
        corrected ? std::vector<bool>{false, false, false, true, true} : std::vector<bool>{});
  }
  add("ReprojectionErrorWithDepth", createCostFunction(depthRecord(state)),
      {positionI, orientationI, point}, {false, true, false});
  // The six basis values are computed in double and narrowed one by one for the record.
  const std::array<double, 6> basis = tiltBasis(41);
  ResidualBlock::GravityPrior gravity{};
  for (int i = 0; i < 6; ++i) gravity.axes[i] = static_cast<float>(basis[i]);
  gravity.direction = {0.1f, -0.2f, -0.97f};
  gravity.weight = {3, 0.5f, 0.5f, 2};
  add("GravityPrior", createCostFunction(gravity), {orientationI}, {true});
  add("PoseGraphConstraint", createCostFunction(poseGraphRecord()),
      {positionI, orientationI, positionJ, orientationJ}, {false, true, false, true});
  // Takes the four pose blocks of the plain constraint plus a fifth block holding the single
  // scalar 0.8, which needs its own false flag.
  add("RobustPoseGraphConstraint", createCostFunction(robustPoseGraphRecord()),
      {positionI, orientationI, positionJ, orientationJ, {0.8}}, {false, true, false, true, false});
  add("PosePrior", createCostFunction(posePriorRecord(state.offset)), {positionI, orientationI},
      {false, true});
  add("AbsolutePositionPrior", createCostFunction(absolutePositionRecord(state.offset)),
      {positionI, orientationI}, {false, true});
  // The only block is the orientation, and the weights come in by address from the caller's
  // resources, as they do for the IMU factor that follows.
  add("GaugeFixConstraint",
      createCostFunction(ResidualBlock::GaugeFixConstraint{{0.1f, -0.05f, 0.2f, 0.97f}, nullptr},
                         &keep.weights),
      {orientationI}, {true});
  add("ImuFactor", createCostFunction(imuRecord(), &keep.weights), twoStates, twoStateOrientations);
  add("recovered IMU factor",
      createCostFunction(
          slam::optimization::ImuBlock<vek::NonLinearRecoveredImuFactor>{recoveredRecord(), {}}),
      twoStates, twoStateOrientations);
  add("VioFactor", createCostFunction(vioRecord()), twoStates, twoStateOrientations);

  // The intrinsics form a sixth block here. The count 4 matches the four pinhole values, and the
  // projection function must belong to the same model. Only the camera pose blocks are flagged as
  // non-derivatives; the intrinsics at index 5 stay checkable. The middle weight entries differ,
  // -0.1 against 0.05, so a transposed weight would change the numbers.
  add("ReprojectionErrorWithVariableCamera<4>, pinhole, motion correction on",
      createCostFunction(ResidualBlock::ReprojectionErrorWithVariableCamera{
          {330.0f, 225.0f}, {0.9f, -0.1f, 0.05f, 1.1f}, 0.01f, kMotion, 4, &keep.pinhole, {}}),
      {positionI, orientationI, point, state.cameraTranslation, state.cameraRotation,
       pinholeIntrinsics()},
      {false, true, false, false, true, false}, {false, false, false, true, true, false});
  // The radial model has three intrinsics, so count, projection function and last block change
  // together. Without a motion pointer no block needs the non-derivative flag.
  add("ReprojectionErrorWithVariableCamera<3>, radial",
      createCostFunction(ResidualBlock::ReprojectionErrorWithVariableCamera{
          {30.0f, -20.0f}, {1.2f, 0.1f, -0.2f, 0.8f}, 0.0f, nullptr, 3, &keep.radial, {}}),
      {positionI, orientationI, point, state.cameraTranslation, state.cameraRotation,
       radialIntrinsics()},
      {false, true, false, false, true, false});
  // Correction is on, yet no non-derivative list is passed: the camera pose is a constant in the
  // record, so the blocks that would need the flag do not exist.
  add("ErrDepthAndVariableIntrinsics<4>, pinhole, motion correction on",
      createCostFunction(ResidualBlock::DepthErrorWithVariableIntrinsics{{330.0f, 225.0f, 0.27f},
                                                                         weightMatrix<9>(3, 2, 37),
                                                                         cameraTranslation,
                                                                         cameraRotation,
                                                                         4,
                                                                         &keep.pinhole,
                                                                         0.01f,
                                                                         kMotion,
                                                                         {}}),
      {positionI, orientationI, point, pinholeIntrinsics()}, {false, true, false, false});
  add("ErrDepthAndVariableIntrinsics<3>, radial",
      createCostFunction(ResidualBlock::DepthErrorWithVariableIntrinsics{{30.0f, -20.0f, 0.27f},
                                                                         weightMatrix<9>(3, 2, 43),
                                                                         cameraTranslation,
                                                                         cameraRotation,
                                                                         3,
                                                                         &keep.radial,
                                                                         0.0f,
                                                                         nullptr,
                                                                         {}}),
      {positionI, orientationI, point, radialIntrinsics()}, {false, true, false, false});
  // Zero intrinsics go with a null projection function and no intrinsics block, leaving three
  // blocks. The first two measured values are accordingly of normalized-coordinate size, 0.07 and
  // -0.05, where the pinhole case uses pixels such as 330 and 225.
  add("ErrDepthAndZeroVariableIntrinsics, motion correction on",
      createCostFunction(
          ResidualBlock::DepthErrorWithVariableIntrinsics{{0.07f, -0.05f, 0.27f},
                                                          weightMatrix<9>(3, 300, 47),
                                                          cameraTranslation,
                                                          cameraRotation,
                                                          0,
                                                          nullptr,
                                                          0.01f,
                                                          kMotion,
                                                          {}}),
      {positionI, orientationI, point}, {false, true, false});
  return cases;
}

}  // namespace test_support
