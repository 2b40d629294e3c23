#ifndef QUORLIS_SLAM_REGISTRATION_INTERNAL_REGISTRATION_ERRORS_H
#define QUORLIS_SLAM_REGISTRATION_INTERNAL_REGISTRATION_ERRORS_H

#include <stdexcept>

namespace slam {

// The registration did not converge: it diverged past the bounds or had nothing to align.
class ConvergenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A transformation matrix that cannot be applied (non-finite, or not a rotation in the chain).
class TransformationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace slam

#endif
