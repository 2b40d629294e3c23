#ifndef QUORLIS_SLAM_OPTIMIZATION_LEVENBERG_MARQUARDT_H
#define QUORLIS_SLAM_OPTIMIZATION_LEVENBERG_MARQUARDT_H

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "slam/optimization/linearized_system.h"

namespace slam {

// The Levenberg-Marquardt iteration driver: decides whether the normal equations are rebuilt,
// which damping a solve uses, whether a step stays or is undone, and when to stop. All numerical
// work is the system's. A step is accepted when the cost does not grow (there is no gain ratio);
// the damping is divided by dampingFactor after an accepted step and multiplied by it after a
// rejected one, and a rejected step is retried on the same normal equations.
//
// A cost that is not finite counts as a failure at the start of an iteration and as a rejected
// step at the candidate point.
enum class LevenbergMarquardtStatus : std::int32_t {
  NOT_INITIALIZED = 0,
  RUNNING = 1,
  // A cost below the convergence threshold.
  CONVERGED = 2,
  // A negative or non-finite cost at the start of an iteration, or a negative candidate cost.
  FAILED = 3,
  // Too many consecutive rejected steps, or the damping became 0.
  STOPPED = 4,
};

template <class Scalar>
class LevenbergMarquardt {
 public:
  using Status = LevenbergMarquardtStatus;

  struct IterationResult {
    Status status;
    bool accepted;
    // -1 when not evaluated.
    double costBefore;
    // -1 when there is none.
    double costAfter;
  };

  using Step = typename LinearizedSystem<Scalar>::Step;

  explicit LevenbergMarquardt(LinearizedSystem<Scalar>* system);
  virtual ~LevenbergMarquardt() = default;

  // Sizes the buffers (reallocating only on a change of size), resets the damping to
  // initialDamping and the rejection count, and starts running.
  virtual void init(std::int64_t parameterSize, std::int64_t tangentSize);
  // The current damping; initialDamping is unchanged, so the next init resets it.
  virtual void setDamping(Scalar damping);
  // One iteration; after STOPPED every call returns at once until init.
  virtual IterationResult iterate();

  Status status() const { return status_; }
  double damping() const { return damping_; }
  std::int32_t rejections() const { return rejections_; }

  const double dampingFactor = 10.0;
  const double maxRejections = 10.0;
  const double initialDamping = 0.01;
  const double costThreshold = 1e-6;

 private:
  IterationResult reject(Scalar cost, Scalar newCost, bool stepApplied, Scalar solveDamping);

  LinearizedSystem<Scalar>* system_;
  std::int32_t rejections_ = 0;
  double damping_ = initialDamping;
  Status status_ = Status::NOT_INITIALIZED;
  // Whether the next evaluation at the start of an iteration rebuilds the normal equations.
  bool relinearize_ = true;
  Step step_;
  // The values at the start of the current iteration.
  Eigen::VectorXd savedState_;
  // Receives the values at the candidate point; never read.
  Eigen::VectorXd candidateState_;
};

extern template class LevenbergMarquardt<float>;
extern template class LevenbergMarquardt<double>;

template <class Scalar>
std::unique_ptr<LevenbergMarquardt<Scalar>> createLevenbergMarquardt(
    LinearizedSystem<Scalar>* system);

}  // namespace slam

#endif
