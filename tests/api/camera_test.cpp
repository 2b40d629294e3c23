/*
 * Checks projection and unprojection on one 640x480 pinhole setup, with focal lengths 500 and 510
 * and principal point (320, 240), so expected numbers can be worked out by hand. The public camera
 * is tested first, then a wrapper that rescales an internal camera model to another image size,
 * then a subclass with replaced intrinsics. The last tests put the same camera at a world pose and
 * check the transforms built on it. Camera z points forward and pixel y grows downward, which
 * explains the signs in the expected matrices.
 */
#include "camera/camera.h"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "api/internal_api.h"
#include "camera/public_camera.h"
#include "quorlis/camera.h"
#include "tests/support/camera_fixtures.h"

namespace {

using quorlis::Camera;
using quorlis::Matrix3d;
using quorlis::Matrix4d;
using quorlis::PixelCoordinates;
using quorlis::Vector3d;

// The skew of 3 and the bottom row of ones are deliberately not what a pinhole matrix holds, so a
// builder that copied the matrix through would fail the first test.
const Matrix3d kIntrinsics = {{{500, 3, 320}, {0, 510, 240}, {1, 1, 1}}};

std::unique_ptr<Camera> pinhole640x480() { return Camera::buildPinhole(kIntrinsics, 640, 480); }

// Same focal lengths and principal point as kIntrinsics, but as the internal model that the
// InternalAPI wrappers take; the principal point stays (320, 240) whatever size is passed.
std::shared_ptr<const tracker::Camera> pinholeModel(int width, int height) {
  return tracker::createCamera(
      test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 500, 510, 320, 240), width,
      height);
}

void expectMatrixNear(const Matrix4d& actual, const Matrix4d& expected, double tolerance) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(actual[r][c], expected[r][c], tolerance) << "element " << r << ", " << c;
    }
  }
}

TEST(Camera, BuildPinholeReadsOnlyFocalLengthsAndPrincipalPoint) {
  const Matrix3d expected = {{{500, 0, 320}, {0, 510, 240}, {0, 0, 1}}};
  EXPECT_EQ(pinhole640x480()->getIntrinsicMatrix(), expected);
}

TEST(Camera, OpenGlProjectionOfPinhole) {
  // With near 0.1 and far 100: 2*500/640 = 1.5625, -2*510/480 = -2.125, (far+near)/(far-near) =
  // 100.1/99.9 and -2*far*near/(far-near) = -20/99.9. The last row copies z into w, positive
  // because the camera looks along +z.
  const Matrix4d expected = {
      {{1.5625, 0, 0, 0}, {0, -2.125, 0, 0}, {0, 0, 100.1 / 99.9, -20 / 99.9}, {0, 0, 1, 0}}};
  expectMatrixNear(pinhole640x480()->getProjectionMatrixOpenGL(0.1, 100), expected, 1e-12);
}

TEST(Camera, OpenGlProjectionMapsPixelsAndDepthsToClipSpace) {
  const std::unique_ptr<Camera> camera = pinhole640x480();
  const Matrix4d p = camera->getProjectionMatrixOpenGL(0.5, 20);
  // A point seen at pixel (u, v) and depth z lands at normalised (2u/w - 1, 1 - 2v/h).
  struct Case {
    // ndcZ is -1 on the near plane and 1 on the far plane; 0 marks a case whose depth is not
    // checked. Depth 3 does not map to 0 here but to about 0.71.
    double u, v, z, ndcZ;
  };
  for (const Case& c : {Case{0, 0, 0.5, -1}, Case{640, 480, 20, 1}, Case{100, 300, 3, 0}}) {
    // Inverts the pinhole equations: pixel (0, 0) at depth 0.5 gives x = -0.32, and 1.5625 * -0.32
    // / 0.5 = -1, the left edge.
    const double x = (c.u - 320) / 500 * c.z, y = (c.v - 240) / 510 * c.z;
    double clip[4];
    for (int r = 0; r < 4; ++r) clip[r] = p[r][0] * x + p[r][1] * y + p[r][2] * c.z + p[r][3];
    EXPECT_NEAR(clip[3], c.z, 1e-12);
    EXPECT_NEAR(clip[0] / clip[3], 2 * c.u / 640 - 1, 1e-12);
    EXPECT_NEAR(clip[1] / clip[3], 1 - 2 * c.v / 480, 1e-12);
    if (c.ndcZ != 0) {
      EXPECT_NEAR(clip[2] / clip[3], c.ndcZ, 1e-12);
    }
  }
}

TEST(Camera, PinholeRaysAndPixels) {
  const std::unique_ptr<Camera> camera = pinhole640x480();
  // Starts from values no correct result has, so an output left unwritten is caught.
  Vector3d ray{9, 9, 9};
  EXPECT_TRUE(camera->pixelToRay({320, 240}, ray));
  EXPECT_EQ(ray.x, 0);
  EXPECT_EQ(ray.y, 0);
  EXPECT_EQ(ray.z, 1);

  ASSERT_TRUE(camera->pixelToRay({0, 0}, ray));
  EXPECT_NEAR(std::sqrt(ray.x * ray.x + ray.y * ray.y + ray.z * ray.z), 1, 1e-15);
  PixelCoordinates pixel{-1, -1};
  ASSERT_TRUE(camera->rayToPixel(ray, pixel));
  // Pixels are stored in single precision, hence a far looser tolerance than for rays.
  EXPECT_NEAR(pixel.x, 0, 1e-4);
  EXPECT_NEAR(pixel.y, 0, 1e-4);

  // Behind the camera: no pixel. Far outside the field of view: a pixel outside the image.
  EXPECT_FALSE(camera->rayToPixel({0, 0, -1}, pixel));
  // A ray at right angles to the axis has z = 0 and no finite pixel, so it must be refused like
  // one from behind.
  EXPECT_FALSE(camera->rayToPixel({1, 0, 0}, pixel));
  ASSERT_TRUE(camera->rayToPixel({10, 0, 1}, pixel));
  EXPECT_FLOAT_EQ(pixel.x, 5320);
}

TEST(Camera, RayToPixelRoundsToSinglePrecision) {
  const std::unique_ptr<Camera> camera = pinhole640x480();
  PixelCoordinates pixel;
  ASSERT_TRUE(camera->rayToPixel({1.0 / 3, 0, 1}, pixel));
  // Exact comparison: the double result 486.666... has to be rounded to float once, at the end.
  EXPECT_EQ(pixel.x, static_cast<float>(500.0 / 3 + 320));
}

TEST(ScaledCamera, ScalesPixelsIntrinsicsAndProjection) {
  // Scale is target size over model size, 320/640 and 240/480. Model pixel (100, 50) therefore
  // comes out as (50, 25), and pixelToRay has to undo the scale before asking the model.
  const api::InternalAPI::ScaledCamera camera(pinholeModel(640, 480), 320, 240);
  EXPECT_EQ(camera.scaleX, 0.5);
  EXPECT_EQ(camera.scaleY, 0.5);

  // The model sees the ray at (100, 50).
  const Vector3d ray{(100 - 320) / 500.0, (50 - 240) / 510.0, 1};
  PixelCoordinates pixel{-1, -1};
  ASSERT_TRUE(camera.rayToPixel(ray, pixel));
  EXPECT_NEAR(pixel.x, 50, 1e-4);
  EXPECT_NEAR(pixel.y, 25, 1e-4);
  Vector3d back;
  ASSERT_TRUE(camera.pixelToRay({50, 25}, back));
  // Dividing by z compares directions only, so the length of the returned ray does not matter.
  EXPECT_NEAR(back.x / back.z, ray.x, 1e-6);
  EXPECT_NEAR(back.y / back.z, ray.y, 1e-6);

  // A failed projection leaves the pixel alone.
  pixel = {7, 8};
  EXPECT_FALSE(camera.rayToPixel({0, 0, -1}, pixel));
  EXPECT_EQ(pixel.x, 7);
  EXPECT_EQ(pixel.y, 8);

  const Matrix3d k = {{{250, 0, 160}, {0, 255, 120}, {0, 0, 1}}};
  EXPECT_EQ(camera.getIntrinsicMatrix(), k);
  const Matrix4d p = camera.getProjectionMatrixOpenGL(0.1, 100);
  // Focal length and width shrink together, so this is still 1.5625; mixing scaled intrinsics with
  // the unscaled width would give half of it.
  EXPECT_NEAR(p[0][0], 2 * 250 / 320.0, 1e-12);
  EXPECT_NEAR(p[1][1], -2 * 255 / 240.0, 1e-12);
  EXPECT_NEAR(p[0][2], 2 * 160 / 320.0 - 1, 1e-12);
}

TEST(ScaledCamera, UnequalScalesPerAxis) {
  // Width doubles while height halves, so swapped axes show up: the centre (320, 240) must land at
  // (640, 120).
  const api::InternalAPI::ScaledCamera camera(pinholeModel(640, 480), 1280, 240);
  EXPECT_EQ(camera.scaleX, 2);
  EXPECT_EQ(camera.scaleY, 0.5);
  PixelCoordinates pixel;
  ASSERT_TRUE(camera.rayToPixel({0, 0, 1}, pixel));
  EXPECT_FLOAT_EQ(pixel.x, 640);
  EXPECT_FLOAT_EQ(pixel.y, 120);
}

// A camera whose intrinsic matrix is overridden: the projection uses the override.
class OverriddenIntrinsics : public api::InternalAPI::CameraImpl {
 public:
  using PublicCamera::PublicCamera;
  Matrix3d getIntrinsicMatrix() const override {
    return {{{1000, 0, 320}, {0, 1000, 240}, {0, 0, 1}}};
  }
};

TEST(Camera, ProjectionHonoursOverriddenIntrinsics) {
  const OverriddenIntrinsics camera(pinholeModel(640, 480));
  // Gives 3.125 through the override; reading the model's own focal length of 500 would give
  // 1.5625.
  EXPECT_NEAR(camera.getProjectionMatrixOpenGL(1, 10)[0][0], 2 * 1000 / 640.0, 1e-12);
}

quorlis::CameraPose poseAt(const quorlis::Pose& pose) {
  return quorlis::CameraPose{pose, {0, 0, 0}, pinhole640x480()};
}

TEST(CameraPose, WorldMatricesArePoseAndItsInverse) {
  const double h = std::sqrt(0.5);
  // Quaternions are listed x, y, z, w, so this is a quarter turn about z.
  const quorlis::CameraPose cameraPose = poseAt({1, {1, 2, 3}, {0, 0, h, h}});
  const Matrix4d toWorld = cameraPose.getCameraToWorldMatrix();
  const Matrix4d toCamera = cameraPose.getWorldToCameraMatrix();
  EXPECT_EQ(toWorld, cameraPose.pose.asMatrix());
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double product = 0;
      for (int k = 0; k < 4; ++k) product += toWorld[r][k] * toCamera[k][c];
      EXPECT_NEAR(product, r == c ? 1 : 0, 1e-12);
    }
  }
  EXPECT_EQ(cameraPose.getPosition().z, 3);
}

TEST(CameraPose, PrincipalPointLooksAlongTheCameraAxis) {
  // Camera z axis along world x.
  const double h = std::sqrt(0.5);
  // A quarter turn about y, which takes camera z to world x and leaves y alone. World (11, 2, 3)
  // is then 10 straight ahead and (-9, 2, 3) is 10 behind.
  const quorlis::CameraPose cameraPose = poseAt({0, {1, 2, 3}, {0, h, 0, h}});
  Vector3d origin, direction;
  ASSERT_TRUE(cameraPose.pixelToWorld({320, 240}, origin, direction));
  EXPECT_EQ(origin.x, 1);
  EXPECT_EQ(origin.y, 2);
  EXPECT_EQ(origin.z, 3);
  EXPECT_NEAR(direction.x, 1, 1e-15);
  EXPECT_NEAR(direction.y, 0, 1e-15);
  EXPECT_NEAR(direction.z, 0, 1e-15);

  PixelCoordinates pixel;
  ASSERT_TRUE(cameraPose.worldToPixel({11, 2, 3}, pixel));
  EXPECT_NEAR(pixel.x, 320, 1e-4);
  EXPECT_NEAR(pixel.y, 240, 1e-4);
  EXPECT_FALSE(cameraPose.worldToPixel({-9, 2, 3}, pixel));
  // In front but far outside the field of view.
  ASSERT_TRUE(cameraPose.worldToPixel({1.1, 12, 3}, pixel));
  EXPECT_GT(pixel.y, 480);
}

TEST(Pose, FromMatrixOfHalfTurnAboutX) {
  // The trace of the rotation is -1, which makes w zero; a conversion that always divides by w
  // would break down here.
  const Matrix4d m = {{{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}};
  const quorlis::Pose pose = quorlis::Pose::fromMatrix(3, m);
  EXPECT_EQ(pose.orientation.x, 1);
  EXPECT_EQ(pose.orientation.w, 0);
  EXPECT_EQ(pose.asMatrix(), m);
}

}  // namespace
