/*
 * Finds nearest descriptor rows by comparing every pair, either between two keypoint sets or
 * between points of a map. Both searches first flatten the rows of one or both sides into pointer
 * lists, then feed distances from the properties object to a Nearest, and finally translate the
 * winning row back to a keypoint index or map point id. The lists are members reused by later
 * calls, and their pointers are valid only while the searched data stays unchanged.
 */
#include "tracker/descriptors/descriptor_matcher.h"

#include <limits>

#include "parameters/parameters.h"
#include "tracker/descriptors/descriptor_computers.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "tracker/descriptors/map_descriptors.h"
#include "util/errors.h"

namespace tracker {
namespace {

// The smallest distance offered so far and what it belongs to; the first of equal distances
// stays, and NaN is never taken.
struct Nearest {
  // Starting at infinity lets the first finite distance win, while an infinite one is not smaller
  // and leaves index at -1.
  float distance = std::numeric_limits<float>::infinity();
  int index = -1;

  void offer(float candidateDistance, int candidateIndex) {
    // The strict comparison keeps the earliest of equals: distances 5, 3, 3 at indices 0, 1, 2
    // leave index 1. Comparisons with NaN are false, so NaN is passed over.
    if (candidateDistance < distance) {
      distance = candidateDistance;
      index = candidateIndex;
    }
  }
  bool found() const { return index >= 0; }
};

// Pointers to every row of the set, keypoint by keypoint, and the keypoint of each row.
void flattenRows(const KeypointDescriptors& set, std::vector<const std::uint8_t*>& rows,
                 std::vector<int>& rowKeypoints) {
  rows.clear();
  rowKeypoints.clear();
  // Keypoints with 2, 0 and 1 rows give rowKeypoints 0, 0, 2; one without rows leaves no trace.
  for (std::size_t n = 0; n < set.size(); ++n) {
    const auto range = set.descriptorAt(n);
    for (auto it = range.first; it != range.second; ++it) {
      rows.push_back(KeypointDescriptors::makeView(it).data);
      rowKeypoints.push_back(static_cast<int>(n));
    }
  }
}

// The distance function reads the properties' row length from every row.
void checkRowLength(const KeypointDescriptors& set, std::size_t descriptorBytes) {
  if (set.descriptorLength != descriptorBytes) {
    util::fail("descriptor matcher for %zu-byte rows got a set of %zu-byte rows", descriptorBytes,
               set.descriptorLength);
  }
}

}  // namespace

DescriptorMatcher::DescriptorMatcher(const DescriptorsProperties& properties)
    : properties_(&properties) {}

DescriptorMatcher::~DescriptorMatcher() = default;

std::unique_ptr<DescriptorMatcher> DescriptorMatcher::create(
    const DescriptorsProperties& properties, const odometry::Parameters& parameters) {
  using odometry::DescriptorMatcherType;
  using odometry::DescriptorType;
  const DescriptorMatcherType matcherType = parameters.slam.descriptorMatcherType;
  if (matcherType == DescriptorMatcherType::UNAVAILABLE) {
    const DescriptorType descriptorType = parameters.slam.descriptorType;
    if (descriptorType == DescriptorType::PYRAMID_ORB || descriptorType == DescriptorType::ORB) {
      util::failConsistencyCheck(621);
    }
    // Depends on the numeric order of the enumerators: the types from SIFT up to, but not
    // including, ONNX fall in this range.
    if (descriptorType >= DescriptorType::SIFT && descriptorType < DescriptorType::ONNX) {
      util::failConsistencyCheck(609);
    }
    util::failConsistencyCheck(630);
  }
  if (matcherType != DescriptorMatcherType::EXHAUSTIVE) {
    util::fail("unknown descriptorMatcherType %d", static_cast<int>(matcherType));
  }
  return std::make_unique<DescriptorMatcher>(properties);
}

void DescriptorMatcher::match(const KeypointDescriptors& train, const KeypointDescriptors& query,
                              std::vector<cv::DMatch>& matches) {
  flattenRows(train, trainRows_, trainRowKeypoints_);
  flattenRows(query, queryRows_, queryRowKeypoints_);
  matches.clear();
  // Must precede the length checks: a set without rows has length 0 and would fail them, although
  // it simply has no matches.
  if (trainRows_.empty() || queryRows_.empty()) return;
  const std::size_t descriptorBytes = properties_->descriptorBytes();
  checkRowLength(train, descriptorBytes);
  checkRowLength(query, descriptorBytes);

  // Distances are computed in 64-bit words, so 32 bytes become 4.
  const std::size_t words = descriptorBytes / 8;
  for (std::size_t q = 0; q < queryRows_.size(); ++q) {
    Nearest nearest;
    for (std::size_t t = 0; t < trainRows_.size(); ++t) {
      nearest.offer(properties_->distance(queryRows_[q], trainRows_[t], words),
                    static_cast<int>(t));
    }
    if (!nearest.found()) continue;
    // Row numbers are turned into keypoint indices here. Two rows of query keypoint 7 can thus
    // yield two matches with queryIdx 7, perhaps to different train keypoints.
    matches.emplace_back(queryRowKeypoints_.at(q),
                         trainRowKeypoints_.at(static_cast<std::size_t>(nearest.index)),
                         nearest.distance);
  }
}

void DescriptorMatcher::matchToMap(const slam::MapDescriptors& map, int keyFrameId,
                                   const std::vector<std::int32_t>& candidates,
                                   std::vector<cv::DMatch>& matches, float ratio) {
  matches.clear();
  if (candidates.empty()) return;
  const std::size_t descriptorBytes = map.descriptorLength();
  // For binary rows of 32 bytes a ratio of 0.25 gives a limit of 64 differing bits; for float rows
  // the byte count has no influence.
  const float limit = properties_->distanceThreshold(descriptorBytes, ratio);

  // The candidates' rows are collected once up front, so the map is not asked for them again for
  // each observed point.
  candidateRows_.clear();
  candidateRowStarts_.clear();
  for (const std::int32_t candidate : candidates) {
    candidateRowStarts_.push_back(static_cast<int>(candidateRows_.size()));
    for (const slam::DescriptorView& view : map.descriptors(candidate)) {
      candidateRows_.push_back(view.descriptorBytes());
    }
  }
  // The extra end entry lets the last candidate use the same k + 1 lookup as the others.
  // Candidates with 2, 0 and 3 rows give starts 0, 2, 2, 5, and the second one's range is empty.
  candidateRowStarts_.push_back(static_cast<int>(candidateRows_.size()));

  const std::size_t words = descriptorBytes / 8;
  for (const std::int32_t observed : map.mapPointIdList(keyFrameId)) {
    if (!map.hasDescriptors(observed)) continue;
    Nearest nearest;
    for (const slam::DescriptorView& view : map.descriptors(observed)) {
      const std::uint8_t* row = view.descriptorBytes();
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        // A point that is also a candidate would otherwise find its own rows, normally at distance
        // 0, and hide every real neighbour.
        if (candidates[k] == observed) continue;
        const int end = candidateRowStarts_.at(k + 1);
        for (int c = candidateRowStarts_.at(k); c < end; ++c) {
          // Offers the candidate's position k rather than the row number c, because the match
          // names a map point. All rows of the observed point share one Nearest, so it yields at
          // most one match.
          nearest.offer(
              properties_->distance(row, candidateRows_[static_cast<std::size_t>(c)], words),
              static_cast<int>(k));
        }
      }
    }
    // The limit is inclusive and is tested only on the best distance.
    if (nearest.found() && nearest.distance <= limit) {
      matches.emplace_back(observed, candidates[static_cast<std::size_t>(nearest.index)],
                           nearest.distance);
    }
  }
}

cv::Mat DescriptorMatcher::debugImage(const cv::Mat& image, const DescriptorIndex&, std::uint32_t) {
  return image;
}

}  // namespace tracker
