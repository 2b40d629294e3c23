#ifndef QUORLIS_SLAM_OPTIMIZATION_LINEARIZED_SYSTEM_H
#define QUORLIS_SLAM_OPTIMIZATION_LINEARIZED_SYSTEM_H

#include <Eigen/Core>

#include "slam/optimization/least_squares_problem.h"

namespace slam {

// What the Levenberg-Marquardt driver and the solver facade see of the normal equations of a
// problem: evaluate (with or without rebuilding the equations), set the damping, solve for a step,
// apply a step, marginalize and export the gradient. Costs and steps are in Scalar, variable
// values (the packed state) in double.
template <class Scalar>
class LinearizedSystem {
 public:
  using Step = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;

  // The problem that evaluate and applyStep work on; the system never owns it.
  void attach(LeastSquaresProblem<Scalar>* problem) { problem_ = problem; }
  LeastSquaresProblem<Scalar>* attachedProblem() const { return problem_; }

  // evaluateProblem on the attached problem.
  virtual Scalar evaluate(Eigen::VectorXd& state, bool linearize) {
    return evaluateProblem(problem_, state, linearize);
  }
  // The damping applied by the next solve.
  virtual void setDamping(double damping) = 0;
  // Told after every rejected step, with the damping that step was solved with.
  virtual void onStepRejected(double previousDamping, double cost) = 0;
  // Solves the damped normal equations; `step` is sized by the caller to the tangent size.
  // False when no step could be computed.
  virtual bool solveStep(Step& step) = 0;
  // Writes state ⊕ step into the attached problem's variables; a zero step restores `state`.
  virtual bool applyStep(const Eigen::VectorXd& state, const Step& step) {
    return problem_->applyStep(state, step);
  }
  // The cost of `problem` at its current values, gathered into `state`; with `linearize` the
  // normal equations are rebuilt at these values, else they stay as they are.
  virtual Scalar evaluateProblem(LeastSquaresProblem<Scalar>* problem, Eigen::VectorXd& state,
                                 bool linearize) = 0;
  // Linearizes `problem` at its current values (gathered into `state`) and writes the damped
  // information matrix and vector of the unknowns [first, first + count) with everything else
  // eliminated. False on an unusable cost or an unsound elimination.
  virtual bool marginalize(LeastSquaresProblem<Scalar>* problem, int first, int count,
                           Eigen::MatrixXd& matrix, Eigen::VectorXd& vector, Eigen::VectorXd& state,
                           double damping) = 0;
  // Linearizes `problem` and writes the right-hand side -Jᵀr (plus information-form segments)
  // and, when given, the damped Schur matrix. This base version does nothing and returns false.
  virtual bool computeGradient(Eigen::VectorXd& state, Eigen::VectorXd& gradient,
                               LeastSquaresProblem<Scalar>* problem, Eigen::MatrixXd* schurMatrix) {
    (void)state, (void)gradient, (void)problem, (void)schurMatrix;
    return false;
  }
  virtual int linearSolverKind() const { return 1; }
  virtual ~LinearizedSystem() = default;

 private:
  LeastSquaresProblem<Scalar>* problem_ = nullptr;
};

}  // namespace slam

#endif
