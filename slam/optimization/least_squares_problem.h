#ifndef QUORLIS_SLAM_OPTIMIZATION_LEAST_SQUARES_PROBLEM_H
#define QUORLIS_SLAM_OPTIMIZATION_LEAST_SQUARES_PROBLEM_H

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "slam/optimization/evaluation_context.h"

namespace slam {

// How the unknowns of a problem split for the solver's elimination. The unknowns lie in three
// consecutive ranges: [0, reducedSize) kept in the reduced system; the range of the last segment
// of kind DENSE (its size; empty when there is none), eliminated as one dense block; the
// remaining unknowns, eliminated block by block.
struct VariableLayout {
  enum class SegmentKind : std::int32_t {
    // A range right after the reduced part, eliminated as one dense block.
    DENSE = 1,
  };
  struct Segment {
    std::int32_t start;
    std::int32_t size;
    SegmentKind kind;
  };

  // -1 while no layout is computed (the solver then eliminates nothing), 0 after.
  std::int32_t firstColumn = -1;
  std::int32_t reducedSize = 0;
  std::vector<Segment> segments;
  bool orderingFinalized = false;
  bool layoutComputed = false;
};

// The solver's view of a problem. Scalar is the precision of residuals, Jacobians, costs and
// steps; variable values and the packed state are double.
template <class Scalar>
class LeastSquaresProblem {
 public:
  using Step = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;

  // Total residual rows of all blocks.
  virtual int residualCount() const = 0;
  // Number of values of all free variables: the length of the packed state.
  virtual int ambientSize() const = 0;
  // Number of unknowns: the length of a step.
  virtual int tangentSize() const = 0;
  // Gathers the current values into `state` (sized by the caller to ambientSize), evaluates
  // every residual block, feeding `context` when it is not null, and returns the total cost.
  virtual Scalar evaluate(Eigen::VectorXd& state, EvaluationContext<Scalar>* context) = 0;
  // Writes state ⊕ step into the storage of every free variable; a zero step restores `state`.
  virtual bool applyStep(const Eigen::VectorXd& state, const Step& step) = 0;
  virtual const VariableLayout* layout() const = 0;
  virtual ~LeastSquaresProblem() = default;
};

}  // namespace slam

#endif
