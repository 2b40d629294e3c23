#include "mesh/internal/texture_source_selector.h"

#include <gtest/gtest.h>

#include "mesh/internal/texturization.h"

namespace mapping {
namespace {

using Triangles = std::vector<std::array<std::size_t, 3>>;

// A grid of n x n squares, two triangles each; triangle 2 (row * n + column) and the next one
// cover square (column, row).
Triangles gridMesh(std::size_t n) {
  Triangles triangles;
  for (std::size_t row = 0; row < n; ++row) {
    for (std::size_t column = 0; column < n; ++column) {
      const std::size_t a = row * (n + 1) + column;
      triangles.push_back({a, a + 1, a + n + 2});
      triangles.push_back({a, a + n + 2, a + n + 1});
    }
  }
  return triangles;
}

// Triangles that share no vertex.
Triangles separateTriangles(std::size_t count) {
  Triangles triangles;
  for (std::size_t t = 0; t < count; ++t) triangles.push_back({3 * t, 3 * t + 1, 3 * t + 2});
  return triangles;
}

TextureCandidate candidate(std::int32_t keyFrame, float weight) {
  TextureCandidate c;
  c.keyFrameId = keyFrame;
  c.weight = weight;
  return c;
}

std::vector<std::int32_t> keyFramesOf(const TextureSourceSelector& selector, std::int32_t t) {
  std::vector<TextureCandidate> list;
  selector.candidates(t, list);
  std::vector<std::int32_t> ids;
  for (const TextureCandidate& c : list) ids.push_back(c.keyFrameId);
  return ids;
}

TEST(TextureSourceSelector, BorderOfTheSeenPatchFadesOut) {
  const Triangles grid = gridMesh(12);
  TextureSourceSelector selector;
  // Key frame 1 sees the whole mesh (the mesh's own edge is no border); key frame 2 one triangle
  // in the middle, whose corners all lie on its patch's border.
  const std::int32_t middle = 2 * (6 * 12 + 6);
  for (std::size_t t = 0; t < grid.size(); ++t) {
    selector.addCandidate(static_cast<std::int32_t>(t), candidate(1, 0.5f));
  }
  selector.addCandidate(middle, candidate(2, 1.0f));
  selector.solve(grid);
  std::vector<TextureCandidate> list;
  selector.candidates(middle, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].keyFrameId, 1);
  EXPECT_FLOAT_EQ(list[0].weight, 0.5f);
  EXPECT_EQ(keyFramesOf(selector, 0), std::vector<std::int32_t>{1});

  // That triangle alone has no border: the weight stays.
  const Triangles single{grid[middle]};
  selector.clear();
  selector.addCandidate(0, candidate(2, 1.0f));
  selector.solve(single);
  selector.candidates(0, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FLOAT_EQ(list[0].weight, 1.0f);

  // Triangles without proposals have no candidates.
  EXPECT_TRUE(keyFramesOf(selector, 5).empty());
}

TEST(TextureSourceSelector, EachKeyFrameKeepsItsBandAndLosesTheRest) {
  const std::size_t n = 12;
  const Triangles grid = gridMesh(n);
  TextureSourceSelector selector;
  // Key frames 1 and 2 see the whole strip; 1 is better on the left half, 2 on the right half.
  // Key frame 3 sees everything but is never the best.
  for (std::size_t t = 0; t < grid.size(); ++t) {
    const bool left = (t / 2) % n < n / 2;
    selector.addCandidate(static_cast<std::int32_t>(t), candidate(1, left ? 2.0f : 1.0f));
    selector.addCandidate(static_cast<std::int32_t>(t), candidate(2, left ? 1.0f : 2.0f));
    selector.addCandidate(static_cast<std::int32_t>(t), candidate(3, 0.5f));
  }
  selector.solve(grid);
  const std::int32_t farLeft = 2 * (5 * n + 0), farRight = 2 * (5 * n + n - 1);
  EXPECT_EQ(keyFramesOf(selector, farLeft), std::vector<std::int32_t>{1});
  EXPECT_EQ(keyFramesOf(selector, farRight), std::vector<std::int32_t>{2});
  // Next to the dividing line both stay, the better first.
  const std::int32_t leftOfLine = 2 * (5 * n + n / 2 - 1);
  EXPECT_EQ(keyFramesOf(selector, leftOfLine), (std::vector<std::int32_t>{1, 2}));
  for (std::size_t t = 0; t < grid.size(); ++t) {
    for (std::int32_t id : keyFramesOf(selector, static_cast<std::int32_t>(t))) EXPECT_NE(id, 3);
  }
}

TEST(TextureSourceSelector, PruningKeepsTheLowestAndHighestIds) {
  // First-choice counts: key frame 1: 3 triangles, 2: 1, 3: 2, 4: 1, 5: 2.
  const std::vector<std::int32_t> owner{1, 1, 1, 2, 3, 3, 4, 5, 5};
  const Triangles triangles = separateTriangles(owner.size());
  const auto solved = [&] {
    TextureSourceSelector selector;
    for (std::size_t t = 0; t < owner.size(); ++t) {
      selector.addCandidate(static_cast<std::int32_t>(t), candidate(owner[t], 1.0f));
      // A weaker second choice everywhere, which the band pass removes.
      selector.addCandidate(static_cast<std::int32_t>(t), candidate(owner[t] % 5 + 1, 0.1f));
    }
    selector.solve(triangles);
    return selector;
  };
  struct Case {
    std::int32_t maximum;
    std::vector<std::int32_t> removed;
  };
  for (const Case& c : {Case{5, {}}, Case{9, {}}, Case{3, {2, 4}}, Case{0, {2, 4, 3}}}) {
    TextureSourceSelector selector = solved();
    std::vector<std::int32_t> removed{99};
    selector.pruneKeyFrames(c.maximum, removed);
    EXPECT_EQ(removed, c.removed) << c.maximum;
    // Removed key frames are gone from the lists.
    for (std::size_t t = 0; t < owner.size(); ++t) {
      const std::vector<std::int32_t> ids = keyFramesOf(selector, static_cast<std::int32_t>(t));
      const bool gone = std::find(c.removed.begin(), c.removed.end(), owner[t]) != c.removed.end();
      EXPECT_EQ(ids.empty(), gone);
    }
  }
  // A single key frame always stays.
  TextureSourceSelector single;
  single.addCandidate(0, candidate(4, 1.0f));
  single.solve(separateTriangles(1));
  std::vector<std::int32_t> removed;
  single.pruneKeyFrames(0, removed);
  EXPECT_TRUE(removed.empty());
}

TEST(FaceTextures, BlendedWeightsSumToOneAndFallbacks) {
  const std::array<std::array<std::uint8_t, 3>, 3> colors{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
  std::vector<FaceTexture> faces;
  const std::vector<TextureCandidate> three{candidate(4, 2.0f), candidate(7, 1.0f),
                                            candidate(9, 1.0f)};
  EXPECT_EQ(appendFaceTextures(3, three, true, false, colors, faces), 0);
  ASSERT_EQ(faces.size(), 3u);
  EXPECT_EQ(faces[0].triangleIndex, 3u);
  EXPECT_FLOAT_EQ(faces[0].candidate.weight, 0.5f);
  EXPECT_FLOAT_EQ(faces[1].candidate.weight, 0.25f);
  EXPECT_FLOAT_EQ(faces[2].candidate.weight, 0.25f);

  // Without blending the first alone, with weight 1.
  faces.clear();
  appendFaceTextures(3, three, false, false, colors, faces);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].candidate.keyFrameId, 4);
  EXPECT_EQ(faces[0].candidate.weight, 1.0f);

  // No candidate: nothing, or a colour block of the vertex colours.
  faces.clear();
  EXPECT_EQ(appendFaceTextures(5, {}, true, false, colors, faces), 0);
  EXPECT_TRUE(faces.empty());
  EXPECT_EQ(appendFaceTextures(5, {}, true, true, colors, faces), 1);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].candidate.colorOnly, 1);
  EXPECT_EQ(faces[0].candidate.keyFrameId, 0);
  EXPECT_EQ(faces[0].candidate.vertexColors, colors);
}

}  // namespace
}  // namespace mapping
