#include "slam/optimization/ceres/ceres_problem_adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <absl/container/flat_hash_set.h>
#include <ceres/crs_matrix.h>
#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/normal_prior.h>
#include <ceres/problem.h>

#include "parameters/parameters.h"
#include "slam/optimization/ceres/cost_functions.h"
#include "slam/optimization/core/noise_weights.h"
#include "util/errors.h"

namespace slam {
namespace {

using ResidualBlock = ProblemAdapter::ResidualBlock;

// Ids of the consistency checks that refuse the operations Ceres has no counterpart for.
constexpr int kLinearPriorCheck = 354;
constexpr int kMarginalizeCheck = 414;

// A solve fails when an orientation's squared norm leaves this range.
constexpr double kSmallestSquaredNorm = 1e-6;
constexpr double kLargestSquaredNorm = 1e6;

// The coordinate of a pose position that fixPoseZ holds.
constexpr int kVerticalCoordinate = 2;

ceres::Problem::Options problemOptions() {
  ceres::Problem::Options options;
  options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
  options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  options.enable_fast_removal = false;
  options.disable_all_safety_checks = false;
  return options;
}

ResidualBlockHandle handleOf(ceres::ResidualBlockId id) {
  return static_cast<ResidualBlockHandle>(reinterpret_cast<std::uintptr_t>(id));
}

ceres::ResidualBlockId idOf(ResidualBlockHandle handle) {
  return reinterpret_cast<ceres::ResidualBlockId>(static_cast<std::uintptr_t>(handle));
}

// A Ceres problem over the caller's arrays: one parameter block per registered array, one
// fixed-size cost function (or normal prior) per residual block. Orientations move on the
// quaternion manifold, Exp(δ) ⊗ q with δ a half-angle vector, so their Jacobian columns are
// those of the built-in problem times R(q)ᵀ.
class CeresProblemAdapter final : public ProblemAdapter {
 public:
  explicit CeresProblemAdapter(const odometry::Parameters& parameters)
      : noiseWeights_(NoiseWeights::fromParameters(parameters)),
        problemOptions_(problemOptions()),
        fixedZManifold_(ProblemAdapter::kPositionSize, {kVerticalCoordinate}),
        huberLoss_(static_cast<double>(noiseWeights_.robustLossThreshold)),
        // Like the built-in problem, a threshold that is not positive selects the plain loss: a
        // Huber loss with it would give every reprojection residual zero or negative cost.
        reprojectionLoss_(noiseWeights_.robustLossThreshold > 0.0f ? &huberLoss_ : nullptr),
        problem_(std::make_unique<ceres::Problem>(problemOptions_)),
        fixPoseZ_(parameters.slam.fixPoseZ) {}

  void addCamera(const CameraVariable& camera) override {
    refuseRegistration(camera.position, kPositionSize);
    refuseRegistration(camera.orientation, kOrientationSize);
    if (!camera.noExtra) {
      if (camera.extraSize < 0) {
        util::fail("a camera's extra block cannot have %d values", camera.extraSize);
      }
      refuseRegistration(camera.extra, camera.extraSize);
    }
    addPosition(camera.position, camera.fixPosition, false);
    addOrientation(camera.orientation, camera.fixOrientation);
    if (!camera.noExtra) addBlock(camera.extra, camera.extraSize);
  }

  void addPose(const PoseVariable& pose) override {
    refuseRegistration(pose.position, kPositionSize);
    refuseRegistration(pose.orientation, kOrientationSize);
    addPosition(pose.position, pose.fixPosition, fixPoseZ_);
    addOrientation(pose.orientation, pose.fixOrientation);
  }

  void addPoint(const VectorVariable& point) override {
    if (addVector(point, kPointSize) && !point.fixed) hasFreePoint_ = true;
  }

  // Ceres orders the unknowns itself: `withPoses` has no use here.
  void addVelocityAndBiases(const VectorVariable& block, bool) override {
    if (addVector(block, kVelocityAndBiasesSize) && !block.fixed) hasFreeVelocityAndBiases_ = true;
  }

  ResidualBlockHandle addReprojectionError(
      const ResidualBlock::ReprojectionError& residual) override {
    return addResidual("ReprojectionError", optimization::createCostFunction(residual),
                       reprojectionLoss_, residual.variables.data());
  }
  ResidualBlockHandle addReprojectionErrorWithDepth(
      const ResidualBlock::ReprojectionErrorWithDepth& residual) override {
    return addResidual("ReprojectionErrorWithDepth", optimization::createCostFunction(residual),
                       reprojectionLoss_, residual.variables.data());
  }
  ResidualBlockHandle addReprojectionErrorWithVariableCamera(
      const ResidualBlock::ReprojectionErrorWithVariableCamera& residual) override {
    return addResidual("ReprojectionErrorWithVariableCamera",
                       optimization::createCostFunction(residual), reprojectionLoss_,
                       residual.variables.data());
  }
  ResidualBlockHandle addDepthErrorWithVariableIntrinsics(
      const ResidualBlock::DepthErrorWithVariableIntrinsics& residual) override {
    return addResidual("DepthErrorWithVariableIntrinsics",
                       optimization::createCostFunction(residual), reprojectionLoss_,
                       residual.variables.data());
  }
  ResidualBlockHandle addPoseGraphConstraint(
      const ResidualBlock::PoseGraphConstraint& residual) override {
    return addResidual("PoseGraphConstraint", optimization::createCostFunction(residual), nullptr,
                       residual.variables.data());
  }
  ResidualBlockHandle addRobustPoseGraphConstraint(
      const ResidualBlock::RobustPoseGraphConstraint& residual) override {
    const char* kind = "RobustPoseGraphConstraint";
    std::unique_ptr<ceres::CostFunction> cost = optimization::createCostFunction(residual);
    // The pose blocks are checked before the switch joins the problem, so that a refused
    // constraint leaves no switch behind.
    const std::vector<std::int32_t> poseSizes = {kPositionSize, kOrientationSize, kPositionSize,
                                                 kOrientationSize};
    refuseBlocks(kind, residual.variables.data(), poseSizes);
    double* weight = residual.variables[4];
    if (!weight) util::fail("%s needs a switch value: the address is null", kind);
    refuseRegistration(weight, kSwitchSize);
    if (addBlock(weight, kSwitchSize)) {
      problem_->SetParameterLowerBound(weight, 0, 0.0);
      problem_->SetParameterUpperBound(weight, 0, 1.0);
    }
    return addResidual(kind, std::move(cost), nullptr, residual.variables.data());
  }
  ResidualBlockHandle addVector3Prior(const Vector3Prior& residual) override {
    return addVectorPrior<3>("Vector3Prior", residual);
  }
  ResidualBlockHandle addVector4Prior(const Vector4Prior& residual) override {
    return addVectorPrior<4>("Vector4Prior", residual);
  }
  ResidualBlockHandle addPosePrior(const ResidualBlock::PosePrior& residual) override {
    return addResidual("PosePrior", optimization::createCostFunction(residual), nullptr,
                       residual.variables.data());
  }
  ResidualBlockHandle addAbsolutePositionPrior(
      const ResidualBlock::AbsolutePositionPrior& residual) override {
    return addResidual("AbsolutePositionPrior", optimization::createCostFunction(residual), nullptr,
                       residual.variables.data());
  }
  ResidualBlockHandle addGravityPrior(const ResidualBlock::GravityPrior& residual) override {
    return addResidual("GravityPrior", optimization::createCostFunction(residual), nullptr,
                       &residual.variable);
  }
  ResidualBlockHandle addGaugeFixConstraint(
      const ResidualBlock::GaugeFixConstraint& residual) override {
    return addResidual("GaugeFixConstraint",
                       optimization::createCostFunction(residual, &noiseWeights_), nullptr,
                       &residual.variable);
  }
  ResidualBlockHandle addImuFactor(const ResidualBlock::ImuFactor& residual) override {
    return addResidual("ImuFactor", optimization::createCostFunction(residual, &noiseWeights_),
                       nullptr, residual.variables.data());
  }
  ResidualBlockHandle addRecoveredImuFactor(
      const optimization::ImuBlock<vek::NonLinearRecoveredImuFactor>& residual) override {
    return addResidual("recovered IMU factor", optimization::createCostFunction(residual), nullptr,
                       residual.variables.data());
  }
  ResidualBlockHandle addVioFactor(const ResidualBlock::VioFactor& residual) override {
    return addResidual("VioFactor", optimization::createCostFunction(residual), nullptr,
                       residual.parameterBlocks.data());
  }
  ResidualBlockHandle addVelocityAndBiasesPrior(const VelocityAndBiasesPrior& residual) override {
    float weight[kVelocityAndBiasesSize * kVelocityAndBiasesSize];
    if (residual.velocityOnly != 0) {
      velocityOnlyPriorWeight(weight, noiseWeights_);
    } else {
      velocityAndBiasesPriorWeight(weight, noiseWeights_);
    }
    const ceres::Matrix a = Eigen::Map<const Eigen::Matrix<float, 9, 9>>(weight).cast<double>();
    const ceres::Vector mean =
        residual.mean != nullptr
            ? ceres::Vector(Eigen::Map<const ceres::Vector>(residual.mean, kVelocityAndBiasesSize))
            : ceres::Vector::Zero(kVelocityAndBiasesSize);
    return addNormalPrior("VelocityAndBiasesPrior", a, mean, residual.variable);
  }
  ResidualBlockHandle addIntrinsicsPrior(const ResidualBlock::IntrinsicsPrior& residual) override {
    if (residual.size <= 0 || residual.count > residual.size) {
      util::fail("IntrinsicsPrior needs 0 < size and count <= size; got size %d, count %d",
                 residual.size, residual.count);
    }
    // The first `count` intrinsics are pulled towards 1, the others towards 0.
    ceres::Vector mean = ceres::Vector::Zero(residual.size);
    for (int i = 0; i < residual.count; ++i) mean[i] = 1.0;
    const ceres::Matrix a = static_cast<double>(residual.weight) *
                            ceres::Matrix::Identity(residual.size, residual.size);
    return addNormalPrior("IntrinsicsPrior", a, mean, residual.variable);
  }
  ResidualBlockHandle addLinearPrior(const LinearPrior&, const std::vector<double*>&) override {
    util::failConsistencyCheck(kLinearPriorCheck);
  }

  void finalizeVariableOrdering() override {}

  double residualBlockCost(ResidualBlockHandle handle) override {
    const ceres::ResidualBlockId id = idOf(handle);
    if (!residualBlocks_.contains(id)) {
      util::fail("residual block %p is not in the problem", static_cast<const void*>(id));
    }
    double cost = 0.0;
    if (!problem_->EvaluateResidualBlockAssumingParametersUnchanged(id, false, &cost, nullptr,
                                                                    nullptr)) {
      // The block cannot be evaluated here (a projection failed): as bad as a block can be.
      return std::numeric_limits<double>::infinity();
    }
    return cost;
  }

  SolveResult solve(int maxIterations, double initialDamping) override {
    ceres::Solver::Options options;
    options.max_num_iterations = maxIterations;
    if (initialDamping > 0.0) {
      // A damping below 1 / max_trust_region_radius would give Ceres an invalid radius.
      options.initial_trust_region_radius =
          std::min(1.0 / initialDamping, options.max_trust_region_radius);
    } else if (initialDamping == 0.0) {
      options.initial_trust_region_radius = options.max_trust_region_radius;
    }
    options.linear_solver_type = hasFreePoint_ && !hasFreeVelocityAndBiases_
                                     ? ceres::DENSE_SCHUR
                                     : ceres::SPARSE_NORMAL_CHOLESKY;
    options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    if (optionsHook_) optionsHook_(options);
    ceres::Solve(options, problem_.get(), &summary_);

    for (double* q : orientationBlocks_) {
      const double squaredNorm = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
      // Written so that a norm that is not a number fails too.
      if (!(squaredNorm >= kSmallestSquaredNorm && squaredNorm <= kLargestSquaredNorm)) {
        return SolveResult::FAILED;
      }
      const double norm = std::sqrt(squaredNorm);
      for (int i = 0; i < kOrientationSize; ++i) q[i] /= norm;
    }
    if (summary_.termination_type != ceres::CONVERGENCE &&
        summary_.termination_type != ceres::NO_CONVERGENCE) {
      return SolveResult::FAILED;
    }
    if (summary_.final_cost > kLargestFinalCost) return SolveResult::FAILED;
    return summary_.final_cost < summary_.initial_cost ? SolveResult::IMPROVED
                                                       : SolveResult::NOT_IMPROVED;
  }

  void evaluateResiduals() override {}
  void unusedHook() override {}

  bool marginalize(const std::vector<double*>&, LinearPrior&, float) override {
    util::failConsistencyCheck(kMarginalizeCheck);
  }

  double evaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                  Eigen::MatrixXd* normalMatrix, Eigen::VectorXd* negativeGradient) override {
    ceres::Problem::EvaluateOptions options;
    for (double* block : allBlocks_) {
      if (!problem_->IsParameterBlockConstant(block)) options.parameter_blocks.push_back(block);
    }
    options.apply_loss_function = true;
    options.num_threads = 1;
    // Ceres reads an empty block list as every block, constant ones included: without free
    // blocks only the residuals are asked for.
    const bool withColumns = !options.parameter_blocks.empty();
    double cost = 0.0;
    std::vector<double> residualValues;
    std::vector<double> gradient;
    ceres::CRSMatrix crs;
    if (!problem_->Evaluate(options, &cost, &residualValues, withColumns ? &gradient : nullptr,
                            withColumns ? &crs : nullptr)) {
      if (jacobian) jacobian->resize(0, 0);
      if (residuals) residuals->resize(0);
      if (normalMatrix) normalMatrix->resize(0, 0);
      if (negativeGradient) negativeGradient->resize(0);
      return std::numeric_limits<double>::quiet_NaN();
    }
    const auto rows = static_cast<Eigen::Index>(residualValues.size());
    if (residuals) *residuals = Eigen::Map<const Eigen::VectorXd>(residualValues.data(), rows);
    if (!withColumns) {
      if (negativeGradient) negativeGradient->resize(0);
      if (jacobian) jacobian->resize(rows, 0);
      if (normalMatrix) normalMatrix->resize(0, 0);
      return cost;
    }
    if (negativeGradient) {
      *negativeGradient = -Eigen::Map<const Eigen::VectorXd>(gradient.data(), crs.num_cols);
    }
    if (!jacobian && !normalMatrix) return cost;
    const Eigen::Map<const Eigen::SparseMatrix<double, Eigen::RowMajor, int>> sparse(
        crs.num_rows, crs.num_cols, static_cast<Eigen::Index>(crs.values.size()), crs.rows.data(),
        crs.cols.data(), crs.values.data());
    if (jacobian) *jacobian = Eigen::MatrixXd(sparse);
    if (normalMatrix) {
      // JᵀJ from the non-zeros, made exactly symmetric from its lower triangle.
      const Eigen::SparseMatrix<double> product = sparse.transpose() * sparse;
      *normalMatrix = Eigen::MatrixXd(product).triangularView<Eigen::Lower>();
      normalMatrix->triangularView<Eigen::StrictlyUpper>() = normalMatrix->transpose();
    }
    return cost;
  }

  void clear() override {
    residualBlocks_.clear();
    problem_ = std::make_unique<ceres::Problem>(problemOptions_);
    hasFreePoint_ = false;
    hasFreeVelocityAndBiases_ = false;
    orientationBlocks_.clear();
    allBlocks_.clear();
  }

  const ceres::Solver::Summary& summary() const { return summary_; }
  void setOptionsHook(std::function<void(ceres::Solver::Options&)> hook) {
    optionsHook_ = std::move(hook);
  }

 private:
  // Refuses an array that cannot be a block of `size` values: a null address, or one registered
  // with another size (Ceres would stop the program).
  void refuseRegistration(const double* address, int size) const {
    if (!address) util::fail("a variable needs parameter storage: the address is null");
    if (problem_->HasParameterBlock(address) && problem_->ParameterBlockSize(address) != size) {
      util::fail("variable %p is registered with %d values; it cannot have %d",
                 static_cast<const void*>(address), problem_->ParameterBlockSize(address), size);
    }
  }

  // Adds a new block at the end of the block list; a registered address adds nothing (its first
  // registration serves) and gives false.
  bool addBlock(double* address, int size) {
    if (problem_->HasParameterBlock(address)) return false;
    problem_->AddParameterBlock(address, size);
    allBlocks_.push_back(address);
    return true;
  }

  void addPosition(double* position, bool fixed, bool fixVertical) {
    if (!addBlock(position, kPositionSize)) return;
    if (fixed) problem_->SetParameterBlockConstant(position);
    if (fixVertical) problem_->SetManifold(position, &fixedZManifold_);
  }

  void addOrientation(double* orientation, bool fixed) {
    if (!addBlock(orientation, kOrientationSize)) return;
    problem_->SetManifold(orientation, &quaternionManifold_);
    orientationBlocks_.push_back(orientation);
    if (fixed) problem_->SetParameterBlockConstant(orientation);
  }

  // A point or velocity-and-biases block; false when it was registered before.
  bool addVector(const VectorVariable& variable, int size) {
    refuseRegistration(variable.values, size);
    if (!addBlock(variable.values, size)) return false;
    if (variable.fixed) problem_->SetParameterBlockConstant(variable.values);
    return true;
  }

  // Refuses a residual's block that no variable operation registered with `size` values (Ceres
  // would add a plain block of its own, or stop the program).
  void refuseBlock(const char* kind, const double* address, int size) const {
    if (!problem_->HasParameterBlock(address)) {
      util::fail("%s refers to %p, which is not a registered variable", kind,
                 static_cast<const void*>(address));
    }
    const int registered = problem_->ParameterBlockSize(address);
    if (registered != size) {
      util::fail("%s needs a variable of %d values; %p has %d", kind, size,
                 static_cast<const void*>(address), registered);
    }
  }

  // Refuses the blocks at `blocks`, one per entry of `sizes`, unless each is a distinct
  // registered variable of its size.
  void refuseBlocks(const char* kind, double* const* blocks,
                    const std::vector<std::int32_t>& sizes) const {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      refuseBlock(kind, blocks[i], sizes[i]);
      for (std::size_t j = 0; j < i; ++j) {
        if (blocks[j] == blocks[i]) {
          util::fail("%s refers to %p twice", kind, static_cast<const void*>(blocks[i]));
        }
      }
    }
  }

  // Adds the residual block of `cost` over the blocks at `blocks`, as many as the cost function
  // has, after checking them.
  ResidualBlockHandle addResidual(const char* kind, std::unique_ptr<ceres::CostFunction> cost,
                                  ceres::LossFunction* loss, double* const* blocks) {
    const std::vector<std::int32_t>& sizes = cost->parameter_block_sizes();
    refuseBlocks(kind, blocks, sizes);
    const ceres::ResidualBlockId id =
        problem_->AddResidualBlock(cost.release(), loss, blocks, static_cast<int>(sizes.size()));
    residualBlocks_.insert(id);
    return handleOf(id);
  }

  // r = W (x - mean) with the record's W as it stands (column-major).
  template <int Size, class Record>
  ResidualBlockHandle addVectorPrior(const char* kind, const Record& residual) {
    const ceres::Matrix weight =
        Eigen::Map<const Eigen::Matrix<float, Size, Size>>(residual.weight.data())
            .template cast<double>();
    return addNormalPrior(kind, weight,
                          Eigen::Map<const Eigen::Matrix<double, Size, 1>>(residual.mean.data()),
                          residual.variable);
  }

  // r = a (x - mean) on one block.
  ResidualBlockHandle addNormalPrior(const char* kind, const ceres::Matrix& a,
                                     const ceres::Vector& mean, double* block) {
    return addResidual(kind, std::make_unique<ceres::NormalPrior>(a, mean), nullptr, &block);
  }

  NoiseWeights noiseWeights_;
  ceres::Problem::Options problemOptions_;
  ceres::EigenQuaternionManifold quaternionManifold_;
  ceres::SubsetManifold fixedZManifold_;
  ceres::HuberLoss huberLoss_;
  // The loss of the reprojection kinds: huberLoss_, or none.
  ceres::LossFunction* reprojectionLoss_;
  std::unique_ptr<ceres::Problem> problem_;
  ceres::Solver::Summary summary_;
  bool hasFreePoint_ = false;
  bool hasFreeVelocityAndBiases_ = false;
  bool fixPoseZ_;
  // Every orientation of addCamera and addPose, in the order added: solve renormalises them.
  std::vector<double*> orientationBlocks_;
  // Every block the problem registered, in the order added: evaluate's column order.
  std::vector<double*> allBlocks_;
  // The residual blocks of the problem, for refusing handles of others.
  absl::flat_hash_set<ceres::ResidualBlockId> residualBlocks_;
  std::function<void(ceres::Solver::Options&)> optionsHook_;
};

// The Ceres problem behind `adapter` (const or not).
template <class Adapter>
auto& ceresAdapter(Adapter& adapter, const char* operation) {
  using Target = std::conditional_t<std::is_const<Adapter>::value, const CeresProblemAdapter,
                                    CeresProblemAdapter>;
  auto* ceresProblem = dynamic_cast<Target*>(&adapter);
  if (!ceresProblem) util::fail("%s needs a Ceres problem", operation);
  return *ceresProblem;
}

}  // namespace

std::unique_ptr<ProblemAdapter> createCeresProblemAdapter(const odometry::Parameters& parameters) {
  return std::make_unique<CeresProblemAdapter>(parameters);
}

const ceres::Solver::Summary& ceresSolveSummary(const ProblemAdapter& adapter) {
  return ceresAdapter(adapter, "ceresSolveSummary").summary();
}

void setCeresSolverOptionsHook(ProblemAdapter& adapter,
                               std::function<void(ceres::Solver::Options&)> hook) {
  ceresAdapter(adapter, "setCeresSolverOptionsHook").setOptionsHook(std::move(hook));
}

}  // namespace slam
