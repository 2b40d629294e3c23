#include "odometry/ekf/internal/dense_products.h"

#include <algorithm>
#include <cstring>

namespace odometry {
namespace {

using Index = Eigen::Index;

// Vectors of the GCC and Clang vector extensions: their arithmetic works lane by lane, exactly as
// the scalar code does.
typedef double Double2 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));

// A tile is kTileVectors vectors of rows by kTileColumns columns of C: its sums stay in registers
// while X's rows and Y's columns stream past.
constexpr int kTileVectors = 2;
constexpr int kTileColumns = 4;

// C -= X Yᵀ as column-major arrays: X (rows x depth), Y (columns x depth).
struct Operands {
  double* c;
  Index cStride;
  const double* x;
  Index xStride;
  const double* y;
  Index yStride;
  Index depth;
};

void subtractEntry(const Operands& o, Index i, Index j) {
  double sum = 0;
  for (Index k = 0; k < o.depth; ++k) sum += o.x[k * o.xStride + i] * o.y[k * o.yStride + j];
  o.c[j * o.cStride + i] -= sum;
}

// Rows i .. i + kVectors lanes - 1 and columns j .. j + kColumns - 1 of C.
template <typename V, int kVectors, int kColumns>
__attribute__((always_inline)) inline void subtractTile(const Operands& o, Index i, Index j) {
  constexpr int kLanes = sizeof(V) / sizeof(double);
  V sum[kColumns][kVectors] = {};
  const double* x = o.x + i;
  const double* y = o.y + j;
  for (Index k = 0; k < o.depth; ++k, x += o.xStride, y += o.yStride) {
    V rows[kVectors];
#pragma GCC unroll 4
    for (int r = 0; r < kVectors; ++r) std::memcpy(&rows[r], x + r * kLanes, sizeof(V));
#pragma GCC unroll 4
    for (int c = 0; c < kColumns; ++c) {
      V factor;
#pragma GCC unroll 4
      for (int l = 0; l < kLanes; ++l) factor[l] = y[c];
#pragma GCC unroll 4
      for (int r = 0; r < kVectors; ++r) sum[c][r] += rows[r] * factor;
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < kColumns; ++c) {
#pragma GCC unroll 4
    for (int r = 0; r < kVectors; ++r) {
      double* out = o.c + (j + c) * o.cStride + i + r * kLanes;
      V value;
      std::memcpy(&value, out, sizeof(V));
      value -= sum[c][r];
      std::memcpy(out, &value, sizeof(V));
    }
  }
}

// Rows i .. of C in tiles, columns j .. j + width - 1 (width <= kTileColumns).
template <typename V>
__attribute__((always_inline)) inline void subtractColumns(const Operands& o, Index i, Index j,
                                                           Index width, Index rows) {
  constexpr Index kTileRows = kTileVectors * static_cast<Index>(sizeof(V) / sizeof(double));
  for (; i + kTileRows <= rows; i += kTileRows) {
    Index c = 0;
    if (width == kTileColumns) {
      subtractTile<V, kTileVectors, kTileColumns>(o, i, j);
      c = kTileColumns;
    }
    if (c + 2 <= width) {
      subtractTile<V, kTileVectors, 2>(o, i, j + c);
      c += 2;
    }
    if (c < width) subtractTile<V, kTileVectors, 1>(o, i, j + c);
  }
  for (; i < rows; ++i) {
    for (Index c = 0; c < width; ++c) subtractEntry(o, i, j + c);
  }
}

// With `lower`, each block of columns starts at the tile that holds its first diagonal entry.
template <typename V>
__attribute__((always_inline)) inline void subtract(const Operands& o, Index rows, Index columns,
                                                    bool lower) {
  constexpr Index kTileRows = kTileVectors * static_cast<Index>(sizeof(V) / sizeof(double));
  for (Index j = 0; j < columns; j += kTileColumns) {
    const Index width = std::min<Index>(kTileColumns, columns - j);
    subtractColumns<V>(o, lower ? j / kTileRows * kTileRows : 0, j, width, rows);
  }
}

__attribute__((target("avx512f"))) void subtract512(const Operands& o, Index rows, Index columns,
                                                    bool lower) {
  subtract<Double8>(o, rows, columns, lower);
}

__attribute__((target("avx"))) void subtract256(const Operands& o, Index rows, Index columns,
                                                bool lower) {
  subtract<Double4>(o, rows, columns, lower);
}

void subtract128(const Operands& o, Index rows, Index columns, bool lower) {
  subtract<Double2>(o, rows, columns, lower);
}

// The widest vectors of the processor, in bits.
int vectorBits() {
  static const int bits = __builtin_cpu_supports("avx512f") ? 512
                          : __builtin_cpu_supports("avx")   ? 256
                                                            : 128;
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
                                                                    : 128;
  const int bits = std::min(allowed, vectorBits());
  if (bits == 512) {
    subtract512(o, C.rows(), C.cols(), lower);
  } else if (bits == 256) {
    subtract256(o, C.rows(), C.cols(), lower);
  } else {
    subtract128(o, C.rows(), C.cols(), lower);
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
