#ifndef QUORLIS_SLAM_LOOPS_HYPOTHESIS_ESTIMATOR_H
#define QUORLIS_SLAM_LOOPS_HYPOTHESIS_ESTIMATOR_H

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "slam/map/descriptor_match.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class DebugSink;
class SlamMap;
struct CameraRecord;
struct KeyFrame;

// The outcome of one camera-pose estimate from map-point pairs.
struct PoseHypothesis {
  // One pair as the debug sink sees it.
  struct PairDiagnostic {
    Eigen::Vector3f candidatePosition = Eigen::Vector3f::Zero();
    Eigen::Vector3f currentPosition = Eigen::Vector3f::Zero();
    // The candidate moved by the correction: the key frame's camera-to-world transform composed
    // with the estimate.
    Eigen::Vector3f correctedCandidate = Eigen::Vector3f::Zero();
    std::int32_t inlier = 0;
  };

  // World to camera; identity after a reset and after a failed estimate.
  util::Transform pose = util::Transform::identity();
  // The absolute-pose estimate reported success (by its refinement or its 3-D alignment).
  bool success = false;
  // Filled only with a debug sink.
  std::vector<PairDiagnostic> pairDiagnostics;
  std::array<float, 16> inverseTransform{};
  std::vector<std::int32_t> inliers;
  // The estimate's two single-precision camera-to-world matrices, column by column.
  std::array<float, 32> uncertainty{};
  // refinedByDls, alignedIn3d.
  std::array<std::uint8_t, 2> flags{};

  void reset();
};

// Verifies pairs (current point of a key frame, earlier map point) by estimating the key frame's
// camera pose from them: the current point's observation gives the image point, the earlier
// point's position the world point. The pairs are sorted by descriptor distance, so that PROSAC
// draws the best first, and pruned to the inliers of an accepted estimate, each map point keeping
// its lowest-distance pair. An estimate is accepted with at least the SLAM group's
// loopMinFirstMatches inliers; otherwise the pair list is emptied.
class HypothesisEstimator {
 public:
  // `parameters` and `debugSink` (may be null) must outlive the estimator.
  static std::unique_ptr<HypothesisEstimator> create(const odometry::Parameters& parameters,
                                                     DebugSink* debugSink);
  virtual ~HypothesisEstimator() = default;

  // Estimates the world-to-camera pose of `camera` on `keyFrame` from `pairs` (query: current
  // point, mapPointId: candidate) into `hypothesis`, and keeps only the verified pairs. Pairs
  // whose observation is not in `camera` or cannot be unprojected take no part. Unknown ids throw
  // the map's lookup error, an observation without entries std::out_of_range.
  virtual void estimate(SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                        std::vector<DescriptorMatch>& pairs, PoseHypothesis& hypothesis) = 0;
};

}  // namespace slam

#endif
