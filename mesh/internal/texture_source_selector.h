#ifndef QUORLIS_MESH_INTERNAL_TEXTURE_SOURCE_SELECTOR_H
#define QUORLIS_MESH_INTERNAL_TEXTURE_SOURCE_SELECTOR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace mapping {

// One proposal of a texture source for a triangle.
struct TextureCandidate {
  // 0 for a colour-only candidate.
  std::int32_t keyFrameId = 0;
  // Per vertex, the image coordinate (x / width, 1 - y / height) in the key frame's image.
  std::array<std::array<float, 2>, 3> uv{};
  // Per vertex red, green, blue; used by colour-only candidates.
  std::array<std::array<std::uint8_t, 3>, 3> vertexColors{};
  std::uint8_t colorOnly = 0;
  float weight = 0.0f;
};

// Collects the key frames proposed for each triangle of a mesh and reweights them: a key frame
// fades out over the five vertex rings at the border of the surface patch it sees and keeps weight
// only on the triangles where it is the best choice and one ring around them. Later it stops using
// the key frames that are the best choice for the fewest triangles.
//
// Not thread-safe.
class TextureSourceSelector {
 public:
  void clear();
  void addCandidate(std::int32_t triangle, const TextureCandidate& candidate);
  // The triangle's candidates, best first after `solve`; empty when it has none.
  void candidates(std::int32_t triangle, std::vector<TextureCandidate>& out) const;
  void solve(const std::vector<std::array<std::size_t, 3>>& triangles);
  // Drops the least used key frames while more than `maxKeyFrames` are proposed, but never the
  // lowest or highest id; `removed` gets their ids in removal order.
  void pruneKeyFrames(std::int32_t maxKeyFrames, std::vector<std::int32_t>& removed);

 private:
  // Gives the frontier's vertices ring weights (ring r: `ringWeight(r)`) for `rings` rings inside
  // the covered vertices, `rest` to every other covered vertex, and scales k's candidates on k's
  // triangles by their mean vertex weight.
  template <typename RingWeight>
  void weighRings(std::int32_t keyFrame, const std::vector<std::array<std::size_t, 3>>& triangles,
                  int rings, RingWeight ringWeight, float rest);
  void sortLists();

  absl::flat_hash_map<std::int32_t, std::vector<TextureCandidate>> candidatesByTriangle_;
  std::map<std::int32_t, absl::flat_hash_set<std::int32_t>> trianglesByKeyFrame_;
  absl::flat_hash_map<std::int32_t, absl::flat_hash_set<std::int32_t>> vertexNeighbours_;
  absl::flat_hash_set<std::int32_t> coveredVertices_, frontier_, nextFrontier_;
  absl::flat_hash_map<std::int32_t, float> vertexWeights_;
};

}  // namespace mapping

#endif
