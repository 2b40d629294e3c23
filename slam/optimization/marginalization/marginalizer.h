#ifndef QUORLIS_SLAM_OPTIMIZATION_MARGINALIZATION_MARGINALIZER_H
#define QUORLIS_SLAM_OPTIMIZATION_MARGINALIZATION_MARGINALIZER_H

#include <functional>
#include <vector>

#include <Eigen/Core>

#include "slam/optimization/core/evaluation_context.h"
#include "slam/optimization/core/linear_prior.h"
#include "slam/optimization/solver/sparse_solver.h"

namespace slam {

// One variable a marginalization keeps: the caller's address and the problem's record of it (null
// when the address is not a variable of the problem).
struct KeptVariable {
  const double* address;
  const VariableBlock* variable;
};

// Turns a problem, linearized at its current values, into an information-form prior on the
// variables it keeps, every other unknown eliminated. Its result buffers are reused by the next
// call.
class Marginalizer {
 public:
  // The kept variables, in the prior's order, must be free and occupy exactly the leading
  // unknowns [0, d) of the problem's layout, within its first `reducedSize` unknowns; otherwise,
  // and for an empty list, the call warns with the reason and returns false, `prior` untouched.
  // `attach` attaches the problem to `solver` and returns false for a problem without unknowns.
  // `state` receives the problem's values. Returns false, with a warning, for a problem without
  // unknowns and for an entry of the result above 1e20 in magnitude (or not a number), and false
  // without one when the linearization or the elimination fails. No variable changes.
  bool marginalize(const std::vector<KeptVariable>& kept, int reducedSize,
                   const std::function<bool()>& attach, SparseSolver& solver,
                   Eigen::VectorXd& state, LinearPrior& prior, float damping);

 private:
  // The solver's result, in the layout's order.
  Eigen::MatrixXd matrix_;
  Eigen::VectorXd vector_;
};

}  // namespace slam

#endif
