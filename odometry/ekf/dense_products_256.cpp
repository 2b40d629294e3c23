// The tiled products with 256-bit vectors; built with AVX and FMA (see internal/product_tiles.h).

#include <immintrin.h>

#include "odometry/ekf/internal/product_tiles.h"

namespace odometry {
namespace product_tiles {
namespace {

struct Lanes256 {
  using V = __m256d;
  static constexpr Index kLanes = 4;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V broadcast(double a) { return _mm256_set1_pd(a); }
  static V fusedMultiplyAdd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static double fusedMultiplyAdd(double a, double b, double c) { return __builtin_fma(a, b, c); }
};

}  // namespace

void subtract256(const Operands& o, Index rows, Index columns, bool lower) {
  subtract<Lanes256>(o, rows, columns, lower);
}

}  // namespace product_tiles
}  // namespace odometry
