/*
 * Copies every pose and point it is handed into two vectors, in call order, so that a test can
 * look at them afterwards. The style pointer is read during the call and must not be null.
 */
#ifndef QUORLIS_TESTS_SLAM_MARGINALIZATION_RECORDING_SINK_H
#define QUORLIS_TESTS_SLAM_MARGINALIZATION_RECORDING_SINK_H

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "slam/marginalization/map_view_sink.h"

namespace test_support {

// Keeps what a map view publishes.
struct RecordingSink : slam::MapViewSink {
  struct Pose {
    std::int32_t id;
    Eigen::Matrix4d pose;
    std::int32_t style;
    double time;
  };
  struct Point {
    std::int32_t id;
    Eigen::Vector3d position;
    std::int32_t style;
  };

  void pose(std::int32_t id, const Eigen::Matrix4d& pose, const std::int32_t* style,
            double time) override {
    poses.push_back({id, pose, *style, time});
  }
  void point(std::int32_t id, const double* position, const std::int32_t* style) override {
    // Reads three consecutive doubles and copies them, so the caller's array need not outlive the
    // call.
    points.push_back({id, Eigen::Vector3d(position[0], position[1], position[2]), *style});
  }

  std::vector<Pose> poses;
  std::vector<Point> points;
};

}  // namespace test_support

#endif
