/*
 * Runs one damped step per iterate call: it evaluates the current values, solves, writes the step
 * into the variables and evaluates again there. The second evaluation leaves the normal equations
 * alone, so a rejected step can be retried on them with a larger damping. The flag relinearize_
 * carries that choice to the next call. init must come first, because it sizes the step and state
 * buffers that the system fills.
 */
#include "slam/optimization/levenberg_marquardt.h"

#include <cmath>

namespace slam {

template <class Scalar>
LevenbergMarquardt<Scalar>::LevenbergMarquardt(LinearizedSystem<Scalar>* system)
    : system_(system) {}

template <class Scalar>
void LevenbergMarquardt<Scalar>::init(std::int64_t parameterSize, std::int64_t tangentSize) {
  step_.resize(tangentSize);
  savedState_.resize(parameterSize);
  candidateState_.resize(parameterSize);
  rejections_ = 0;
  status_ = Status::RUNNING;
  relinearize_ = true;
  damping_ = initialDamping;
}

template <class Scalar>
void LevenbergMarquardt<Scalar>::setDamping(Scalar damping) {
  damping_ = static_cast<double>(damping);
}

template <class Scalar>
typename LevenbergMarquardt<Scalar>::IterationResult LevenbergMarquardt<Scalar>::iterate() {
  if (status_ == Status::STOPPED) return {Status::STOPPED, false, -1.0, -1.0};

  const Scalar cost = system_->evaluate(savedState_, relinearize_);
  if (!std::isfinite(cost) || cost < Scalar(0)) {
    status_ = Status::FAILED;
    return {Status::FAILED, false, -1.0, -1.0};
  }
  if (static_cast<double>(cost) < costThreshold) {
    status_ = Status::CONVERGED;
    return {Status::CONVERGED, true, static_cast<double>(cost), -1.0};
  }

  const auto solveDamping = static_cast<Scalar>(damping_);
  system_->setDamping(solveDamping);
  const bool solved = system_->solveStep(step_);
  Scalar newCost;
  if (solved) {
    system_->applyStep(savedState_, step_);
    newCost = system_->evaluate(candidateState_, false);
    if (newCost < Scalar(0)) {
      status_ = Status::FAILED;
      // A zero step writes the saved values back, so the variables do not stay at the failed
      // candidate.
      system_->applyStep(savedState_, Step::Zero(step_.size()));
      return {Status::FAILED, false, static_cast<double>(cost), -1.0};
    }
    // Must precede the comparison of costs: NaN > cost is false, so a NaN candidate would
    // otherwise be accepted.
    if (!std::isfinite(newCost)) return reject(cost, newCost, true, solveDamping);
    if (static_cast<double>(newCost) < costThreshold) {
      status_ = Status::CONVERGED;
      return {Status::CONVERGED, true, static_cast<double>(cost), static_cast<double>(newCost)};
    }
  } else {
    // No step was applied. The cost is at least costThreshold here, so doubling it makes the
    // comparison below reject, and passing solved as false skips the restore.
    newCost = Scalar(2) * cost;
  }
  if (newCost > cost) return reject(cost, newCost, solved, solveDamping);

  damping_ /= dampingFactor;
  relinearize_ = true;
  rejections_ = 0;
  return {status_, true, static_cast<double>(cost), static_cast<double>(newCost)};
}

template <class Scalar>
typename LevenbergMarquardt<Scalar>::IterationResult LevenbergMarquardt<Scalar>::reject(
    Scalar cost, Scalar newCost, bool stepApplied, Scalar solveDamping) {
  ++rejections_;
  damping_ *= dampingFactor;
  // From 0.01, ten rejections in a row raise the damping to 1e8 and stop the run. A damping of 0
  // stays 0 when multiplied, so a retry would repeat the same solve.
  if (static_cast<double>(rejections_) >= maxRejections || damping_ == 0.0) {
    status_ = Status::STOPPED;
  }
  // The next iteration solves the same equations with the larger damping.
  relinearize_ = false;
  if (stepApplied) system_->applyStep(savedState_, Step::Zero(step_.size()));
  system_->onStepRejected(static_cast<double>(solveDamping), static_cast<double>(cost));
  return {status_, false, static_cast<double>(cost), static_cast<double>(newCost)};
}

template class LevenbergMarquardt<float>;
template class LevenbergMarquardt<double>;

template <class Scalar>
std::unique_ptr<LevenbergMarquardt<Scalar>> createLevenbergMarquardt(
    LinearizedSystem<Scalar>* system) {
  return std::make_unique<LevenbergMarquardt<Scalar>>(system);
}

template std::unique_ptr<LevenbergMarquardt<float>> createLevenbergMarquardt(
    LinearizedSystem<float>* system);
template std::unique_ptr<LevenbergMarquardt<double>> createLevenbergMarquardt(
    LinearizedSystem<double>* system);

}  // namespace slam
