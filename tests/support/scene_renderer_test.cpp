#include "tests/support/scene_renderer.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "tests/support/error_text.h"

namespace {

using test_support::Correspondence;
using test_support::findCorrespondence;
using test_support::findCorrespondences;
using test_support::Scene;
using test_support::tracePixel;
using test_support::View;

// Minimal camera models, so that these tests depend on nothing but the interface: a pinhole
// camera and an equidistant fisheye (image radius f * angle from the optical axis).
class TestCamera : public tracker::Camera {
 public:
  TestCamera(bool fisheye, double focal, int width, int height)
      : fisheye_(fisheye),
        focal_(focal),
        cx_((width - 1) / 2.0),
        cy_((height - 1) / 2.0),
        width_(width),
        height_(height) {}

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    const Eigen::Vector2d m((pixel.x() - cx_) / focal_, (pixel.y() - cy_) / focal_);
    if (!fisheye_) {
      ray = Eigen::Vector3d(m.x(), m.y(), 1).normalized();
      return true;
    }
    const double theta = m.norm();
    if (theta >= M_PI / 2) return false;
    const Eigen::Vector2d direction =
        theta > 0 ? Eigen::Vector2d(m / theta) : Eigen::Vector2d(0, 0);
    ray << std::sin(theta) * direction, std::cos(theta);
    return true;
  }

  bool isValidPixel(const Eigen::Vector2d& pixel) const override {
    const double x = std::round(pixel.x());
    const double y = std::round(pixel.y());
    Eigen::Vector3d ray;
    return x >= 0 && x < width_ && y >= 0 && y < height_ && pixelToRay(pixel, ray);
  }

  bool rayToPixel(const Eigen::Vector3d& point, Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    EXPECT_EQ(jacobian, nullptr);
    if (point.z() <= 0) return false;
    Eigen::Vector2d m = point.head<2>() / point.z();
    if (fisheye_) {
      const double radius = point.head<2>().norm();
      const double theta = std::atan2(radius, point.z());
      m = radius > 0 ? Eigen::Vector2d(theta * point.head<2>() / radius) : Eigen::Vector2d(0, 0);
    }
    pixel << focal_ * m.x() + cx_, focal_ * m.y() + cy_;
    return true;
  }

  double getFocalLength() const override { return focal_; }
  void getImageSize(int& width, int& height) const override {
    width = width_;
    height = height_;
  }
  tracker::CameraDescription getDescription() const override {
    tracker::CameraDescription description;
    description.focalLengthX = description.focalLengthY = focal_;
    description.principalPointX = cx_;
    description.principalPointY = cy_;
    description.kind =
        fisheye_ ? tracker::CameraModelKind::KANNALA_BRANDT : tracker::CameraModelKind::PINHOLE;
    return description;
  }
  Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }

 private:
  bool fisheye_;
  double focal_, cx_, cy_;
  int width_, height_;
};

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 400;

Eigen::Isometry3d translation(double x, double y, double z) {
  return Eigen::Isometry3d(Eigen::Translation3d(x, y, z));
}

Scene planeAt(double z) {
  Scene scene;
  scene.addPlane(Eigen::Vector3d(0, 0, z), Eigen::Vector3d(0, 0, 1));
  return scene;
}

// Mean absolute difference of image a at (x + dx, y + dy) and image b at (x, y) over the
// pixels where both exist.
double meanShiftedDifference(const cv::Mat& a, const cv::Mat& b, int dx, int dy, int* maximum) {
  const cv::Rect inB(0, 0, a.cols - dx, a.rows - dy);
  cv::Mat difference;
  cv::absdiff(a(inB + cv::Point(dx, dy)), b(inB), difference);
  double largest = 0;
  cv::minMaxLoc(difference, nullptr, &largest);
  *maximum = static_cast<int>(largest);
  return cv::mean(difference)[0];
}

// Grey value of an 8-bit image between pixel centres.
double bilinear(const cv::Mat& image, const Eigen::Vector2d& position) {
  const int x = static_cast<int>(std::floor(position.x()));
  const int y = static_cast<int>(std::floor(position.y()));
  const double s = position.x() - x;
  const double t = position.y() - y;
  const auto at = [&](int dx, int dy) { return double(image.at<std::uint8_t>(y + dy, x + dx)); };
  return (1 - t) * ((1 - s) * at(0, 0) + s * at(1, 0)) + t * ((1 - s) * at(0, 1) + s * at(1, 1));
}

TEST(SceneRenderer, CameraShiftedByWholePixelsSeesTheSameImageShifted) {
  const Scene scene = planeAt(2.0);
  const TestCamera camera(false, kFocal, kWidth, kHeight);
  // At 2 m one pixel covers 2 / 400 m of the plane: B sees at (x, y) what A sees at
  // (x + 7, y + 3).
  const View viewA{camera, Eigen::Isometry3d::Identity()};
  const View viewB{camera, translation(7 * 2.0 / kFocal, 3 * 2.0 / kFocal, 0)};
  const cv::Mat imageA = test_support::renderImage(scene, viewA);
  const cv::Mat imageB = test_support::renderImage(scene, viewB);
  ASSERT_EQ(imageA.type(), CV_8UC1);
  ASSERT_EQ(imageA.size(), cv::Size(kWidth, kHeight));

  int maximum = 0;
  EXPECT_LT(meanShiftedDifference(imageA, imageB, 7, 3, &maximum), 0.01);
  EXPECT_LE(maximum, 1);
  // The texture has detail at pixel scale: one pixel off, the images no longer match.
  EXPECT_GT(meanShiftedDifference(imageA, imageB, 8, 3, &maximum), 2.0);
  cv::Scalar mean, deviation;
  cv::meanStdDev(imageA, mean, deviation);
  EXPECT_GT(deviation[0], 20.0);

  // The texture belongs to the seed: another seed paints another plane, the same seed the same.
  Scene otherSeed(2);
  otherSeed.addPlane(Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(0, 0, 1));
  EXPECT_GT(cv::norm(imageA, test_support::renderImage(otherSeed, viewA), cv::NORM_L1),
            kWidth * kHeight * 5.0);
  EXPECT_EQ(cv::norm(imageA, test_support::renderImage(scene, viewA), cv::NORM_INF), 0.0);
}

TEST(SceneRenderer, DepthAndRangeOfPlaneAndRoom) {
  const TestCamera camera(false, kFocal, kWidth, kHeight);
  const View view{camera, Eigen::Isometry3d::Identity()};
  const Scene plane = planeAt(2.0);
  for (const Eigen::Vector2d& pixel :
       {Eigen::Vector2d(319.5, 239.5), Eigen::Vector2d(0, 0), Eigen::Vector2d(639, 100.25)}) {
    const auto seen = tracePixel(plane, view, pixel);
    ASSERT_TRUE(seen) << pixel.transpose();
    const Eigen::Vector3d expected(2.0 * (pixel.x() - 319.5) / kFocal,
                                   2.0 * (pixel.y() - 239.5) / kFocal, 2.0);
    EXPECT_NEAR(seen->depth, 2.0, 1e-12);
    EXPECT_NEAR(seen->range, expected.norm(), 1e-12);
    EXPECT_LT((seen->worldPoint - expected).norm(), 1e-12);
    EXPECT_LT((seen->cameraPoint - expected).norm(), 1e-12);
  }
  // Outside the image there is nothing to see.
  EXPECT_FALSE(tracePixel(plane, view, Eigen::Vector2d(-1, 10)));

  cv::Mat depth = test_support::renderDepth(plane, view);
  ASSERT_EQ(depth.type(), CV_32FC1);
  double smallest = 0, largest = 0;
  cv::minMaxLoc(depth, &smallest, &largest);
  EXPECT_FLOAT_EQ(smallest, 2.0f);
  EXPECT_FLOAT_EQ(largest, 2.0f);

  // Turned away from the plane the camera sees nothing: depth 0, background grey.
  const View away{camera, test_support::lookAt(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, -1))};
  EXPECT_EQ(cv::countNonZero(test_support::renderDepth(plane, away)), 0);
  test_support::RenderOptions grey;
  grey.background = 77;
  EXPECT_EQ(cv::countNonZero(test_support::renderImage(plane, away, grey) != 77), 0);

  // Inside a 4 x 3 x 6 m room whose far wall is 4 m ahead, every ray meets a wall; the camera
  // looks at the far wall along the room's long axis.
  Scene room;
  room.addBox(translation(0, 0, 1), Eigen::Vector3d(4, 3, 6));
  depth = test_support::renderDepth(room, view);
  EXPECT_EQ(cv::countNonZero(depth), kWidth * kHeight);
  EXPECT_NEAR(depth.at<float>(240, 320), 4.0, 1e-6);
  // The middle of the left edge looks at a side wall, 2 m to the left at depth 2 * 400 / 319.5.
  EXPECT_NEAR(depth.at<float>(240, 0), 2.0 * kFocal / 319.5, 1e-5);
}

TEST(SceneRenderer, CorrespondencesReprojectBetweenDifferentModels) {
  // A box standing on a floor in front of a wall, seen by a pinhole camera and a fisheye camera
  // from another place and direction.
  Scene scene(7);
  scene.addPlane(Eigen::Vector3d(0, 0, 5), Eigen::Vector3d(0, 0, -1));
  scene.addPlane(Eigen::Vector3d(0, 1.5, 0), Eigen::Vector3d(0, -1, 0));
  Eigen::Isometry3d boxToWorld = translation(0.2, 1.0, 3.0);
  boxToWorld.rotate(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()));
  scene.addBox(boxToWorld, Eigen::Vector3d(1.0, 1.0, 1.0));

  const TestCamera pinhole(false, kFocal, kWidth, kHeight);
  const TestCamera fisheye(true, 250, kWidth, kHeight);
  const View viewA{
      pinhole, test_support::lookAt(Eigen::Vector3d(-0.5, 0, 0), Eigen::Vector3d(0.2, 1.0, 3.0))};
  const View viewB{
      fisheye, test_support::lookAt(Eigen::Vector3d(1.2, -0.3, 0.4), Eigen::Vector3d(0, 1.0, 3.5))};
  test_support::CorrespondenceOptions options;
  options.gridStep = 20;
  options.margin = 10;
  const std::vector<Correspondence> correspondences =
      findCorrespondences(scene, viewA, viewB, options);
  // Most of A's view is also seen by B; a few points are hidden by the box or fall outside.
  const int gridPoints = ((kWidth - 21) / 20 + 1) * ((kHeight - 21) / 20 + 1);
  EXPECT_GT(static_cast<int>(correspondences.size()), gridPoints / 2);
  EXPECT_LT(static_cast<int>(correspondences.size()), gridPoints);

  // Both images show the same surface point with the same grey value, up to the different
  // pixel footprints; two pixels away the values no longer agree.
  const cv::Mat imageA = test_support::renderImage(scene, viewA);
  const cv::Mat imageB = test_support::renderImage(scene, viewB);
  double matched = 0;
  double displaced = 0;
  for (const Correspondence& c : correspondences) {
    const double valueA = imageA.at<std::uint8_t>(cv::Point(c.pixelA.x(), c.pixelA.y()));
    matched += std::abs(valueA - bilinear(imageB, c.pixelB));
    displaced += std::abs(valueA - bilinear(imageB, c.pixelB + Eigen::Vector2d(2, 0)));
  }
  EXPECT_LT(matched / correspondences.size(), 6.0);
  EXPECT_LT(matched, 0.4 * displaced);

  int onBox = 0;
  for (const Correspondence& c : correspondences) {
    SCOPED_TRACE(testing::Message() << "pixel A " << c.pixelA.transpose());
    EXPECT_GE(c.pixelB.minCoeff(), 10);
    EXPECT_LE(c.pixelB.x(), kWidth - 11);
    EXPECT_LE(c.pixelB.y(), kHeight - 11);
    const auto seenA = tracePixel(scene, viewA, c.pixelA);
    const auto seenB = tracePixel(scene, viewB, c.pixelB);
    ASSERT_TRUE(seenA && seenB);
    EXPECT_LT((seenA->worldPoint - c.worldPoint).norm(), 1e-9);
    EXPECT_NEAR(c.depthA, seenA->depth, 1e-9);
    // B's own ray through its pixel ends on the same surface point.
    EXPECT_EQ(seenB->surface, seenA->surface);
    EXPECT_LT((seenB->worldPoint - c.worldPoint).norm(), 1e-6);
    if (seenA->surface >= 2) ++onBox;
  }
  EXPECT_GT(onBox, 20);
}

TEST(SceneRenderer, BoxHidesTheWallBehindIt) {
  // A 0.6 m cube centred 2 m ahead of A, a wall at 4 m; B stands 1 m to the right.
  Scene scene;
  scene.addPlane(Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(0, 0, 1));
  scene.addBox(translation(0, 0, 2), Eigen::Vector3d(0.6, 0.6, 0.6));
  const TestCamera camera(false, kFocal, kWidth, kHeight);
  const View viewA{camera, Eigen::Isometry3d::Identity()};
  const View viewB{camera, translation(1, 0, 0)};

  // A's centre pixel sees the front face of the box at 1.7 m.
  const auto centre = tracePixel(scene, viewA, Eigen::Vector2d(319.5, 239.5));
  ASSERT_TRUE(centre);
  EXPECT_NEAR(centre->depth, 1.7, 1e-12);
  EXPECT_GE(centre->surface, 1);

  // The wall point (-1, 0, 4) is seen by A at x = 219.5, but the line from B to it crosses the
  // box centre. The wall point (-1, 1, 4) passes below the box and is seen by both.
  EXPECT_FALSE(findCorrespondence(scene, viewA, viewB, Eigen::Vector2d(219.5, 239.5)));
  const auto visible = findCorrespondence(scene, viewA, viewB, Eigen::Vector2d(219.5, 339.5));
  ASSERT_TRUE(visible);
  EXPECT_LT((visible->worldPoint - Eigen::Vector3d(-1, 1, 4)).norm(), 1e-12);
  EXPECT_LT((visible->pixelB - Eigen::Vector2d(119.5, 339.5)).norm(), 1e-9);
  // B's image shows the box where the hidden wall point would be.
  EXPECT_LT(test_support::renderDepth(scene, viewB).at<float>(240, 120), 2.31f);
  // A margin keeps correspondences away from B's border.
  EXPECT_FALSE(findCorrespondence(scene, viewA, viewB, Eigen::Vector2d(219.5, 339.5), 120));
}

TEST(SceneRenderer, StereoPairSeesPlaneWithDisparityOfBaselineOverDepth) {
  const Scene scene = planeAt(2.0);
  const TestCamera camera(false, kFocal, kWidth, kHeight);
  const Eigen::Isometry3d leftToWorld =
      test_support::lookAt(Eigen::Vector3d(0.3, 0.1, 0), Eigen::Vector3d(0.3, 0.1, 1));
  const test_support::StereoPoses rig = test_support::stereoPoses(leftToWorld, 0.1);
  EXPECT_LT((rig.rightToWorld.translation() - Eigen::Vector3d(0.4, 0.1, 0)).norm(), 1e-15);
  const View left{camera, rig.leftToWorld};
  const View right{camera, rig.rightToWorld};
  const auto correspondences = findCorrespondences(scene, left, right);
  // Only the columns within 20 pixels of the left border leave the right image.
  EXPECT_EQ(correspondences.size(), static_cast<std::size_t>((kWidth / 16 - 2) * (kHeight / 16)));
  for (const Correspondence& c : correspondences) {
    // disparity = f * baseline / depth = 400 * 0.1 / 2
    EXPECT_NEAR(c.pixelA.x() - c.pixelB.x(), 20.0, 1e-9);
    EXPECT_NEAR(c.pixelA.y(), c.pixelB.y(), 1e-9);
    EXPECT_NEAR(c.depthA, 2.0, 1e-12);
  }

  // A right camera turned about its y axis by the angle of 20 pixels undoes the disparity at
  // the image centre.
  const double angle = std::atan(20.0 / kFocal);
  const auto turned = test_support::stereoPoses(
      leftToWorld, 0.1, Eigen::AngleAxisd(-angle, Eigen::Vector3d::UnitY()).toRotationMatrix());
  const auto atCentre = findCorrespondence(scene, left, View{camera, turned.rightToWorld},
                                           Eigen::Vector2d(319.5, 239.5));
  ASSERT_TRUE(atCentre);
  EXPECT_LT((atCentre->pixelB - Eigen::Vector2d(319.5, 239.5)).norm(), 1e-9);
}

// Rays computed once per camera give every pixel the value tracing the lens anew gives it.
TEST(SceneRenderer, PrecomputedRaysRenderTheSameImage) {
  const TestCamera camera(true, 150, kWidth, kHeight);
  Scene scene = planeAt(2.0);
  scene.addBox(translation(0.3, -0.2, 1.5), Eigen::Vector3d(0.4, 0.3, 0.2));
  test_support::RenderOptions options;
  options.samplesPerAxis = 2;
  options.region = cv::Rect(10, 5, 40, 30);
  const test_support::CameraRays rays(camera, options.samplesPerAxis);
  for (const Eigen::Isometry3d& pose : {Eigen::Isometry3d::Identity(), translation(0.1, 0, -0.3)}) {
    const View view{camera, pose};
    const cv::Mat traced = test_support::renderImage(scene, view, options);
    test_support::RenderOptions cached = options;
    cached.rays = &rays;
    EXPECT_EQ(cv::countNonZero(test_support::renderImage(scene, view, cached) != traced), 0);
  }
}

TEST(SceneRenderer, RejectsDegenerateInput) {
  const TestCamera camera(false, kFocal, 32, 24);
  Scene scene;
  test_support::RenderOptions noSamples;
  noSamples.samplesPerAxis = 0;
  test_support::CorrespondenceOptions noStep;
  noStep.gridStep = 0;
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  const Eigen::Vector3d x = Eigen::Vector3d::UnitX();
  const Eigen::Vector3d y = Eigen::Vector3d::UnitY();
  const struct {
    const char* what;
    std::function<void()> run;
    std::string message;
  } cases[] = {
      {"texture scale", [] { Scene(1, 0.0); }, "texture scale must be positive and finite (got 0)"},
      {"plane normal", [&] { scene.addPlane(zero, zero); },
       "plane needs a finite point and a non-zero normal (got 0 0 0)"},
      {"rectangle axes", [&] { scene.addRectangle(zero, x, x + y, 1, 1); },
       "rectangle needs a finite centre and two orthogonal non-zero axes"},
      {"rectangle size", [&] { scene.addRectangle(zero, x, y, 1, -2); },
       "rectangle half sizes must be positive (got 1, -2)"},
      {"box size", [&] { scene.addBox(Eigen::Isometry3d::Identity(), Eigen::Vector3d(1, 0, 1)); },
       "box edge lengths must be positive (got 1 0 1)"},
      {"look at eye", [&] { test_support::lookAt(x, x); },
       "lookAt needs a target away from the eye and an up direction across the view (view 0 0 0, "
       "up 0 -1 0)"},
      {"look along up", [&] { test_support::lookAt(zero, y); },
       "lookAt needs a target away from the eye and an up direction across the view (view 0 1 0, "
       "up 0 -1 0)"},
      {"samples",
       [&] {
         test_support::renderImage(scene, View{camera, Eigen::Isometry3d::Identity()}, noSamples);
       },
       "samplesPerAxis must be at least 1 (got 0)"},
      {"rays' sampling",
       [&] {
         const test_support::CameraRays rays(camera, 2);
         test_support::RenderOptions options;
         options.rays = &rays;
         test_support::renderImage(scene, View{camera, Eigen::Isometry3d::Identity()}, options);
       },
       "the precomputed rays belong to another camera or sampling"},
      {"rays' samples", [&] { test_support::CameraRays(camera, 0); },
       "samplesPerAxis must be at least 1 (got 0)"},
      {"grid step",
       [&] {
         findCorrespondences(scene, View{camera, Eigen::Isometry3d::Identity()},
                             View{camera, Eigen::Isometry3d::Identity()}, noStep);
       },
       "correspondence grid needs a step of at least 1 and a margin of at least 0 (got 0, 0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test_support::errorOf<std::invalid_argument>(c.run), c.message) << c.what;
  }
  EXPECT_TRUE(scene.surfaces().empty());
}

}  // namespace
