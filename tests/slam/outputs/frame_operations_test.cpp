/*
 * Checks the two image operations on frames: resampling a distorted image into a pinhole view, and
 * rendering a depth image into the view of a target camera. Both take a cache from the caller that
 * grows as cameras and sizes are met, and the tests read its size to see whether work was reused.
 * Frames are built by frameOf() around a shared camera and a shared image. Results are compared
 * with a rendered scene, with small matrices worked out by hand, or by pointer where the input
 * itself must come back.
 */
#include <cmath>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/public_camera.h"
#include "slam/outputs/internal/camera_undistorter.h"
#include "slam/outputs/internal/depth_aligner.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "util/bitmap.h"

namespace mapping {
namespace {

using quorlis::mapping::Frame;
using test_support::errorOf;
using tracker::CameraModelKind;

// Each call makes a new camera object, even for an equal description. The cache test below relies
// on this to get a second camera that differs in identity alone.
std::shared_ptr<const tracker::PublicCamera> publicCamera(const tracker::CameraDescription& d,
                                                          int width, int height) {
  return std::make_shared<tracker::PublicCamera>(tracker::createCamera(d, width, height));
}

// Barrel distortion, 120 degrees of view: pixels far outside the image have no ray.
std::shared_ptr<const tracker::PublicCamera> distortedCamera() {
  return publicCamera(test_support::describeCamera(CameraModelKind::BROWN_CONRADY, 200, 200, 161,
                                                   118, {-0.3, 0.1, 0.001, -0.002, 0, 0, 0, 0},
                                                   120),
                      320, 240);
}

// The image may be null, which is how the refusal tests build frames without one. The default
// depth scale of -1 is what the colour and grey frames here carry.
std::shared_ptr<Frame> frameOf(std::shared_ptr<const quorlis::Camera> camera,
                               std::shared_ptr<quorlis::Bitmap> image, double depthScale = -1.0) {
  auto frame = std::make_shared<Frame>(Frame{});
  frame->cameraPose.camera = std::move(camera);
  frame->image = std::move(image);
  frame->depthScale = depthScale;
  return frame;
}

// The cast is to a reference, so a camera of another class throws std::bad_cast instead of giving
// a null pointer. The result is owned by the frame's camera and must not outlive it.
const tracker::Camera& modelOf(const Frame& frame) {
  return *dynamic_cast<const tracker::PublicCamera&>(*frame.cameraPose.camera).camera;
}

TEST(UndistortedFrame, PinholeFramesComeBackUnchanged) {
  UndistorterCache cache;
  const auto pinhole = publicCamera(
      test_support::describeCamera(CameraModelKind::PINHOLE, 200, 200, 160, 120), 320, 240);
  const auto frame = frameOf(pinhole, util::Bitmap::createZeroed(320, 240, quorlis::ColorFormat::GRAY));
  // Comparing shared pointers compares addresses: the very same frame has to come back, not an
  // equal copy. The cache still gains an entry for the pinhole camera.
  EXPECT_EQ(undistortFrame(cache, frame), frame);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(UndistortedFrame, ResamplesIntoThePinholeViewAndMovesFeaturesAndMarkers) {
  test_support::Scene scene(3);
  // The plane lies at depth 2 and faces the camera, which stands at the origin. The point used
  // below, (0.3, -0.2, 2.0), is on this plane.
  scene.addPlane(Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(0, 0, -1));
  const auto camera = distortedCamera();
  const test_support::View source{*camera->camera, Eigen::Isometry3d::Identity()};
  const auto frame = frameOf(camera, util::Bitmap::createFromMat(test_support::renderImage(scene, source)));
  frame->cameraPose.pose.time = 4.0;
  frame->cameraPose.velocity = {1, 2, 3};
  const Eigen::Vector3d point(0.3, -0.2, 2.0);
  Eigen::Vector2d pixel;
  ASSERT_TRUE(camera->camera->rayToPixel(point, pixel));
  // Feature 7 is the distorted projection of the point, so its place in the output can be
  // predicted by projecting the same point through the pinhole camera. Feature 8, at x = -3000,
  // has no ray.
  frame->sparseFeatures = {quorlis::FeaturePoint{7, {float(pixel.x()), float(pixel.y())}, {}, 0},
                           quorlis::FeaturePoint{8, {-3000.0f, 120.0f}, {}, 0}};
  quorlis::mapping::VisualMarker marker{};
  marker.id = 4;
  marker.center = {float(pixel.x()), float(pixel.y())};
  marker.corners = {{{10, 10}, {20, 10}, {20, 20}, {10, 20}}};
  // Two equal markers, of which the second then loses one corner to a pixel without a ray. Its
  // centre stays convertible, so the corner alone decides that it is dropped.
  frame->visualMarkers = {marker, marker};
  frame->visualMarkers[1].corners[2] = {-3000.0f, 120.0f};

  UndistorterCache cache;
  const std::shared_ptr<const Frame> undistorted = undistortFrame(cache, frame);
  ASSERT_NE(undistorted, frame);
  const tracker::Camera& output = modelOf(*undistorted);
  const tracker::CameraDescription d = output.getDescription();
  EXPECT_EQ(d.kind, CameraModelKind::PINHOLE);
  EXPECT_TRUE(d.distortionCoefficients.empty());
  // The output's principal point is the image centre, 320 / 2 and 240 / 2, and not the source
  // camera's (161, 118).
  EXPECT_EQ(d.principalPointX, 160.0);
  EXPECT_EQ(d.principalPointY, 120.0);
  EXPECT_EQ(d.focalLengthX, d.focalLengthY);
  // Barrel distortion: the whole border fits only at a shorter focal length.
  EXPECT_LT(d.focalLengthX, 200.0);
  EXPECT_GT(d.focalLengthX, 100.0);
  EXPECT_EQ(undistorted->cameraPose.pose.time, 4.0);
  EXPECT_EQ(undistorted->cameraPose.velocity.z, 3.0);
  EXPECT_EQ(undistorted->depthScale, -1.0);

  // The image is the scene as the pinhole camera sees it.
  const cv::Mat expected =
      test_support::renderImage(scene, test_support::View{output, Eigen::Isometry3d::Identity()});
  const cv::Mat actual = undistorted->image->asOpenCV(false);
  // Leaves out a margin of 20 pixels on each side: 320 - 40 = 280 and 240 - 40 = 200.
  const cv::Rect inner(20, 20, 280, 200);
  // Both images become double before the subtraction, because OpenCV clamps differences of
  // unsigned pixels at 0 and would hide every pixel where the result is darker than expected. The
  // limit is a mean difference of 4 grey levels.
  EXPECT_LT(cv::mean(cv::abs(cv::Mat_<double>(actual(inner)) - cv::Mat_<double>(expected(inner))))[0], 4.0);

  // The feature lands where the pinhole camera sees its point; the unconvertible one is dropped,
  // so is the marker with one unconvertible corner.
  ASSERT_EQ(undistorted->sparseFeatures.size(), 1u);
  Eigen::Vector2d pinholePixel;
  ASSERT_TRUE(output.rayToPixel(point, pinholePixel));
  // The expected place comes from projecting the 3D point directly, without going through the
  // undistorter, so the two ways check each other.
  EXPECT_NEAR(undistorted->sparseFeatures[0].pixelCoordinates.x, pinholePixel.x(), 1e-3);
  EXPECT_NEAR(undistorted->sparseFeatures[0].pixelCoordinates.y, pinholePixel.y(), 1e-3);
  EXPECT_EQ(undistorted->sparseFeatures[0].id, 7);
  ASSERT_EQ(undistorted->visualMarkers.size(), 1u);
  EXPECT_NEAR(undistorted->visualMarkers[0].center.x, pinholePixel.x(), 1e-3);

  // Later frames of the camera reuse the undistorter; another size or camera object gets its own.
  const auto second = frameOf(camera, util::Bitmap::createZeroed(320, 240, quorlis::ColorFormat::GRAY));
  // An equal camera pointer in two outputs shows that the second call took the stored undistorter.
  EXPECT_EQ(undistortFrame(cache, second)->cameraPose.camera, undistorted->cameraPose.camera);
  EXPECT_EQ(cache.size(), 1u);
  const auto smaller = frameOf(camera, util::Bitmap::createZeroed(300, 224, quorlis::ColorFormat::GRAY));
  EXPECT_EQ(undistortFrame(cache, smaller)->image->getWidth(), 300);
  const auto other = frameOf(distortedCamera(), frame->image);
  EXPECT_NE(undistortFrame(cache, other)->cameraPose.camera, undistorted->cameraPose.camera);
  // The three entries are the first camera at 320 x 240, the same camera at 300 x 224, and the
  // second camera object at 320 x 240.
  EXPECT_EQ(cache.size(), 3u);

  // 16-bit images are resampled by nearest pixel.
  const auto depth = frameOf(camera, util::Bitmap::createZeroed(320, 240, quorlis::ColorFormat::GRAY16), 0.001);
  // 1234 does not fit into 8 bits, so a detour through an 8-bit image would show in the result.
  depth->image->asOpenCV(false).setTo(1234);
  const std::shared_ptr<const Frame> undistortedDepth = undistortFrame(cache, depth);
  EXPECT_EQ(undistortedDepth->image->getColorFormat(), quorlis::ColorFormat::GRAY16);
  EXPECT_EQ(undistortedDepth->image->asOpenCV(false).at<std::uint16_t>(120, 160), 1234);
  EXPECT_EQ(undistortedDepth->depthScale, 0.001);
}

TEST(UndistortedFrame, FramesWithoutImageAreRefused) {
  UndistorterCache cache;
  const std::string error = "Quorlis error: getUndistortedFrame called with null distortedFrame";
  // A null frame and a frame without an image give the same message, so callers cannot tell them
  // apart by the text.
  EXPECT_EQ(errorOf([&] { undistortFrame(cache, nullptr); }), error);
  EXPECT_EQ(errorOf([&] { undistortFrame(cache, frameOf(distortedCamera(), nullptr)); }), error);
}

class AlignedDepthFrame : public ::testing::Test {
 protected:
  // A 4 x 4 pinhole camera and the same model seen at 2 x 2.
  std::shared_ptr<const tracker::Camera> model =
      tracker::createCamera(test_support::describeCamera(CameraModelKind::PINHOLE, 4, 4, 2, 2), 4, 4);
  // Members are initialised in the order of their declaration: the model has to come before the
  // two cameras that wrap it, and the camera before the target frame.
  std::shared_ptr<const quorlis::Camera> camera = std::make_shared<tracker::PublicCamera>(model);
  std::shared_ptr<const quorlis::Camera> halfCamera =
      std::make_shared<tracker::ScaledPublicCamera>(model, 2, 2);
  std::shared_ptr<Frame> target =
      frameOf(camera, util::Bitmap::createZeroed(4, 4, quorlis::ColorFormat::RGB));
  DepthAlignerCache cache;

  // The clone gives the bitmap pixels of its own, so a test may change its matrix afterwards
  // without touching a frame it has already built. A scale of 0.25 means that 4 units are one
  // metre.
  std::shared_ptr<Frame> depthOf(const cv::Mat_<std::uint16_t>& values,
                                 std::shared_ptr<const quorlis::Camera> depthCamera,
                                 double scale = 0.25) {
    return frameOf(std::move(depthCamera), util::Bitmap::createFromMat(values.clone()), scale);
  }

  // The aligned frame is a temporary that may die at the end of the statement, so its pixels are
  // cloned before they are returned.
  cv::Mat_<std::uint16_t> align(const std::shared_ptr<Frame>& depth, bool registered) {
    return cv::Mat_<std::uint16_t>(
        alignDepthFrame(cache, registered, target, depth)->image->asOpenCV(false).clone());
  }
};

TEST_F(AlignedDepthFrame, RegisteredDepthOfTheTargetCameraAndSizeIsReturnedItself) {
  const auto depth = depthOf(cv::Mat_<std::uint16_t>(4, 4, 9), camera);
  // No rendering is needed here, so the cache stays empty as well.
  EXPECT_EQ(alignDepthFrame(cache, true, target, depth), depth);
  EXPECT_EQ(cache.size(), 0u);
  // Unregistered depth is rendered even for the same camera.
  EXPECT_NE(alignDepthFrame(cache, false, target, depth), depth);
}

TEST_F(AlignedDepthFrame, HalfResolutionSamplesCoverThreeByThreeAndTheNearestWins) {
  // The matrix is indexed by row and column, while the target positions in the remarks below are
  // column first. The fourth sample stays 0, which means no depth. It must be skipped, because as
  // the smallest value it would otherwise win over its neighbours.
  cv::Mat_<std::uint16_t> values(2, 2, std::uint16_t(0));
  values(0, 0) = 40;  // lands on target (0, 0)
  values(0, 1) = 80;  // lands on target (2, 0): its square overlaps the first one in column 1
  values(1, 1) = 12;  // lands on target (2, 2)
  // Half a pixel off the depth model's grid, so that truncation meets no rounding edge.
  target = frameOf(publicCamera(test_support::describeCamera(CameraModelKind::PINHOLE, 4, 4, 2.5,
                                                             2.5),
                                4, 4),
                   target->image);
  // The depth frame's pose is left as it is. Registered depth ignores the difference between the
  // poses, and the result takes over the target's pose.
  target->cameraPose.pose.position = {1, 2, 3};
  const auto depth = depthOf(values, halfCamera);
  const cv::Mat_<std::uint16_t> aligned = align(depth, true);
  // Each sample fills the 3 x 3 square around its target pixel, cut off at the border, and the
  // smallest depth wins. Row 1, column 1 is covered by all three squares, so min(40, 80, 12) = 12
  // remains. Row 2, column 0 is reached by none and stays 0.
  const cv::Mat_<std::uint16_t> expected = (cv::Mat_<std::uint16_t>(4, 4) <<  //
                                            40, 40, 80, 80,                   //
                                            40, 12, 12, 12,                   //
                                            0, 12, 12, 12,                    //
                                            0, 12, 12, 12);
  EXPECT_EQ(cv::countNonZero(aligned != expected), 0) << aligned;
  // The second call with the same cameras and sizes must find the stored aligner, so the cache
  // still has one entry afterwards.
  const std::shared_ptr<const Frame> frame = alignDepthFrame(cache, true, target, depth);
  EXPECT_EQ(frame->image->getColorFormat(), quorlis::ColorFormat::GRAY16);
  EXPECT_EQ(frame->depthScale, 0.25);
  EXPECT_EQ(frame->cameraPose.pose.position.y, 2.0);
  EXPECT_EQ(frame->cameraPose.camera, target->cameraPose.camera);
  EXPECT_TRUE(frame->sparseFeatures.empty());
  EXPECT_EQ(cache.size(), 1u) << "one aligner per target camera and sizes";
}

TEST_F(AlignedDepthFrame, UnregisteredDepthMovesThroughThePosesAndSaturates) {
  // The depth camera stands 1 m in front of the target, facing the same way.
  cv::Mat_<std::uint16_t> values(4, 4, std::uint16_t(0));
  // 8 units x 0.25 = 2 m. Pixel (2, 2) is the principal point, so the sample lies on the optical
  // axis and a shift along z changes its depth but not its pixel: 2 m + 1 m = 3 m, which is 12
  // units.
  values(2, 2) = 8;  // 2 m in front of the depth camera
  auto depth = depthOf(values, camera);
  depth->cameraPose.pose = {0, {0, 0, 1}, {0, 0, 0, 1}};
  target->cameraPose.pose = {0, {0, 0, 0}, {0, 0, 0, 1}};
  cv::Mat_<std::uint16_t> aligned = align(depth, false);
  EXPECT_EQ(aligned(2, 2), 12) << "3 m from the target";
  // At equal resolution a sample fills one pixel, not a 3 x 3 square.
  EXPECT_EQ(cv::countNonZero(aligned), 1);

  // Beyond the 16-bit range the value saturates instead of wrapping.
  values(2, 2) = 65535;
  depth = depthOf(values, camera);
  depth->cameraPose.pose = {0, {0, 0, 1000}, {0, 0, 0, 1}};
  DepthAlignerCache fresh;
  EXPECT_EQ(alignDepthFrame(fresh, false, target, depth)->image->asOpenCV(false).at<std::uint16_t>(2, 2),
            65535);
}

TEST_F(AlignedDepthFrame, MissingTargetsAndDepthImagesAreRefused) {
  const auto depth = depthOf(cv::Mat_<std::uint16_t>(2, 2, 5), halfCamera);
  const std::string nullTarget = "Quorlis error: getAlignedDepthFrame called with null target";
  const std::string nullDepth = "Quorlis error: getAlignedDepthFrame called with null depth frame";
  // One argument is wrong at a time, so each message can be traced to its cause. A frame without
  // an image counts as a null frame, for the target and for the depth alike.
  EXPECT_EQ(errorOf([&] { alignDepthFrame(cache, true, nullptr, depth); }), nullTarget);
  EXPECT_EQ(errorOf([&] { alignDepthFrame(cache, true, frameOf(camera, nullptr), depth); }),
            nullTarget);
  EXPECT_EQ(errorOf([&] { alignDepthFrame(cache, true, target, nullptr); }), nullDepth);
  EXPECT_EQ(errorOf([&] { alignDepthFrame(cache, true, target, frameOf(halfCamera, nullptr)); }),
            nullDepth);
  // A bitmap that exists but has no pixels is refused like a missing one.
  const auto empty = frameOf(halfCamera, util::Bitmap::createZeroed(0, 0, quorlis::ColorFormat::GRAY16));
  EXPECT_EQ(errorOf([&] { alignDepthFrame(cache, true, target, empty); }), nullDepth);
}

}  // namespace
}  // namespace mapping
