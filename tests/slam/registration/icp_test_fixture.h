/*
 * Gives registration tests a small map of linked key frames and an ICP object that works over it.
 * A test fills the map through chain(), may adjust parameters and attach clouds from cloudOf(),
 * and then calls icp(), which builds the registration object on first use. Map, queries and ICP
 * object live as long as the fixture, so each test starts from a fresh map.
 */
#ifndef QUORLIS_TESTS_SLAM_REGISTRATION_ICP_TEST_FIXTURE_H
#define QUORLIS_TESTS_SLAM_REGISTRATION_ICP_TEST_FIXTURE_H

#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "slam/registration/internal/icp_registration.h"

namespace slam {

inline util::Transform poseOf(const Eigen::Vector3d& translation, double yaw) {
  return util::Transform::make(translation,
                               Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
}

inline std::shared_ptr<KeyFramePointCloud> cloudOf(const std::vector<Eigen::Vector3f>& points,
                                                   const std::vector<Eigen::Vector3f>& normals = {}) {
  auto cloud = std::make_shared<KeyFramePointCloud>();
  cloud->points = points;
  cloud->normals = normals;
  return cloud;
}

// A map of linked key frames with constraints along the chain, and an ICP object over it.
class IcpFixture : public ::testing::Test {
 protected:
  IcpFixture() : map(SlamMap::create()), queries(MapQueries::create()) {}

  IcpRegistration& icp() {
    // Parameters are handed over at the first call, so a test sets them before that; later calls
    // return the same object.
    if (!icp_) icp_ = std::make_unique<IcpRegistration>(parameters, queries.get());
    return *icp_;
  }

  // Key frames 1..count, one second apart, at the given poses; constraints (k − 1, k) hold the
  // relative poses of `measuredPoses` (the stored poses when empty).
  void chain(const std::vector<util::Transform>& poses,
             const std::vector<util::Transform>& measuredPoses = {}) {
    // A non-empty measuredPoses needs at least as many entries as poses, because both are indexed
    // by id - 1.
    const auto& measured = measuredPoses.empty() ? poses : measuredPoses;
    for (std::int32_t id = 1; id <= static_cast<std::int32_t>(poses.size()); ++id) {
      KeyFrame* keyFrame = map->beginKeyFrame(id);
      keyFrame->time = id;
      keyFrame->pose = poses[static_cast<std::size_t>(id - 1)];
      if (id > 1) {
        map->setPreviousKeyFrame(id, id - 1);
        // Pure translations at x = 1 and x = 3 store -2: the earlier pose seen from the later one.
        map->addConstraint(id - 1, id).setRelativePose(
            util::Transform::inverse(measured[static_cast<std::size_t>(id - 1)]) *
                measured[static_cast<std::size_t>(id - 2)],
            {});
      }
      map->commitPendingKeyFrame();
    }
  }

  KeyFrame& keyFrame(std::int32_t id) { return map->keyFrame(id, false); }

  odometry::Parameters parameters;
  std::unique_ptr<SlamMap> map;
  std::unique_ptr<MapQueries> queries;

 private:
  // Declared after queries, so it is destroyed first and its raw pointer never outlives the
  // target.
  std::unique_ptr<IcpRegistration> icp_;
};

}  // namespace slam

#endif
