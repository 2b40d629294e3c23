/*
 * Checks pointFromDepth, which turns an observation's pixel and distance into a world point, by
 * going the reverse way: world to body through the inverse pose, body to camera, then projection
 * onto the pixel. The fixture's map holds one usable camera and two that can give no ray. Refusals
 * come in two forms, false with the output untouched and exceptions, and the tests pin which input
 * leads to which.
 */
#include "slam/frames/depth_point.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "camera/slam_camera_model.h"
#include "slam/map/slam_map.h"
#include "tests/support/error_text.h"

namespace slam {
namespace {

using test_support::errorOf;

constexpr double kFocal = 400.0;

class PointFromDepthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CameraRecord& record = map->addCamera(3);
    const double intrinsics[4] = {kFocal, kFocal, 320.0, 240.0};
    record.model = createCameraModel(kPinholeModelKind, intrinsics, 4);
    // Body to camera: a camera turned about x and shifted.
    record.transform =
        util::Transform::make(Eigen::Vector3d(0.1, -0.02, 0.03),
                              Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX())));
    // With zero focal lengths the camera has a model, but no ray can be worked out from a pixel.
    const double flat[4] = {0.0, 0.0, 320.0, 240.0};
    map->addCamera(4).model = createCameraModel(kPinholeModelKind, flat, 4);
    map->addCamera(5);  // no model
  }

  Observation observationAt(std::int32_t cameraId, float u, float v, float distance) {
    Observation observation;
    observation.distance = distance;
    observation.entries.push_back({cameraId, u, v});
    return observation;
  }

  std::unique_ptr<SlamMap> map = SlamMap::create();
  const util::Transform pose = util::Transform::make(
      Eigen::Vector3d(1.0, 2.0, -0.5),
      Eigen::Quaterniond(Eigen::AngleAxisd(1.1, Eigen::Vector3d(0.3, -0.4, 0.866).normalized())));
};

TEST_F(PointFromDepthTest, PlacesThePointAtItsDistanceAlongTheFirstEntrysRay) {
  Observation observation = observationAt(3, 500.0f, 100.0f, 2.5f);
  // Camera 4 can give no ray, so a call that used this entry would fail.
  observation.entries.push_back({4, 0.0f, 0.0f});  // later entries play no part
  Eigen::Vector3d world;
  ASSERT_TRUE(pointFromDepth(observation, pose, *map, world));

  // Back into the camera: the point lies 2.5 m from its centre and projects onto the pixel.
  const CameraRecord& camera = map->camera(3);
  const Eigen::Vector3d inCamera = util::transformPoint(
      camera.transform, util::transformPoint(util::Transform::inverse(pose), world));
  // The distance is measured along the ray, not along the optical axis. Here the ray is (0.45,
  // -0.35, 1), of length about 1.151, so z is only about 2.172 m.
  EXPECT_NEAR(inCamera.norm(), 2.5, 1e-9);
  EXPECT_NEAR(kFocal * inCamera.x() / inCamera.z() + 320.0, 500.0, 1e-6);
  EXPECT_NEAR(kFocal * inCamera.y() / inCamera.z() + 240.0, 100.0, 1e-6);

  // Distance 0 is the camera's own position in the world.
  ASSERT_TRUE(pointFromDepth(observationAt(3, 500.0f, 100.0f, 0.0f), pose, *map, world));
  // The camera's origin is taken back to the body and then to the world. The pixel does not matter
  // at distance 0, which counts as a real distance.
  const Eigen::Vector3d centre = util::transformPoint(
      pose,
      util::transformPoint(util::Transform::inverse(camera.transform), Eigen::Vector3d::Zero()));
  EXPECT_NEAR((world - centre).norm(), 0.0, 1e-12);
}

TEST_F(PointFromDepthTest, NoDistanceOrNoBearingLeavesTheOutputAlone) {
  const Eigen::Vector3d untouched(7.0, 8.0, 9.0);
  struct Case {
    const char* name;
    Observation observation;
  };
  const Case cases[] = {
      {"no distance", observationAt(3, 1.0f, 2.0f, -1.0f)},
      {"zero focal length", observationAt(4, 1.0f, 2.0f, 1.0f)},
      {"camera without a model", observationAt(5, 1.0f, 2.0f, 1.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Vector3d out = untouched;
    EXPECT_FALSE(pointFromDepth(c.observation, pose, *map, out));
    EXPECT_EQ(out, untouched);
  }

  Eigen::Vector3d out = untouched;
  Observation withoutEntries;
  withoutEntries.distance = 1.0f;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { pointFromDepth(withoutEntries, pose, *map, out); }),
            "Quorlis error: x:1301");
  withoutEntries.distance = -1.0f;
  EXPECT_FALSE(pointFromDepth(withoutEntries, pose, *map, out)) << "no distance is asked first";
  // An id that the map does not hold throws, unlike camera 5 above, which exists without a model
  // and gives false.
  EXPECT_THROW(pointFromDepth(observationAt(9, 1.0f, 2.0f, 1.0f), pose, *map, out),
               std::out_of_range);
}

}  // namespace
}  // namespace slam
