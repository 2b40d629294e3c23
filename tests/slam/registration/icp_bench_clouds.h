#ifndef QUORLIS_TESTS_SLAM_REGISTRATION_ICP_BENCH_CLOUDS_H
#define QUORLIS_TESTS_SLAM_REGISTRATION_ICP_BENCH_CLOUDS_H

// The inputs of the registration benchmark: two rendered room clouds as key frames, and the same
// clouds as the registration layer prepares them (0.05 m grid, world coordinates), in plain
// matrices for the other libraries; and the layer's own kd-tree behind a small interface.

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "slam/map/key_frame.h"
#include "util/transform.h"

namespace test_support {

struct IcpBenchClouds {
  slam::KeyFrame first;
  // Placed 5 cm and 3 degrees off its true pose.
  slam::KeyFrame second;
  util::Transform secondTruth;
  // Thinned, in world coordinates (the second at its start pose), one column per point.
  Eigen::Matrix3Xf referencePositions;
  Eigen::Matrix3Xf referenceNormals;
  Eigen::Matrix3Xf readingPositions;
  Eigen::Matrix3Xf readingNormals;
};

// Made once.
const IcpBenchClouds& icpBenchClouds();

// The registration layer's kd-tree over the columns of `targets`.
class OwnNearestNeighbours {
 public:
  explicit OwnNearestNeighbours(const Eigen::Matrix3Xf& targets);
  ~OwnNearestNeighbours();
  // Index of the nearest target.
  std::int64_t nearest(const Eigen::Vector3f& point) const;

 private:
  struct Index;
  std::unique_ptr<Index> index_;
};

}  // namespace test_support

#endif
