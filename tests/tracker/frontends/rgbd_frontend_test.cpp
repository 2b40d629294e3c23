/*
 * Checks how the RGB-D front end turns a colour image and a depth image into a pair of images, the
 * first carrying the pixels and the depth, the second standing for the view of a second camera.
 * Rendered views of a flat wall at a known distance let the tests compute where each feature must
 * land. The fixture builds one front end on demand and sends frames through it, so its frame
 * counter runs on across the calls of a test. Tracking is then checked within one pair and between
 * the first images of two pairs.
 */
#include "tracker/frontends/rgbd_frontend.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "tests/tracker/grey_image.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::errorOf;
using Matrices = RgbdFrontend::Matrices;
using Status = Feature::Status;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The principal point is the image centre, so with the defaults pixel (160, 120) looks straight
// along the z axis. The tests use this to predict points by hand.
std::shared_ptr<const Camera> pinhole(double focal = 300.0, int width = kWidth,
                                      int height = kHeight) {
  return createCamera(test_support::describeCamera(tracker::CameraModelKind::PINHOLE, focal, focal,
                                                   width / 2.0, height / 2.0),
                      width, height);
}

// The second camera 8 cm right of the first (which sits at the IMU), turned slightly about y:
// the IMU-to-camera matrix of calibration camera 1.
Eigen::Matrix4d secondImuToCamera() {
  Eigen::Isometry3d cameraToImu = Eigen::Isometry3d::Identity();
  cameraToImu.linear() = Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()).toRotationMatrix();
  cameraToImu.translation() = Eigen::Vector3d(0.08, 0.01, 0.0);
  // The pose is built camera-to-IMU and inverted here, because calibration matrices map IMU
  // coordinates into the camera. The IMU origin thus lands at about (-0.080, -0.010, -0.004) in
  // the second camera.
  return cameraToImu.inverse().matrix();
}

// A textured wall 2 m in front of the first camera, seen as a colour image with a 16-bit depth
// image in millimetres, as an RGB-D camera delivers them.
struct RgbdFrame {
  cv::Mat colour;
  cv::Mat depth;
  std::unique_ptr<util::Bitmap> colourBitmap;
  std::unique_ptr<util::Bitmap> depthBitmap;
};

// A negative shiftX moves the camera left, which makes the wall appear further right. The wall's
// depth stays 2 m because the motion is parallel to it.
RgbdFrame renderWall(const Camera& camera, double shiftX = 0.0) {
  test_support::Scene scene(7);
  scene.addPlane(Eigen::Vector3d(0, 0, 2.0), Eigen::Vector3d(0, 0, -1));
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.translation().x() = shiftX;
  const test_support::View view{camera, pose};
  RgbdFrame frame;
  // The grey rendering is copied into three equal channels, so the front end receives a colour
  // frame that it has to turn back into grey.
  cv::cvtColor(test_support::renderImage(scene, view), frame.colour, cv::COLOR_GRAY2RGB);
  // Metres become whole millimetres: 2.0 is stored as 2000. The scale of 0.001 handed over in
  // process() undoes this.
  test_support::renderDepth(scene, view).convertTo(frame.depth, CV_16UC1, 1000.0);
  frame.colourBitmap = util::Bitmap::createFromMat(frame.colour);
  frame.depthBitmap = util::Bitmap::createFromMat(frame.depth);
  return frame;
}

class RgbdFrontendTest : public ::testing::Test {
 protected:
  // Creation waits for the first call so that a test can change imuToCamera_ or parameters_
  // beforehand. After a later change, frontend_ must be reset or the old front end stays in use.
  RgbdFrontend& frontend() {
    if (!frontend_) frontend_ = RgbdFrontend::create(parameters_, imuToCamera_);
    return *frontend_;
  }

  // A null depthCamera means the depth image is aligned with the colour image, and the colour
  // camera then serves for both.
  RgbdFrontend::ImagePair process(const RgbdFrame& frame,
                                  std::shared_ptr<const Camera> depthCamera = nullptr) {
    return frontend().process(colourCamera_, *frame.colourBitmap, std::move(depthCamera),
                              *frame.depthBitmap, 0.001, imuToCamera_);
  }

  odometry::Parameters parameters_;
  // The first matrix must stay the identity: it makes IMU and first-camera coordinates equal, so
  // the second matrix can be used directly as first-to-second transform.
  Matrices imuToCamera_{Eigen::Matrix4d::Identity(), secondImuToCamera()};
  std::shared_ptr<const Camera> colourCamera_ = pinhole();
  std::unique_ptr<RgbdFrontend> frontend_;
};

// The second observation of every detected feature is where the second camera sees the wall
// point under the feature (read at the feature's integer pixel, as the depth image is).
TEST_F(RgbdFrontendTest, SecondViewReprojectsTheWallThroughTheCalibration) {
  struct Case {
    const char* name;
    Matrices imuToCamera;
  };
  const std::vector<Case> cases = {
      {"stereo rig", {Eigen::Matrix4d::Identity(), secondImuToCamera()}},
      {"single camera: zero baseline", {Eigen::Matrix4d::Identity()}},
  };
  const RgbdFrame frame = renderWall(*colourCamera_);
  // Confirms the rendered depth before anything relies on it. The indices are row first, then
  // column.
  ASSERT_EQ(frame.depth.at<std::uint16_t>(kHeight / 2, kWidth / 2), 2000);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    imuToCamera_ = c.imuToCamera;
    // Drops the front end of the previous case, so that process() creates one with this case's
    // calibration.
    frontend_.reset();
    auto [first, second] = process(frame);

    std::vector<cv::Point2f> features;
    first->detectFeatures({}, 10, features, nullptr);
    ASSERT_GE(features.size(), 30u);

    std::vector<cv::Point2f> points;
    std::vector<Status> statuses;
    second->trackFeatures(*first, features, points, statuses, false, 0);
    ASSERT_EQ(points.size(), features.size());
    ASSERT_EQ(statuses.size(), features.size());

    // With one matrix there is no second camera pose, so the second view coincides with the first.
    // A feature at (200.6, 100.3) is then expected at its integer pixel (200, 100).
    const Eigen::Matrix4d firstToSecond =
        c.imuToCamera.size() > 1 ? c.imuToCamera[1] : Eigen::Matrix4d::Identity();
    int tracked = 0;
    for (std::size_t i = 0; i < features.size(); ++i) {
      const Eigen::Vector2d pixel(std::floor(features[i].x), std::floor(features[i].y));
      Eigen::Vector3d ray;
      ASSERT_TRUE(colourCamera_->pixelToRay(pixel, ray));
      // Dividing by z makes the result independent of the ray's length. For pixel (160, 120) the
      // wall point is (0, 0, 2), which the stereo rig sees at about (132.9, 118.5).
      const Eigen::Vector3d wallPoint = ray * (2.0 / ray.z());
      const Eigen::Vector3d inSecond = (firstToSecond * wallPoint.homogeneous()).head<3>();
      Eigen::Vector2d expected;
      // A wall point that the second camera cannot project has no valid position, so only its
      // status is checked.
      if (!colourCamera_->rayToPixel(inSecond, expected)) {
        EXPECT_EQ(statuses[i], Status::LOST);
        continue;
      }
      ++tracked;
      EXPECT_EQ(statuses[i], Status::TRACKED);
      EXPECT_NEAR(points[i].x, expected.x(), 1e-3);
      EXPECT_NEAR(points[i].y, expected.y(), 1e-3);
    }
    // Without this minimum the test could pass with nearly every feature lost and no position
    // compared.
    EXPECT_GE(tracked, 30);
  }
}

TEST_F(RgbdFrontendTest, ColourImageTracksWithTheLegacyImagesOfThePairs) {
  const RgbdFrame frame = renderWall(*colourCamera_);
  // The camera moved 2 cm left: the wall moves 3 pixels right.
  const RgbdFrame next = renderWall(*colourCamera_, -0.02);
  auto [first, firstView] = process(frame);
  auto [current, currentView] = process(next);

  std::vector<cv::Point2f> features;
  first->detectFeatures({}, 10, features, nullptr);
  ASSERT_FALSE(features.empty());
  std::vector<cv::Point2f> points;
  std::vector<Status> statuses;
  current->trackFeatures(*first, features, points, statuses, false, 0);
  ASSERT_EQ(points.size(), features.size());
  int tracked = 0;
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (statuses[i] != Status::TRACKED) continue;
    ++tracked;
    // The shift follows from focal length times motion over depth: 300 * 0.02 / 2 = 3 pixels. Lost
    // features are skipped above, and the count below makes sure that more than half were
    // measured.
    EXPECT_NEAR(points[i].x - features[i].x, 3.0, 0.1);
    EXPECT_NEAR(points[i].y - features[i].y, 0.0, 0.1);
  }
  EXPECT_GT(tracked, static_cast<int>(features.size()) / 2);

  EXPECT_TRUE(current->differsFrom(*first));
  EXPECT_FALSE(first->differsFrom(*first)) << "the colour image compares its pyramids";
  EXPECT_TRUE(currentView->differsFrom(*firstView));
}

TEST_F(RgbdFrontendTest, PairCarriesDepthOnItsFirstImageOnly) {
  const RgbdFrame frame = renderWall(*colourCamera_);
  auto [first, second] = process(frame);

  EXPECT_EQ(first->width(), kWidth);
  EXPECT_EQ(first->height(), kHeight);
  EXPECT_EQ(second->width(), kWidth);
  EXPECT_EQ(second->height(), kHeight);
  EXPECT_EQ(first->cameraIndex(), 0);
  EXPECT_EQ(second->cameraIndex(), 1);

  EXPECT_TRUE(first->hasDepth());
  EXPECT_EQ(first->getDepthScale(), 0.001);
  const std::shared_ptr<util::Bitmap> depthCopy = first->getSharedDepthBitmap();
  ASSERT_NE(depthCopy, nullptr);
  // Different data pointers together with a zero maximum difference show a separate buffer with
  // identical values.
  EXPECT_NE(depthCopy->getMatConst().data, frame.depth.data) << "the depth image is copied";
  EXPECT_EQ(cv::norm(depthCopy->getMatConst(), frame.depth, cv::NORM_INF), 0.0);
  EXPECT_NE(first->getDepthFrame(), nullptr);
  Eigen::Vector3f point;
  // The centre pixel maps to (0, 0, 2), and the returned 4.0 equals that point's squared distance
  // from the camera, not the distance.
  EXPECT_NEAR(first->pixelToPoint({160, 120}, point), 4.0f, 1e-4f);
  EXPECT_NEAR(point.z(), 2.0f, 1e-6f);

  EXPECT_FALSE(second->hasDepth());
  EXPECT_EQ(second->getSharedDepthBitmap(), nullptr);
  EXPECT_EQ(second->getDepthFrame(), nullptr);
  EXPECT_EQ(second->getDepthScale(), 1.0);

  // Both show the colour image's processed pixels.
  EXPECT_EQ(&second->getBitmap(), &first->getBitmap());
  EXPECT_EQ(second->getBitmapShared(), first->getBitmapShared());
  EXPECT_EQ(dynamic_cast<const MatImage&>(*second).cvMat().data,
            first->getBitmap().getMatConst().data);
  EXPECT_EQ(first->getBitmap().channels(), 1) << "the colour frame is tracked in grey";

  EXPECT_TRUE(first->hasBitmap());
  // The second image reports no bitmap of its own, although getBitmap() hands out the one
  // belonging to the first.
  EXPECT_FALSE(second->hasBitmap());
  for (const Image* image : {first.get(), second.get()}) {
    EXPECT_FALSE(image->hasGivenFeatures());
    EXPECT_FALSE(image->needsEpipolarCheck());
  }
  std::vector<cv::Point2f> out;
  // The init-capture gives the lambda an ordinary reference, since C++17 does not let a lambda
  // capture a structured binding directly.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&, &image = second] { image->detectFeatures({}, 10, out, nullptr); }),
            "Quorlis error: x:82");
}

TEST_F(RgbdFrontendTest, CamerasFollowTheAlignment) {
  const RgbdFrame frame = renderWall(*colourCamera_);
  // Focal length and size are both halved, so the field of view matches the colour camera: 80 /
  // 150 equals 160 / 300.
  const std::shared_ptr<const Camera> depthCamera = pinhole(150.0, kWidth / 2, kHeight / 2);

  auto [alignedFirst, alignedSecond] = process(frame);
  EXPECT_EQ(alignedFirst->getCamera(), colourCamera_);
  EXPECT_EQ(alignedFirst->getDepthCamera(), colourCamera_);
  EXPECT_EQ(alignedSecond->getCamera(), colourCamera_);
  EXPECT_EQ(alignedSecond->getDepthCamera(), colourCamera_);

  auto [first, second] = process(frame, depthCamera);
  EXPECT_EQ(first->getCamera(), colourCamera_);
  EXPECT_EQ(first->getDepthCamera(), depthCamera);
  // With a depth camera of its own, the second image uses it as its main camera too, while the
  // first keeps the colour camera there. The comparisons are of pointers, so an equal but separate
  // camera would fail.
  EXPECT_EQ(second->getCamera(), depthCamera);
  EXPECT_EQ(second->getDepthCamera(), depthCamera);
}

TEST_F(RgbdFrontendTest, PairsAreNumberedInCallOrder) {
  const RgbdFrame frame = renderWall(*colourCamera_);
  // A refused colour image uses up nothing.
  const cv::Mat deep(kHeight, kWidth, CV_16UC1, cv::Scalar(0));
  const std::unique_ptr<util::Bitmap> deepBitmap = util::Bitmap::createFromMat(deep);
  // The refused call goes through the same front end as the later ones. Had it taken a number, the
  // first accepted pair would have index 1 instead of 0.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              frontend().process(colourCamera_, *deepBitmap, nullptr, *frame.depthBitmap, 0.001,
                                 imuToCamera_);
            }),
            "Quorlis error: (Legacy) Tracker does not support 16 bit images.");

  std::vector<RgbdFrontend::ImagePair> pairs;
  for (int i = 0; i < 3; ++i) pairs.push_back(process(frame));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Both images of a pair carry the same index. The reference cast throws if an image is not of
    // the RGB-D kind, so a wrong type fails the test as well.
    EXPECT_EQ(dynamic_cast<const RgbdImageBase&>(*pairs[i].first).frameIndex(), i);
    EXPECT_EQ(dynamic_cast<const RgbdImageBase&>(*pairs[i].second).frameIndex(), i);
  }
}

TEST_F(RgbdFrontendTest, PairsFromAnotherFrontEndAreRefused) {
  const RgbdFrame frame = renderWall(*colourCamera_);
  auto [first, second] = process(frame);
  // A stand-in for any image that is not part of an RGB-D pair.
  const test_support::GreyImage foreign(kWidth, kHeight, 0);
  std::vector<cv::Point2f> points;
  std::vector<Status> statuses;
  const std::string expected =
      "Quorlis error: RGB-D image cannot be paired with another kind of image";
  // Each image of the pair is tried in turn, because both have to refuse a partner of another
  // kind.
  EXPECT_EQ(errorOf<std::runtime_error>([&, &image = first] {
              image->trackFeatures(foreign, {{1, 1}}, points, statuses, false, 0);
            }),
            expected);
  EXPECT_EQ(errorOf<std::runtime_error>([&, &image = second] {
              image->trackFeatures(foreign, {{1, 1}}, points, statuses, false, 0);
            }),
            expected);
}

}  // namespace
}  // namespace tracker
