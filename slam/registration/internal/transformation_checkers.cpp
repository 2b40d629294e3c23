/*
 * Decides after an iteration whether the registration goes on. The counter and differential
 * checkers end it by returning false, the latter by looking at the last increment, while the bound
 * checker looks at the total motion and ends it with an exception. Both motion checkers measure
 * rotation with rotationAngle and translation as a vector length.
 */
#include "slam/registration/internal/transformation_checkers.h"

#include <cmath>

#include "slam/registration/internal/registration_errors.h"

namespace slam {

double rotationAngle(const Eigen::Matrix4f& matrix) {
  const Eigen::Matrix3d r = matrix.topLeftCorner<3, 3>().cast<double>();
  // The sine from the skew part keeps small angles exact; the cosine from the trace alone resolves
  // no better than 1e-4 rad in single precision, as coarse as the change thresholds themselves.
  const double sine =
      0.5 * Eigen::Vector3d(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1)).norm();
  const double cosine = 0.5 * (r.trace() - 1.0);
  // The sine is a norm and so not negative, which puts the angle between 0 and pi whatever the
  // turning direction. For a quarter turn about z the sine is 1 and the cosine 0, giving pi / 2.
  return std::atan2(sine, cosine);
}

CounterChecker::CounterChecker(const ModuleParameters& parameters)
    : maxIterations_(static_cast<int>(
          numberParameter(parameters, "maxIterationCount", "CounterTransformationChecker"))) {}

bool CounterChecker::keepGoing(const IterationState& state) const {
  // With a maximum of 40, a count of 39 goes on and 40 stops.
  return state.iterations < maxIterations_;
}

DifferentialChecker::DifferentialChecker(const ModuleParameters& parameters)
    : minRotation_(numberParameter(parameters, "minDiffRotErr", "DifferentialTransformationChecker")),
      minTranslation_(
          numberParameter(parameters, "minDiffTransErr", "DifferentialTransformationChecker")) {}

bool DifferentialChecker::keepGoing(const IterationState& state) const {
  const double rotation = rotationAngle(state.increment);
  const double translation = static_cast<double>(state.increment.block<3, 1>(0, 3).norm());
  // Stops only when both changes are below their thresholds; a step that barely turns but still
  // shifts the cloud goes on.
  return !(rotation < minRotation_ && translation < minTranslation_);
}

BoundChecker::BoundChecker(const ModuleParameters& parameters)
    : maxRotation_(numberParameter(parameters, "maxRotationNorm", "BoundTransformationChecker")),
      maxTranslation_(
          numberParameter(parameters, "maxTranslationNorm", "BoundTransformationChecker")) {}

bool BoundChecker::keepGoing(const IterationState& state) const {
  // Motion exactly at a bound is still accepted. Exceeding either one throws, so this checker
  // never returns false.
  if (rotationAngle(state.total) > maxRotation_ ||
      static_cast<double>(state.total.block<3, 1>(0, 3).norm()) > maxTranslation_) {
    throw ConvergenceError("the registration moved beyond its bounds");
  }
  return true;
}

}  // namespace slam
