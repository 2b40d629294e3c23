#ifndef QUORLIS_ODOMETRY_EKF_INTERNAL_PRODUCT_TILES_H
#define QUORLIS_ODOMETRY_EKF_INTERNAL_PRODUCT_TILES_H

// The register-tiled kernel of odometry/ekf/internal/dense_products.h, C -= X Yᵀ, written once
// for any vector type and compiled once per vector width, each in a translation unit of its own
// built for that instruction set (dense_products_*.cpp). Those units include nothing else that
// defines shared inline code, so no function built for a wider instruction set can stand in for
// one of the rest of the program.
//
// Every entry is C(i, j) - s with s = fma(X(i, K-1), Y(j, K-1), ... fma(X(i, 0), Y(j, 0), 0)):
// one rounding per term, the terms in the order of k, whatever the width.
//
// A Lanes type gives the vector type V, its lane count kLanes, its tile width kTileColumns, load,
// store, broadcast and fused multiply-add (a b + c with one rounding); with more than one lane also
// loadPartial and storePartial of the first `count` (< kLanes) lanes, the others loaded as zero and
// not stored.

#include <cstddef>

namespace odometry {
namespace product_tiles {

using Index = std::ptrdiff_t;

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

// C (rows x columns) -= X Yᵀ; with `lower` only the lower triangle of a square C is needed.
void subtract512(const Operands& o, Index rows, Index columns, bool lower);
void subtract256(const Operands& o, Index rows, Index columns, bool lower);
void subtract128(const Operands& o, Index rows, Index columns, bool lower);
// Without vectors, for processors without fused multiply-add: the same bits, slowly.
void subtractScalar(const Operands& o, Index rows, Index columns, bool lower);

// A tile is kTileVectors vectors of rows by Lanes::kTileColumns columns of C (4, or 8 where the
// registers hold the sums): its sums stay in registers while X's rows and Y's columns stream past.
// The wider the tile, the fewer times X is read.
constexpr int kTileVectors = 2;

// One vector of rows; with kPartial the last one of a tile holds only `count` rows.
template <typename Lanes, bool kPartial>
__attribute__((always_inline)) inline typename Lanes::V loadRows(const double* p, bool last,
                                                                 Index count) {
  if constexpr (kPartial) {
    if (last) return Lanes::loadPartial(p, count);
  }
  return Lanes::load(p);
}

// Rows i .. i + kVectors lanes - 1 and columns j .. j + kColumns - 1 of C; with kPartial the
// last vector holds only `count` rows (fewer than the lanes), loaded and stored under a mask, the
// lanes past them zero.
template <typename Lanes, int kVectors, int kColumns, bool kPartial>
__attribute__((always_inline)) inline void subtractTile(const Operands& o, Index i, Index j,
                                                        Index count) {
  using V = typename Lanes::V;
  V sum[kColumns][kVectors];
#pragma GCC unroll 8
  for (int c = 0; c < kColumns; ++c) {
#pragma GCC unroll 8
    for (int r = 0; r < kVectors; ++r) sum[c][r] = Lanes::broadcast(0.0);
  }
  const double* x = o.x + i;
  const double* y = o.y + j;
  for (Index k = 0; k < o.depth; ++k, x += o.xStride, y += o.yStride) {
    V rows[kVectors];
#pragma GCC unroll 8
    for (int r = 0; r < kVectors; ++r) {
      rows[r] = loadRows<Lanes, kPartial>(x + r * Lanes::kLanes, r == kVectors - 1, count);
    }
#pragma GCC unroll 8
    for (int c = 0; c < kColumns; ++c) {
      const V factor = Lanes::broadcast(y[c]);
#pragma GCC unroll 8
      for (int r = 0; r < kVectors; ++r) {
        sum[c][r] = Lanes::fusedMultiplyAdd(rows[r], factor, sum[c][r]);
      }
    }
  }
#pragma GCC unroll 8
  for (int c = 0; c < kColumns; ++c) {
#pragma GCC unroll 8
    for (int r = 0; r < kVectors; ++r) {
      double* out = o.c + (j + c) * o.cStride + i + r * Lanes::kLanes;
      const V result = loadRows<Lanes, kPartial>(out, r == kVectors - 1, count) - sum[c][r];
      if constexpr (kPartial) {
        if (r == kVectors - 1) {
          Lanes::storePartial(out, result, count);
          continue;
        }
      }
      Lanes::store(out, result);
    }
  }
}

// Columns j .. j + width - 1 (width <= Lanes::kTileColumns) of one band of rows from i.
template <typename Lanes, int kVectors, bool kPartial>
__attribute__((always_inline)) inline void subtractBand(const Operands& o, Index i, Index j,
                                                        Index width, Index count) {
  constexpr int kColumns = Lanes::kTileColumns;
  Index c = 0;
  if (width == kColumns) {
    subtractTile<Lanes, kVectors, kColumns, kPartial>(o, i, j, count);
    c = kColumns;
  }
  if constexpr (kColumns > 4) {
    if (c + 4 <= width) {
      subtractTile<Lanes, kVectors, 4, kPartial>(o, i, j + c, count);
      c += 4;
    }
  }
  if (c + 2 <= width) {
    subtractTile<Lanes, kVectors, 2, kPartial>(o, i, j + c, count);
    c += 2;
  }
  if (c < width) subtractTile<Lanes, kVectors, 1, kPartial>(o, i, j + c, count);
}

// Rows i .. of C in tiles, columns j .. j + width - 1: full tiles, then single vectors, then the
// rows left over in one masked vector.
template <typename Lanes>
__attribute__((always_inline)) inline void subtractColumns(const Operands& o, Index i, Index j,
                                                           Index width, Index rows) {
  constexpr Index kTileRows = kTileVectors * Lanes::kLanes;
  for (; i + kTileRows <= rows; i += kTileRows) {
    subtractBand<Lanes, kTileVectors, false>(o, i, j, width, Lanes::kLanes);
  }
  for (; i + Lanes::kLanes <= rows; i += Lanes::kLanes) {
    subtractBand<Lanes, 1, false>(o, i, j, width, Lanes::kLanes);
  }
  if constexpr (Lanes::kLanes > 1) {
    if (i < rows) subtractBand<Lanes, 1, true>(o, i, j, width, rows - i);
  }
}

// With `lower`, each block of columns starts at the vector that holds its first diagonal entry.
template <typename Lanes>
__attribute__((always_inline)) inline void subtract(const Operands& o, Index rows, Index columns,
                                                    bool lower) {
  constexpr Index kColumns = Lanes::kTileColumns;
  for (Index j = 0; j < columns; j += kColumns) {
    const Index width = columns - j < kColumns ? columns - j : kColumns;
    subtractColumns<Lanes>(o, lower ? j / Lanes::kLanes * Lanes::kLanes : 0, j, width, rows);
  }
}

}  // namespace product_tiles
}  // namespace odometry

#endif
