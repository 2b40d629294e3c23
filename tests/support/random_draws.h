#ifndef QUORLIS_TESTS_SUPPORT_RANDOM_DRAWS_H
#define QUORLIS_TESTS_SUPPORT_RANDOM_DRAWS_H

#include <Eigen/Core>

namespace test_support {

// `N` draws of `distribution` from `engine`, taken first to last. Draws written as the arguments
// of one call, as in Eigen::Vector3d(normal(engine), normal(engine), normal(engine)), run in the
// order each compiler picks, so one seed would give one scene under GCC and another under clang.
template <int N, class Distribution, class Engine>
Eigen::Matrix<typename Distribution::result_type, N, 1> drawVector(Distribution& distribution,
                                                                   Engine& engine) {
  Eigen::Matrix<typename Distribution::result_type, N, 1> values;
  for (int i = 0; i < N; ++i) values(i) = distribution(engine);
  return values;
}

}  // namespace test_support

#endif
