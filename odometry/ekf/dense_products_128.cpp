// The tiled products with 128-bit vectors; built with FMA (see internal/product_tiles.h).

#include <immintrin.h>

#include "odometry/ekf/internal/product_tiles.h"

namespace odometry {
namespace product_tiles {
namespace {

struct Lanes128 {
  using V = __m128d;
  static constexpr Index kLanes = 2;
  static constexpr int kTileColumns = 4;
  static V load(const double* p) { return _mm_loadu_pd(p); }
  static void store(double* p, V v) { _mm_storeu_pd(p, v); }
  // The one partial count: the first lane.
  static V loadPartial(const double* p, Index /*count*/) { return _mm_load_sd(p); }
  static void storePartial(double* p, V v, Index /*count*/) { _mm_store_sd(p, v); }
  static V broadcast(double a) { return _mm_set1_pd(a); }
  static V fusedMultiplyAdd(V a, V b, V c) { return _mm_fmadd_pd(a, b, c); }
  static double fusedMultiplyAdd(double a, double b, double c) { return __builtin_fma(a, b, c); }
};

}  // namespace

void subtract128(const Operands& o, Index rows, Index columns, bool lower) {
  subtract<Lanes128>(o, rows, columns, lower);
}

}  // namespace product_tiles
}  // namespace odometry
