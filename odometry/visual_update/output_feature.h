#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_OUTPUT_FEATURE_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_OUTPUT_FEATURE_H

// The feature points that an odometry output shows. The visual update reports them, so the record
// lives here, below the output record that carries the list (odometry/core/output.h).

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace odometry {

// One feature point shown with an output.
struct OutputFeature {
  std::int32_t id = 0;    // track or map-point identifier
  std::int32_t code = 0;  // set by the back end, passed unchanged to the public feature point
  float pixelX = -1.0f;   // primary camera image; -1, -1 when not observed
  float pixelY = -1.0f;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // world coordinates, metres
};

using OutputFeatureList = std::vector<OutputFeature>;

// How the visual update obtained the point of a reported track (OutputFeature::code).
enum class OutputFeatureCode : std::int32_t {
  TRIANGULATED = 1,      // a new track, triangulated from its trail observations
  STATE_FEATURE = 2,     // a feature point of the filter state
  SLAM_MAP_POINT = 3,    // matched to a SLAM map point
  OUTLIER = 4,           // failed the outlier test
};

}  // namespace odometry

#endif
