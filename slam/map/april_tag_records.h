#ifndef QUORLIS_SLAM_MAP_APRIL_TAG_RECORDS_H
#define QUORLIS_SLAM_MAP_APRIL_TAG_RECORDS_H

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "util/transform.h"

namespace slam {

// An AprilTag marker of the map, one per tag id.
struct AprilTagMarker {
  std::int32_t id = 0;
  util::Transform tagToWorld = util::Transform::identity();
  // The tag's corners in world coordinates: four when the tag has a definition, else none.
  std::vector<Eigen::Vector3d> corners;

  void assign(const AprilTagMarker& source) { *this = source; }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// A detection of a tag in one camera of one key frame.
struct AprilTagDetection {
  std::int32_t tagId = -1;
  std::int32_t cameraIndex = -1;
  // Camera to tag; the identity unless `hasPose`.
  util::Transform tagPose = util::Transform::identity();
  // The four tag corners in the image.
  std::vector<Eigen::Vector2f> corners;
  bool hasDepths = false;
  // One per corner when `hasDepths`.
  std::vector<float> depths;
  // The detection passed the marker module's verification.
  bool verified = false;
  // Size of the tag's definition; 0 when the tag has none.
  float markerSize = 0.0f;
  // `tagPose` comes from a pose estimate.
  bool hasPose = false;
  // Image position of the tag's centre.
  float centerX = 0.0f;
  float centerY = 0.0f;

  void assign(const AprilTagDetection& source) { *this = source; }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace slam

#endif
