/*
 * Finds nearest target points with a nanoflann kd-tree that reads coordinates in place from a
 * matrix held by PointIndex. The matcher builds a fresh index on each init and then asks it for
 * one neighbour per query column, while callers that need whole neighbourhoods use the index
 * directly. Distances stay squared from the tree to the returned matches. Before the first init,
 * or with no targets, every query comes back with index -1.
 */
#include "slam/registration/internal/nearest_neighbours.h"

#include <cmath>
#include <stdexcept>

#include <nanoflann.hpp>

namespace slam {
namespace {

constexpr std::size_t kLeafSize = 10;

}  // namespace

struct PointIndex::Tree {
  // nanoflann's view of the columns of a 3 x N matrix. Nested here, not in the anonymous
  // namespace: a member of internal linkage in a type the header declares draws a warning.
  struct ColumnCloud {
    const Eigen::Matrix3Xf* points;
    std::size_t kdtree_get_point_count() const { return static_cast<std::size_t>(points->cols()); }
    float kdtree_get_pt(std::size_t index, std::size_t dimension) const {
      return (*points)(static_cast<Eigen::Index>(dimension), static_cast<Eigen::Index>(index));
    }
    template <class BoundingBox>
    bool kdtree_get_bbox(BoundingBox&) const {
      // False tells nanoflann to compute the bounding box from the points itself.
      return false;
    }
  };

  using Index = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, ColumnCloud>,
                                                    ColumnCloud, 3, std::size_t>;
  // Must stay declared before the index, which keeps a reference to it and reads it while
  // building.
  ColumnCloud cloud;
  Index index;
  explicit Tree(const Eigen::Matrix3Xf* points)
      : cloud{points}, index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(kLeafSize)) {
    index.buildIndex();
  }
};

PointIndex::PointIndex(const Eigen::Matrix3Xf& targets) : targets_(targets) {
  // The tree points at the member copy, so the caller's matrix may go away afterwards. Without
  // targets no tree exists, which nearest checks for.
  if (targets_.cols() > 0) tree_ = std::make_unique<Tree>(&targets_);
}

// Defined here because deleting the tree needs the complete Tree type, which the header only
// declares.
PointIndex::~PointIndex() = default;

void PointIndex::nearest(const Eigen::Vector3f& point, int count, float maxDistance,
                         std::vector<NeighbourMatch>& matches) const {
  matches.clear();
  if (!tree_ || count <= 0) return;
  // With 4 targets and a count of 10, only 4 are requested.
  const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(count),
                                                   static_cast<std::size_t>(targets_.cols()));
  std::vector<std::size_t> indices(wanted);
  std::vector<float> squaredDistances(wanted);
  const std::size_t found =
      tree_->index.knnSearch(point.data(), wanted, indices.data(), squaredDistances.data());
  const float limit = maxDistance * maxDistance;
  for (std::size_t i = 0; i < found; ++i) {
    // Results come in ascending distance, so the first one past the limit ends the list. The limit
    // is squared like the distances: a reach of 0.2 compares against 0.04.
    if (squaredDistances[i] > limit) break;
    matches.push_back({static_cast<std::int64_t>(indices[i]), squaredDistances[i]});
  }
}

NearestNeighbourMatcher::NearestNeighbourMatcher(const ModuleParameters& parameters)
    : maxDistance_(static_cast<float>(numberParameter(parameters, "maxDist", "KDTreeMatcher"))) {}

void NearestNeighbourMatcher::init(const Eigen::Matrix3Xf& targets) {
  index_ = std::make_unique<PointIndex>(targets);
}

std::vector<NeighbourMatch> NearestNeighbourMatcher::findClosest(
    const Eigen::Matrix3Xf& queries) const {
  // Default entries already mean "no match", so a query without a hit keeps its slot and match i
  // stays tied to query column i.
  std::vector<NeighbourMatch> matches(static_cast<std::size_t>(queries.cols()));
  if (!index_) return matches;
  std::vector<NeighbourMatch> nearest;
  for (Eigen::Index i = 0; i < queries.cols(); ++i) {
    index_->nearest(queries.col(i), 1, maxDistance_, nearest);
    if (!nearest.empty()) matches[static_cast<std::size_t>(i)] = nearest.front();
  }
  return matches;
}

}  // namespace slam
