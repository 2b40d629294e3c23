#ifndef QUORLIS_SLAM_OPTIMIZATION_RESIDUAL_BLOCK_STORE_H
#define QUORLIS_SLAM_OPTIMIZATION_RESIDUAL_BLOCK_STORE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "slam/optimization/evaluation_context.h"
#include "slam/optimization/noise_weights.h"
#include "slam/optimization/problem_adapter.h"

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

// The residual blocks of a built-in problem: one contiguous list per kind and a dispatch list
// that records every block's kind and list position in the order of addition. Blocks are
// numbered from 0 in that order; the noise weights stay from construction to destruction.
class ResidualBlockStore {
 public:
  explicit ResidualBlockStore(const NoiseWeights& weights) : weights_(weights) {}

  const NoiseWeights& weights() const { return weights_; }
  std::size_t size() const { return dispatch_.size(); }

  void add(const StoredBlock<ProblemAdapter::Vector3Prior, 1>& block);
  void add(const StoredBlock<ProblemAdapter::Vector4Prior, 1>& block);
  void add(const StoredBlock<ProblemAdapter::ResidualBlock::GravityPrior, 1>& block);
  void add(const StoredBlock<ProblemAdapter::ResidualBlock::GaugeFixConstraint, 1>& block);
  void add(const StoredBlock<ProblemAdapter::VelocityAndBiasesPrior, 1>& block);

  // The cost of block `block` (0-based) at `state`, feeding `context` when it is not null. A
  // block number beyond the list throws std::out_of_range.
  template <class Scalar>
  Scalar evaluateBlock(std::size_t block, int firstRow, const double* state,
                       EvaluationContext<Scalar>* context) const;
  // The same for a dispatch entry: an unknown type fails with "x:85", an index beyond its list
  // throws std::out_of_range.
  template <class Scalar>
  Scalar evaluateEntry(const ResidualBlockEntry& entry, int firstRow, const double* state,
                       EvaluationContext<Scalar>* context) const;

  // Removes every block.
  void clear();

 private:
  template <class Stored>
  void append(std::vector<Stored>& list, ResidualBlockType type, const Stored& block);

  NoiseWeights weights_;
  std::vector<StoredBlock<ProblemAdapter::Vector3Prior, 1>> vector3Priors_;
  std::vector<StoredBlock<ProblemAdapter::Vector4Prior, 1>> vector4Priors_;
  std::vector<StoredBlock<ProblemAdapter::ResidualBlock::GravityPrior, 1>> gravityPriors_;
  std::vector<StoredBlock<ProblemAdapter::ResidualBlock::GaugeFixConstraint, 1>> gaugeFixes_;
  std::vector<StoredBlock<ProblemAdapter::VelocityAndBiasesPrior, 1>> velocityAndBiasesPriors_;
  std::vector<ResidualBlockEntry> dispatch_;
};

}  // namespace slam

#endif
