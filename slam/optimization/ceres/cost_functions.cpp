// Every fixed-size cost function is instantiated here and nowhere else.
#include "slam/optimization/ceres/cost_functions.h"

#include <array>
#include <cstddef>

#include <ceres/sized_cost_function.h>

#include "slam/optimization/residuals/imu_factor.h"
#include "slam/optimization/residuals/pose_graph_constraints.h"
#include "slam/optimization/residuals/pose_priors.h"
#include "slam/optimization/residuals/recovered_imu_factor.h"
#include "slam/optimization/residuals/reprojection_residuals.h"
#include "slam/optimization/residuals/single_variable_priors.h"
#include "slam/optimization/residuals/variable_camera_residuals.h"
#include "slam/optimization/residuals/vio_factor.h"
#include "util/errors.h"

namespace slam::optimization {

using ResidualBlock = ProblemAdapter::ResidualBlock;

namespace {

template <std::size_t Count>
using Values = std::array<const double*, Count>;
template <std::size_t Count>
using Jacobians = std::array<double*, Count>;

// Hands Ceres' arrays to a kernel, kernel(values, residuals, jacobians) -> bool, with one
// Jacobian output per block: null for every block when Ceres asks for none.
template <std::size_t Count, class Kernel>
bool evaluateKernel(double const* const* parameters, double* residuals, double** jacobians,
                    Kernel&& kernel) {
  Values<Count> values;
  Jacobians<Count> outputs{};
  for (std::size_t k = 0; k < Count; ++k) {
    values[k] = parameters[k];
    if (jacobians) outputs[k] = jacobians[k];
  }
  return kernel(values, residuals, outputs);
}

// The data part of a record: the record with its block addresses cleared.
template <class Record>
Record dataOf(const Record& record) {
  Record data = record;
  data.variables = {};
  return data;
}
ResidualBlock::VioFactor dataOf(const ResidualBlock::VioFactor& record) {
  ResidualBlock::VioFactor data = record;
  data.parameterBlocks = {};
  return data;
}
ResidualBlock::GravityPrior dataOf(const ResidualBlock::GravityPrior& record) {
  ResidualBlock::GravityPrior data = record;
  data.variable = nullptr;
  return data;
}
ResidualBlock::GaugeFixConstraint dataOf(const ResidualBlock::GaugeFixConstraint& record) {
  ResidualBlock::GaugeFixConstraint data = record;
  data.variable = nullptr;
  return data;
}

// The kernel of each kind, by its data.
void evaluateTerm(const ResidualBlock::ReprojectionError& data, const Values<5>& values,
                  double* residual, const Jacobians<5>& jacobians) {
  reprojectionErrorResidual<double>(data, values, residual, jacobians);
}
void evaluateTerm(const ResidualBlock::ReprojectionErrorWithDepth& data, const Values<3>& values,
                  double* residual, const Jacobians<3>& jacobians) {
  reprojectionErrorWithDepthResidual<double>(data, values, residual, jacobians);
}
void evaluateTerm(const ResidualBlock::GravityPrior& data, const Values<1>& values,
                  double* residual, const Jacobians<1>& jacobians) {
  gravityPriorResidual<double>(data, values, residual, jacobians);
}
void evaluateTerm(const ResidualBlock::PoseGraphConstraint& data, const Values<4>& values,
                  double* residual, const Jacobians<4>& jacobians) {
  poseGraphResidual<double>(data.translation, data.rotation, data.weight, values, residual,
                            jacobians);
}
void evaluateTerm(const ResidualBlock::RobustPoseGraphConstraint& data, const Values<5>& values,
                  double* residual, const Jacobians<5>& jacobians) {
  robustPoseGraphResidual<double>(data, values, residual, jacobians);
}
void evaluateTerm(const ResidualBlock::PosePrior& data, const Values<2>& values, double* residual,
                  const Jacobians<2>& jacobians) {
  posePriorResidual<double>(data, values, residual, jacobians);
}
void evaluateTerm(const ResidualBlock::AbsolutePositionPrior& data, const Values<2>& values,
                  double* residual, const Jacobians<2>& jacobians) {
  absolutePositionPriorResidual<double>(data, values, residual, jacobians);
}
void evaluateTerm(const ImuBlock<vek::NonLinearRecoveredImuFactor>& data, const Values<6>& values,
                  double* residual, const Jacobians<6>& jacobians) {
  recoveredImuFactorResidual<double>(data.factor, values, residual, jacobians);
}
void evaluateTerm(const ResidualBlock::VioFactor& data, const Values<6>& values, double* residual,
                  const Jacobians<6>& jacobians) {
  vioFactorResidualKernel<double>(data, values, residual, jacobians);
}
void evaluateTerm(const ResidualBlock::GaugeFixConstraint& data, const NoiseWeights& weights,
                  const Values<1>& values, double* residual, const Jacobians<1>& jacobians) {
  gaugeFixResidual<double>(data, weights, values, residual, jacobians);
}
void evaluateTerm(const ResidualBlock::ImuFactor& data, const NoiseWeights& weights,
                  const Values<6>& values, double* residual, const Jacobians<6>& jacobians) {
  imuFactorResidual<double>(data, weights, values, residual, jacobians);
}

// Residual rows of each kind.
template <class Block>
constexpr int kRows = 0;
template <>
constexpr int kRows<ResidualBlock::ReprojectionError> = 2;
template <>
constexpr int kRows<ResidualBlock::ReprojectionErrorWithDepth> = 3;
template <>
constexpr int kRows<ResidualBlock::GravityPrior> = 2;
template <>
constexpr int kRows<ResidualBlock::PoseGraphConstraint> = 6;
template <>
constexpr int kRows<ResidualBlock::RobustPoseGraphConstraint> = 7;
template <>
constexpr int kRows<ResidualBlock::PosePrior> = 6;
template <>
constexpr int kRows<ResidualBlock::AbsolutePositionPrior> = 3;
template <>
constexpr int kRows<ResidualBlock::GaugeFixConstraint> = 1;
template <>
constexpr int kRows<ResidualBlock::ImuFactor> = 15;
template <>
constexpr int kRows<ImuBlock<vek::NonLinearRecoveredImuFactor>> = 15;
template <>
constexpr int kRows<ResidualBlock::VioFactor> = 26;

}  // namespace

// The cost function of a kind whose residual depends on its record and blocks alone.
template <class Block, int... Sizes>
class GenericCeresErrorTerm final : public ceres::SizedCostFunction<kRows<Block>, Sizes...> {
 public:
  explicit GenericCeresErrorTerm(const Block& record) : data_(dataOf(record)) {}

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    return evaluateKernel<sizeof...(Sizes)>(
        parameters, residuals, jacobians,
        [this](const auto& values, double* residual, const auto& outputs) {
          evaluateTerm(data_, values, residual, outputs);
          return true;
        });
  }

 private:
  Block data_;
};

// The cost function of a kind weighted by the problem's noise weights, read at every evaluation.
template <class Block, int... Sizes>
class GenericCeresErrorTermWithNoiseParameters final
    : public ceres::SizedCostFunction<kRows<Block>, Sizes...> {
 public:
  GenericCeresErrorTermWithNoiseParameters(const Block& record, const NoiseWeights* weights)
      : data_(dataOf(record)), weights_(weights) {}

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    return evaluateKernel<sizeof...(Sizes)>(
        parameters, residuals, jacobians,
        [this](const auto& values, double* residual, const auto& outputs) {
          evaluateTerm(data_, *weights_, values, residual, outputs);
          return true;
        });
  }

 private:
  Block data_;
  const NoiseWeights* weights_;
};

namespace {

// Reprojection with a variable camera: pose position, pose orientation, point, camera
// translation, camera rotation, K intrinsics.
template <int K>
class ReprojectionErrorWithVariableCamera final
    : public ceres::SizedCostFunction<2, 3, 4, 3, 3, 4, K> {
 public:
  explicit ReprojectionErrorWithVariableCamera(
      const ResidualBlock::ReprojectionErrorWithVariableCamera& record)
      : data_(dataOf(record)) {}

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    return evaluateKernel<6>(
        parameters, residuals, jacobians,
        [this](const Values<6>& values, double* residual, const Jacobians<6>& outputs) {
          return reprojectionErrorWithVariableCameraResidual(data_, values, residual, outputs);
        });
  }

 private:
  ResidualBlock::ReprojectionErrorWithVariableCamera data_;
};

// Reprojection with inverse depth and K variable intrinsics: pose position, pose orientation,
// point, intrinsics.
template <int K>
class ErrDepthAndVariableIntrinsics final : public ceres::SizedCostFunction<3, 3, 4, 3, K> {
 public:
  explicit ErrDepthAndVariableIntrinsics(
      const ResidualBlock::DepthErrorWithVariableIntrinsics& record)
      : data_(dataOf(record)) {}

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    return evaluateKernel<4>(
        parameters, residuals, jacobians,
        [this](const Values<4>& values, double* residual, const Jacobians<4>& outputs) {
          return depthErrorWithVariableIntrinsicsResidual(data_, values, residual, outputs);
        });
  }

 private:
  ResidualBlock::DepthErrorWithVariableIntrinsics data_;
};

// The same for a camera without intrinsics: pose position, pose orientation, point.
class ErrDepthAndZeroVariableIntrinsics final : public ceres::SizedCostFunction<3, 3, 4, 3> {
 public:
  explicit ErrDepthAndZeroVariableIntrinsics(
      const ResidualBlock::DepthErrorWithVariableIntrinsics& record)
      : data_(dataOf(record)) {}

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    return evaluateKernel<3>(
        parameters, residuals, jacobians,
        [this](const Values<3>& values, double* residual, const Jacobians<3>& outputs) {
          return depthErrorWithVariableIntrinsicsResidual(
              data_, {values[0], values[1], values[2], nullptr}, residual,
              {outputs[0], outputs[1], outputs[2], nullptr});
        });
  }

 private:
  ResidualBlock::DepthErrorWithVariableIntrinsics data_;
};

[[noreturn]] void refuseIntrinsicsCount(int count) {
  util::fail("unsupported number of intrinsics %d", count);
}

}  // namespace

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::ReprojectionError& record) {
  return std::make_unique<GenericCeresErrorTerm<ResidualBlock::ReprojectionError, 3, 4, 3, 3, 4>>(
      record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::ReprojectionErrorWithDepth& record) {
  return std::make_unique<
      GenericCeresErrorTerm<ResidualBlock::ReprojectionErrorWithDepth, 3, 4, 3>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::PoseGraphConstraint& record) {
  return std::make_unique<GenericCeresErrorTerm<ResidualBlock::PoseGraphConstraint, 3, 4, 3, 4>>(
      record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::RobustPoseGraphConstraint& record) {
  return std::make_unique<
      GenericCeresErrorTerm<ResidualBlock::RobustPoseGraphConstraint, 3, 4, 3, 4, 1>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::PosePrior& record) {
  return std::make_unique<GenericCeresErrorTerm<ResidualBlock::PosePrior, 3, 4>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::AbsolutePositionPrior& record) {
  return std::make_unique<GenericCeresErrorTerm<ResidualBlock::AbsolutePositionPrior, 3, 4>>(
      record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::GravityPrior& record) {
  return std::make_unique<GenericCeresErrorTerm<ResidualBlock::GravityPrior, 4>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::GaugeFixConstraint& record, const NoiseWeights* weights) {
  return std::make_unique<
      GenericCeresErrorTermWithNoiseParameters<ResidualBlock::GaugeFixConstraint, 4>>(record,
                                                                                      weights);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::ImuFactor& record,
                                                        const NoiseWeights* weights) {
  return std::make_unique<
      GenericCeresErrorTermWithNoiseParameters<ResidualBlock::ImuFactor, 3, 4, 9, 3, 4, 9>>(
      record, weights);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ImuBlock<vek::NonLinearRecoveredImuFactor>& record) {
  return std::make_unique<
      GenericCeresErrorTerm<ImuBlock<vek::NonLinearRecoveredImuFactor>, 3, 4, 9, 3, 4, 9>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::VioFactor& record) {
  return std::make_unique<GenericCeresErrorTerm<ResidualBlock::VioFactor, 3, 4, 9, 3, 4, 9>>(
      record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::ReprojectionErrorWithVariableCamera& record) {
  switch (record.intrinsicsCount) {
    case 3:
      return std::make_unique<ReprojectionErrorWithVariableCamera<3>>(record);
    case 4:
      return std::make_unique<ReprojectionErrorWithVariableCamera<4>>(record);
    default:
      refuseIntrinsicsCount(record.intrinsicsCount);
  }
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::DepthErrorWithVariableIntrinsics& record) {
  switch (record.intrinsicsCount) {
    case 0:
      return std::make_unique<ErrDepthAndZeroVariableIntrinsics>(record);
    case 3:
      return std::make_unique<ErrDepthAndVariableIntrinsics<3>>(record);
    case 4:
      return std::make_unique<ErrDepthAndVariableIntrinsics<4>>(record);
    default:
      refuseIntrinsicsCount(record.intrinsicsCount);
  }
}

}  // namespace slam::optimization
