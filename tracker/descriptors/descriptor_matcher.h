#ifndef QUORLIS_TRACKER_DESCRIPTORS_DESCRIPTOR_MATCHER_H
#define QUORLIS_TRACKER_DESCRIPTORS_DESCRIPTOR_MATCHER_H

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace odometry {
struct Parameters;
}

namespace slam {
class MapDescriptors;
}

namespace tracker {

class DescriptorsProperties;
class KeypointDescriptors;
struct DescriptorIndex;

// Exhaustive (brute-force) nearest-neighbour search over descriptor rows with the distance of the
// descriptor type. Every match has imgIdx -1.
//
// Keeps its flattened row lists between calls and points into the searched sets and map, which
// must not change during a search: one thread at a time.
class DescriptorMatcher {
 public:
  // Matches with the distance of `properties`, which must outlive the matcher.
  explicit DescriptorMatcher(const DescriptorsProperties& properties);

  // The matcher selected by `descriptorMatcherType` (only EXHAUSTIVE, brute force, exists).
  // UNAVAILABLE fails with x:621 for descriptor types 0 and 1, x:609 for types 2 to 7 and x:630
  // otherwise; any other value fails with a message naming it.
  static std::unique_ptr<DescriptorMatcher> create(const DescriptorsProperties& properties,
                                                   const odometry::Parameters& parameters);

  virtual ~DescriptorMatcher();

  // One match per row of `query`, in row order: the nearest row of `train` (the first of equal
  // distances). queryIdx and trainIdx are keypoint indices, so a keypoint with several rows gets
  // several matches. No ratio test, no limit. `matches` is cleared first; empty when either set
  // has no rows. Sets with rows must have rows of the properties' descriptor length. A query row
  // without any comparable train row (its distances are all NaN or infinite) gets no match.
  virtual void match(const KeypointDescriptors& train, const KeypointDescriptors& query,
                     std::vector<cv::DMatch>& matches);

  // For each map point f observed by the key frame, in order, that has descriptor rows: the
  // candidate (other than f itself) with the nearest row to any row of f, reported as
  // (queryIdx f, trainIdx candidate id) when that distance is within the properties'
  // distanceThreshold(map descriptorLength, ratio). `matches` is cleared first. Unknown key frame
  // or map point ids fail with the map's std::out_of_range.
  virtual void matchToMap(const slam::MapDescriptors& map, int keyFrameId,
                          const std::vector<std::int32_t>& candidates,
                          std::vector<cv::DMatch>& matches, float ratio);

  // The image unchanged (sharing its pixels): the brute-force matcher has nothing to draw.
  virtual cv::Mat debugImage(const cv::Mat& image, const DescriptorIndex& keyFrameRecord,
                             std::uint32_t cameraIndex);

 private:
  const DescriptorsProperties* properties_;
  std::vector<const std::uint8_t*> trainRows_;
  std::vector<const std::uint8_t*> queryRows_;
  std::vector<int> trainRowKeypoints_;
  std::vector<int> queryRowKeypoints_;
  std::vector<const std::uint8_t*> candidateRows_;
  // Candidate k's rows are candidateRows_[candidateRowStarts_[k]] up to the next start.
  std::vector<int> candidateRowStarts_;
};

}  // namespace tracker

#endif
