#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_SINK_MOTION_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_SINK_MOTION_H

#include <Eigen/Core>

#include "odometry/modules/sensor_samples.h"
#include "odometry/modules/visualization_sink.h"
#include "util/rotation.h"

namespace odometry {

// The frame rate the back ends assume until they have measured one: the configured target rate,
// or 30 frames per second without one.
inline double assumedFrameRate(double targetFrameRate) {
  return targetFrameRate > 0.0 ? targetFrameRate : 30.0;
}

// Shows `sink` the device's motion at `time` as the back ends estimate it: the IMU sample corrected
// by the biases (and the accelerometer transform) and rotated by R(orientation)ᵀ.
inline void showImuMotion(VisualizationSink& sink, double time, const ImuSample& imu,
                          const Eigen::Vector4d& orientation, const Eigen::Vector3d& gyroscopeBias,
                          const Eigen::Vector3d& accelerometerTransform,
                          const Eigen::Vector3d& accelerometerBias) {
  const Eigen::Matrix3d R = util::quaternionToRotation(orientation);
  const Eigen::Vector3d angularVelocity = R.transpose() * (imu.gyroscope - gyroscopeBias);
  const Eigen::Vector3d acceleration =
      R.transpose() * accelerometerTransform.cwiseProduct(imu.accelerometer) - accelerometerBias;
  sink.addImuSample(time, angularVelocity.cast<float>(), acceleration.cast<float>());
}

// Tells `sink` (may be null) the time of the measurement of `kind` that updated the filter.
inline void showUpdateTime(VisualizationSink* sink, VisualizationUpdate kind, double time) {
  if (sink == nullptr) return;
  sink->addTask([kind, time](VisualizationRecord& record) { record.updateTime(kind) = time; });
}

}  // namespace odometry

#endif
