#include "meshOctree/internal/case_tables.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "meshOctree/internal/cube_numbering.h"

namespace meshOctree {
namespace {

class CaseTables : public testing::Test {
 protected:
  void SetUp() override { ensureCaseTables(); }
};

// The resolved indices that name distinct entries: face bits only on the case's ambiguous faces.
std::vector<int> distinctResolvedIndices() {
  std::vector<int> indices;
  for (int c = 0; c < 256; ++c) {
    int ambiguous = 0;
    for (int f = 0; f < kCubeFaces; ++f) ambiguous |= faceIsAmbiguous(c, f) ? 1 << f : 0;
    for (int bits = 0; bits < 64; ++bits) {
      if ((bits & ~ambiguous) == 0) indices.push_back(c | bits << 8);
    }
  }
  return indices;
}

// The segments of an index's loops that lie on one face.
std::multiset<std::pair<int, int>> faceSegments(int index, int face) {
  std::multiset<std::pair<int, int>> segments;
  for (const EdgeLoop& loop : loopsForCase(index, 1)) {
    for (size_t k = 0; k < loop.size(); ++k) {
      const int e1 = loop[k];
      const int e2 = loop[(k + 1) % loop.size()];
      if (faceOfEdges(e1, e2) == face) segments.insert({e1, e2});
    }
  }
  return segments;
}

TEST_F(CaseTables, ResolvedTableHas656EntriesAndMapsEveryIndex) {
  EXPECT_EQ(resolvedCaseLoops.size(), 656u);
  ASSERT_EQ(resolvedCaseIndex.size(), 16384u);
  EXPECT_EQ(std::count(resolvedCaseIndex.begin(), resolvedCaseIndex.end(), -1), 0);
  EXPECT_EQ(distinctResolvedIndices().size(), 656u);

  // Entries per case: two per single ambiguous face, 64 for the two cases with six.
  std::vector<std::set<int>> entries(256);
  for (int index = 0; index < 16384; ++index)
    entries[index & 0xff].insert(resolvedCaseIndex[index]);
  EXPECT_EQ(entries[105].size(), 64u);
  EXPECT_EQ(entries[150].size(), 64u);
  EXPECT_EQ(entries[6].size(), 2u);
  EXPECT_EQ(entries[1].size(), 1u);
}

TEST_F(CaseTables, ExamplesAndEmptyCases) {
  EXPECT_EQ(caseLoops[1], CaseLoops({{4, 8, 0}}));
  EXPECT_EQ(caseLoops[254], CaseLoops({{8, 4, 0}}));
  EXPECT_EQ(loopsForCase(6, 1), CaseLoops({{10, 4, 1}, {5, 0, 9}}));
  EXPECT_EQ(loopsForCase(6 | 1 << (8 + 4), 1), CaseLoops({{10, 4, 0, 9, 5, 1}}));
  for (const int c : {0, 255}) EXPECT_TRUE(caseLoops[c].empty()) << c;
  EXPECT_TRUE(loopsForCase(0, 1).empty());
  EXPECT_TRUE(loopsForCase(kAllCornersBelow, 1).empty());

  size_t longestLoop = 0;
  size_t mostLoops = 0;
  for (const CaseLoops& loops : resolvedCaseLoops) {
    mostLoops = std::max(mostLoops, loops.size());
    for (const EdgeLoop& loop : loops) longestLoop = std::max(longestLoop, loop.size());
  }
  EXPECT_EQ(longestLoop, 12u);
  EXPECT_EQ(mostLoops, 4u);
}

// Every loop is closed and passes through each edge with a sign change exactly once; each step
// stays on one face.
TEST_F(CaseTables, LoopsAreClosedOverTheEdgesWithASignChange) {
  std::vector<std::pair<int, const CaseLoops*>> entries;
  for (int c = 0; c < 256; ++c) entries.push_back({c, &caseLoops[c]});
  for (const int index : distinctResolvedIndices())
    entries.push_back({index, &loopsForCase(index, 1)});
  for (const auto& [index, loops] : entries) {
    std::multiset<int> edges;
    for (const EdgeLoop& loop : *loops) {
      ASSERT_GE(loop.size(), 3u) << index;
      for (size_t k = 0; k < loop.size(); ++k) {
        edges.insert(loop[k]);
        EXPECT_GE(faceOfEdges(loop[k], loop[(k + 1) % loop.size()]), 0) << index;
      }
    }
    for (int e = 0; e < kCubeEdges; ++e) {
      EXPECT_EQ(edges.count(e), edgeHasRoot(index & 0xff, e) ? 1u : 0u)
          << "index " << index << " edge " << e;
    }
  }
}

// Two cells that agree on a shared face (its corners and its centre bit) see that face's segments
// as the same edges in opposite directions.
TEST_F(CaseTables, NeighboursAgreeOnTheirSharedFace) {
  const std::vector<int> indices = distinctResolvedIndices();
  int compared = 0;
  for (const int a : indices) {
    for (int face = 0; face < kCubeFaces; ++face) {
      const int axis = faceAxis(face);
      const int across = face ^ 1;  // the same face seen from the neighbour
      const std::multiset<std::pair<int, int>> fromA = faceSegments(a, face);
      for (const int b : indices) {
        bool agree = true;
        for (const int corner : faceCorners(face)) {
          agree = agree && cornerBit(a, corner) == cornerBit(b, corner ^ (1 << axis));
        }
        if (!agree || ((a >> (8 + face)) & 1) != ((b >> (8 + across)) & 1)) continue;
        // A face that is all above or all below has no segments either way.
        std::multiset<std::pair<int, int>> expected;
        for (const auto& [e1, e2] : fromA) {
          expected.insert({reflectEdgeAcrossFace(e2, face), reflectEdgeAcrossFace(e1, face)});
        }
        ASSERT_EQ(faceSegments(b, across), expected)
            << "cells " << a << " and " << b << " face " << face;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 100000);
}

TEST_F(CaseTables, RebuildingReproducesTheTables) {
  const std::vector<CaseLoops> plain = caseLoops;
  const std::vector<CaseLoops> resolved = resolvedCaseLoops;
  const std::vector<int> index = resolvedCaseIndex;
  buildCaseLoops();
  buildResolvedCaseLoops();
  EXPECT_EQ(caseLoops, plain);
  EXPECT_EQ(resolvedCaseLoops, resolved);
  EXPECT_EQ(resolvedCaseIndex, index);
}

TEST(ResolvedIndex, CornerAndFaceBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::array<double, 8> values;
    int expected;
  };
  const Case cases[] = {
      {{1, 1, 1, 1, 1, 1, 1, 1}, 0},
      {{-1, -1, -1, -1, -1, -1, -1, -1}, kAllCornersBelow},
      // Corner 0 below: faces 0, 2 and 4 hold it, their means stay above (-1 + 3 = 2 > 0).
      {{-1, 1, 1, 1, 1, 1, 1, 1}, 1},
      // Corners 1 and 2 below: only face 4 (corners 0 .. 3) has its mean below.
      {{1, -2, -2, 1, 1, 1, 1, 1}, 0x2 | 0x4 | 1 << (8 + 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolvedIndex(c.values, 0.0), c.expected);
    std::array<float, 8> narrow;
    std::copy(c.values.begin(), c.values.end(), narrow.begin());
    EXPECT_EQ(resolvedIndex(narrow, 0.0f), c.expected);
  }
  // Not a number is never below; a level above all values puts every corner below.
  EXPECT_EQ(resolvedIndex(std::array<float, 8>{nan, nan, nan, nan, nan, nan, nan, nan}, 0.0f), 0);
  EXPECT_EQ(resolvedIndex(std::array<float, 8>{-1, nan, nan, nan, nan, nan, nan, nan}, 0.0f) & 0xff,
            1);
  EXPECT_EQ(resolvedIndex(std::array<double, 8>{1, 1, 1, 1, 1, 1, 1, 1}, 2.0), kAllCornersBelow);
}

}  // namespace
}  // namespace meshOctree
