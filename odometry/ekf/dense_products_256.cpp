// The tiled products with 256-bit vectors; built with AVX and FMA (see internal/product_tiles.h).

#include <immintrin.h>

#include "odometry/ekf/internal/product_tiles.h"

namespace odometry {
namespace product_tiles {
namespace {

struct Lanes256 {
  using V = __m256d;
  static constexpr Index kLanes = 4;
  static constexpr int kTileColumns = 4;
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  static V loadPartial(const double* p, Index count) { return _mm256_maskload_pd(p, mask(count)); }
  static void storePartial(double* p, V v, Index count) { _mm256_maskstore_pd(p, mask(count), v); }
  // The sign bits of the first `count` lanes set.
  static __m256i mask(Index count) {
    return _mm256_setr_epi64x(-1, count > 1 ? -1 : 0, count > 2 ? -1 : 0, 0);
  }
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
