/*
 * Keeps residual blocks in one list per kind and evaluates them by a single running number. Adding
 * a block copies it into its list and appends a dispatch entry holding the kind and the position
 * in that list; evaluation follows the entry back to the record and calls the evaluator of that
 * kind. Block numbers therefore follow the order of the add calls across kinds. The linear prior
 * is held in members of its own instead of a list. The shared weights are read when a block is
 * evaluated, not when it is added.
 */
#include "slam/optimization/residuals/residual_block_store.h"

#include <stdexcept>

#include "slam/optimization/residuals/imu_factor.h"
#include "slam/optimization/residuals/linear_prior_residual.h"
#include "slam/optimization/residuals/pose_graph_constraints.h"
#include "slam/optimization/residuals/pose_priors.h"
#include "slam/optimization/residuals/recovered_imu_factor.h"
#include "slam/optimization/residuals/reprojection_residuals.h"
#include "slam/optimization/residuals/single_variable_priors.h"
#include "slam/optimization/residuals/vio_factor.h"
#include "util/errors.h"

namespace slam {
namespace {

// The id of the consistency check that refuses a dispatch entry of no known type.
constexpr int kUnknownBlockTypeCheck = 85;

}  // namespace

// Keeps the rule that an entry's index is the position of its record in the list named by its
// type. Adding a reprojection error, a Vector3 prior and another reprojection error gives the
// indices 0, 0 and 1, and block number 2 is the second reprojection error. The record is copied,
// but its variables are pointers, so the variable blocks must outlive their use here.
template <class Stored>
void ResidualBlockStore::append(std::vector<Stored>& list, ResidualBlockType type,
                                const Stored& block) {
  list.push_back(block);
  // The size is read after the push, so size() - 1 is the element just added.
  dispatch_.push_back({type, list.size() - 1});
}

// The argument type selects the overload, and the overload fixes both the list and the tag. The
// pair must agree with the case in evaluateEntry, which uses the tag to choose the list it reads.
// The five variables are t_b, q_b, p, t_c and q_c, in that order.
void ResidualBlockStore::add(const StoredBlock<ResidualBlock::ReprojectionError, 5>& block) {
  append(reprojectionErrors_, ResidualBlockType::REPROJECTION_ERROR, block);
}

// Three variables are enough because the record itself carries the body-to-camera transform.
void ResidualBlockStore::add(
    const StoredBlock<ResidualBlock::ReprojectionErrorWithDepth, 3>& block) {
  append(depthReprojectionErrors_, ResidualBlockType::REPROJECTION_ERROR_WITH_DEPTH, block);
}

void ResidualBlockStore::add(const StoredBlock<ResidualBlock::PoseGraphConstraint, 4>& block) {
  append(poseGraphConstraints_, ResidualBlockType::POSE_GRAPH_CONSTRAINT, block);
}

void ResidualBlockStore::add(
    const StoredBlock<ResidualBlock::RobustPoseGraphConstraint, 5>& block) {
  append(robustPoseGraphConstraints_, ResidualBlockType::ROBUST_POSE_GRAPH_CONSTRAINT, block);
}

// Kinds with one variable still store an array, of length one; evaluateEntry passes its element by
// reference.
void ResidualBlockStore::add(const StoredBlock<ProblemAdapter::Vector3Prior, 1>& block) {
  append(vector3Priors_, ResidualBlockType::VECTOR3_PRIOR, block);
}

void ResidualBlockStore::add(const StoredBlock<ProblemAdapter::Vector4Prior, 1>& block) {
  append(vector4Priors_, ResidualBlockType::VECTOR4_PRIOR, block);
}

// The position comes first and the orientation second, as the pose prior kernels expect.
void ResidualBlockStore::add(const StoredBlock<ResidualBlock::PosePrior, 2>& block) {
  append(posePriors_, ResidualBlockType::POSE_PRIOR, block);
}

void ResidualBlockStore::add(const StoredBlock<ResidualBlock::AbsolutePositionPrior, 2>& block) {
  append(absolutePositionPriors_, ResidualBlockType::ABSOLUTE_POSITION_PRIOR, block);
}

void ResidualBlockStore::add(const StoredBlock<ResidualBlock::GravityPrior, 1>& block) {
  append(gravityPriors_, ResidualBlockType::GRAVITY_PRIOR, block);
}

void ResidualBlockStore::add(const StoredBlock<ResidualBlock::GaugeFixConstraint, 1>& block) {
  append(gaugeFixes_, ResidualBlockType::GAUGE_FIX_CONSTRAINT, block);
}

void ResidualBlockStore::add(const StoredBlock<ResidualBlock::ImuFactor, 6>& block) {
  append(imuFactors_, ResidualBlockType::IMU_FACTOR, block);
}

// The order is position, orientation, velocity-and-biases of frame i, then the same three of frame
// j. The kernel tells the blocks apart by position alone.
void ResidualBlockStore::add(const StoredBlock<vek::NonLinearRecoveredImuFactor, 6>& block) {
  append(recoveredImuFactors_, ResidualBlockType::RECOVERED_IMU_FACTOR, block);
}

void ResidualBlockStore::add(const StoredBlock<ResidualBlock::VioFactor, 6>& block) {
  append(vioFactors_, ResidualBlockType::VIO_FACTOR, block);
}

void ResidualBlockStore::add(const StoredBlock<ProblemAdapter::VelocityAndBiasesPrior, 1>& block) {
  append(velocityAndBiasesPriors_, ResidualBlockType::VELOCITY_AND_BIASES_PRIOR, block);
}

// There is room for one linear prior, so its entry carries the fixed index 0. Its number of
// variables is known only at run time, which is why they are kept in a vector. As with the other
// kinds, the pointers are copied and not the variable blocks.
void ResidualBlockStore::addLinearPrior(const LinearPrior& prior,
                                        const std::vector<const VariableBlock*>& variables) {
  linearPriorVariables_ = variables;
  linearPrior_ = prior;
  hasLinearPrior_ = true;
  dispatch_.push_back({ResidualBlockType::LINEAR_PRIOR, 0});
}

// Returns the cost in the convention of the block's kind, so values of different kinds are not
// directly comparable; plainBlockCost evens this out. A null context asks for the cost alone.
template <class Scalar>
Scalar ResidualBlockStore::evaluateBlock(std::size_t block, int firstRow, const double* state,
                                         EvaluationContext<Scalar>* context) const {
  // at() throws std::out_of_range for a number that was never handed out or that clear() has
  // removed.
  return evaluateEntry(dispatch_.at(block), firstRow, state, context);
}

// Gives ½|r|² for a block of any kind, without derivatives and without the Huber loss of the
// reprojection kinds. A block with |r|² = 25 yields 12.5 by either path below.
template <class Scalar>
Scalar ResidualBlockStore::plainBlockCost(std::size_t block, int firstRow,
                                          const double* state) const {
  const ResidualBlockEntry& entry = dispatch_.at(block);
  // The reprojection kinds return their loss: with the plain loss that is ½|r|². Every other kind
  // returns |r|².
  NoiseWeights plain = weights_;
  // Zero selects the squared loss in the reprojection evaluators. The change is made on a copy, so
  // the stored weights keep their threshold for evaluateBlock.
  plain.robustLossThreshold = 0.0f;
  switch (entry.type) {
    case ResidualBlockType::REPROJECTION_ERROR: {
      const auto& stored = reprojectionErrors_.at(entry.index);
      // Scalar is spelled out because it cannot be deduced from a nullptr context.
      return evaluateReprojectionError<Scalar>(stored.record, firstRow, state,
                                               stored.variables.data(), plain, nullptr);
    }
    case ResidualBlockType::REPROJECTION_ERROR_WITH_DEPTH: {
      const auto& stored = depthReprojectionErrors_.at(entry.index);
      return evaluateReprojectionErrorWithDepth<Scalar>(stored.record, firstRow, state,
                                                        stored.variables.data(), plain, nullptr);
    }
    // The two reprojection kinds must not arrive here: their loss would stay robust, and the half
    // already in it would be applied twice. A new kind that returns a loss with the half included
    // needs a case of its own above.
    default:
      return evaluateEntry<Scalar>(entry, firstRow, state, nullptr) / Scalar(2);
  }
}

// Maps an entry to its evaluator. A new kind needs a list, an add overload, a case here and a line
// in clear(). The list lookups use at(), so an index that does not fit its list throws instead of
// reading past the end.
template <class Scalar>
Scalar ResidualBlockStore::evaluateEntry(const ResidualBlockEntry& entry, int firstRow,
                                         const double* state,
                                         EvaluationContext<Scalar>* context) const {
  switch (entry.type) {
    case ResidualBlockType::REPROJECTION_ERROR: {
      const auto& block = reprojectionErrors_.at(entry.index);
      return evaluateReprojectionError(block.record, firstRow, state, block.variables.data(),
                                       weights_, context);
    }
    case ResidualBlockType::REPROJECTION_ERROR_WITH_DEPTH: {
      const auto& block = depthReprojectionErrors_.at(entry.index);
      return evaluateReprojectionErrorWithDepth(block.record, firstRow, state,
                                                block.variables.data(), weights_, context);
    }
    // The pose graph kinds are called without the shared weights, so a change of weights_ does not
    // reach them through this call.
    case ResidualBlockType::POSE_GRAPH_CONSTRAINT: {
      const auto& block = poseGraphConstraints_.at(entry.index);
      return evaluatePoseGraphConstraint(block.record, firstRow, state, block.variables.data(),
                                         context);
    }
    case ResidualBlockType::ROBUST_POSE_GRAPH_CONSTRAINT: {
      const auto& block = robustPoseGraphConstraints_.at(entry.index);
      return evaluateRobustPoseGraphConstraint(block.record, firstRow, state,
                                               block.variables.data(), context);
    }
    case ResidualBlockType::VECTOR3_PRIOR: {
      const auto& block = vector3Priors_.at(entry.index);
      // The single-variable evaluators take the variable by reference, not the array, so the
      // pointer must not be null.
      return evaluateVector3Prior(block.record, firstRow, state, *block.variables[0], weights_,
                                  context);
    }
    case ResidualBlockType::VECTOR4_PRIOR: {
      const auto& block = vector4Priors_.at(entry.index);
      return evaluateVector4Prior(block.record, firstRow, state, *block.variables[0], weights_,
                                  context);
    }
    case ResidualBlockType::POSE_PRIOR: {
      const auto& block = posePriors_.at(entry.index);
      return evaluatePosePrior(block.record, firstRow, state, block.variables.data(), context);
    }
    case ResidualBlockType::ABSOLUTE_POSITION_PRIOR: {
      const auto& block = absolutePositionPriors_.at(entry.index);
      return evaluateAbsolutePositionPrior(block.record, firstRow, state, block.variables.data(),
                                           context);
    }
    case ResidualBlockType::IMU_FACTOR: {
      const auto& block = imuFactors_.at(entry.index);
      // Here the shared weights are passed along, unlike for the recovered and VIO factors below.
      return evaluateImuFactorBlock(block.record, weights_, firstRow, state, block.variables.data(),
                                    context);
    }
    case ResidualBlockType::RECOVERED_IMU_FACTOR: {
      const auto& block = recoveredImuFactors_.at(entry.index);
      return evaluateRecoveredImuFactorBlock(block.record, firstRow, state, block.variables.data(),
                                             context);
    }
    case ResidualBlockType::VIO_FACTOR: {
      const auto& block = vioFactors_.at(entry.index);
      return evaluateVioFactorBlock(block.record, firstRow, state, block.variables.data(), context);
    }
    case ResidualBlockType::VELOCITY_AND_BIASES_PRIOR: {
      const auto& block = velocityAndBiasesPriors_.at(entry.index);
      return evaluateVelocityAndBiasesPrior(block.record, firstRow, state, *block.variables[0],
                                            weights_, context);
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
    case ResidualBlockType::LINEAR_PRIOR:
      // There is no list whose at() could check the index, so the test is made by hand and throws
      // the same exception type as the lookups of the other kinds.
      if (!hasLinearPrior_ || entry.index != 0) throw std::out_of_range("no such linear prior");
      // The variable count is passed along because, unlike the other kinds, it is not fixed by the
      // type.
      return evaluateLinearPrior(linearPrior_, firstRow, state, linearPriorVariables_.data(),
                                 static_cast<int>(linearPriorVariables_.size()), context);
    // Reached when the tag matches none of the cases above.
    default:
      util::failConsistencyCheck(kUnknownBlockTypeCheck);
  }
}

// Empties the store so that numbering starts again at 0. The shared weights are not touched.
void ResidualBlockStore::clear() {
  reprojectionErrors_.clear();
  depthReprojectionErrors_.clear();
  poseGraphConstraints_.clear();
  robustPoseGraphConstraints_.clear();
  vector3Priors_.clear();
  vector4Priors_.clear();
  posePriors_.clear();
  absolutePositionPriors_.clear();
  gravityPriors_.clear();
  gaugeFixes_.clear();
  imuFactors_.clear();
  recoveredImuFactors_.clear();
  vioFactors_.clear();
  velocityAndBiasesPriors_.clear();
  // The prior is a single object, so it is reset by assigning a default one. The flag below, not
  // the content, decides whether a prior counts as present.
  linearPrior_ = LinearPrior();
  linearPriorVariables_.clear();
  hasLinearPrior_ = false;
  // The entries have to go together with the lists. An old entry would otherwise fail its lookup,
  // or refer to an unrelated record once the lists are filled again.
  dispatch_.clear();
}

// The member templates are defined in this source file, so callers elsewhere can link them for
// float and double only.
template float ResidualBlockStore::evaluateBlock(std::size_t, int, const double*,
                                                 EvaluationContext<float>*) const;
template double ResidualBlockStore::evaluateBlock(std::size_t, int, const double*,
                                                  EvaluationContext<double>*) const;
template float ResidualBlockStore::plainBlockCost(std::size_t, int, const double*) const;
template double ResidualBlockStore::plainBlockCost(std::size_t, int, const double*) const;
template float ResidualBlockStore::evaluateEntry(const ResidualBlockEntry&, int, const double*,
                                                 EvaluationContext<float>*) const;
template double ResidualBlockStore::evaluateEntry(const ResidualBlockEntry&, int, const double*,
                                                  EvaluationContext<double>*) const;

}  // namespace slam
