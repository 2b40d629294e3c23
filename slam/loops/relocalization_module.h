#ifndef QUORLIS_SLAM_LOOPS_RELOCALIZATION_MODULE_H
#define QUORLIS_SLAM_LOOPS_RELOCALIZATION_MODULE_H

#include <memory>

#include <opencv2/core/mat.hpp>

namespace odometry {
struct SlamParameters;
}

namespace slam {

class LandmarkVisibility;
class SlamMap;
struct CameraRecord;
struct LoopCandidate;

// Re-localises the pending key frame against the whole map (LandmarkVisibility::detectInMap) and,
// when that finds pairs, moves it there: its pose and odometry pose become the found pose, it gets
// one odometry-pose prior (kind 3) if it has none, and the map points only it observes move with
// it along their observation rays.
class RelocalizationModule {
 public:
  // `landmarkVisibility` must outlive the module; the parameters are not read.
  static std::unique_ptr<RelocalizationModule> create(LandmarkVisibility& landmarkVisibility,
                                                      const odometry::SlamParameters& parameters);
  virtual ~RelocalizationModule() = default;

  // True when the pending key frame was moved; `candidate` then holds the matched key frame and
  // pairs as after a detection. A map without a pending key frame is an internal consistency
  // failure.
  virtual bool relocalize(SlamMap& map, const CameraRecord& camera, LoopCandidate& candidate) = 0;
  virtual cv::Mat debugImage(const cv::Mat& image) const = 0;
};

}  // namespace slam

#endif
