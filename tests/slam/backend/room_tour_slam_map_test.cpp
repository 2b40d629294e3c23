/*
 * Builds one room tour map with noise, displaced observations and perturbations switched on, and
 * checks it against the truth stored beside it. Pose errors compare the map's perturbed poses with
 * the true ones. Pixel errors are computed from the true poses and points instead, so they show
 * only the noise and the displacements, whatever the perturbation did to the map.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/map_queries.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/room_tour_slam_map.h"

namespace slam {
namespace {

// The pixel error of an observation entry against the true geometry.
double pixelError(const test_support::RoomTourSlamMap& room, std::int32_t keyFrameId,
                  std::int32_t pointId, const ObservationEntry& entry) {
  const SlamMap& map = *room.map;
  // The inverse of the key frame's true pose is applied first and the camera's extrinsic second,
  // which takes a world point into the camera's frame.
  const util::Transform worldToCamera =
      util::Transform::compose(map.camera(entry.cameraId).transform,
                               util::Transform::inverse(room.truePoses.at(keyFrameId)));
  const Eigen::Vector3d x =
      worldToCamera.translation + worldToCamera.rotation * room.truePoints.at(pointId);
  Eigen::Vector2f truePixel;
  Eigen::Vector2f observedPixel;
  EXPECT_TRUE(map.camera(entry.cameraId).model->projectToPixel(x, truePixel));
  // The entry holds model coordinates, so it is turned into pixels before the two are compared.
  EXPECT_TRUE(
      map.camera(entry.cameraId).model->modelToPixel({entry.x, entry.y}, observedPixel));
  return (truePixel - observedPixel).cast<double>().norm();
}

// The fixture's map is consistent, every landmark is seen by two key frames or more, the pixel
// noise and the displaced share are as asked, and the perturbation leaves the first pose and the
// odometry poses at the truth.
TEST(RoomTourSlamMap, HoldsTheAskedSceneWithItsTruth) {
  test_support::RoomTourMapOptions options;
  options.outlierFraction = 0.02;
  options.positionPerturbation = 0.05;
  options.rotationPerturbation = 2.0 * M_PI / 180.0;
  options.pointPerturbation = 0.1;
  options.inertialStates = true;
  options.relativePoseConstraints = true;
  const test_support::RoomTourSlamMap room =
      test_support::buildRoomTourSlamMap(odometry::Parameters(), options);
  SlamMap& map = *room.map;
  MapQueries::create()->checkConsistency(map);

  EXPECT_EQ(map.keyFrameCount(), 30u);
  EXPECT_EQ(map.cameraCount(), 2u);
  EXPECT_EQ(map.mapPointCount(), 400u);
  EXPECT_EQ(map.inertialStateCount(), 30u);
  EXPECT_TRUE(map.hasConstraint(29, 30));
  for (const auto& [id, point] : map.mapPoints()) EXPECT_GE(map.observerCount(id), 2u) << id;

  std::vector<double> inlierErrors;
  std::size_t stereoObservations = 0;
  for (const auto& [keyFrameId, keyFrame] : map.keyFrames()) {
    const auto [position, rotation] =
        test_support::poseError(keyFrame.pose, room.truePoses.at(keyFrameId));
    if (keyFrameId == 1) {
      EXPECT_EQ(position, 0.0);
    } else {
      // The perturbation has a fixed size and varies only in direction, hence the tight tolerance
      // for each key frame but the first.
      EXPECT_NEAR(position, 0.05, 1e-9);
      EXPECT_NEAR(rotation, 2.0 * M_PI / 180.0, 1e-9);
    }
    EXPECT_EQ(keyFrame.odometryPose, room.truePoses.at(keyFrameId));
    for (const Observation& observation : map.observationsOf(keyFrameId)) {
      stereoObservations += observation.entries.size() == 2 ? 1 : 0;
      const bool displaced =
          room.displacedObservations.count({keyFrameId, observation.mapPointId}) != 0;
      for (std::size_t e = 0; e < observation.entries.size(); ++e) {
        const double error =
            pixelError(room, keyFrameId, observation.mapPointId, observation.entries[e]);
        // Only the first entry of a displaced observation is moved; its second one carries plain
        // noise and counts among the inliers.
        if (displaced && e == 0) {
          EXPECT_GT(error, 17.0);
          EXPECT_LT(error, 53.0);
        } else {
          inlierErrors.push_back(error);
        }
      }
    }
  }
  const double share = static_cast<double>(room.displacedObservations.size()) /
                       static_cast<double>(room.observationCount);
  EXPECT_NEAR(share, 0.02, 0.01);
  EXPECT_GT(stereoObservations, room.observationCount / 2);
  // |noise| of a 2-D Gaussian of 0.5 px per axis: median 0.59 px.
  EXPECT_NEAR(test_support::quantile(inlierErrors, 0.5), 0.59, 0.05);
}

}  // namespace
}  // namespace slam
