/*
 * Ranks the key frames that could texture each triangle so that neighbouring triangles tend to
 * agree on one. Candidates are added per triangle, and solve() then scales their weights twice by
 * how far each vertex lies from the edge of a region, sorting after each pass. candidates() reads
 * the surviving lists, best first, and pruneKeyFrames() relies on that order to count first
 * choices. Weights are multiplied in place, so clear() must come before a new set is added.
 */
#include "mesh/internal/texture_source_selector.h"

#include <algorithm>

namespace mapping {

void TextureSourceSelector::clear() {
  candidatesByTriangle_.clear();
  trianglesByKeyFrame_.clear();
}

void TextureSourceSelector::addCandidate(std::int32_t triangle, const TextureCandidate& candidate) {
  candidatesByTriangle_[triangle].push_back(candidate);
}

void TextureSourceSelector::candidates(std::int32_t triangle,
                                       std::vector<TextureCandidate>& out) const {
  // Emptied first, so a triangle without an entry does not keep the result of an earlier query.
  out.clear();
  const auto found = candidatesByTriangle_.find(triangle);
  if (found != candidatesByTriangle_.end()) out = found->second;
}

// Readers take front() as the first choice and solve() trims from the back, so the order must be
// descending. A stable sort keeps tied candidates in their previous order.
void TextureSourceSelector::sortLists() {
  for (auto& entry : candidatesByTriangle_) {
    std::stable_sort(entry.second.begin(), entry.second.end(),
                     [](const TextureCandidate& a, const TextureCandidate& b) {
                       return a.weight > b.weight;
                     });
  }
}

// Walks outwards from frontier_ through coveredVertices_, one ring per step, and gives ring r the
// weight ringWeight(r); covered vertices not reached get `rest`. The caller fills both sets first,
// and frontier_ is used up.
template <typename RingWeight>
void TextureSourceSelector::weighRings(std::int32_t keyFrame,
                                       const std::vector<std::array<std::size_t, 3>>& triangles,
                                       int rings, RingWeight ringWeight, float rest) {
  vertexWeights_.clear();
  for (int r = 0; r < rings && !frontier_.empty(); ++r) {
    nextFrontier_.clear();
    // The whole ring is weighted before it is expanded, so a vertex keeps the weight of the
    // nearest ring that reaches it.
    for (std::int32_t vertex : frontier_) vertexWeights_[vertex] = ringWeight(r);
    for (std::int32_t vertex : frontier_) {
      for (std::int32_t neighbour : vertexNeighbours_.at(vertex)) {
        if (!vertexWeights_.contains(neighbour) && !frontier_.contains(neighbour) &&
            coveredVertices_.contains(neighbour)) {
          nextFrontier_.insert(neighbour);
        }
      }
    }
    std::swap(frontier_, nextFrontier_);
  }
  for (std::int32_t vertex : coveredVertices_) vertexWeights_.try_emplace(vertex, rest);
  for (std::int32_t triangle : trianglesByKeyFrame_.at(keyFrame)) {
    const std::array<std::size_t, 3>& t = triangles.at(static_cast<std::size_t>(triangle));
    // In the border pass, a triangle with vertices on rings 0, 0 and 1 has a mean of (0 + 0 + 0.2)
    // / 3, about 0.067, which scales only this key frame's candidate.
    float mean = 0.0f;
    for (std::size_t vertex : t) mean += vertexWeights_.at(static_cast<std::int32_t>(vertex)) / 3.0f;
    for (TextureCandidate& candidate : candidatesByTriangle_.at(triangle)) {
      if (candidate.keyFrameId == keyFrame) candidate.weight *= mean;
    }
  }
}

// Triangle ids given to addCandidate() must be positions in `triangles`, since both passes look
// vertices up by them.
void TextureSourceSelector::solve(const std::vector<std::array<std::size_t, 3>>& triangles) {
  trianglesByKeyFrame_.clear();
  vertexNeighbours_.clear();
  for (const std::array<std::size_t, 3>& t : triangles) {
    for (std::size_t a : t) {
      auto& neighbours = vertexNeighbours_[static_cast<std::int32_t>(a)];
      for (std::size_t b : t) neighbours.insert(static_cast<std::int32_t>(b));
    }
  }
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const auto list = candidatesByTriangle_.find(static_cast<std::int32_t>(t));
    if (list == candidatesByTriangle_.end()) continue;
    for (const TextureCandidate& candidate : list->second) {
      trianglesByKeyFrame_[candidate.keyFrameId].insert(static_cast<std::int32_t>(t));
    }
  }

  // Border pass: weight 0 on the border of the patch a key frame sees, +0.2 per ring inwards.
  for (const auto& [keyFrame, keyFrameTriangles] : trianglesByKeyFrame_) {
    coveredVertices_.clear();
    for (std::int32_t t : keyFrameTriangles) {
      for (std::size_t vertex : triangles.at(static_cast<std::size_t>(t))) {
        coveredVertices_.insert(static_cast<std::int32_t>(vertex));
      }
    }
    frontier_.clear();
    for (std::int32_t vertex : coveredVertices_) {
      for (std::int32_t neighbour : vertexNeighbours_.at(vertex)) {
        // Only a neighbour the key frame does not cover makes a border. The open rim of the mesh
        // is none, and a key frame covering everything keeps its weights.
        if (!coveredVertices_.contains(neighbour)) {
          frontier_.insert(vertex);
          break;
        }
      }
    }
    weighRings(keyFrame, triangles, 5, [](int r) { return static_cast<float>(r) / 5.0f; }, 1.0f);
  }
  sortLists();

  // Band pass: full weight where the key frame is the first choice, half one ring beyond.
  for (const auto& [keyFrame, keyFrameTriangles] : trianglesByKeyFrame_) {
    frontier_.clear();
    coveredVertices_.clear();
    for (std::int32_t t : keyFrameTriangles) {
      const std::vector<TextureCandidate>& list = candidatesByTriangle_.at(t);
      // This reads the order left by the first sort, and no sorting happens until every key frame
      // is done, so later key frames see the same first choices.
      const bool first = !list.empty() && list.front().keyFrameId == keyFrame;
      for (std::size_t vertex : triangles.at(static_cast<std::size_t>(t))) {
        coveredVertices_.insert(static_cast<std::int32_t>(vertex));
        if (first) frontier_.insert(static_cast<std::int32_t>(vertex));
      }
    }
    weighRings(keyFrame, triangles, 2, [](int r) { return 1.0f - 0.5f * static_cast<float>(r); },
               0.0f);
  }
  sortLists();
  for (auto& entry : candidatesByTriangle_) {
    // Zero weights are at the back after sorting. A triangle whose candidates all fell to zero
    // ends with an empty list.
    std::vector<TextureCandidate>& list = entry.second;
    while (!list.empty() && list.back().weight <= 0.0f) list.pop_back();
  }
}

// Drops the key frame that is first choice for the fewest triangles, one at a time. With
// first-choice counts 3:4, 5:0, 8:0 and 9:6 and a limit of 2, it removes 5, then 8. Counts are
// taken afresh each round because a removal promotes the next candidate in the lists it led.
void TextureSourceSelector::pruneKeyFrames(std::int32_t maxKeyFrames,
                                           std::vector<std::int32_t>& removed) {
  removed.clear();
  while (static_cast<std::int64_t>(trianglesByKeyFrame_.size()) > maxKeyFrames) {
    std::int32_t chosen = 0;
    std::size_t fewest = 0;
    bool any = false;
    for (const auto& [keyFrame, keyFrameTriangles] : trianglesByKeyFrame_) {
      std::size_t count = 0;
      for (std::int32_t t : keyFrameTriangles) {
        const std::vector<TextureCandidate>& list = candidatesByTriangle_.at(t);
        if (!list.empty() && list.front().keyFrameId == keyFrame) ++count;
      }
      // The strict comparison lets the key frame met first win a tie.
      if (!any || count < fewest) {
        chosen = keyFrame;
        fewest = count;
        any = true;
      }
    }
    // The key frames at both ends of the map are never removed. When one of them is the least
    // used, pruning stops, even if the limit is still exceeded.
    if (chosen == trianglesByKeyFrame_.begin()->first ||
        chosen == trianglesByKeyFrame_.rbegin()->first) {
      return;
    }
    for (std::int32_t t : trianglesByKeyFrame_.at(chosen)) {
      std::vector<TextureCandidate>& list = candidatesByTriangle_.at(t);
      list.erase(std::remove_if(list.begin(), list.end(),
                                [chosen](const TextureCandidate& c) {
                                  return c.keyFrameId == chosen;
                                }),
                 list.end());
    }
    trianglesByKeyFrame_.erase(chosen);
    removed.push_back(chosen);
  }
}

}  // namespace mapping
