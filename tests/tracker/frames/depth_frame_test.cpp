/*
 * Checks a depth frame against depths computed independently, by analytic rays, by tracing a
 * rendered scene or by asking the disparity lookup directly. A test calls setup with sizes, scale,
 * cameras and poses, then setImage, and only then queries points, distances or the cloud; the
 * order matters because setup drops the image and empties the cloud. Aligned frames read the pixel
 * itself, while unaligned ones search along the target ray. Point queries share one result
 * convention: a positive squared distance on success, and -1 with the output left as it was when
 * there is no depth. The fixtures keep the parameters the frame reads, so tests alter them between
 * queries or setups.
 */
#include "tracker/frames/depth_frame.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "tracker/frames/disparity_image.h"
#include "tracker/frames/point_cloud_data.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::errorOf;

// The same focal length on both axes and a principal point at the exact image centre keep expected
// rays easy to work out by hand.
std::shared_ptr<const Camera> pinhole(double focal, int width, int height) {
  return createCamera(test_support::describeCamera(CameraModelKind::PINHOLE, focal, focal,
                                                   width / 2.0, height / 2.0),
                      width, height);
}

// The point a camera sees at `pixel` at the given depth (distance along the optical axis).
Eigen::Vector3d pointAtDepth(const Camera& camera, const Eigen::Vector2d& pixel, double depth) {
  // Dividing by the ray's z makes the result independent of the ray's length, so the returned
  // point has z equal to `depth`. The ray must therefore have a z other than zero.
  Eigen::Vector3d ray;
  EXPECT_TRUE(camera.pixelToRay(pixel, ray));
  return ray * (depth / ray.z());
}

// Depth in metres (CV_32F) as a depth image of the datatype in units of `scale`.
std::shared_ptr<util::Bitmap> depthImage(const cv::Mat& metres, int datatype, double scale) {
  // A datatype other than UINT8 or UINT16 ends up as 32-bit float.
  const int type = datatype == util::datatype::UINT8    ? CV_8U
                   : datatype == util::datatype::UINT16 ? CV_16U
                                                        : CV_32F;
  cv::Mat units;
  // For integer types OpenCV rounds and saturates here. With a scale of 0.02, a depth of 2 m
  // becomes 100 units and an 8-bit image tops out at 255 units, or 5.1 m.
  metres.convertTo(units, type, 1.0 / scale);
  return util::Bitmap::createFromMat(units);
}

// `value` is in raw image units, not metres: 2000 with a scale of 0.001 stands for 2 m.
std::shared_ptr<util::Bitmap> constantDepthImage(int width, int height, int datatype,
                                                 double value) {
  auto bitmap = util::Bitmap::createZeroedOfDatatype(width, height, 1, datatype);
  bitmap->getMat().setTo(value);
  return bitmap;
}

// Going through a 1x1 region lets setTo convert the value to the element type, so one helper
// serves 8-bit, 16-bit and float images. The region shares memory with the bitmap, so the write
// lands in the image itself. The pixel must lie inside it.
void setPixel(util::Bitmap& bitmap, int x, int y, double value) {
  cv::Mat& mat = bitmap.getMat();
  mat(cv::Rect(x, y, 1, 1)).setTo(value);
}

// `parameters_` is declared before `frame_`, so it is built first and destroyed last. Tests change
// it after the frame was created and expect the change to take effect, so the frame has to go on
// reading this object rather than a copy of it.
class DepthFrameTest : public ::testing::Test {
 protected:
  odometry::Parameters parameters_;
  std::unique_ptr<DepthFrame> frame_ = DepthFrame::create(parameters_);
  // Distinctive non-zero values, so that a failed query that cleared its output to zero would be
  // noticed as well.
  const Eigen::Vector3f untouchedF_ = Eigen::Vector3f(7, 8, 9);
  const Eigen::Vector3d untouched_ = Eigen::Vector3d(7, 8, 9);
};

// ---------------------------------------------------------------------------------------------
// Aligned depth images.

TEST_F(DepthFrameTest, AlignedDepthOfEveryDatatype) {
  // `depth` is raw * scale, for instance 200 * 0.01 = 2 m. The raw value 40000 is above 32767, so
  // reading the 16-bit image as signed would give a negative depth.
  struct Case {
    int datatype;
    double raw;
    double scale;
    double depth;
  };
  const auto camera = pinhole(300, 320, 240);
  for (const Case& c :
       {Case{util::datatype::UINT8, 200, 0.01, 2.0}, Case{util::datatype::UINT16, 1000, 0.001, 1.0},
        Case{util::datatype::UINT16, 40000, 0.0001, 4.0},
        Case{util::datatype::FLOAT32, 1.5, 1.0, 1.5}}) {
    SCOPED_TRACE(c.datatype);
    auto image = constantDepthImage(320, 240, c.datatype, c.raw);
    // Neighbouring values that a read of the wrong width would mix in.
    setPixel(*image, 101, 60, 3);
    setPixel(*image, 99, 60, 3);
    frame_->setup(320, 240, true, c.scale, camera, camera, nullptr, nullptr);
    frame_->setImage(image, nullptr);

    const Eigen::Vector3d expected = pointAtDepth(*camera, Eigen::Vector2d(100, 60), c.depth);
    Eigen::Vector3f point;
    // The return value is the squared distance from the camera, not the depth. For the first case
    // the ray is (-0.2, -0.2, 1), the point (-0.4, -0.4, 2) and the result 0.16 + 0.16 + 4 = 4.32.
    const float squared = frame_->pointAtFramePixel(100, 60, point);
    EXPECT_NEAR((point.cast<double>() - expected).norm(), 0, 1e-6);
    EXPECT_FLOAT_EQ(squared, point.squaredNorm());

    Eigen::Vector3f imagePoint;
    // Image and frame have the same size here, so both pixel queries must agree bit for bit.
    EXPECT_EQ(frame_->pointAtImagePixel(100, 60, imagePoint), squared);
    EXPECT_EQ(imagePoint, point);

    // Sub-pixel positions are truncated.
    Eigen::Vector3d pointD;
    // Rounding 100.9 would select column 101, whose ray differs, and the exact comparison would
    // fail.
    EXPECT_EQ(frame_->pointAtPixel(Eigen::Vector2f(100.9f, 60.5f), pointD), squared);
    EXPECT_EQ(pointD, point.cast<double>());
    // This query returns the plain distance, hence the square root on the expected side.
    EXPECT_FLOAT_EQ(frame_->distanceAtPixel(Eigen::Vector2f(100.2f, 60.7f)), std::sqrt(squared));
  }
}

// A raw value of 0 means no measurement. The three point queries and the distance query must all
// report it as -1, and the point outputs must keep their previous contents.
TEST_F(DepthFrameTest, NoDepthIsNoPoint) {
  const auto camera = pinhole(300, 320, 240);
  auto image = constantDepthImage(320, 240, util::datatype::UINT16, 1000);
  setPixel(*image, 10, 20, 0);
  frame_->setup(320, 240, true, 0.001, camera, camera, nullptr, nullptr);
  frame_->setImage(image, nullptr);

  Eigen::Vector3f point = untouchedF_;
  EXPECT_EQ(frame_->pointAtFramePixel(10, 20, point), -1.0f);
  EXPECT_EQ(frame_->pointAtImagePixel(10, 20, point), -1.0f);
  EXPECT_EQ(point, untouchedF_);
  Eigen::Vector3d pointD = untouched_;
  // Truncates to (10, 20), the one pixel without depth; its neighbours hold 1 m.
  EXPECT_EQ(frame_->pointAtPixel(Eigen::Vector2f(10.5f, 20.5f), pointD), -1.0f);
  EXPECT_EQ(pointD, untouched_);
  EXPECT_EQ(frame_->distanceAtPixel(Eigen::Vector2f(10, 20)), -1.0f);

  // Outside the image, or at positions no int can hold.
  EXPECT_EQ(frame_->pointAtFramePixel(320, 0, point), -1.0f);
  EXPECT_EQ(frame_->pointAtImagePixel(-1, 0, point), -1.0f);
  // Converting NaN, infinity or 1e30 to int is undefined in C++, so such positions have to be
  // rejected before the cast. The negative case is -1.5 because truncation goes toward zero: -1.5
  // becomes -1, while -0.5 would become 0.
  for (const Eigen::Vector2f& pixel : {Eigen::Vector2f(-1.5f, 3), Eigen::Vector2f(1e30f, 3),
                                       Eigen::Vector2f(NAN, 3), Eigen::Vector2f(3, INFINITY)}) {
    EXPECT_EQ(frame_->pointAtPixel(pixel, pointD), -1.0f);
    EXPECT_EQ(frame_->distanceAtPixel(pixel), -1.0f);
  }
  EXPECT_EQ(point, untouchedF_);
  EXPECT_EQ(pointD, untouched_);
}

TEST_F(DepthFrameTest, AlignedImageOfAnotherResolution) {
  // Nominal 640 x 512, depth image 1280 x 1024: frame pixel (10, 20) is image pixel (20, 40).
  const auto target = pinhole(500, 640, 512);
  // Size, focal length and centre are all doubled, so frame pixel (10, 20) and image pixel (20,
  // 40) share the ray (-0.62, -0.472, 1).
  const auto depthCamera = pinhole(1000, 1280, 1024);
  std::shared_ptr<util::Bitmap> image =
      util::Bitmap::createZeroedOfDatatype(1280, 1024, 1, util::datatype::UINT16);
  // The only pixel with depth, so a lookup that lands anywhere else returns -1.
  setPixel(*image, 20, 40, 1000);
  frame_->setup(640, 512, true, 0.001, target, depthCamera, nullptr, nullptr);
  frame_->setImage(image, nullptr);

  const Eigen::Vector3d expected = pointAtDepth(*depthCamera, Eigen::Vector2d(20, 40), 1.0);
  Eigen::Vector3f point;
  ASSERT_GT(frame_->pointAtFramePixel(10, 20, point), 0.0f);
  EXPECT_NEAR((point.cast<double>() - expected).norm(), 0, 1e-6);
  EXPECT_FLOAT_EQ(point.z(), 1.0f);
  Eigen::Vector3d pointD;
  // Truncation has to come before scaling: (10.99, 20.5) becomes (10, 20) and then (20, 40).
  // Scaling first would give (21.98, 41), an empty pixel.
  ASSERT_GT(frame_->pointAtPixel(Eigen::Vector2f(10.99f, 20.5f), pointD), 0.0f);
  EXPECT_EQ(pointD, point.cast<double>());
  EXPECT_FLOAT_EQ(frame_->distanceAtPixel(Eigen::Vector2f(10, 20)), point.norm());

  // Image pixels are addressed directly.
  EXPECT_EQ(frame_->pointAtImagePixel(10, 20, point), -1.0f);
  EXPECT_GT(frame_->pointAtImagePixel(20, 40, point), 0.0f);
  EXPECT_EQ(frame_->pointAtFramePixel(11, 20, point), -1.0f);  // image pixel (22, 40)
}

TEST_F(DepthFrameTest, WithoutTransformsBothCamerasCoincide) {
  const auto camera = pinhole(300, 320, 240);
  frame_->setup(320, 240, false, 0.001, camera, camera, nullptr, nullptr);
  frame_->setImage(constantDepthImage(320, 240, util::datatype::UINT16, 2000), nullptr);
  // An unaligned frame pixel is a depth-image pixel, brought over by the identity.
  Eigen::Vector3f point;
  // On an unaligned frame this query still reads one pixel directly, whereas pointAtPixel searches
  // along the target ray. That is why the two give different answers for the same pixel below.
  ASSERT_GT(frame_->pointAtFramePixel(50, 70, point), 0.0f);
  EXPECT_NEAR((point.cast<double>() - pointAtDepth(*camera, Eigen::Vector2d(50, 70), 2)).norm(), 0,
              1e-6);
  // The ray search of a camera against itself sees its ray as a single pixel: one sample, no
  // crossing.
  Eigen::Vector3d pointD = untouched_;
  EXPECT_EQ(frame_->pointAtPixel(Eigen::Vector2f(50, 70), pointD), -1.0f);
  EXPECT_EQ(pointD, untouched_);
  EXPECT_EQ(frame_->distanceAtPixel(Eigen::Vector2f(50, 70)), -1.0f);
}

// ---------------------------------------------------------------------------------------------
// Unaligned depth: a textured wall seen by a target camera and by a depth camera 8 cm beside it,
// slightly turned; the depth image is rendered through the depth camera.

class DepthFrameRaySearch : public DepthFrameTest {
 protected:
  // The target camera sits at z = 0.5 without rotation and the wall is the plane z = 2.5, so the
  // wall has z = 2 in the target camera for every pixel. Rendering comes last because it needs the
  // scene, the depth camera and its pose.
  void SetUp() override {
    target_ = pinhole(500, 640, 480);
    depthCamera_ = pinhole(400, 480, 360);
    // The wall lies 2 m in front of the target camera.
    scene_.addPlane(Eigen::Vector3d(0, 0, 2.5), Eigen::Vector3d(0, 0, -1));
    targetToWorld_ = Eigen::Translation3d(0.3, -0.2, 0.5) * Eigen::Isometry3d::Identity();
    depthToWorld_ =
        test_support::lookAt(Eigen::Vector3d(0.38, -0.19, 0.52), Eigen::Vector3d(0.2, -0.1, 2.5));
    depthMetres_ = test_support::renderDepth(scene_, {*depthCamera_, depthToWorld_});
  }

  // Sets the frame up with the poses relative to the world.
  void setup(const std::shared_ptr<util::Bitmap>& image, double scale) {
    // The fixture stores camera-to-world poses while the frame takes world-to-camera ones, hence
    // the inverses. They are locals whose addresses are passed on, and queries run after they are
    // gone, so the frame must not hold on to the pointers. A test that changes a pose has to do so
    // before calling this.
    const Eigen::Matrix4d worldToTarget = targetToWorld_.inverse().matrix();
    const Eigen::Matrix4d worldToDepth = depthToWorld_.inverse().matrix();
    frame_->setup(640, 480, false, scale, target_, depthCamera_, &worldToTarget, &worldToDepth);
    frame_->setImage(image, nullptr);
  }

  // Traces the scene from the target camera, independently of the depth image. The pixel must hit
  // the scene, as the result is dereferenced.
  test_support::PixelGeometry truth(const Eigen::Vector2d& pixel) const {
    const auto geometry = test_support::tracePixel(scene_, {*target_, targetToWorld_}, pixel);
    EXPECT_TRUE(geometry);
    return *geometry;
  }

  std::shared_ptr<const Camera> target_;
  std::shared_ptr<const Camera> depthCamera_;
  test_support::Scene scene_;
  Eigen::Isometry3d targetToWorld_;
  Eigen::Isometry3d depthToWorld_;
  cv::Mat depthMetres_;
};

TEST_F(DepthFrameRaySearch, FindsTheWallAlongTheTargetRay) {
  struct Case {
    int datatype;
    double scale;
    double tolerance;
  };
  // The 8-bit case stores depth in steps of 2 cm, so rounding alone can shift it by 1 cm; it
  // therefore gets a wider tolerance than the finer types.
  for (const Case& c :
       {Case{util::datatype::UINT8, 0.02, 0.03}, Case{util::datatype::UINT16, 0.001, 0.01},
        Case{util::datatype::FLOAT32, 1.0, 0.01}}) {
    SCOPED_TRACE(c.datatype);
    setup(depthImage(depthMetres_, c.datatype, c.scale), c.scale);
    for (int y = 100; y <= 380; y += 70) {
      for (int x = 150; x <= 490; x += 85) {
        // The fractions differ between x and y and are kept by the search, unlike in aligned
        // frames where positions are truncated.
        const Eigen::Vector2f pixel(x + 0.5f, y + 0.25f);
        const test_support::PixelGeometry expected = truth(pixel.cast<double>());
        Eigen::Vector3d point;
        const float squared = frame_->pointAtPixel(pixel, point);
        ASSERT_GT(squared, 0.0f) << x << " " << y;
        EXPECT_NEAR((point - expected.cameraPoint).norm(), 0, c.tolerance) << x << " " << y;
        // The wall is parallel to the target's image plane, so z is the same at the centre and
        // toward the borders.
        EXPECT_NEAR(point.z(), 2.0, c.tolerance);
        EXPECT_FLOAT_EQ(squared, static_cast<float>(point.squaredNorm()));
        // The point lies on the target ray.
        Eigen::Vector3d ray;
        target_->pixelToRay(pixel.cast<double>(), ray);
        // Guards the sub-pixel position. Dropping half a pixel at a focal length of 500 turns the
        // ray by about 0.001 rad, which lowers the cosine by about 5e-7, far more than the
        // tolerance.
        EXPECT_NEAR(point.normalized().dot(ray), 1, 1e-12);
        EXPECT_FLOAT_EQ(frame_->distanceAtPixel(pixel), std::sqrt(squared));
      }
    }
  }
}

// The centre pixel looks straight ahead, so the wall is at both depth and distance 2 m. One limit
// at a time is moved past it and then put back, so each -1 has a single cause.
TEST_F(DepthFrameRaySearch, DepthRangeLimitsTheSearch) {
  const auto image = depthImage(depthMetres_, util::datatype::UINT16, 0.001);
  const Eigen::Vector2f pixel(320, 240);
  Eigen::Vector3d point;
  parameters_.odometry.triangulationMaxDistance = 1.5;
  setup(image, 0.001);
  EXPECT_EQ(frame_->pointAtPixel(pixel, point), -1.0f);
  // There is no new setup from here to the successful query: the limits must be read at query
  // time, not stored by setup.
  parameters_.odometry.triangulationMaxDistance = 1000000;
  parameters_.odometry.triangulationMinDistance = 2.5;
  EXPECT_EQ(frame_->pointAtPixel(pixel, point), -1.0f);
  parameters_.odometry.triangulationMinDistance = 0.25;
  // The minimum depth of the point cloud also bounds this search, not just the cloud.
  parameters_.tracker.stereoPointCloudMinDepth = 2.5f;
  EXPECT_EQ(frame_->pointAtPixel(pixel, point), -1.0f);
  parameters_.tracker.stereoPointCloudMinDepth = 0.2f;
  EXPECT_GT(frame_->pointAtPixel(pixel, point), 0.0f);
  // A depth scale so small that a 16-bit image reaches only 1.6 m.
  setup(depthImage(depthMetres_, util::datatype::FLOAT32, 0.00005), 0.00005);
  // The float image can hold the wall's roughly 40000 units, so the failure comes from the scale:
  // 32767 * 0.00005 is about 1.64 m, short of the wall.
  EXPECT_EQ(frame_->pointAtPixel(pixel, point), -1.0f);
}

TEST_F(DepthFrameRaySearch, NoDepthOnTheWayIsNoPoint) {
  Eigen::Vector3d point = untouched_;
  // Differs from a range failure in that the ray does cross the depth image, but no sample on it
  // carries a measurement.
  setup(constantDepthImage(480, 360, util::datatype::UINT16, 0), 0.001);
  EXPECT_EQ(frame_->pointAtPixel(Eigen::Vector2f(320, 240), point), -1.0f);
  EXPECT_EQ(frame_->distanceAtPixel(Eigen::Vector2f(320, 240)), -1.0f);
  EXPECT_EQ(point, untouched_);
}

TEST_F(DepthFrameRaySearch, FarPointBehindTheDepthCameraIsZero) {
  // A depth camera 5 m ahead looking back sees the near end of the ray but not its far end.
  depthToWorld_ =
      test_support::lookAt(Eigen::Vector3d(0.3, -0.2, 5.5), Eigen::Vector3d(0.3, -0.2, 0.5));
  // A depth of 3 m seen from 5 m ahead would put a surface 2 m in front of the target, yet the
  // query gives 0 because the ray's far end lies behind the depth camera. Callers must therefore
  // test for a result above 0; checking for -1 alone would accept this case with an unwritten
  // point.
  setup(constantDepthImage(480, 360, util::datatype::UINT16, 3000), 0.001);
  Eigen::Vector3d point = untouched_;
  EXPECT_EQ(frame_->pointAtPixel(Eigen::Vector2f(320, 240), point), 0.0f);
  EXPECT_EQ(point, untouched_);
  EXPECT_EQ(frame_->distanceAtPixel(Eigen::Vector2f(320, 240)), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle.

TEST_F(DepthFrameTest, UnsetFrameAnswersNothing) {
  // No setup has run, so there are neither cameras nor an image; the queries must answer without
  // needing them.
  Eigen::Vector3f point;
  Eigen::Vector3d pointD;
  EXPECT_FALSE(frame_->hasImage());
  EXPECT_FALSE(frame_->getImage());
  EXPECT_FALSE(frame_->getTargetCamera());
  EXPECT_FALSE(frame_->getDepthCamera());
  EXPECT_EQ(frame_->pointAtFramePixel(0, 0, point), -1.0f);
  EXPECT_EQ(frame_->pointAtImagePixel(0, 0, point), -1.0f);
  EXPECT_EQ(frame_->pointAtPixel(Eigen::Vector2f(0, 0), pointD), -1.0f);
  EXPECT_EQ(frame_->distanceAtPixel(Eigen::Vector2f(0, 0)), -1.0f);
  // The cloud may be asked for as well and comes back empty, with a zero mean, instead of failing.
  const PointCloudData& cloud = frame_->getPointCloud();
  EXPECT_TRUE(cloud.points.empty());
  EXPECT_EQ(cloud.mean, Eigen::Vector3f::Zero());
}

TEST_F(DepthFrameTest, SetupStoresItsInputAndDropsTheImage) {
  const auto target = pinhole(300, 320, 240);
  const auto depthCamera = pinhole(200, 160, 120);
  const auto image = constantDepthImage(160, 120, util::datatype::UINT16, 1000);
  const std::shared_ptr<DisparityImage> matcher =
      DisparityImage::create(160, 120, Eigen::Matrix4d::Identity());
  frame_->setup(320, 240, true, 0.001, target, depthCamera, nullptr, nullptr);
  frame_->setImage(image, matcher);
  EXPECT_TRUE(frame_->hasImage());
  // Compares pointers: the frame hands back the same bitmap it was given.
  EXPECT_EQ(frame_->getImage(), image);
  EXPECT_EQ(frame_->getTargetCamera(), target);
  EXPECT_EQ(frame_->getDepthCamera(), depthCamera);
  EXPECT_EQ(frame_->getDepthScale(), 0.001);

  // The cameras are swapped and the scale changed, so a value left over from the first setup would
  // show.
  frame_->setup(320, 240, true, 0.5, depthCamera, target, nullptr, nullptr);
  EXPECT_FALSE(frame_->hasImage());
  EXPECT_EQ(frame_->getDepthScale(), 0.5);
  EXPECT_EQ(frame_->getTargetCamera(), depthCamera);
  // The lookup went with the image: a depth image alone is read directly.
  frame_->setImage(constantDepthImage(320, 240, util::datatype::UINT16, 2), nullptr);
  Eigen::Vector3f point;
  // Raw value 2 at scale 0.5 is 1 m. The pixel is the principal point of the camera now used for
  // depth, so the point lies on the optical axis.
  ASSERT_GT(frame_->pointAtFramePixel(160, 120, point), 0.0f);
  EXPECT_FLOAT_EQ(point.z(), 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Disparity maps answered by their DisparityImage.

TEST_F(DepthFrameTest, DisparityLookupAnswersEveryQuery) {
  const auto camera = pinhole(300, 320, 240);
  Eigen::Matrix4d reprojection;
  // Filled row by row: (x, y, d, 1) maps to (x - 160, y - 120, 300, 10 d), so the depth is 300 /
  // (10 d) = 30 / d.
  reprojection << 1, 0, 0, -160, 0, 1, 0, -120, 0, 0, 0, 300, 0, 0, 10, 0;
  const std::shared_ptr<DisparityImage> matcher = DisparityImage::create(320, 240, reprojection);
  auto disparity = util::Bitmap::createZeroedOfDatatype(320, 240, 1, util::datatype::INT16);
  cv::Mat& d = disparity->getMat();
  // Disparities are fixed point with 16 steps per pixel: 240 means 15 pixels, and 30 / 15 = 2 m.
  // The lower half stays 0, which counts as no match.
  d(cv::Rect(0, 0, 320, 120)).setTo(15 * 16);  // the upper half 2 m away
  frame_->setup(320, 240, true, 1.0, camera, camera, nullptr, nullptr);

  // No map yet: nothing to look up.
  frame_->setImage(nullptr, matcher);
  EXPECT_EQ(frame_->distanceAtPixel(Eigen::Vector2f(100, 50)), -1.0f);

  frame_->setImage(std::shared_ptr<util::Bitmap>(std::move(disparity)), matcher);
  Eigen::Vector3f expected;
  // The lookup is asked directly for a reference value. The frame should pass its answer through
  // unchanged, so the comparisons below are exact.
  const float squared = matcher->pointAt(*frame_->getImage(), cv::Point2f(100, 50), expected);
  ASSERT_GT(squared, 0.0f);
  EXPECT_NEAR(expected.z(), 2.0f, 1e-5);
  Eigen::Vector3f point;
  EXPECT_EQ(frame_->pointAtFramePixel(100, 50, point), squared);
  EXPECT_EQ(point, expected);
  EXPECT_EQ(frame_->pointAtImagePixel(100, 50, point), squared);
  EXPECT_EQ(point, expected);
  Eigen::Vector3d pointD;
  // Truncated to (100, 50), so the lookup sees whole pixels and gives the same answer.
  EXPECT_EQ(frame_->pointAtPixel(Eigen::Vector2f(100.7f, 50.3f), pointD), squared);
  EXPECT_EQ(pointD, expected.cast<double>());
  EXPECT_EQ(frame_->distanceAtPixel(Eigen::Vector2f(100.7f, 50.3f)), std::sqrt(squared));
  EXPECT_EQ(frame_->distanceAtPixel(Eigen::Vector2f(100, 200)), -1.0f);

  // The point cloud samples the map through the lookup: the upper half only.
  const PointCloudData& cloud = frame_->getPointCloud();
  // With a stride of 5 there are 320 / 5 = 64 columns and 120 / 5 = 24 rows that have a disparity.
  EXPECT_EQ(cloud.points.size(), 64u * 24u);
  for (const Eigen::Vector3f& p : cloud.points) EXPECT_NEAR(p.z(), 2.0f, 1e-5);
}

// ---------------------------------------------------------------------------------------------
// Point clouds.

class DepthFramePointCloud : public DepthFrameTest {
 protected:
  // A 64 x 48 camera looking at a flat wall 2 m away: neighbouring pixels are 4 cm apart there.
  void setupWall(std::shared_ptr<util::Bitmap> image) {
    frame_->setup(64, 48, true, 0.001, camera_, camera_, nullptr, nullptr);
    frame_->setImage(std::move(image), nullptr);
  }

  // Makes a new bitmap per call, so a test can edit its wall without affecting another.
  std::shared_ptr<util::Bitmap> wall() const {
    return constantDepthImage(64, 48, util::datatype::UINT16, 2000);
  }

  const std::shared_ptr<const Camera> camera_ = pinhole(50, 64, 48);
};

TEST_F(DepthFramePointCloud, SamplesEveryStrideThPixel) {
  setupWall(wall());
  const PointCloudData& cloud = frame_->getPointCloud();
  // Columns 0, 5, ..., 60 of rows 0, 5, ..., 45.
  ASSERT_EQ(cloud.points.size(), 13u * 10u);
  EXPECT_TRUE(cloud.normals.empty());
  EXPECT_TRUE(cloud.colors.isEmpty());
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < cloud.points.size(); ++i) {
    // Points are stored row by row with 13 to a row: index 14 is column 5 of row 5. This holds
    // only because no sample is dropped on a full wall.
    const int x = 5 * static_cast<int>(i % 13);
    const int y = 5 * static_cast<int>(i / 13);
    const Eigen::Vector3d expected = pointAtDepth(*camera_, Eigen::Vector2d(x, y), 2.0);
    EXPECT_NEAR((cloud.points[i].cast<double>() - expected).norm(), 0, 1e-6) << i;
    sum += cloud.points[i].cast<double>();
  }
  EXPECT_NEAR((cloud.mean.cast<double>() - sum / cloud.points.size()).norm(), 0, 1e-6);

  // The cloud is already built, so the new stride needs another setup to show. Columns 0 to 60 and
  // rows 0 to 40 in steps of 10 give 7 x 5.
  parameters_.tracker.stereoPointCloudStride = 10;
  setupWall(wall());
  EXPECT_EQ(frame_->getPointCloud().points.size(), 7u * 5u);
}

TEST_F(DepthFramePointCloud, KeepsPointsWithinTheRangeOnly) {
  auto image = wall();
  // The edited pixels lie on multiples of the stride; elsewhere they would not be sampled and the
  // count would not change.
  setPixel(*image, 20, 20, 25000);  // beyond 20 m
  setPixel(*image, 25, 20, 150);    // nearer than 0.2 m
  setPixel(*image, 30, 20, 0);      // no depth
  setupWall(image);
  EXPECT_EQ(frame_->getPointCloud().points.size(), 130u - 3u);

  // The widened range takes back the points at 25 m and 0.15 m. The pixel without depth stays out
  // whatever the limits are.
  parameters_.tracker.stereoPointCloudMaxDepth = 30;
  parameters_.tracker.stereoPointCloudMinDepth = 0.1f;
  setupWall(image);
  EXPECT_EQ(frame_->getPointCloud().points.size(), 130u - 1u);
}

TEST_F(DepthFramePointCloud, BuiltOncePerSetupInTheSameRecord) {
  auto image = wall();
  setupWall(image);
  const PointCloudData& first = frame_->getPointCloud();
  ASSERT_EQ(first.points.size(), 130u);
  // Later changes of the image reach the cloud only through a new setup.
  image->getMat().setTo(0);
  const PointCloudData& again = frame_->getPointCloud();
  // The address must not change, as callers may keep the reference across setups and see the new
  // contents through it.
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(again.points.size(), 130u);

  setupWall(image);
  const PointCloudData& empty = frame_->getPointCloud();
  EXPECT_EQ(&empty, &first);
  EXPECT_TRUE(empty.points.empty());
  // The mean of no points must be zero, not the NaN of a division by a zero count.
  EXPECT_EQ(empty.mean, Eigen::Vector3f::Zero());

  // setup empties the cloud at once, normals included.
  parameters_.tracker.pointCloudNormalsEnabled = true;
  setupWall(wall());
  ASSERT_FALSE(frame_->getPointCloud().normals.empty());
  frame_->setup(64, 48, true, 0.001, camera_, camera_, nullptr, nullptr);
  // Read through the old reference on purpose: another getPointCloud call could rebuild the cloud
  // and hide whether setup emptied it.
  EXPECT_TRUE(first.points.empty());
  EXPECT_TRUE(first.normals.empty());
}

TEST_F(DepthFramePointCloud, StrideMustBePositive) {
  parameters_.tracker.stereoPointCloudStride = 0;
  setupWall(wall());
  // The stride is checked when the cloud is requested, so setup itself accepts 0. Sampling with a
  // step of 0 would not advance.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { frame_->getPointCloud(); }),
            "Quorlis error: stereoPointCloudStride must be at least 1, got 0.");
}

TEST_F(DepthFramePointCloud, NormalsOfAFlatWallFaceTheCamera) {
  parameters_.tracker.pointCloudNormalsEnabled = true;
  auto image = wall();
  // Neighbours on the wall are 4 cm apart, while a raw value of 2200 sits 20 cm behind it, beyond
  // the default neighbour limit.
  setPixel(*image, 11, 10, 0);     // a neighbour without depth drops pixel (10, 10)
  setPixel(*image, 15, 21, 2200);  // one too far away drops pixel (15, 20)
  setPixel(*image, 21, 21, 2200);  // a diagonal neighbour is no neighbour with radius 1
  setupWall(image);
  const PointCloudData& cloud = frame_->getPointCloud();
  // Row 0 and column 0 lack neighbours on one side; two more pixels lose one.
  EXPECT_EQ(cloud.points.size(), 12u * 9u - 2u);
  // A sample without a usable normal is dropped from the points too, so both lists have equal
  // length and match by index.
  ASSERT_EQ(cloud.normals.size(), cloud.points.size());
  for (const Eigen::Vector3f& normal : cloud.normals) {
    EXPECT_NEAR((normal - Eigen::Vector3f(0, 0, -1)).norm(), 0, 1e-5);
  }

  // A wider neighbourhood supports even the corner pixels and reaches across the gap; a looser
  // limit accepts the far neighbour.
  parameters_.tracker.pointCloudNormalRadius = 2;
  // The 20 cm step now passes the limit, and with radius 2 pixel (10, 10) can use (12, 10) past
  // the gap at (11, 10). All 13 x 10 samples are kept.
  parameters_.tracker.pointCloudNeighbourDistance = 0.5f;
  setupWall(image);
  EXPECT_EQ(frame_->getPointCloud().points.size(), 13u * 10u);
}

TEST_F(DepthFramePointCloud, NormalsOfARenderedSlope) {
  parameters_.tracker.pointCloudNormalsEnabled = true;
  test_support::Scene scene;
  // The plane through (0, 0, 2) satisfies z = 2 - 0.5 y, so the wall gets nearer toward the bottom
  // of the image.
  const Eigen::Vector3d planeNormal = Eigen::Vector3d(0, -0.5, -1).normalized();
  scene.addPlane(Eigen::Vector3d(0, 0, 2), planeNormal);
  const cv::Mat metres =
      test_support::renderDepth(scene, {*camera_, Eigen::Isometry3d::Identity()});
  frame_->setup(64, 48, true, 0.0001, camera_, camera_, nullptr, nullptr);
  // Units of 0.1 mm keep rounding small against the spacing of neighbouring points, which would
  // otherwise tilt the normals. The farthest visible depth, about 2.6 m, is some 26000 units and
  // fits in 16 bits.
  frame_->setImage(depthImage(metres, util::datatype::UINT16, 0.0001), nullptr);
  const PointCloudData& cloud = frame_->getPointCloud();
  // With radius 1 at most 12 x 9 = 108 samples have neighbours on both sides; the lower bound
  // leaves room for a few to be dropped on the slope.
  ASSERT_GT(cloud.points.size(), 90u);
  ASSERT_EQ(cloud.normals.size(), cloud.points.size());
  for (std::size_t i = 0; i < cloud.points.size(); ++i) {
    EXPECT_NEAR(cloud.normals[i].norm(), 1, 1e-5);
    // Checks direction and sign together: a normal within 2 degrees of the plane but pointing away
    // from the camera gives a negative product and fails.
    EXPECT_GT(cloud.normals[i].cast<double>().dot(planeNormal), std::cos(2 * M_PI / 180)) << i;
    EXPECT_NEAR((cloud.points[i].cast<double>() - Eigen::Vector3d(0, 0, 2)).dot(planeNormal), 0,
                1e-3);
  }
}

}  // namespace
}  // namespace tracker
