/*
 * Renders one room from two camera poses, moves the second key frame's pose off its true value,
 * and has IcpRegistration prepare both clouds, whose columns are then copied into plain matrices.
 * Separately, OwnNearestNeighbours wraps a slam::PointIndex and a result buffer to answer single
 * nearest-point queries.
 */
#include "tests/slam/registration/icp_bench_clouds.h"

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "parameters/parameters.h"
#include "slam/map/map_queries.h"
#include "slam/registration/internal/icp_registration.h"
#include "slam/registration/internal/nearest_neighbours.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/room_clouds.h"

namespace test_support {

const IcpBenchClouds& icpBenchClouds() {
  // Initialised on the first call, under the language's own lock; later calls return the same
  // object.
  static const IcpBenchClouds result = [] {
    IcpBenchClouds c;
    const StereoRig rig = eurocStereoRig();
    const Scene scene = roomScene();
    RoomCloudOptions options;
    options.pixelStep = 3;
    options.maxRange = 8.0;
    // A fixed seed makes runs repeatable. Both renderings draw from this one generator, so
    // swapping them would change both clouds.
    std::mt19937_64 random(1);
    const auto look = [](const Eigen::Vector3d& eye, const Eigen::Vector3d& target) {
      const Eigen::Isometry3d pose = lookAt(eye, target, Eigen::Vector3d(0, 0, -1));
      return util::Transform::make(pose.translation(), Eigen::Quaterniond(pose.linear()));
    };
    c.first.id = 1;
    c.second.id = 2;
    c.first.pose = look({-1.0, -1.0, 1.5}, {4.0, 3.0, 0.8});
    c.secondTruth = look({-0.8, -1.1, 1.55}, {4.0, 3.3, 0.8});
    c.first.pointCloud = renderRoomCloud(scene, *rig.cameras[0], util::Transform::identity(),
                                         c.first.pose, options, random);
    // Rendered from the true pose, while second.pose is set to a displaced one below. That
    // mismatch is what a registration has to undo.
    c.second.pointCloud = renderRoomCloud(scene, *rig.cameras[0], util::Transform::identity(),
                                          c.secondTruth, options, random);
    // unitOrthogonal() has length 1, so the shift below is exactly 0.05 m, at right angles to the
    // rotation axis.
    const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, 3).normalized();
    c.second.pose = util::Transform::make(
        c.secondTruth.translation + 0.05 * axis.unitOrthogonal(),
        (Eigen::Quaterniond(Eigen::AngleAxisd(3.0 * M_PI / 180, axis)) * c.secondTruth.rotation)
            .normalized());
    odometry::Parameters parameters;
    parameters.slam.icpVoxelSize = 0.05f;
    const auto queries = slam::MapQueries::create();
    slam::IcpRegistration icp(parameters, queries.get());
    const slam::PointSet reference = icp.keyFrameCloud(c.first, c.first.pose);
    const slam::PointSet reading = icp.keyFrameCloud(c.second, c.second.pose);
    c.referencePositions = reference.positions;
    c.referenceNormals = reference.normals;
    c.readingPositions = reading.positions;
    c.readingNormals = reading.normals;
    return c;
  }();
  return result;
}

struct OwnNearestNeighbours::Index {
  slam::PointIndex index;
  // Reused by each query, which writes to it although nearest() is const: two threads must not
  // query the same object at once.
  mutable std::vector<slam::NeighbourMatch> matches;
};

OwnNearestNeighbours::OwnNearestNeighbours(const Eigen::Matrix3Xf& targets)
    : index_(new Index{slam::PointIndex(targets), {}}) {}

// Defined here because unique_ptr needs the complete Index to delete it, and the header only
// declares that type.
OwnNearestNeighbours::~OwnNearestNeighbours() = default;

std::int64_t OwnNearestNeighbours::nearest(const Eigen::Vector3f& point) const {
  // The largest float as the limit keeps distance from ruling out a target. An empty result
  // becomes -1, as front() would be undefined.
  index_->index.nearest(point, 1, std::numeric_limits<float>::max(), index_->matches);
  return index_->matches.empty() ? -1 : index_->matches.front().index;
}

}  // namespace test_support
