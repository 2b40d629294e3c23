#ifndef QUORLIS_SLAM_BUILDING_MAP_POINT_TRIANGULATOR_H
#define QUORLIS_SLAM_BUILDING_MAP_POINT_TRIANGULATOR_H

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
class KeypointDescriptors;
}  // namespace tracker

namespace slam {

class SlamMap;
struct CameraRecord;
struct KeyFrame;

// Makes new map points for a key frame from keypoints not yet tied to a map point: between the
// key frame and its predecessor (keypoints paired by appearance through depth hypotheses, made
// one-to-one, triangulated from the two poses and checked by their reprojection), or between the
// two cameras of a stereo pair (keypoints placed at the frame set's depth, or followed into the
// second image by optical flow and triangulated over the baseline). Each new point carries its
// keypoint's descriptors with the viewing direction and log size.
//
// Reads at each call: mapPointMaxTriangulationError, triangulationMinDistance,
// triangulationMaxDistance, featurePredictionDepth, descriptorPyramidScale and the stereo flags
// stereoPredictRightPoints, stereoLocalMapAssociation, stereoPreviousKeyFrameTriangulation,
// stereoFlowOverDepth. Takes the ids of new map points from the owner's counter.
class MapPointTriangulator {
 public:
  // The stereo overlap region comes from `frameSet`'s camera layout. `nextMapPointId` and
  // `parameters` must outlive the triangulator.
  static std::unique_ptr<MapPointTriangulator> create(const tracker::FrameSet& frameSet,
                                                      std::int32_t* nextMapPointId,
                                                      const odometry::Parameters& parameters);
  virtual ~MapPointTriangulator() = default;

  // Map points from pairs of a previous and a current keypoint of `camera`; `relativePose` is the
  // previous key frame's body pose in the key frame's body frame. A negative previousKeyFrameId
  // gives the previous key frame no observations. Returns the number of new map points; 0 without
  // a baseline.
  virtual std::int64_t triangulateWithPrevious(
      SlamMap& map, const CameraRecord& camera, std::int32_t previousKeyFrameId,
      std::int32_t keyFrameId, const tracker::KeypointDescriptors& previousKeypoints,
      const tracker::KeypointDescriptors& keypoints, const util::Transform& relativePose,
      float focalLength) = 0;
  // Map points from the keypoints of the left camera `camera` through the right camera
  // `camera2`. `freeKeypoints` receives the keypoints that the restricted modes leave to other
  // steps; `keypointMapPoints` one entry per keypoint: the id of the map point made from it, or -1.
  // Returns the number of new map points.
  virtual std::int64_t triangulateStereo(SlamMap& map, const tracker::FrameSet& frameSet,
                                         const CameraRecord& camera, const CameraRecord& camera2,
                                         const tracker::KeypointDescriptors& keypoints,
                                         float focalLength,
                                         tracker::KeypointDescriptors& freeKeypoints,
                                         std::vector<std::int32_t>& keypointMapPoints,
                                         const KeyFrame& keyFrame) = 0;
  // The first image, sharing its pixels: nothing is drawn.
  virtual cv::Mat debugImage(const cv::Mat& image, const cv::Mat& secondImage) const = 0;
};

}  // namespace slam

#endif
