#ifndef QUORLIS_SLAM_BUILDING_KEYPOINT_QUERIES_H
#define QUORLIS_SLAM_BUILDING_KEYPOINT_QUERIES_H

#include <cstdint>
#include <vector>

#include "slam/building/view_angle_selector.h"

namespace tracker {
class KeypointDescriptors;
}

namespace slam {

// The descriptor rows of a keypoint set as view-angle selector queries: one query per row, grouped
// by keypoint index, with no viewing direction and an unknown size. The rows are copied into an
// own buffer, so the queries stay valid while the keypoint set changes. Storage is reused.
class KeypointQueries {
 public:
  void build(const tracker::KeypointDescriptors& keypoints);

  const std::vector<DescriptorQuery>& queries() const { return queries_; }
  // For each query, its keypoint's index.
  std::int32_t keypointOf(std::int32_t query) const { return queryKeypoint_[query]; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<DescriptorQuery> queries_;
  std::vector<std::int32_t> queryKeypoint_;
};

}  // namespace slam

#endif
