/*
 * Keeps residual blocks of five prior kinds in separate typed lists while preserving one common
 * numbering across them. Each add overload goes through append, which stores the block in its
 * kind's list and records the kind and position in dispatch_. Evaluation runs the other way: a
 * block number selects a dispatch entry, and the entry's kind selects both the list and the
 * evaluator to call. The lists and dispatch_ must change together, since each entry is only
 * meaningful while its position exists.
 */
#include "slam/optimization/residual_block_store.h"

#include "slam/optimization/single_variable_priors.h"
#include "util/errors.h"

namespace slam {
namespace {

// The id of the consistency check that refuses a dispatch entry of no known type.
constexpr int kUnknownBlockTypeCheck = 85;

}  // namespace

// The block is pushed first, so size() - 1 is its own position. Adding a Vector3 prior, a gravity
// prior and another Vector3 prior records positions 0, 0 and 1, so block 2 resolves to
// vector3Priors_ at 1.
template <class Stored>
void ResidualBlockStore::append(std::vector<Stored>& list, ResidualBlockType type,
                                const Stored& block) {
  list.push_back(block);
  dispatch_.push_back({type, list.size() - 1});
}

void ResidualBlockStore::add(const StoredBlock<ProblemAdapter::Vector3Prior, 1>& block) {
  append(vector3Priors_, ResidualBlockType::VECTOR3_PRIOR, block);
}

void ResidualBlockStore::add(const StoredBlock<ProblemAdapter::Vector4Prior, 1>& block) {
  append(vector4Priors_, ResidualBlockType::VECTOR4_PRIOR, block);
}

void ResidualBlockStore::add(
    const StoredBlock<ProblemAdapter::ResidualBlock::GravityPrior, 1>& block) {
  append(gravityPriors_, ResidualBlockType::GRAVITY_PRIOR, block);
}

void ResidualBlockStore::add(
    const StoredBlock<ProblemAdapter::ResidualBlock::GaugeFixConstraint, 1>& block) {
  append(gaugeFixes_, ResidualBlockType::GAUGE_FIX_CONSTRAINT, block);
}

void ResidualBlockStore::add(const StoredBlock<ProblemAdapter::VelocityAndBiasesPrior, 1>& block) {
  append(velocityAndBiasesPriors_, ResidualBlockType::VELOCITY_AND_BIASES_PRIOR, block);
}

template <class Scalar>
Scalar ResidualBlockStore::evaluateBlock(std::size_t block, int firstRow, const double* state,
                                         EvaluationContext<Scalar>* context) const {
  return evaluateEntry(dispatch_.at(block), firstRow, state, context);
}

// The stored variable pointers are dereferenced here, not at insertion, so the variable records
// must still exist at every evaluation. A further kind needs its own list, add overload, case here
// and line in clear().
template <class Scalar>
Scalar ResidualBlockStore::evaluateEntry(const ResidualBlockEntry& entry, int firstRow,
                                         const double* state,
                                         EvaluationContext<Scalar>* context) const {
  switch (entry.type) {
    case ResidualBlockType::VECTOR3_PRIOR: {
      const auto& block = vector3Priors_.at(entry.index);
      return evaluateVector3Prior(block.record, firstRow, state, *block.variables[0], weights_,
                                  context);
    }
    case ResidualBlockType::VECTOR4_PRIOR: {
      const auto& block = vector4Priors_.at(entry.index);
      return evaluateVector4Prior(block.record, firstRow, state, *block.variables[0], weights_,
                                  context);
    }
    case ResidualBlockType::GRAVITY_PRIOR: {
      const auto& block = gravityPriors_.at(entry.index);
      return evaluateGravityPrior(block.record, firstRow, state, *block.variables[0], weights_,
                                  context);
    }
    case ResidualBlockType::GAUGE_FIX_CONSTRAINT: {
      const auto& block = gaugeFixes_.at(entry.index);
      return evaluateGaugeFixConstraint(block.record, firstRow, state, *block.variables[0],
                                        weights_, context);
    }
    case ResidualBlockType::VELOCITY_AND_BIASES_PRIOR: {
      const auto& block = velocityAndBiasesPriors_.at(entry.index);
      return evaluateVelocityAndBiasesPrior(block.record, firstRow, state, *block.variables[0],
                                            weights_, context);
    }
    default:
      // No return statement follows, so this branch relies on the check not returning to the
      // caller.
      util::failConsistencyCheck(kUnknownBlockTypeCheck);
  }
}

// Entries left in dispatch_ would point into emptied lists and make evaluation throw. The weights
// stay, and the next block added is number 0 again.
void ResidualBlockStore::clear() {
  vector3Priors_.clear();
  vector4Priors_.clear();
  gravityPriors_.clear();
  gaugeFixes_.clear();
  velocityAndBiasesPriors_.clear();
  dispatch_.clear();
}

// The template bodies live in this source file, so other sources can link only against the float
// and double versions instantiated here.
template float ResidualBlockStore::evaluateBlock(std::size_t, int, const double*,
                                                 EvaluationContext<float>*) const;
template double ResidualBlockStore::evaluateBlock(std::size_t, int, const double*,
                                                  EvaluationContext<double>*) const;
template float ResidualBlockStore::evaluateEntry(const ResidualBlockEntry&, int, const double*,
                                                 EvaluationContext<float>*) const;
template double ResidualBlockStore::evaluateEntry(const ResidualBlockEntry&, int, const double*,
                                                  EvaluationContext<double>*) const;

}  // namespace slam
