/*
 * Checks how raw 16-bit disparity maps become 3D points, distances and colour paintings, and how
 * the matcher hands out its maps. Hand-made maps with a few known pixels feed the point lookups
 * and paintings, so the expected numbers follow from depth = focal * baseline / disparity. The
 * matching tests instead render a wall through a stereo pair, run the matcher on both images and
 * judge the depths statistically. Raw values are sixteenths of a pixel, in float maps as well.
 */
#include "tracker/frames/disparity_image.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::errorOf;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kFocal = 300;
constexpr double kCx = 160;
constexpr double kCy = 120;
constexpr double kBaseline = 0.1;

// The reprojection matrix of an ideal rectified pair: depth = focal * baseline / disparity.
Eigen::Matrix4d reprojection(double focal = kFocal, double baseline = kBaseline) {
  // Multiplying (x, y, d, 1) gives (x - cx, y - cy, focal, d / baseline), and dividing by the last
  // element gives the 3D point. With d = 25 the divisor is 250, so z = 300 / 250 = 1.2. A
  // disparity of 0 makes the divisor 0 and leaves no finite point.
  Eigen::Matrix4d matrix;
  matrix << 1, 0, 0, -kCx,  //
      0, 1, 0, -kCy,        //
      0, 0, 0, focal,       //
      0, 0, 1 / baseline, 0;
  return matrix;
}

// A zero disparity map of the matcher's layout with the given raw values (disparity * 16).
struct RawDisparity {
  int x;
  int y;
  int value;
};
// Float maps get the same scaled numbers as INT16 ones, so 25 pixels are stored as 400.0f. With
// another datatype each listed value records a test failure and the map stays zero; ADD_FAILURE
// does not stop the test.
std::unique_ptr<util::Bitmap> disparityMap(const std::vector<RawDisparity>& values,
                                           int datatype = util::datatype::INT16) {
  auto bitmap = util::Bitmap::createZeroedOfDatatype(kWidth, kHeight, 1, datatype);
  cv::Mat& mat = bitmap->getMat();
  for (const RawDisparity& v : values) {
    switch (datatype) {
      case util::datatype::INT16:
        mat.at<std::int16_t>(v.y, v.x) = static_cast<std::int16_t>(v.value);
        break;
      case util::datatype::FLOAT32:
        mat.at<float>(v.y, v.x) = static_cast<float>(v.value);
        break;
      default:
        ADD_FAILURE() << "datatype " << datatype;
    }
  }
  return bitmap;
}

cv::Vec4b colorAt(util::Bitmap& bitmap, int x, int y) {
  return bitmap.getMat().at<cv::Vec4b>(y, x);
}

class DisparityImagePointAt : public ::testing::Test {
 protected:
  std::unique_ptr<DisparityImage> matcher_ =
      DisparityImage::create(kWidth, kHeight, reprojection());
  // Marker value: a lookup that fails has to leave its output point as it was.
  const Eigen::Vector3f untouched_ = Eigen::Vector3f(7, 8, 9);
};

TEST_F(DisparityImagePointAt, ReprojectsThroughTheMatrix) {
  // 25 pixels of disparity: depth 300 * 0.1 / 25 = 1.2 m.
  const auto disparity = disparityMap({{100, 50, 25 * 16}});
  Eigen::Vector3f point;
  const float squared = matcher_->pointAt(*disparity, cv::Point2f(100, 50), point);
  // x = -60 * 0.1 / 25 = -0.24 and y = -70 * 0.1 / 25 = -0.28, negative because the pixel lies
  // left of and above the principal point.
  const Eigen::Vector3f expected((100 - kCx) * 0.1 / 25, (50 - kCy) * 0.1 / 25, 1.2);
  EXPECT_NEAR((point - expected).norm(), 0, 1e-6);
  // pointAt returns the squared distance, here about 0.0576 + 0.0784 + 1.44 = 1.576, while
  // distanceAt returns its root, about 1.255.
  EXPECT_FLOAT_EQ(squared, point.squaredNorm());
  EXPECT_FLOAT_EQ(matcher_->distanceAt(*disparity, cv::Point2f(100, 50)), point.norm());

  // The pixel is truncated, not rounded.
  Eigen::Vector3f truncated;
  // Rounding would read pixel (101, 51), which holds zero disparity and would give -1.
  EXPECT_FLOAT_EQ(matcher_->pointAt(*disparity, cv::Point2f(100.9f, 50.99f), truncated), squared);
  EXPECT_EQ(truncated, point);
}

TEST_F(DisparityImagePointAt, NeedsAtLeastOnePixelOfDisparity) {
  // Raw 15 is 15/16 of a pixel and just fails, raw 16 is exactly one pixel and passes; the
  // negative and the zero value fail too.
  const auto disparity = disparityMap({{10, 10, 15}, {11, 10, 16}, {12, 10, -16}, {13, 10, 0}});
  Eigen::Vector3f point = untouched_;
  EXPECT_EQ(matcher_->pointAt(*disparity, cv::Point2f(10, 10), point), -1.0f);
  EXPECT_EQ(point, untouched_);
  EXPECT_GT(matcher_->pointAt(*disparity, cv::Point2f(11, 10), point), 0.0f);
  EXPECT_NEAR(point.z(), kFocal * kBaseline, 1e-4);  // one pixel of disparity
  for (int x : {12, 13}) {
    EXPECT_EQ(matcher_->pointAt(*disparity, cv::Point2f(x, 10), point), -1.0f) << x;
    EXPECT_EQ(matcher_->distanceAt(*disparity, cv::Point2f(x, 10)), -1.0f) << x;
  }
}

TEST_F(DisparityImagePointAt, PixelsOutsideTheImage) {
  const auto disparity = disparityMap({{0, 10, 160}, {kWidth - 1, kHeight - 1, 160}});
  Eigen::Vector3f point;
  // (-0.5, 10) truncates to column 0.
  EXPECT_GT(matcher_->pointAt(*disparity, cv::Point2f(-0.5f, 10), point), 0.0f);
  EXPECT_NEAR(point.x(), (0 - kCx) * kBaseline / 10, 1e-6);
  EXPECT_GT(matcher_->pointAt(*disparity, cv::Point2f(kWidth - 0.01f, kHeight - 0.01f), point),
            0.0f);
  // The first two lie one past the last column and row, and both -1 and -1.5 truncate to -1. NaN
  // and 1e20 have no int value, and converting them to int is undefined in C++, so these cases pin
  // down that they fail like the other outside pixels.
  for (const cv::Point2f pixel :
       {cv::Point2f(kWidth, 10), cv::Point2f(10, kHeight), cv::Point2f(-1, 10),
        cv::Point2f(10, -1.5f), cv::Point2f(NAN, 10), cv::Point2f(1e20f, 10)}) {
    point = untouched_;
    EXPECT_EQ(matcher_->pointAt(*disparity, pixel, point), -1.0f) << pixel;
    EXPECT_EQ(point, untouched_);
    EXPECT_EQ(matcher_->distanceAt(*disparity, pixel), -1.0f) << pixel;
  }
  // A map smaller than the matcher's size has no disparity beyond its border.
  const auto small = util::Bitmap::createOfDatatype(10, 10, 1, util::datatype::INT16);
  small->getMat().setTo(160);
  // The map's own size sets the limit: column 10 is well inside the matcher's 320 but past the
  // map's last column, 9.
  EXPECT_GT(matcher_->pointAt(*small, cv::Point2f(9, 9), point), 0.0f);
  EXPECT_EQ(matcher_->pointAt(*small, cv::Point2f(10, 9), point), -1.0f);
}

TEST_F(DisparityImagePointAt, ReadsTheMapAsItsOwnDatatype) {
  // The stored value is 400.0f, and the division by 16 applies to it as well: 400 / 16 = 25
  // pixels, hence 1.2 m. Reading the float's bytes as INT16 would give another depth.
  const auto asFloat = disparityMap({{100, 50, 25 * 16}}, util::datatype::FLOAT32);
  Eigen::Vector3f point;
  EXPECT_GT(matcher_->pointAt(*asFloat, cv::Point2f(100, 50), point), 0.0f);
  EXPECT_NEAR(point.z(), 1.2f, 1e-6);
}

TEST(DisparityImageCreate, RejectsAnEmptySize) {
  EXPECT_EQ(errorOf<std::runtime_error>([] { DisparityImage::create(0, 240, reprojection()); }),
            "Quorlis error: Invalid disparity image size (0x240).");
  EXPECT_EQ(errorOf<std::runtime_error>([] { DisparityImage::create(320, -1, reprojection()); }),
            "Quorlis error: Invalid disparity image size (320x-1).");
}

// ---------------------------------------------------------------------------------------------
// Block matching of a rendered rectified pair: a textured wall 2 m in front of two cameras 0.1 m
// apart, 15 pixels of disparity.

class DisparityImageCompute : public ::testing::Test {
 protected:
  // One camera model renders both views, so the two images differ by the pose along the baseline.
  // The wall is parallel to the image plane and has a single depth, so 300 * 0.1 / 2 = 15 pixels
  // holds wherever both cameras see it.
  void SetUp() override {
    camera_ = createCamera(
        test_support::describeCamera(CameraModelKind::PINHOLE, kFocal, kFocal, kCx, kCy), kWidth,
        kHeight);
    test_support::Scene scene(3);
    scene.addPlane(Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(0, 0, -1));
    const test_support::StereoPoses poses =
        test_support::stereoPoses(Eigen::Isometry3d::Identity(), kBaseline);
    left_ = util::Bitmap::createFromMat(
        test_support::renderImage(scene, {*camera_, poses.leftToWorld}));
    right_ = util::Bitmap::createFromMat(
        test_support::renderImage(scene, {*camera_, poses.rightToWorld}));
  }

  std::unique_ptr<Camera> camera_;
  std::unique_ptr<util::Bitmap> left_;
  std::unique_ptr<util::Bitmap> right_;
};

TEST_F(DisparityImageCompute, FindsTheWallAndItsDepth) {
  auto matcher = DisparityImage::create(kWidth, kHeight, reprojection());
  const std::shared_ptr<util::Bitmap> disparity = matcher->compute(*left_, *right_);
  ASSERT_TRUE(disparity);
  EXPECT_EQ(disparity->getWidth(), kWidth);
  EXPECT_EQ(disparity->getHeight(), kHeight);
  EXPECT_EQ(disparity->datatype(), util::datatype::INT16);
  EXPECT_EQ(disparity->channels(), 1);

  // The matcher leaves a band at the left border (search range plus half a block) unmatched.
  std::vector<double> depths;
  int checked = 0;
  // The margins keep clear of the image border and the unmatched band. The grid has 50 rows of 60
  // columns, so checked ends at 3000 and more than 2700 pixels must have a depth.
  for (int y = 20; y < kHeight - 20; y += 4) {
    for (int x = 60; x < kWidth - 20; x += 4) {
      ++checked;
      // Read before the validity test but compared after it, since a pixel without disparity has
      // no point to compare with.
      const float distance = matcher->distanceAt(*disparity, cv::Point2f(x, y));
      Eigen::Vector3f point;
      if (matcher->pointAt(*disparity, cv::Point2f(x, y), point) < 0) continue;
      EXPECT_FLOAT_EQ(distance, point.norm());
      depths.push_back(point.z());
    }
  }
  EXPECT_GT(depths.size(), 0.9 * checked);
  // Quantiles tolerate a few mismatched pixels that would upset a minimum, maximum or mean. At 2 m
  // a step of 1/16 pixel changes the depth by about 8 mm, so the 3 cm allowed for the median is
  // between three and four steps.
  EXPECT_NEAR(test_support::quantile(depths, 0.5), 2.0, 0.03);
  EXPECT_NEAR(test_support::quantile(depths, 0.1), 2.0, 0.1);
  EXPECT_NEAR(test_support::quantile(depths, 0.9), 2.0, 0.1);
}

TEST_F(DisparityImageCompute, MapsComeFromThePool) {
  auto matcher = DisparityImage::create(kWidth, kHeight, reprojection());
  std::shared_ptr<util::Bitmap> first = matcher->compute(*left_, *right_);
  // Kept for comparing addresses after the map is released; it is not dereferenced.
  const util::Bitmap* firstAddress = first.get();
  const cv::Mat firstPixels = first->getMat().clone();
  std::shared_ptr<util::Bitmap> second = matcher->compute(*left_, *right_);
  // The first map is still held, so the second call has to use another one, and the same input
  // must still give identical pixels.
  EXPECT_NE(second.get(), firstAddress);
  EXPECT_EQ(cv::norm(second->getMat(), firstPixels, cv::NORM_INF), 0);
  first.reset();
  second.reset();
  // Released maps are handed out again, written in place.
  std::vector<std::shared_ptr<util::Bitmap>> held;
  // Five maps are held at once, more than the two released ones, so the test does not depend on
  // the order in which the pool hands them back.
  for (int i = 0; i < 5; ++i) held.push_back(matcher->compute(*left_, *right_));
  bool reused = false;
  for (const auto& map : held) reused = reused || map.get() == firstAddress;
  EXPECT_TRUE(reused);
}

TEST_F(DisparityImageCompute, HoldingAHundredMapsExhaustsThePool) {
  // Small images keep this quick.
  const cv::Rect corner(0, 0, 64, 48);
  const auto left = util::Bitmap::createFromMat(left_->getMat()(corner).clone());
  const auto right = util::Bitmap::createFromMat(right_->getMat()(corner).clone());
  auto matcher = DisparityImage::create(64, 48, reprojection());
  std::vector<std::shared_ptr<util::Bitmap>> held;
  for (int i = 0; i < 100; ++i) held.push_back(matcher->compute(*left, *right));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { matcher->compute(*left, *right); }),
            "Quorlis error: Allocator `disparity image factory` reached max capacity: 100.");
  held.pop_back();
  EXPECT_TRUE(matcher->compute(*left, *right));
}

TEST_F(DisparityImageCompute, InputOfAnotherSizeIsRefused) {
  auto matcher = DisparityImage::create(kWidth + 2, kHeight, reprojection());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { matcher->compute(*left_, *right_); }),
            "Quorlis error: Disparity input images must be 322x240, got 320x240 and 320x240.");
}

TEST_F(DisparityImageCompute, OpenCvChecksThePair) {
  auto matcher = DisparityImage::create(kWidth, kHeight, reprojection());
  // The size fits, so the matcher's own size check lets the pair through and the refusal arrives
  // as cv::Exception, not as the runtime_error of the other tests.
  const auto colour = util::Bitmap::createOfDatatype(kWidth, kHeight, 3, util::datatype::UINT8);
  EXPECT_THROW(matcher->compute(*colour, *right_), cv::Exception);
}

// ---------------------------------------------------------------------------------------------
// Paintings.

TEST(DisparityImageVisualize, DisparityColours) {
  // A width of 640 searches 64 disparities.
  auto matcher = DisparityImage::create(640, 16, reprojection());
  auto disparity = util::Bitmap::createZeroedOfDatatype(640, 16, 1, util::datatype::INT16);
  cv::Mat& d = disparity->getMat();
  d.at<std::int16_t>(0, 0) = 10 * 16;
  d.at<std::int16_t>(0, 1) = 30 * 16;
  d.at<std::int16_t>(0, 2) = 8;  // half a pixel
  d.at<std::int16_t>(0, 3) = -16;
  auto out = matcher->createVisualizationBitmap();
  ASSERT_EQ(out->channels(), 4);
  ASSERT_EQ(out->datatype(), util::datatype::UINT8);
  matcher->visualizeDisparity(*disparity, *out);
  // 10 * 255 / 64 = 39.8, and 1.5 and 3 times that are 59.8 and 119.5, cut to whole numbers. At 30
  // pixels the third channel would reach 358 and stops at 255.
  EXPECT_EQ(colorAt(*out, 0, 0), cv::Vec4b(39, 59, 119, 255));
  EXPECT_EQ(colorAt(*out, 1, 0), cv::Vec4b(119, 179, 255, 255));
  EXPECT_EQ(colorAt(*out, 2, 0), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(colorAt(*out, 3, 0), cv::Vec4b(170, 170, 170, 255));
  EXPECT_EQ(colorAt(*out, 4, 0), cv::Vec4b(170, 170, 170, 255));
}

TEST(DisparityImageVisualize, SearchRangeIsATenthOfTheWidthInStepsOf32) {
  // A tenth of the width is rounded up to a multiple of 32: 752 gives 75 and so 96, 330 gives 33
  // and so 64, 50 gives 5 and so 32.
  struct Case {
    int width;
    int numDisparities;
  };
  // c0 of disparity 4 is 4 * 255 / numDisparities.
  for (const Case& c : {Case{320, 32}, Case{640, 64}, Case{752, 96}, Case{1280, 128}, Case{330, 64},
                        Case{50, 32}}) {
    auto matcher = DisparityImage::create(c.width, 1, reprojection());
    auto disparity = util::Bitmap::createOfDatatype(c.width, 1, 1, util::datatype::INT16);
    disparity->getMat().setTo(4 * 16);
    auto out = matcher->createVisualizationBitmap();
    matcher->visualizeDisparity(*disparity, *out);
    // Integer division gives 31, 15, 10 and 7 for 32, 64, 96 and 128 disparities, so the first
    // channel tells these ranges apart.
    EXPECT_EQ(colorAt(*out, 0, 0)[0], 4 * 255 / c.numDisparities) << c.width;
  }
}

TEST(DisparityImageVisualize, DepthColours) {
  // Depth 300 * 0.1 / disparity: 10 -> 3 m, 1 -> 30 m; with focal 500, 10 -> 5 m, 1 -> 50 m.
  auto matcher = DisparityImage::create(kWidth, kHeight, reprojection(500, 0.1));
  const auto disparity = disparityMap({{0, 0, 10 * 16}, {1, 0, 16}, {2, 0, 100 * 16}, {3, 0, -16}});
  auto out = matcher->createVisualizationBitmap();
  matcher->visualizeDepth(*disparity, *out);
  // 5 * 255 / 40 = 31.9, with 47.8 and 95.6 as 1.5 and 3 times that, cut to whole numbers. At 50 m
  // all three would pass 255 and stop there.
  EXPECT_EQ(colorAt(*out, 0, 0), cv::Vec4b(31, 47, 95, 255));     // 5 m
  EXPECT_EQ(colorAt(*out, 1, 0), cv::Vec4b(255, 255, 255, 255));  // 50 m
  EXPECT_EQ(colorAt(*out, 2, 0), cv::Vec4b(0, 0, 255, 255));      // 0.5 m
  EXPECT_EQ(colorAt(*out, 3, 0), cv::Vec4b(170, 170, 170, 255));  // behind
  EXPECT_EQ(colorAt(*out, 4, 0), cv::Vec4b(255, 255, 255, 255));  // no disparity: infinitely far
}

TEST(DisparityImageVisualize, OutputMustHaveTheVisualizationLayout) {
  auto matcher = DisparityImage::create(kWidth, kHeight, reprojection());
  const auto disparity = disparityMap({});
  const auto grey = util::Bitmap::createOfDatatype(kWidth, kHeight, 1, util::datatype::UINT8);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { matcher->visualizeDisparity(*disparity, *grey); }),
            "Quorlis error: Disparity visualization needs a 320x240 bitmap of 4 8-bit channels, "
            "got 320x240 with 1 channels of datatype 2.");
  const auto small = util::Bitmap::createOfDatatype(10, 10, 4, util::datatype::UINT8);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { matcher->visualizeDepth(*disparity, *small); }),
            "Quorlis error: Disparity visualization needs a 320x240 bitmap of 4 8-bit channels, "
            "got 10x10 with 4 channels of datatype 2.");
  auto out = matcher->createVisualizationBitmap();
  // The paintings need a map of the matcher's full size, whereas pointAt accepts a smaller one.
  const auto smallMap = util::Bitmap::createOfDatatype(10, 10, 1, util::datatype::INT16);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { matcher->visualizeDepth(*smallMap, *out); }),
            "Quorlis error: Disparity map must be 320x240, got 10x10.");
}

}  // namespace
}  // namespace tracker
