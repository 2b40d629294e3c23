#ifndef QUORLIS_MESH_OCTREE_INTERNAL_CASE_TABLES_H
#define QUORLIS_MESH_OCTREE_INTERNAL_CASE_TABLES_H

#include <array>
#include <utility>
#include <vector>

// Tables that turn the signs at a cell's corners into closed loops of cube edges. A corner whose
// value lies below the level sets its bit; each loop, taken with the right-hand rule through
// points on its edges, faces away from the below-level corners.
namespace meshOctree {

// A loop of cube edges, and all loops of one case.
using EdgeLoop = std::vector<int>;
using CaseLoops = std::vector<EdgeLoop>;

// Oriented iso-segments of one square case: each joins two square edges (from, to) with the
// below-level corners on its right (u to the right, v up).
struct SquareSegments {
  int count = 0;
  std::array<std::pair<int, int>, 2> segments{};
};

// The resolved index carries, above the eight corner bits, one bit per face whose corner mean
// lies below the level.
constexpr int kResolvedIndexCount = 1 << 14;
constexpr int kAllCornersBelow = 0x3fff;
constexpr int kResolvedCaseEntries = 656;

// The tables, empty until built. squareSegments is indexed by the square case (bit q set when
// square corner q lies below), resolvedSquareSegments by square case | centre bit << 4.
extern std::array<SquareSegments, 16> squareSegments;
extern std::array<SquareSegments, 32> resolvedSquareSegments;
extern std::vector<CaseLoops> caseLoops;          // per 8-bit case
extern std::vector<CaseLoops> resolvedCaseLoops;  // per distinct resolved case
extern std::vector<int> resolvedCaseIndex;        // resolved index -> entry of resolvedCaseLoops

// Builders; each refills what it owns, so running one again reproduces the same content. They
// must not run while another thread builds or reads the tables.
void buildSquareSegments();
void buildResolvedSquareSegments();
void buildCaseLoops();
void buildResolvedCaseLoops();

// Builds the loop tables once per process; safe when first called from several threads.
void ensureCaseTables();

// Links oriented edge pairs into closed loops; consumes the pairs.
CaseLoops linkPairsIntoLoops(std::vector<std::pair<int, int>>& pairs);

// The 14-bit resolved index of a cell from its eight corner values and the level (a NaN value
// never counts as below).
template <typename T>
int resolvedIndex(const std::array<T, 8>& values, T level);

// The loops of a cell's index: resolvedCaseLoops through resolvedCaseIndex when `useResolved` is
// set, caseLoops otherwise.
const CaseLoops& loopsForCase(int index, int useResolved);

}  // namespace meshOctree

#endif
