#ifndef QUORLIS_SLAM_OPTIMIZATION_SPARSE_SOLVER_H
#define QUORLIS_SLAM_OPTIMIZATION_SPARSE_SOLVER_H

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "slam/optimization/least_squares_problem.h"

namespace slam {

struct SolverSummary {
  enum class Status : std::int32_t {
    NOT_RUN = 0,
    CONVERGED = 1,
    ITERATION_LIMIT = 2,
    // The driver stopped: too many rejected steps or zero damping.
    STOPPED = 3,
    FAILED = 4,
  };

  Status status = Status::NOT_RUN;
  std::int32_t iterations = 0;
  // Iterations whose result was not accepted.
  std::int32_t unsuccessfulSteps = 0;
  // The cost before the first iteration's step; -1 until known.
  double initialCost = -1.0;
  // The cost after the last accepted step, else the cost before the last iteration's step;
  // -1 until known (also for a problem converged at its first evaluation).
  double finalCost = -1.0;
};

// The built-in sparse solver of one precision: a block-sparse system with its Levenberg-Marquardt
// driver, over a problem attached by a setup call. One setup must precede run, evaluate and
// marginalize; each setup restarts the driver from its initial damping unless one is given.
class SparseSolver {
 public:
  // Attaches `problem` and restarts the driver, with `damping` unless it is -1. False for a
  // problem without values or unknowns. Each precision implements its own form; the other
  // throws "x:38".
  virtual bool setupFloat(LeastSquaresProblem<float>* problem, float damping) = 0;
  virtual bool setupDouble(LeastSquaresProblem<double>* problem, double damping) = 0;
  // The information matrix and vector of the unknowns [first, first + count) at the current
  // values, everything else eliminated with `damping`; `state` receives the values.
  virtual bool marginalize(int first, int count, Eigen::MatrixXd& matrix, Eigen::VectorXd& vector,
                           Eigen::VectorXd& state, float damping) = 0;
  // At most maxIterations driver iterations.
  virtual SolverSummary run(int maxIterations) = 0;
  // Dense outputs at the current values, each optional: the Jacobian, the residuals, the reduced
  // Schur matrix damped with the damping last given to the linear system, and -Jᵀr (plus
  // information-form segments). Returns the cost.
  virtual double evaluate(Eigen::MatrixXd* jacobian, Eigen::VectorXd* residuals,
                          Eigen::MatrixXd* schurMatrix, Eigen::VectorXd* rightHandSide) = 0;
  virtual int linearSolverKind() const = 0;
  virtual ~SparseSolver() = default;
};

// `solverType` 0 and 1 build the same solver; 2 throws "x:131", anything else "not supported".
std::unique_ptr<SparseSolver> createSparseSolver(bool singlePrecision, int solverType);

}  // namespace slam

#endif
