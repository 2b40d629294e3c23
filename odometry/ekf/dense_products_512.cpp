// The tiled products with 512-bit vectors; built with AVX-512 (see internal/product_tiles.h).

#include <immintrin.h>

#include "odometry/ekf/internal/product_tiles.h"

namespace odometry {
namespace product_tiles {
namespace {

// Eight doubles to a vector; the partial operations handle a remainder of fewer than eight rows.
struct Lanes512 {
  using V = __m512d;
  static constexpr Index kLanes = 8;
  static constexpr int kTileColumns = 8;
  static V load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  // The mask has the lowest `count` bits set: a count of 3 gives binary 111, which loads lanes 0
  // to 2, zeroes the others and does not read beyond p[2].
  static V loadPartial(const double* p, Index count) {
    return _mm512_maskz_loadu_pd(static_cast<__mmask8>((1u << count) - 1), p);
  }
  static void storePartial(double* p, V v, Index count) {
    // Lanes outside the mask are not written, so the memory after the remainder keeps its values.
    _mm512_mask_storeu_pd(p, static_cast<__mmask8>((1u << count) - 1), v);
  }
  static V broadcast(double a) { return _mm512_set1_pd(a); }
  static V fusedMultiplyAdd(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  static double fusedMultiplyAdd(double a, double b, double c) { return __builtin_fma(a, b, c); }
};

}  // namespace

void subtract512(const Operands& o, Index rows, Index columns, bool lower) {
  subtract<Lanes512>(o, rows, columns, lower);
}

}  // namespace product_tiles
}  // namespace odometry
