/*
 * Turns matches into weights of 0 or 1, one per reading point and in the same order. The trimmed
 * filter ranks by distance and ignores the clouds; the angle filter compares normals and ignores
 * distance. OutlierFilters gives each filter the same full match list and multiplies the results,
 * so the trimming share is taken before the angle test removes anything.
 */
#include "slam/registration/internal/outlier_weights.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace slam {

TrimmedDistanceFilter::TrimmedDistanceFilter(const ModuleParameters& parameters)
    : ratio_(static_cast<float>(numberParameter(parameters, "ratio", "TrimmedDistOutlierFilter"))) {}

std::vector<float> TrimmedDistanceFilter::compute(const PointSet&, const PointSet&,
                                                  const std::vector<NeighbourMatch>& matches) const {
  std::vector<float> weights(matches.size(), 0.0f);
  if (matches.empty()) return weights;
  std::vector<float> distances(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    distances[i] = matches[i].index < 0 ? std::numeric_limits<float>::infinity()
                                        : matches[i].squaredDistance;
  }
  // Unmatched points count towards the share. With a ratio of 0.7 and 10 points, 7 are to be kept;
  // if only 5 have a match, the limit becomes infinity and all 5 pass.
  const auto kept = static_cast<std::size_t>(
      std::lround(static_cast<double>(ratio_) * static_cast<double>(matches.size())));
  if (kept == 0) return weights;
  std::vector<float> sorted = distances;
  const auto limit = sorted.begin() + static_cast<std::ptrdiff_t>(std::min(kept, sorted.size()) - 1);
  // A partial sort is enough to put the kept-th smallest distance at the limit. For distances 4,
  // 1, 9, 2 and two to keep, the limit is 2 and the weights become 0, 1, 0, 1.
  std::nth_element(sorted.begin(), limit, sorted.end());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    // Matches tied with the limit all pass, so slightly more than the share can be kept. The index
    // test is needed because an infinite limit would let unmatched points through.
    if (matches[i].index >= 0 && distances[i] <= *limit) weights[i] = 1.0f;
  }
  return weights;
}

NormalAngleFilter::NormalAngleFilter(const ModuleParameters& parameters)
    : maxAngle_(static_cast<float>(
          numberParameter(parameters, "maxAngle", "SurfaceNormalOutlierFilter"))) {}

std::vector<float> NormalAngleFilter::compute(const PointSet& reading, const PointSet& reference,
                                              const std::vector<NeighbourMatch>& matches) const {
  std::vector<float> weights(matches.size(), 0.0f);
  // The cosine falls as the angle grows, so a larger cosine means a smaller angle and no arccosine
  // is needed per match. An angle of 0.5 gives a bound of about 0.878.
  const double minCosine = std::cos(static_cast<double>(maxAngle_));
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (matches[i].index < 0) continue;
    const Eigen::Vector3d a = reading.normals.col(static_cast<Eigen::Index>(i)).cast<double>();
    const Eigen::Vector3d b = reference.normals.col(matches[i].index).cast<double>();
    const double norms = a.norm() * b.norm();
    // Written as a negation so that a NaN norm is skipped along with a zero one, before the
    // division below.
    if (!(norms > 0.0)) continue;
    if (std::abs(a.dot(b)) / norms >= minCosine) weights[i] = 1.0f;
  }
  return weights;
}

std::vector<float> OutlierFilters::compute(const PointSet& reading, const PointSet& reference,
                                           const std::vector<NeighbourMatch>& matches) const {
  std::vector<float> weights = trimmed.compute(reading, reference, matches);
  for (const NormalAngleFilter& filter : angle) {
    const std::vector<float> more = filter.compute(reading, reference, matches);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] *= more[i];
  }
  return weights;
}

}  // namespace slam
