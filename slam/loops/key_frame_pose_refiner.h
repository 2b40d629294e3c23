#ifndef QUORLIS_SLAM_LOOPS_KEY_FRAME_POSE_REFINER_H
#define QUORLIS_SLAM_LOOPS_KEY_FRAME_POSE_REFINER_H

#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

namespace odometry {
struct Parameters;
}

namespace slam {

class SlamMap;
struct KeyFrame;

// Refines a new key frame's pose in a private copy of the map: the key frame is the only free
// variable, tied to its fixed predecessor by the constraints and priors the problem builder
// derives, and (unless only constraints are asked for) to its map points that at least two key
// frames observe and that have descriptors, all held fixed. Its observations that the solution
// shows to be reprojection outliers are then removed from the live map. A key frame with an
// absolute pose sample (kind 1) instead has every key frame re-solved and written back with
// 0.01 m / 1° thresholds.
//
// Settings (SLAM group, read at each call): poseRefinerLocalMap (true; false leaves the map
// points out and keeps the odometry priors), baMinMapPoints and poseRefinerMinInliers (10 each).
// Not safe for concurrent use.
class KeyFramePoseRefiner {
 public:
  // `parameters` must outlive the refiner.
  static std::unique_ptr<KeyFramePoseRefiner> create(const odometry::Parameters& parameters);
  virtual ~KeyFramePoseRefiner() = default;

  // True when `keyFrame` (a record of `map`) got a new pose. A solver failure, too few map points
  // or too few inliers leave the pose as it was; removed outlier observations stay removed.
  virtual bool refine(SlamMap& map, KeyFrame& keyFrame, bool constraintsOnly) = 0;
  // The image, sharing its pixels: the refiner draws nothing.
  virtual cv::Mat debugImage(const SlamMap& map, const cv::Mat& image,
                             const KeyFrame& keyFrame) const = 0;
  // The refiner keeps no tracks: always false.
  virtual bool isTrackedMapPoint(std::int32_t mapPointId) const = 0;
  // Whether the last refinement with an outlier step removed the key frame's observation of it.
  virtual bool isRejectedMapPoint(std::int32_t mapPointId) const = 0;
};

}  // namespace slam

#endif
