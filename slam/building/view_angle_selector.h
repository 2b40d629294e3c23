#ifndef QUORLIS_SLAM_BUILDING_VIEW_ANGLE_SELECTOR_H
#define QUORLIS_SLAM_BUILDING_VIEW_ANGLE_SELECTOR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "slam/map/descriptor_match.h"
#include "tracker/descriptors/map_descriptors.h"

namespace odometry {
struct Parameters;
}

namespace slam {

class SlamMap;
struct CameraRecord;
struct KeyFrame;
struct MapPoint;

// One descriptor offered for matching against map points.
struct DescriptorQuery {
  // Pixel of the feature in the camera image.
  float x = 0.0f;
  float y = 0.0f;
  // Group key chosen by the caller (a keypoint index, a map-point id): consecutive queries with
  // equal ids are one feature with several descriptors.
  std::int32_t id = 0;
  // The descriptor, with the direction it was seen from ((0, 0, 0) unknown) and its log size
  // (-1 unknown).
  DescriptorView descriptor;
};

// Pairs a key frame's features with map points by direction and appearance. The candidates'
// directions from the camera are filed in a grid over their stereographic image; each query group
// looks only at the candidates whose direction lies within the angle limit of its bearing, and
// compares descriptors only between those seen at a similar scale and from a similar direction.
// The best distance per (group, map point) within the descriptor kind's limit is proposed; the
// proposals come out sorted by distance, optionally made one-to-one.
//
// The angle limit (default 2°) and the distance fraction are read at creation; setAngle changes
// the limit for later calls. Not safe for concurrent use.
class ViewAngleSelector {
 public:
  using Filter = std::function<bool(const MapPoint&)>;

  // Reads the angle limit, the descriptor-distance fraction and the descriptor type of the SLAM
  // group; `parameters` must outlive the selector.
  static std::unique_ptr<ViewAngleSelector> create(const odometry::Parameters& parameters);
  virtual ~ViewAngleSelector() = default;

  // Replaces `out` with the proposals for `queries` (grouped by id) among `candidates` that
  // `filter` accepts, seen from `keyFrame.pose` through `camera`. With `uniqueAssignment` every
  // group and every map point occur at most once, the lowest distance winning, ties going to the
  // earlier proposal. Unknown candidate ids throw the map's lookup error.
  virtual void match(const SlamMap& map, const KeyFrame& keyFrame, const CameraRecord& camera,
                     const std::vector<std::int32_t>& candidates,
                     const std::vector<DescriptorQuery>& queries, const Filter& filter,
                     bool uniqueAssignment, std::vector<DescriptorMatch>& out) = 0;
  // Sets the angle limit in degrees; returns its new cosine.
  virtual double setAngle(double degrees) = 0;
  // The selector keeps no tracks: always false.
  virtual bool isTrackedMapPoint(std::int32_t mapPointId) const = 0;
  // The image, sharing its pixels: the selector draws nothing.
  virtual cv::Mat debugImage(const cv::Mat& image) const = 0;
};

}  // namespace slam

#endif
