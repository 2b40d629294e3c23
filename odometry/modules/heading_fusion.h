#ifndef QUORLIS_ODOMETRY_MODULES_HEADING_FUSION_H
#define QUORLIS_ODOMETRY_MODULES_HEADING_FUSION_H

#include <memory>

#include <Eigen/Core>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

struct Parameters;

// What to do with one heading sample. When `valid` is false every other field is zero.
struct HeadingMeasurement {
  bool valid = false;
  double time = 0.0;
  float heading = 0.0f;  // the sample's heading, degrees
  double variance = 0.0;
  // Re-orient the pose instead of updating its heading: the filter's yaw is not trusted.
  bool resetOrientation = false;
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();  // with resetOrientation
};

// Turns compass headings of the device's forward axis (`imuForward`) into heading measurements. A
// heading more than 75 degrees away from the filter's is dropped, unless ten such come in a row:
// the tenth gives the orientation turned about the vertical so that the forward axis points along
// the heading. Samples while the forward axis is (nearly) vertical are ignored.
class HeadingFusion {
 public:
  // Keeps a reference to `parameters`, which must outlive the module. The noise model has the
  // nominal interval 1 s and the variance `headingVariance`.
  static std::unique_ptr<HeadingFusion> create(const Parameters& parameters);
  virtual ~HeadingFusion();

  // `orientation` is the filter's orientation of the pose the heading refers to.
  virtual HeadingMeasurement measurement(const HeadingSample& sample,
                                         const Eigen::Vector4d& orientation) = 0;
};

}  // namespace odometry

#endif
