#ifndef QUORLIS_WRAPPERS_OAK_HOOKS_H
#define QUORLIS_WRAPPERS_OAK_HOOKS_H

// Optional Python callables through which a user sees the raw DepthAI messages that a session
// receives, one per stream. A null handle means no hook. Copies take a further reference to each
// callable, so copies and destruction need the interpreter lock.

#include <pybind11/pybind11.h>

namespace quorlis {
namespace daiPlugin {

struct Hooks {
  pybind11::object imu;
  pybind11::object monoPrimary;
  pybind11::object monoSecondary;
  pybind11::object depth;
  pybind11::object color;
  pybind11::object trackedFeatures;
};

}  // namespace daiPlugin
}  // namespace quorlis

#endif
