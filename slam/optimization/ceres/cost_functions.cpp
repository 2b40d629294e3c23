// Every fixed-size cost function is instantiated here and nowhere else.
#include "slam/optimization/ceres/cost_functions.h"

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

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

// Borrowed pointers to the block values, in the order of the cost function's size list; a kernel
// reads exactly the listed number of doubles behind each and owns none of them.
template <std::size_t Count>
using Values = std::array<const double*, Count>;
// One row-major output matrix per block, residual rows by block size. For ReprojectionError, with
// 2 rows and sizes 3, 4, 3, 3, 4, entry 1 points to 2 x 4 = 8 doubles.
template <std::size_t Count>
using Jacobians = std::array<double*, Count>;

// Hands Ceres' arrays to a kernel, kernel(values, residuals, jacobians) -> bool, with one
// Jacobian output per block: null for every block when Ceres asks for none.
template <std::size_t Count, class Kernel>
bool evaluateKernel(double const* const* parameters, double* residuals, double** jacobians,
                    Kernel&& kernel) {
  Values<Count> values;
  // Value-initialised because the loop leaves the entries untouched when jacobians is null;
  // without the braces the kernel would see indeterminate pointers and write through them.
  Jacobians<Count> outputs{};
  for (std::size_t k = 0; k < Count; ++k) {
    values[k] = parameters[k];
    // Ceres may also pass a non-null array with null entries, for instance for blocks held
    // constant. Those nulls are copied through, so a kernel has to test each output on its own
    // rather than infer from one that all are wanted.
    if (jacobians) outputs[k] = jacobians[k];
  }
  return kernel(values, residuals, outputs);
}

// The data part of a record: the record with its block addresses cleared.
template <class Record>
Record dataOf(const Record& record) {
  // Works for every record that keeps its addresses in a member called variables. The non-template
  // overloads below win overload resolution for the records that name or shape that member
  // differently; a new record of another shape needs its own overload, declared before the class
  // templates.
  Record data = record;
  data.variables = {};
  return data;
}
ResidualBlock::VioFactor dataOf(const ResidualBlock::VioFactor& record) {
  ResidualBlock::VioFactor data = record;
  // Same clearing as the template, for the one record whose addresses are in parameterBlocks.
  data.parameterBlocks = {};
  return data;
}
ResidualBlock::GravityPrior dataOf(const ResidualBlock::GravityPrior& record) {
  ResidualBlock::GravityPrior data = record;
  // This kind has a single block, so there is one pointer to clear instead of an array.
  data.variable = nullptr;
  return data;
}
ResidualBlock::GaugeFixConstraint dataOf(const ResidualBlock::GaugeFixConstraint& record) {
  ResidualBlock::GaugeFixConstraint data = record;
  data.variable = nullptr;
  return data;
}

// The kernels whose arguments differ from (data, values, residual, jacobians).
void poseGraphKernel(const ResidualBlock::PoseGraphConstraint& data, const Values<4>& values,
                     double* residual, const Jacobians<4>& jacobians) {
  // The kernel takes the measurement as separate pieces, so the record is unpacked here. It
  // returns nothing, which runKernel reports as success.
  poseGraphResidual<double>(data.translation, data.rotation, data.weight, values, residual,
                            jacobians);
}
void recoveredImuFactorKernel(const ImuBlock<vek::NonLinearRecoveredImuFactor>& data,
                              const Values<6>& values, double* residual,
                              const Jacobians<6>& jacobians) {
  // Passes only the factor; the address array around it in ImuBlock was already cleared by dataOf
  // and plays no part in the evaluation.
  recoveredImuFactorResidual<double>(data.factor, values, residual, jacobians);
}
// Without intrinsics there is no fourth block.
bool depthWithoutIntrinsicsKernel(const ResidualBlock::DepthErrorWithVariableIntrinsics& data,
                                  const Values<3>& values, double* residual,
                                  const Jacobians<3>& jacobians) {
  // Ceres supplies three blocks, but the shared kernel expects four entries. The fourth value and
  // its Jacobian are passed as null, and the kernel's bool result is returned unchanged so that a
  // failed projection still reaches Ceres.
  return depthErrorWithVariableIntrinsicsResidual(
      data, {values[0], values[1], values[2], nullptr}, residual,
      {jacobians[0], jacobians[1], jacobians[2], nullptr});
}

// Runs a kernel: true unless the kernel says it failed.
template <auto Kernel, class... Arguments>
bool runKernel(Arguments&&... arguments) {
  // Decided at compile time from the kernel's return type for these exact arguments, so void and
  // bool kernels share one call path. The untaken branch is discarded, which is what lets a void
  // call sit beside a return of its value.
  if constexpr (std::is_void<std::invoke_result_t<decltype(Kernel), Arguments...>>::value) {
    Kernel(std::forward<Arguments>(arguments)...);
    return true;
  } else {
    // A false here becomes the result of Evaluate, and Ceres then treats the point as one that
    // cannot be evaluated.
    return Kernel(std::forward<Arguments>(arguments)...);
  }
}

// True when Block is exactly one of Kinds; a fold over ||, so an empty list gives false.
template <class Block, class... Kinds>
constexpr bool kIsOneOf = (std::is_same<Block, Kinds>::value || ...);

// Residual rows of each kind.
template <class Block>
constexpr int rowsOf() {
  using R = ResidualBlock;
  // The result becomes the residual dimension of the SizedCostFunction base, and Ceres sizes the
  // residual and Jacobian arrays by it. It must equal the number of rows the kernel writes: a
  // smaller number would let the kernel write past the arrays.
  if constexpr (kIsOneOf<Block, R::GaugeFixConstraint>) {
    return 1;
  } else if constexpr (kIsOneOf<Block, R::ReprojectionError, R::ReprojectionErrorWithVariableCamera,
                                R::GravityPrior>) {
    return 2;
  } else if constexpr (kIsOneOf<Block, R::ReprojectionErrorWithDepth,
                                R::DepthErrorWithVariableIntrinsics, R::AbsolutePositionPrior>) {
    return 3;
  } else if constexpr (kIsOneOf<Block, R::PoseGraphConstraint, R::PosePrior>) {
    return 6;
  } else if constexpr (kIsOneOf<Block, R::RobustPoseGraphConstraint>) {
    return 7;
  } else if constexpr (kIsOneOf<Block, R::ImuFactor, ImuBlock<vek::NonLinearRecoveredImuFactor>>) {
    return 15;
  } else {
    // The condition depends on Block, so it is checked only when this branch is instantiated. A
    // kind added without a row count stops compilation here instead of silently taking 26 rows.
    static_assert(kIsOneOf<Block, R::VioFactor>, "a residual kind without a row count");
    return 26;
  }
}

}  // namespace

// The cost function of a kind whose residual depends on its record and blocks alone (and, for
// the variable-intrinsics kinds, the projection function the record points to), evaluated by
// Kernel(data, values, residual, jacobians).
template <class Block, auto Kernel, int... Sizes>
class GenericCeresErrorTerm final : public ceres::SizedCostFunction<rowsOf<Block>(), Sizes...> {
 public:
  // Clearing the addresses leaves evaluation one source of block values, the parameters argument.
  // During a solve Ceres may pass its own working copies there, so reading the caller's blocks
  // could give stale values.
  explicit GenericCeresErrorTerm(const Block& record) : data_(dataOf(record)) {}

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    // The number of sizes fixes the array length, so a kernel written for another number of blocks
    // does not compile. The sizes themselves are not checked against the kernel and have to be
    // kept in step by hand.
    return evaluateKernel<sizeof...(Sizes)>(
        parameters, residuals, jacobians,
        [this](const auto& values, double* residual, const auto& outputs) {
          return runKernel<Kernel>(data_, values, residual, outputs);
        });
  }

 private:
  Block data_;
};

// The cost function of a kind weighted by the problem's noise weights, read at every evaluation:
// Kernel(data, weights, values, residual, jacobians).
template <class Block, auto Kernel, int... Sizes>
class GenericCeresErrorTermWithNoiseParameters final
    : public ceres::SizedCostFunction<rowsOf<Block>(), Sizes...> {
 public:
  // Keeps the pointer, not a copy, so weights changed between solves apply to existing cost
  // functions without rebuilding the problem.
  GenericCeresErrorTermWithNoiseParameters(const Block& record, const NoiseWeights* weights)
      : data_(dataOf(record)), weights_(weights) {}

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    return evaluateKernel<sizeof...(Sizes)>(
        parameters, residuals, jacobians,
        [this](const auto& values, double* residual, const auto& outputs) {
          // Dereferenced on each call, so the pointer must not be null. Ceres can evaluate from
          // several threads at once, so the weights must not be written while a solve is running.
          return runKernel<Kernel>(data_, *weights_, values, residual, outputs);
        });
  }

 private:
  Block data_;
  // Not owned; shared by the cost functions that were given the same pointer.
  const NoiseWeights* weights_;
};

namespace {

// The kinds with variable intrinsics. Reprojection with a variable camera: pose position, pose
// orientation, point, camera translation, camera rotation, K intrinsics.
template <int K>
using ReprojectionErrorWithVariableCamera =
    GenericCeresErrorTerm<ResidualBlock::ReprojectionErrorWithVariableCamera,
                          &reprojectionErrorWithVariableCameraResidual, 3, 4, 3, 3, 4, K>;
// Reprojection with inverse depth: pose position, pose orientation, point, K intrinsics.
template <int K>
using ErrDepthAndVariableIntrinsics =
    GenericCeresErrorTerm<ResidualBlock::DepthErrorWithVariableIntrinsics,
                          &depthErrorWithVariableIntrinsicsResidual, 3, 4, 3, K>;
// The same for a camera without intrinsics: pose position, pose orientation, point.
using ErrDepthAndZeroVariableIntrinsics =
    GenericCeresErrorTerm<ResidualBlock::DepthErrorWithVariableIntrinsics,
                          &depthWithoutIntrinsicsKernel, 3, 4, 3>;

// Being noreturn, it lets the switches below end in a default case without a return value.
[[noreturn]] void refuseIntrinsicsCount(int count) {
  util::fail("unsupported number of intrinsics %d", count);
}

}  // namespace

// Five blocks, 17 values in all, give 2 residuals. The size list here and in the overloads below
// must follow the order in which the record lists its blocks.
std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::ReprojectionError& record) {
  return std::make_unique<GenericCeresErrorTerm<ResidualBlock::ReprojectionError,
                                                &reprojectionErrorResidual<double>, 3, 4, 3, 3, 4>>(
      record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::ReprojectionErrorWithDepth& record) {
  return std::make_unique<
      GenericCeresErrorTerm<ResidualBlock::ReprojectionErrorWithDepth,
                            &reprojectionErrorWithDepthResidual<double>, 3, 4, 3>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::PoseGraphConstraint& record) {
  // Two pairs of 3 and 4 values, 6 residuals; poseGraphKernel adapts the argument list.
  return std::make_unique<
      GenericCeresErrorTerm<ResidualBlock::PoseGraphConstraint, &poseGraphKernel, 3, 4, 3, 4>>(
      record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::RobustPoseGraphConstraint& record) {
  // Compared with the plain constraint there is a fifth block of one value, and 7 rows instead of
  // 6.
  return std::make_unique<GenericCeresErrorTerm<ResidualBlock::RobustPoseGraphConstraint,
                                                &robustPoseGraphResidual<double>, 3, 4, 3, 4, 1>>(
      record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::PosePrior& record) {
  return std::make_unique<
      GenericCeresErrorTerm<ResidualBlock::PosePrior, &posePriorResidual<double>, 3, 4>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::AbsolutePositionPrior& record) {
  // The kernel takes the 4-value block too, although only 3 rows come out, so both blocks have to
  // be given to Ceres.
  return std::make_unique<GenericCeresErrorTerm<ResidualBlock::AbsolutePositionPrior,
                                                &absolutePositionPriorResidual<double>, 3, 4>>(
      record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::GravityPrior& record) {
  return std::make_unique<
      GenericCeresErrorTerm<ResidualBlock::GravityPrior, &gravityPriorResidual<double>, 4>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::GaugeFixConstraint& record, const NoiseWeights* weights) {
  // One residual over one 4-value block, hence a 1 x 4 Jacobian.
  return std::make_unique<GenericCeresErrorTermWithNoiseParameters<
      ResidualBlock::GaugeFixConstraint, &gaugeFixResidual<double>, 4>>(record, weights);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::ImuFactor& record,
                                                        const NoiseWeights* weights) {
  // Six blocks of 32 values together and 15 rows; the Jacobian of each 9-value block holds 15 x 9
  // = 135 doubles.
  return std::make_unique<GenericCeresErrorTermWithNoiseParameters<
      ResidualBlock::ImuFactor, &imuFactorResidual<double>, 3, 4, 9, 3, 4, 9>>(record, weights);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ImuBlock<vek::NonLinearRecoveredImuFactor>& record) {
  // Takes no noise weights: the residual is formed from the matrix and offset in the factor. Block
  // sizes and row count match those of ImuFactor.
  return std::make_unique<GenericCeresErrorTerm<ImuBlock<vek::NonLinearRecoveredImuFactor>,
                                                &recoveredImuFactorKernel, 3, 4, 9, 3, 4, 9>>(
      record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(const ResidualBlock::VioFactor& record) {
  // The same six block sizes as the IMU kinds but 26 rows, so a 9-value block has a 26 x 9
  // Jacobian.
  return std::make_unique<GenericCeresErrorTerm<
      ResidualBlock::VioFactor, &vioFactorResidualKernel<double>, 3, 4, 9, 3, 4, 9>>(record);
}

std::unique_ptr<ceres::CostFunction> createCostFunction(
    const ResidualBlock::ReprojectionErrorWithVariableCamera& record) {
  // Block sizes are template arguments, so the run-time count is mapped to one instantiation per
  // supported value. Another count needs a case here; 0 is refused, unlike for the inverse-depth
  // kind below.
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
    // Ceres requires every block size to be positive, so a camera without intrinsics gets a
    // three-block class rather than K = 0. The caller must then add the residual with three
    // blocks.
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
