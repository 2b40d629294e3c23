#include "tracker/frontends/depth_image.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "tracker/frames/point_cloud_data.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::errorOf;
using Matrices = FrontendContext::Matrices;
using Status = Feature::Status;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 400.0;

std::shared_ptr<const Camera> pinhole(double focal = kFocal, int width = kWidth,
                                      int height = kHeight) {
  return createCamera(test_support::describeCamera(CameraModelKind::PINHOLE, focal, focal,
                                                   width / 2.0, height / 2.0),
                      width, height);
}

// An IMU-to-camera matrix that places the camera at `position` in IMU coordinates with the
// camera-to-IMU rotation `rotation`.
Eigen::Matrix4d imuToCamera(const Eigen::Vector3d& position,
                            const Eigen::Matrix3d& rotation = Eigen::Matrix3d::Identity()) {
  Eigen::Isometry3d cameraToImu = Eigen::Isometry3d::Identity();
  cameraToImu.linear() = rotation;
  cameraToImu.translation() = position;
  return cameraToImu.inverse().matrix();
}

// A 16-bit depth image of the size holding `millimetres` everywhere (depth scale 0.001).
std::unique_ptr<util::Bitmap> constantDepth(int width, int height, int millimetres) {
  auto bitmap = util::Bitmap::createZeroedOfDatatype(width, height, 1, util::datatype::UINT16);
  bitmap->getMat().setTo(millimetres);
  return bitmap;
}

// The shape every depth-carrying image of the front ends has: a depth frame from the context
// and nothing else that the tests would need.
class DepthTestImage : public ImageWithDepth {
 public:
  DepthTestImage(FrontendContext& context, bool aligned, std::shared_ptr<const Camera> first,
                 std::shared_ptr<const Camera> second, double depthScale,
                 const util::Bitmap* depthBitmap, int width = kWidth, int height = kHeight)
      : ImageWithDepth(width, height, 0, context, aligned, std::move(first), std::move(second),
                       depthScale, depthBitmap),
        mat_(height, width, CV_8UC1, cv::Scalar(0)) {}

  void detectFeatures(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>& out,
                      std::vector<cv::Mat>*) override {
    out.clear();
  }
  // A second view of its pair: tracking comes from the depth of the pair's first image.
  float trackFeatures(const Image& previous, const std::vector<cv::Point2f>& previousPoints,
                      std::vector<cv::Point2f>& points, std::vector<Status>& statuses, bool,
                      int) override {
    dynamic_cast<const ImageWithDepth&>(previous).trackByDepth(previousPoints, points, statuses);
    return 0.0f;
  }
  bool hasBitmap() const override { return false; }
  bool hasGivenFeatures() const override { return false; }
  bool needsEpipolarCheck() const override { return false; }
  bool differsFrom(const Image&) override { return true; }
  util::Bitmap& getBitmap() const override { return *bitmap_; }
  void visualize(cv::Mat&, int) override {}
  const cv::Mat& cvMat() const override { return mat_; }

 private:
  cv::Mat mat_;
  std::shared_ptr<util::Bitmap> bitmap_ = util::Bitmap::createFromMat(mat_);
};

// ---------------------------------------------------------------------------------------------
// The front-end context.

TEST(DepthImageContext, CameraTransformsFollowTheCalibration) {
  const odometry::Parameters parameters;
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1.0, -0.4).normalized()).toRotationMatrix();
  const Eigen::Matrix4d first = imuToCamera(Eigen::Vector3d(0.01, -0.02, 0.03), rotation);
  const Eigen::Matrix4d second = imuToCamera(Eigen::Vector3d(0.12, 0.01, -0.01));
  const Eigen::Vector4d imuPoint(0.5, -1.0, 2.0, 1.0);

  struct Case {
    const char* name;
    Matrices list;
    // Where a point of the first camera lands in the second camera.
    Eigen::Vector4d expectedInSecond;
  };
  const std::vector<Case> cases = {
      {"no camera", {}, first * imuPoint},
      {"one camera", {first}, first * imuPoint},
      {"stereo", {first, second}, second * imuPoint},
      {"three cameras use the first two", {first, second, first}, second * imuPoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrontendContext context(parameters, c.list);
    EXPECT_EQ(context.imuToCamera().size(), c.list.size());
    const Eigen::Vector4d inFirst = first * imuPoint;
    EXPECT_TRUE((context.firstToSecondCamera() * inFirst).isApprox(c.expectedInSecond, 1e-12));
    EXPECT_TRUE((context.secondToFirstCamera() * c.expectedInSecond).isApprox(inFirst, 1e-12));
  }
}

TEST(DepthImageContext, CopiesDepthBitmapsIntoItsPool) {
  const odometry::Parameters parameters;
  FrontendContext context(parameters, {Eigen::Matrix4d::Identity()});

  const std::unique_ptr<util::Bitmap> source = constantDepth(40, 30, 1500);
  source->getMat().at<std::uint16_t>(7, 11) = 4321;
  const std::shared_ptr<util::Bitmap> copy = context.copyDepthBitmap(*source);
  ASSERT_EQ(copy->getWidth(), 40);
  ASSERT_EQ(copy->getHeight(), 30);
  EXPECT_EQ(copy->datatype(), util::datatype::UINT16);
  EXPECT_EQ(cv::norm(copy->getMatConst(), source->getMatConst(), cv::NORM_INF), 0.0);
  source->getMat().setTo(0);
  EXPECT_EQ(copy->getMatConst().at<std::uint16_t>(7, 11), 4321) << "the copy owns its pixels";

  // The first bitmap fixed the pool's layout; another size and type is still copied whole.
  const std::unique_ptr<util::Bitmap> other =
      util::Bitmap::createZeroedOfDatatype(64, 48, 1, util::datatype::FLOAT32);
  other->getMat().at<float>(47, 63) = 2.5f;
  const std::shared_ptr<util::Bitmap> otherCopy = context.copyDepthBitmap(*other);
  EXPECT_NE(otherCopy, copy);
  ASSERT_EQ(otherCopy->getWidth(), 64);
  ASSERT_EQ(otherCopy->getHeight(), 48);
  EXPECT_EQ(otherCopy->datatype(), util::datatype::FLOAT32);
  EXPECT_EQ(otherCopy->getMatConst().at<float>(47, 63), 2.5f);
}

// Each pool holds at most 100 objects alive at once; the 101st image cannot be made.
TEST(DepthImageContext, PoolsRefuseTheHundredAndFirstLiveObject) {
  const odometry::Parameters parameters;
  const std::shared_ptr<const Camera> camera = pinhole();
  const std::unique_ptr<util::Bitmap> depth = constantDepth(kWidth, kHeight, 1000);
  struct Case {
    const char* pool;
    // A depth bitmap with each image makes the copies pool run out together with the frames.
    bool withDepthBitmap;
  };
  for (const Case c : {Case{"depth frame", false}, Case{"depth image", true}}) {
    SCOPED_TRACE(c.pool);
    FrontendContext context(parameters, {Eigen::Matrix4d::Identity()});
    std::vector<std::unique_ptr<util::Bitmap>> keep;
    std::vector<std::shared_ptr<util::Bitmap>> copies;
    std::vector<std::unique_ptr<DepthTestImage>> images;
    const auto makeImage = [&] {
      images.push_back(std::make_unique<DepthTestImage>(context, true, camera, nullptr, 0.001,
                                                        c.withDepthBitmap ? depth.get() : nullptr));
    };
    if (c.withDepthBitmap) {
      // Hold every copy outside the images, so that the copies pool is the one that runs out.
      for (int i = 0; i < 100; ++i) copies.push_back(context.copyDepthBitmap(*depth));
    } else {
      for (int i = 0; i < 100; ++i) makeImage();
    }
    EXPECT_EQ(errorOf<std::runtime_error>(makeImage),
              std::string("Quorlis error: Allocator `") + c.pool + "` reached max capacity: 100.");
    // Objects become free again once their last holder lets go.
    if (c.withDepthBitmap) {
      copies.pop_back();
    } else {
      images.pop_back();
    }
    EXPECT_EQ(errorOf<std::runtime_error>(makeImage), "(no error)");
  }
}

TEST(DepthImageContext, EmptyCalibrationFailsWhenAnImageIsMade) {
  const odometry::Parameters parameters;
  FrontendContext context(parameters, {});
  EXPECT_EQ(errorOf<std::out_of_range>(
                [&] { DepthTestImage image(context, true, pinhole(), nullptr, 1.0, nullptr); }),
            "vector::_M_range_check: __n (which is 0) >= this->size() (which is 0)");
}

// ---------------------------------------------------------------------------------------------
// Depth queries of the images.

TEST(DepthImage, AnswersDepthQueriesThroughItsDepthFrame) {
  const odometry::Parameters parameters;
  FrontendContext context(parameters, {Eigen::Matrix4d::Identity()});
  const std::shared_ptr<const Camera> colour = pinhole();
  const std::shared_ptr<const Camera> depthCamera = pinhole(300.0);
  const std::unique_ptr<util::Bitmap> depth = constantDepth(kWidth, kHeight, 2000);

  DepthTestImage image(context, true, colour, depthCamera, 0.001, depth.get());
  EXPECT_TRUE(image.hasDepth());
  ASSERT_NE(image.getDepthFrame(), nullptr);
  EXPECT_EQ(image.getSharedDepthBitmap(), image.getDepthFrame()->getImage());
  EXPECT_NE(image.getSharedDepthBitmap().get(), depth.get()) << "images hold a pooled copy";
  EXPECT_EQ(image.getDepthScale(), 0.001);
  EXPECT_EQ(image.getCamera(), colour);
  EXPECT_EQ(image.getDepthCamera(), depthCamera);
  EXPECT_EQ(image.getPointCloud(), &image.getDepthFrame()->getPointCloud());

  // Without a second camera the first one serves as both; without a depth bitmap there is no
  // depth to hand out, while the scale is still the one given.
  DepthTestImage view(context, true, colour, nullptr, 1.0, nullptr);
  EXPECT_EQ(view.getCamera(), colour);
  EXPECT_EQ(view.getDepthCamera(), colour);
  EXPECT_FALSE(view.hasDepth());
  EXPECT_EQ(view.getDepthFrame(), nullptr);
  EXPECT_EQ(view.getSharedDepthBitmap(), nullptr);
  EXPECT_EQ(view.getDepthScale(), 1.0);
}

// A plane facing the camera at 2 m: every pixel sees the point of its own ray at depth 2.
TEST(DepthImage, PointQueriesReturnThePlanePoints) {
  const odometry::Parameters parameters;
  FrontendContext context(parameters, {Eigen::Matrix4d::Identity()});
  const std::shared_ptr<const Camera> camera = pinhole();
  const std::unique_ptr<util::Bitmap> depth = constantDepth(kWidth, kHeight, 2000);
  DepthTestImage image(context, true, camera, nullptr, 0.001, depth.get());

  const Eigen::Vector3f expected((100 - 320) / kFocal * 2.0, (50 - 240) / kFocal * 2.0, 2.0);
  Eigen::Vector3f point;
  EXPECT_FLOAT_EQ(image.pixelToPoint(cv::Point2f(100.0f, 50.0f), point), expected.squaredNorm());
  EXPECT_TRUE(point.isApprox(expected, 1e-6f));
  point.setZero();
  EXPECT_FLOAT_EQ(image.pointAtPixel(100, 50, point), expected.squaredNorm());
  EXPECT_TRUE(point.isApprox(expected, 1e-6f));
  point.setZero();
  EXPECT_FLOAT_EQ(image.pointAtDepthPixel(100, 50, point), expected.squaredNorm());
  EXPECT_TRUE(point.isApprox(expected, 1e-6f));

  // No depth there: the result says so and the point is left alone.
  depth->getMat().setTo(0);
  DepthTestImage empty(context, true, camera, nullptr, 0.001, depth.get());
  const Eigen::Vector3f untouched(7.0f, 8.0f, 9.0f);
  point = untouched;
  EXPECT_LE(empty.pixelToPoint(cv::Point2f(100.0f, 50.0f), point), 0.0f);
  EXPECT_EQ(point, untouched);
}

// With a depth bitmap of half the image's resolution, the image-pixel query reads the matching
// depth pixel while the depth-pixel query reads the pixel it is given.
TEST(DepthImage, PixelQueriesDifferInRescaling) {
  const odometry::Parameters parameters;
  FrontendContext context(parameters, {Eigen::Matrix4d::Identity()});
  std::unique_ptr<util::Bitmap> depth = constantDepth(kWidth / 2, kHeight / 2, 1000);
  depth->getMat().at<std::uint16_t>(25, 50) = 3000;
  DepthTestImage image(context, true, pinhole(), nullptr, 0.001, depth.get());

  Eigen::Vector3f scaled, direct;
  ASSERT_GT(image.pointAtPixel(100, 50, scaled), 0.0f);
  ASSERT_GT(image.pointAtDepthPixel(50, 25, direct), 0.0f);
  EXPECT_FLOAT_EQ(scaled.z(), 3.0f);
  EXPECT_EQ(scaled, direct);
  ASSERT_GT(image.pointAtDepthPixel(100, 50, direct), 0.0f);
  EXPECT_FLOAT_EQ(direct.z(), 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Depth reprojection into the second camera.

struct TrackCase {
  const char* name;
  cv::Point2f pixel;
  Status status;
  cv::Point2f expected;
};

void expectTracks(const std::vector<TrackCase>& cases, const std::vector<cv::Point2f>& points,
                  const std::vector<Status>& statuses) {
  ASSERT_EQ(points.size(), cases.size());
  ASSERT_EQ(statuses.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(statuses[i], cases[i].status);
    EXPECT_NEAR(points[i].x, cases[i].expected.x, 1e-3);
    EXPECT_NEAR(points[i].y, cases[i].expected.y, 1e-3);
  }
}

// The depth-view image of a pair, given the pair's first image, reprojects each pixel's depth
// point into the second camera.
void trackPair(FrontendContext& context, const util::Bitmap& depth,
               const std::vector<TrackCase>& cases) {
  const std::shared_ptr<const Camera> camera = pinhole();
  DepthTestImage first(context, true, camera, nullptr, 0.001, &depth);
  DepthTestImage second(context, true, camera, nullptr, 1.0, nullptr);
  std::vector<cv::Point2f> previous;
  for (const TrackCase& c : cases) previous.push_back(c.pixel);
  // Outputs are replaced, not appended to.
  std::vector<cv::Point2f> points(3, cv::Point2f(1.0f, 1.0f));
  std::vector<Status> statuses(5, Status::OUTLIER);
  second.trackFeatures(first, previous, points, statuses, true, 7);
  expectTracks(cases, points, statuses);
}

TEST(DepthImageTrackByDepth, PlaneGivesTheStereoObservation) {
  const odometry::Parameters parameters;
  // The second camera sits 10 cm to the right: at 2 m depth a point moves fx * 0.1 / 2 = 20
  // pixels to the left.
  FrontendContext context(parameters, {imuToCamera(Eigen::Vector3d::Zero()),
                                       imuToCamera(Eigen::Vector3d(0.1, 0.0, 0.0))});
  std::unique_ptr<util::Bitmap> depth = constantDepth(kWidth, kHeight, 2000);
  depth->getMat()(cv::Rect(600, 400, 40, 80)).setTo(0);
  trackPair(context, *depth,
            {
                {"centre", {320.0f, 240.0f}, Status::TRACKED, {300.0f, 240.0f}},
                {"corner", {10.0f, 470.0f}, Status::TRACKED, {-10.0f, 470.0f}},
                {"fraction is read at its truncated pixel",
                 {100.7f, 50.2f},
                 Status::TRACKED,
                 {80.0f, 50.0f}},
                {"no depth", {610.0f, 450.0f}, Status::LOST, {610.0f, 450.0f}},
                {"outside the image", {-5.0f, 30.0f}, Status::LOST, {-5.0f, 30.0f}},
                {"after a lost one", {420.0f, 140.0f}, Status::TRACKED, {400.0f, 140.0f}},
            });
}

TEST(DepthImageTrackByDepth, SingleCameraCalibrationGivesTheSamePixel) {
  const odometry::Parameters parameters;
  FrontendContext context(parameters, {imuToCamera(Eigen::Vector3d(0.3, 0.2, 0.1))});
  const std::unique_ptr<util::Bitmap> depth = constantDepth(kWidth, kHeight, 1234);
  trackPair(context, *depth,
            {
                {"centre", {320.0f, 240.0f}, Status::TRACKED, {320.0f, 240.0f}},
                {"off centre", {37.0f, 401.0f}, Status::TRACKED, {37.0f, 401.0f}},
            });
}

TEST(DepthImageTrackByDepth, PointBehindTheSecondCameraIsLost) {
  const odometry::Parameters parameters;
  // The second camera stands 5 m in front of the first, looking the same way: the plane at
  // 2 m lies behind it.
  FrontendContext context(parameters, {imuToCamera(Eigen::Vector3d::Zero()),
                                       imuToCamera(Eigen::Vector3d(0.0, 0.0, 5.0))});
  const std::unique_ptr<util::Bitmap> depth = constantDepth(kWidth, kHeight, 2000);
  trackPair(context, *depth, {{"centre", {320.0f, 240.0f}, Status::LOST, {320.0f, 240.0f}}});
}

TEST(DepthImageTrackByDepth, NoPointsGiveEmptyOutputs) {
  const odometry::Parameters parameters;
  FrontendContext context(parameters, {Eigen::Matrix4d::Identity()});
  const std::unique_ptr<util::Bitmap> depth = constantDepth(kWidth, kHeight, 2000);
  trackPair(context, *depth, {});
}

// A tilted textured plane rendered into a rotated stereo pair: the reprojected pixels agree with
// the ground-truth correspondences of the scene.
TEST(DepthImageTrackByDepth, TiltedPlaneMatchesTheSceneGeometry) {
  const odometry::Parameters parameters;
  const std::shared_ptr<const Camera> camera = pinhole();
  test_support::Scene scene;
  scene.addPlane(Eigen::Vector3d(0.0, 0.0, 3.0), Eigen::Vector3d(0.3, -0.2, -1.0));
  const Eigen::Matrix3d rightToLeft =
      Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.1, 1.0, 0.2).normalized()).toRotationMatrix();
  const test_support::StereoPoses poses =
      test_support::stereoPoses(Eigen::Isometry3d::Identity(), 0.12, rightToLeft);
  const test_support::View left{*camera, poses.leftToWorld};
  const test_support::View right{*camera, poses.rightToWorld};

  // World coordinates serve as IMU coordinates.
  FrontendContext context(
      parameters, {poses.leftToWorld.inverse().matrix(), poses.rightToWorld.inverse().matrix()});
  cv::Mat depthMetres = test_support::renderDepth(scene, left);
  const std::shared_ptr<util::Bitmap> depth = util::Bitmap::createFromMat(depthMetres);
  DepthTestImage first(context, true, camera, nullptr, 1.0, depth.get());
  DepthTestImage second(context, true, camera, nullptr, 1.0, nullptr);

  const std::vector<test_support::Correspondence> truth =
      test_support::findCorrespondences(scene, left, right, {32, 4});
  ASSERT_GT(truth.size(), 100u);
  std::vector<cv::Point2f> previous;
  for (const test_support::Correspondence& c : truth) {
    previous.emplace_back(static_cast<float>(c.pixelA.x()), static_cast<float>(c.pixelA.y()));
  }
  std::vector<cv::Point2f> points;
  std::vector<Status> statuses;
  second.trackFeatures(first, previous, points, statuses, false, 0);
  ASSERT_EQ(points.size(), truth.size());
  for (std::size_t i = 0; i < truth.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[i], Status::TRACKED);
    EXPECT_NEAR(points[i].x, truth[i].pixelB.x(), 1e-3);
    EXPECT_NEAR(points[i].y, truth[i].pixelB.y(), 1e-3);
  }
}

}  // namespace
}  // namespace tracker
