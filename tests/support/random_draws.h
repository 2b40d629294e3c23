#ifndef QUORLIS_TESTS_SUPPORT_RANDOM_DRAWS_H
#define QUORLIS_TESTS_SUPPORT_RANDOM_DRAWS_H

#include <cstdint>
#include <random>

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

// A draw from [0, 1) with 53 random bits, made from two 32-bit outputs of `engine`. The standard
// fixes std::mt19937's outputs but not how std::uniform_real_distribution turns them into numbers:
// libstdc++ and libc++ give other values for one seed, so scenes drawn through it differ between
// the GCC and the clang builds.
inline double unitDraw(std::mt19937& engine) {
  const std::uint64_t high = engine() >> 5;
  const std::uint64_t low = engine() >> 6;
  return static_cast<double>((high << 26) | low) * 0x1p-53;
}

// unitDraw scaled to [low, high).
inline double uniformDraw(std::mt19937& engine, double low, double high) {
  return low + (high - low) * unitDraw(engine);
}

}  // namespace test_support

#endif
