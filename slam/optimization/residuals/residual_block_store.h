#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_RESIDUAL_BLOCK_STORE_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUALS_RESIDUAL_BLOCK_STORE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "slam/optimization/core/evaluation_context.h"
#include "slam/optimization/core/imu_factor_records.h"
#include "slam/optimization/core/linear_prior.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/core/problem_adapter.h"

namespace slam {

// A residual record as the built-in problem keeps it: a copy of the argument record and the
// variable records its parameter-block addresses resolved to, in block order.
template <class Record, std::size_t VariableCount>
struct StoredBlock {
  Record record;
  std::array<const VariableBlock*, VariableCount> variables;
};

// Where a block lives: its kind's list and its position there.
struct ResidualBlockEntry {
  ResidualBlockType type;
  std::uint64_t index;
};

// The residual blocks of a built-in problem: one contiguous list per kind, the one linear prior,
// and a dispatch list that records every block's kind and list position in the order of addition.
// Blocks are numbered from 0 in that order; the noise weights stay from construction to
// destruction.
class ResidualBlockStore {
 public:
  using ResidualBlock = ProblemAdapter::ResidualBlock;

  explicit ResidualBlockStore(const NoiseWeights& weights) : weights_(weights) {}

  const NoiseWeights& weights() const { return weights_; }
  std::size_t size() const { return dispatch_.size(); }

  void add(const StoredBlock<ResidualBlock::ReprojectionError, 5>& block);
  void add(const StoredBlock<ResidualBlock::ReprojectionErrorWithDepth, 3>& block);
  void add(const StoredBlock<ResidualBlock::PoseGraphConstraint, 4>& block);
  void add(const StoredBlock<ResidualBlock::RobustPoseGraphConstraint, 5>& block);
  void add(const StoredBlock<ProblemAdapter::Vector3Prior, 1>& block);
  void add(const StoredBlock<ProblemAdapter::Vector4Prior, 1>& block);
  void add(const StoredBlock<ResidualBlock::PosePrior, 2>& block);
  void add(const StoredBlock<ResidualBlock::AbsolutePositionPrior, 2>& block);
  void add(const StoredBlock<ResidualBlock::GravityPrior, 1>& block);
  void add(const StoredBlock<ResidualBlock::GaugeFixConstraint, 1>& block);
  void add(const StoredBlock<ResidualBlock::ImuFactor, 6>& block);
  void add(const StoredBlock<vek::NonLinearRecoveredImuFactor, 6>& block);
  void add(const StoredBlock<ResidualBlock::VioFactor, 6>& block);
  void add(const StoredBlock<ProblemAdapter::VelocityAndBiasesPrior, 1>& block);
  // Copies the prior and its resolved variables in list order. The store holds one linear prior:
  // the caller adds at most one.
  void addLinearPrior(const LinearPrior& prior, const std::vector<const VariableBlock*>& variables);

  bool hasLinearPrior() const { return hasLinearPrior_; }

  // The cost of block `block` (0-based) at `state`, feeding `context` when it is not null. A
  // block number beyond the list throws std::out_of_range.
  template <class Scalar>
  Scalar evaluateBlock(std::size_t block, int firstRow, const double* state,
                       EvaluationContext<Scalar>* context) const;
  // Half the squared norm of block `block`'s weighted residual at `state`, without the robust
  // loss of the reprojection kinds: the cost that outlier tests compare across adapters.
  template <class Scalar>
  Scalar plainBlockCost(std::size_t block, int firstRow, const double* state) const;
  // The same for a dispatch entry: an unknown type fails with "x:85", an index beyond its list
  // throws std::out_of_range.
  template <class Scalar>
  Scalar evaluateEntry(const ResidualBlockEntry& entry, int firstRow, const double* state,
                       EvaluationContext<Scalar>* context) const;

  // Removes every block and the linear prior.
  void clear();

 private:
  template <class Stored>
  void append(std::vector<Stored>& list, ResidualBlockType type, const Stored& block);

  NoiseWeights weights_;
  std::vector<StoredBlock<ResidualBlock::ReprojectionError, 5>> reprojectionErrors_;
  std::vector<StoredBlock<ResidualBlock::ReprojectionErrorWithDepth, 3>> depthReprojectionErrors_;
  std::vector<StoredBlock<ResidualBlock::PoseGraphConstraint, 4>> poseGraphConstraints_;
  std::vector<StoredBlock<ResidualBlock::RobustPoseGraphConstraint, 5>> robustPoseGraphConstraints_;
  std::vector<StoredBlock<ProblemAdapter::Vector3Prior, 1>> vector3Priors_;
  std::vector<StoredBlock<ProblemAdapter::Vector4Prior, 1>> vector4Priors_;
  std::vector<StoredBlock<ResidualBlock::PosePrior, 2>> posePriors_;
  std::vector<StoredBlock<ResidualBlock::AbsolutePositionPrior, 2>> absolutePositionPriors_;
  std::vector<StoredBlock<ResidualBlock::GravityPrior, 1>> gravityPriors_;
  std::vector<StoredBlock<ResidualBlock::GaugeFixConstraint, 1>> gaugeFixes_;
  std::vector<StoredBlock<ResidualBlock::ImuFactor, 6>> imuFactors_;
  std::vector<StoredBlock<vek::NonLinearRecoveredImuFactor, 6>> recoveredImuFactors_;
  std::vector<StoredBlock<ResidualBlock::VioFactor, 6>> vioFactors_;
  std::vector<StoredBlock<ProblemAdapter::VelocityAndBiasesPrior, 1>> velocityAndBiasesPriors_;
  LinearPrior linearPrior_;
  std::vector<const VariableBlock*> linearPriorVariables_;
  bool hasLinearPrior_ = false;
  std::vector<ResidualBlockEntry> dispatch_;
};

}  // namespace slam

#endif
