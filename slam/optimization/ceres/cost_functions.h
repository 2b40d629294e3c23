#ifndef QUORLIS_SLAM_OPTIMIZATION_CERES_COST_FUNCTIONS_H
#define QUORLIS_SLAM_OPTIMIZATION_CERES_COST_FUNCTIONS_H

// The Ceres cost functions of the residual kinds: one fixed-size cost function per kind, evaluated
// by the kind's kernel, the same code as the built-in problem's (the residual and the Jacobians by
// the stored values of the blocks, four columns per orientation; the quaternion manifold maps them
// to its tangent). Blocks are passed in the record's order. A cost function copies the data part
// of its record, never its block addresses, so the record may be a temporary; the two kinds with
// noise parameters keep the given pointer to the noise weights, which must outlive them.
//
// Evaluations always succeed, except those of the two variable-intrinsics kinds when their
// projection function fails.

#include <memory>

#include <ceres/cost_function.h>

#include "slam/optimization/core/imu_factor_records.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/core/problem_adapter.h"

namespace slam::optimization {

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::ReprojectionError& record);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth& record);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::PoseGraphConstraint& record);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::RobustPoseGraphConstraint& record);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::PosePrior& record);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::AbsolutePositionPrior& record);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::GravityPrior& record);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::GaugeFixConstraint& record, const NoiseWeights* weights);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::ImuFactor& record, const NoiseWeights* weights);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ImuBlock<vek::NonLinearRecoveredImuFactor>& record);
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::VioFactor& record);
// The intrinsics block has record.intrinsicsCount values, 3 or 4; any other count throws
// "unsupported number of intrinsics %d".
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::ReprojectionErrorWithVariableCamera& record);
// Three blocks for record.intrinsicsCount 0, four (the intrinsics last) for 3 or 4; any other
// count throws "unsupported number of intrinsics %d".
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ProblemAdapter::ResidualBlock::DepthErrorWithVariableIntrinsics& record);

}  // namespace slam::optimization

#endif
