#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_TRANSFORMATION_CHECKERS_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_TRANSFORMATION_CHECKERS_H

#include <Eigen/Core>

#include "slam/registration/internal/module_parameters.h"

namespace slam {

// Where the iteration stands after a step: the motion so far, the last step's motion and the
// number of steps done.
struct IterationState {
  Eigen::Matrix4f total;
  Eigen::Matrix4f increment;
  int iterations;
};

// Rotation angle (radians) of a 4 x 4 matrix's rotation block.
double rotationAngle(const Eigen::Matrix4f& matrix);

// Ends the iteration normally after "maxIterationCount" steps.
class CounterChecker {
 public:
  explicit CounterChecker(const ModuleParameters& parameters);
  bool keepGoing(const IterationState& state) const;

 private:
  int maxIterations_;
};

// Ends the iteration normally once a step rotates by less than "minDiffRotErr" radians and moves
// by less than "minDiffTransErr".
class DifferentialChecker {
 public:
  explicit DifferentialChecker(const ModuleParameters& parameters);
  bool keepGoing(const IterationState& state) const;

 private:
  double minRotation_;
  double minTranslation_;
};

// Throws ConvergenceError once the motion so far rotates by more than "maxRotationNorm" radians or
// moves by more than "maxTranslationNorm": the registration diverged.
class BoundChecker {
 public:
  explicit BoundChecker(const ModuleParameters& parameters);
  bool keepGoing(const IterationState& state) const;

 private:
  double maxRotation_;
  double maxTranslation_;
};

}  // namespace slam

#endif
