/*
 * Flattens a keypoint set into one query per descriptor row, first copying all rows into one
 * buffer and then attaching the queries to it.
 */
#include "slam/building/keypoint_queries.h"

#include "tracker/descriptors/keypoint_descriptors.h"

namespace slam {

void KeypointQueries::build(const tracker::KeypointDescriptors& keypoints) {
  bytes_.clear();
  queries_.clear();
  queryKeypoint_.clear();
  std::vector<std::size_t> offsets;
  FeatureRecord fresh;  // no direction, unknown size
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    const tracker::KeypointDescriptors::Keypoint& keypoint = keypoints.keypointAt(i);
    const auto [begin, end] = keypoints.descriptorAt(i);
    for (auto row = begin; row != end; ++row) {
      const tracker::KeypointDescriptors::RowView view =
          tracker::KeypointDescriptors::makeView(row);
      // Offsets are noted instead of pointers because the insert below may move the buffer. Three
      // rows of 32 bytes start at 0, 32 and 64.
      offsets.push_back(bytes_.size());
      bytes_.insert(bytes_.end(), view.data, view.data + view.length);
      queries_.push_back(
          {keypoint.x, keypoint.y, static_cast<std::int32_t>(i), DescriptorView(fresh, nullptr)});
      queryKeypoint_.push_back(static_cast<std::int32_t>(i));
    }
  }
  // The buffer has stopped moving: point the queries at their rows.
  for (std::size_t k = 0; k < queries_.size(); ++k) {
    queries_[k].descriptor = DescriptorView(fresh, bytes_.data() + offsets[k]);
  }
}

}  // namespace slam
