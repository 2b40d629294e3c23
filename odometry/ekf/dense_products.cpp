/*
 * Subtracts a product of X and Y from C with the widest vector kernel that both the caller and the
 * processor allow. Both public functions go through subtractWith() and differ in the flag that
 * restricts the work to the lower part; the scalar kernel defined here serves processors without
 * fused multiply-add.
 */
#include "odometry/ekf/internal/dense_products.h"

#include <algorithm>

#include "odometry/ekf/internal/product_tiles.h"

namespace odometry {
namespace product_tiles {
namespace {

struct ScalarLanes {
  using V = double;
  static constexpr Index kLanes = 1;
  static constexpr int kTileColumns = 4;
  static V load(const double* p) { return *p; }
  static void store(double* p, V v) { *p = v; }
  static V broadcast(double a) { return a; }
  // Rounds once, like the vector instructions, even where the processor has no such instruction
  // and a library routine does the work.
  static V fusedMultiplyAdd(V a, V b, V c) { return __builtin_fma(a, b, c); }
};

}  // namespace

void subtractScalar(const Operands& o, Index rows, Index columns, bool lower) {
  subtract<ScalarLanes>(o, rows, columns, lower);
}

}  // namespace product_tiles

namespace {

using Eigen::Index;
using namespace product_tiles;

// The widest vectors of the processor with fused multiply-add, in bits; 0 without it.
int vectorBits() {
  // Evaluated on the first call and then kept. The widest set is tested first; a processor with
  // AVX but without FMA falls through to 0.
  static const int bits = __builtin_cpu_supports("avx512f")                                ? 512
                          : __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma") ? 256
                          : __builtin_cpu_supports("fma")                                  ? 128
                                                                                           : 0;
  return bits;
}

void subtractWith(MatrixBlock C, const ConstMatrixBlock& X, const ConstMatrixBlock& Y,
                  ProductVectors vectors, bool lower) {
  // No terms: every entry keeps its value, as C - 0 does (empty operands may have no storage).
  if (X.cols() == 0) return;
  const Operands o{C.data(), C.outerStride(), X.data(), X.outerStride(),
                   Y.data(), Y.outerStride(), X.cols()};
  const int allowed = vectors == ProductVectors::WIDEST             ? 512
                      : vectors == ProductVectors::AT_MOST_256_BITS ? 256
                      : vectors == ProductVectors::BITS_128         ? 128
                                                                    : 0;
  // Both numbers come from 512, 256, 128 and 0, so the smaller one is again a kernel that exists:
  // a limit of 256 on an AVX-512 processor gives 256.
  const int bits = std::min(allowed, vectorBits());
  if (bits == 512) {
    subtract512(o, C.rows(), C.cols(), lower);
  } else if (bits == 256) {
    subtract256(o, C.rows(), C.cols(), lower);
  } else if (bits == 128) {
    subtract128(o, C.rows(), C.cols(), lower);
  } else {
    subtractScalar(o, C.rows(), C.cols(), lower);
  }
}

}  // namespace

void subtractProduct(MatrixBlock C, const ConstMatrixBlock& X, const ConstMatrixBlock& Y,
                     ProductVectors vectors) {
  subtractWith(C, X, Y, vectors, false);
}

void subtractProductLower(MatrixBlock C, const ConstMatrixBlock& X, const ConstMatrixBlock& Y,
                          ProductVectors vectors) {
  subtractWith(C, X, Y, vectors, true);
}

}  // namespace odometry
