/*
 * Builds the tables that map the corner signs of a cube to closed loops of cube edges. Each face
 * is read as a square whose segments become oriented pairs of cube edges, and the pairs are linked
 * into loops. A second set of tables also uses the mean of each face to settle the squares that
 * can be joined in two ways. ensureCaseTables() has to run before loopsForCase(), which reads the
 * tables without checking them.
 */
#include "meshOctree/internal/case_tables.h"

#include <mutex>

#include "meshOctree/internal/cube_numbering.h"
#include "meshOctree/internal/replace_by_last.h"

namespace meshOctree {

std::array<SquareSegments, 16> squareSegments;
std::array<SquareSegments, 32> resolvedSquareSegments;
std::vector<CaseLoops> caseLoops;
std::vector<CaseLoops> resolvedCaseLoops;
std::vector<int> resolvedCaseIndex;

namespace {

constexpr int kSquareCases = 16;
constexpr int kCubeCases = 256;
constexpr int kCentreBelow = 16;

// Square edges joined by each square case. In the two ambiguous cases (6 and 9) the segments cut
// off corners 1 and 2, so corners 0 and 3 stay joined.
SquareSegments squareRow(int squareCase) {
  // Each row holds the segment count, then two (from, to) pairs, with zeros for unused ones. In
  // case 1 only corner 0 is below, and the segment runs from edge 3 to edge 0 with that corner on
  // its right.
  static const int kRows[kSquareCases][5] = {
      {0, 0, 0, 0, 0}, {1, 3, 0, 0, 0}, {1, 0, 1, 0, 0}, {1, 3, 1, 0, 0},
      {1, 2, 3, 0, 0}, {1, 2, 0, 0, 0}, {2, 0, 1, 2, 3}, {1, 2, 1, 0, 0},
      {1, 1, 2, 0, 0}, {2, 1, 0, 3, 2}, {1, 0, 2, 0, 0}, {1, 3, 2, 0, 0},
      {1, 1, 3, 0, 0}, {1, 1, 0, 0, 0}, {1, 0, 3, 0, 0}, {0, 0, 0, 0, 0}};
  const int* row = kRows[squareCase];
  SquareSegments result;
  result.count = row[0];
  result.segments[0] = {row[1], row[2]};
  result.segments[1] = {row[3], row[4]};
  return result;
}

// Oriented cube-edge pairs of an 8-bit case, with each ambiguous face read from
// resolvedSquareSegments under its centre bit (bit b of `centreBits` for the b-th ambiguous face)
// when `resolved` is set.
std::vector<std::pair<int, int>> casePairs(int cubeCase, bool resolved, int centreBits) {
  std::vector<std::pair<int, int>> pairs;
  int ambiguousSeen = 0;
  for (int face = 0; face < kCubeFaces; ++face) {
    const int square = faceSquareCase(cubeCase, face);
    const SquareSegments* row = &squareSegments[square];
    if (resolved && faceIsAmbiguous(cubeCase, face)) {
      // The centre bits are packed by ambiguous face, not by face number, so the counter advances
      // only on ambiguous faces.
      const int centre = (centreBits >> ambiguousSeen++) & 1;
      row = &resolvedSquareSegments[square | centre * kCentreBelow];
    }
    for (int k = 0; k < row->count; ++k) {
      const int a = squareEdgeToCubeEdge(face, row->segments[k].first);
      const int b = squareEdgeToCubeEdge(face, row->segments[k].second);
      // u x v points out of the cube on the high side but into it on the low side, so pairs from
      // low faces are swapped to give one orientation seen from outside.
      pairs.push_back(faceSide(face) == 1 ? std::pair<int, int>{a, b} : std::pair<int, int>{b, a});
    }
  }
  return pairs;
}

}  // namespace

void buildSquareSegments() {
  for (int s = 0; s < kSquareCases; ++s) squareSegments[s] = squareRow(s);
}

void buildResolvedSquareSegments() {
  buildSquareSegments();
  for (int s = 0; s < kSquareCases; ++s) {
    resolvedSquareSegments[s] = squareSegments[s];
    resolvedSquareSegments[s | kCentreBelow] = squareSegments[s];
  }
  // Re-paired so that the below-level corners are joined across a centre that lies below (22)
  // and separated around one that does not (9).
  const auto rePaired = [](const SquareSegments& row) {
    SquareSegments result = row;
    // Exchanging the ends keeps each segment's start, and so its direction: case 6 turns from 0-1,
    // 2-3 into 0-3, 2-1.
    result.segments[0] = {row.segments[0].first, row.segments[1].second};
    result.segments[1] = {row.segments[1].first, row.segments[0].second};
    return result;
  };
  resolvedSquareSegments[6 | kCentreBelow] = rePaired(squareSegments[6]);
  resolvedSquareSegments[9] = rePaired(squareSegments[9]);
}

// Follows shared edges from the first pair until no remaining pair continues the chain. For cube
// case 1 the pairs (4,8), (8,0), (0,4) give the loop 4, 8, 0. The closing return to the start is
// not stored again.
CaseLoops linkPairsIntoLoops(std::vector<std::pair<int, int>>& pairs) {
  CaseLoops loops;
  while (!pairs.empty()) {
    EdgeLoop loop;
    const auto [start, next] = pairs[0];
    replaceByLast(pairs, 0);
    loop.push_back(start);
    int openEnd = next;
    for (size_t i = pairs.size(); i-- > 0;) {
      const auto [a, b] = pairs[i];
      if (a != openEnd && b != openEnd) continue;
      loop.push_back(openEnd);
      openEnd = a == openEnd ? b : a;
      replaceByLast(pairs, i);
      // Restarts the scan from the back, since the next link may be among pairs already passed
      // over.
      i = pairs.size();
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

void buildCaseLoops() {
  buildSquareSegments();
  caseLoops.assign(kCubeCases, CaseLoops{});
  for (int c = 0; c < kCubeCases; ++c) {
    auto pairs = casePairs(c, false, 0);
    caseLoops[c] = linkPairsIntoLoops(pairs);
  }
}

void buildResolvedCaseLoops() {
  buildResolvedSquareSegments();
  resolvedCaseLoops.clear();
  resolvedCaseIndex.assign(kResolvedIndexCount, -1);
  for (int c = 0; c < kCubeCases; ++c) {
    std::vector<int> ambiguousFaces;
    for (int face = 0; face < kCubeFaces; ++face) {
      if (faceIsAmbiguous(c, face)) ambiguousFaces.push_back(face);
    }
    // Each ambiguous face doubles the variants; a case without any still gets one entry.
    const int variants = 1 << ambiguousFaces.size();
    for (int k = 0; k < variants; ++k) {
      auto pairs = casePairs(c, true, k);
      const int entry = static_cast<int>(resolvedCaseLoops.size());
      resolvedCaseLoops.push_back(linkPairsIntoLoops(pairs));
      // Bits of unambiguous faces are ignored, so several indices share an entry. In case 6 only
      // face 4 is ambiguous, and each of its two variants fills 32 of the 64 face patterns. Every
      // pattern agrees with exactly one variant, so no -1 remains.
      for (int faceBits = 0; faceBits < 1 << kCubeFaces; ++faceBits) {
        bool agrees = true;
        for (size_t b = 0; b < ambiguousFaces.size(); ++b) {
          agrees = agrees && ((faceBits >> ambiguousFaces[b]) & 1) == ((k >> b) & 1);
        }
        if (agrees) resolvedCaseIndex[c | faceBits << 8] = entry;
      }
    }
  }
}

void ensureCaseTables() {
  static std::once_flag built;
  std::call_once(built, [] {
    buildCaseLoops();
    buildResolvedCaseLoops();
  });
}

template <typename T>
int resolvedIndex(const std::array<T, 8>& values, T level) {
  int index = 0;
  for (int c = 0; c < kCubeCorners; ++c) {
    if (level > values[c]) index |= 1 << c;
  }
  // With all corners below, every face mean is below as well, so all 14 bits are set directly
  // without depending on rounded sums.
  if (index == 0xff) return kAllCornersBelow;
  if (index == 0) return 0;
  const T &w0 = values[0], &w1 = values[1], &w2 = values[2], &w3 = values[3];
  const T &w4 = values[4], &w5 = values[5], &w6 = values[6], &w7 = values[7];
  const T faceSums[kCubeFaces] = {w0 + w2 + w4 + w6, w1 + w3 + w5 + w7, w0 + w1 + w4 + w5,
                                  w2 + w3 + w6 + w7, w0 + w1 + w2 + w3, w4 + w5 + w6 + w7};
  // Comparing sums with four times the level avoids dividing. At level 0, a face with corners -1,
  // -1, 2, 2 sums to 2 and leaves its bit clear, while -3, -3, 2, 2 sums to -2 and sets it.
  const T fourLevels = 4 * level;
  for (int f = 0; f < kCubeFaces; ++f) {
    if (faceSums[f] < fourLevels) index |= 1 << (8 + f);
  }
  return index;
}

template int resolvedIndex<float>(const std::array<float, 8>&, float);
template int resolvedIndex<double>(const std::array<double, 8>&, double);

// `index` must come from resolvedIndex() when useResolved is set and be the plain 8-bit case
// otherwise. The reference points into the tables and does not survive a rebuild.
const CaseLoops& loopsForCase(int index, int useResolved) {
  return useResolved ? resolvedCaseLoops[resolvedCaseIndex[index]] : caseLoops[index];
}

}  // namespace meshOctree
