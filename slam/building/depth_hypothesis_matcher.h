#ifndef QUORLIS_SLAM_BUILDING_DEPTH_HYPOTHESIS_MATCHER_H
#define QUORLIS_SLAM_BUILDING_DEPTH_HYPOTHESIS_MATCHER_H

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "slam/backend/ba_problem_variables.h"
#include "slam/building/keypoint_queries.h"
#include "slam/building/view_angle_selector.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class KeypointDescriptors;
}

namespace slam {

class BaProblemSelection;
class SlamMap;
struct CameraRecord;

// Pairs the keypoints of a key frame with the free keypoints of its predecessor without an
// epipolar search: every previous keypoint becomes five hypothetical map points along its ray, at
// even inverse-distance steps between the nearest and the farthest distance, kept in a private
// map; the current keypoints are matched against them by the view-angle selector with a 10° limit.
// The real map is only read.
class DepthHypothesisMatcher {
 public:
  // Reads the distance limits and the pyramid scale from `parameters` at each call.
  explicit DepthHypothesisMatcher(const odometry::Parameters& parameters);
  ~DepthHypothesisMatcher();

  // Matches {current keypoint, previous keypoint, -1, descriptor distance}, each pair once, in the
  // selector's order. `relativePose` is the previous key frame's body pose in the key frame's body
  // frame. The result stays valid until the next call.
  const std::vector<DescriptorMatch>& match(SlamMap& map, std::int32_t keyFrameId,
                                            const tracker::KeypointDescriptors& previousKeypoints,
                                            const tracker::KeypointDescriptors& keypoints,
                                            const CameraRecord& camera, float focalLength,
                                            const util::Transform& relativePose);

 private:
  const odometry::Parameters* parameters_;
  BaProblemVariables variables_;
  std::unique_ptr<BaProblemSelection> selection_;
  std::unique_ptr<SlamMap> privateMap_;
  std::vector<std::int32_t> hypothesisKeypoint_;
  std::vector<std::int32_t> candidateIds_;
  std::vector<DescriptorMatch> matches_;
  std::unique_ptr<ViewAngleSelector> viewAngleSelector_;
  KeypointQueries queries_;
  absl::flat_hash_set<std::pair<std::int32_t, std::int32_t>> seenPairs_;
};

}  // namespace slam

#endif
