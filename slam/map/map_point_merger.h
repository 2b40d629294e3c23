#ifndef QUORLIS_SLAM_MAP_MAP_POINT_MERGER_H
#define QUORLIS_SLAM_MAP_MAP_POINT_MERGER_H

#include <cstdint>
#include <memory>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "slam/map/descriptor_match.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class SlamMap;

// Merges map points that matching found to be one physical point. For each match the point
// `query` survives and `mapPointId` is merged into it: every key frame that observes the merged
// point but not the survivor gets a copy of its observation as an observation of the survivor;
// then every merged point is removed with the observations still attached to it. All observations
// are handed over before any point is removed, so a point merged away in one match and named as
// survivor in a later one has passed its observations on first. A match whose two ids are equal is
// skipped. Unknown ids throw the map's lookup error; the matches before the failing one have then
// moved their observations, and nothing has been removed.
class MapPointMerger {
 public:
  // The parameters are not read.
  static std::unique_ptr<MapPointMerger> create(const odometry::Parameters& parameters);
  virtual ~MapPointMerger() = default;

  virtual void merge(SlamMap& map, const std::vector<DescriptorMatch>& matches) = 0;
};

}  // namespace slam

#endif
