/*
 * Exercises FrameUndistorter from its two factories to the images it produces. A factory fixes the
 * target camera; process then takes a bitmap with its source camera and returns an image together
 * with the target camera. The first successful image settles the pixel map and the expected
 * layout, and later calls reuse them, so the order of calls matters in the sequence tests. Output
 * quality is judged against a scene rendered directly through the target camera and, for real
 * frames, against OpenCV. Results hold bitmaps from a bounded pool, which return to it when
 * released.
 */
#include "camera/frame_undistorter.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "parameters/command_line_parameters.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/shared_data.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::describeCamera;
using test_support::errorOf;
using test_support::quantile;
using test_support::readEurocCalibration;
using test_support::readGreyPng;

// Turns the uniquely owned camera into the shared, read-only form that createFor and process take.
std::shared_ptr<const Camera> makeCamera(const CameraDescription& description, int width,
                                         int height) {
  return createCamera(description, width, height);
}

// EuRoC cam0 (752x480, radial-tangential) and a RealSense T265 fisheye (848x800).
std::shared_ptr<const Camera> eurocCamera() {
  return makeCamera(
      describeCamera(CameraModelKind::BROWN_CONRADY, 458.654, 457.296, 367.215, 248.375,
                     {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05, 0, 0, 0, 0}),
      752, 480);
}
std::shared_ptr<const Camera> fisheyeCamera() {
  return makeCamera(describeCamera(CameraModelKind::KANNALA_BRANDT, 284.9, 286.1, 425.24, 398.49,
                                   {-0.0074, 0.0418, -0.0391, 0.0067}),
                    848, 800);
}

// Both factories return null while the switch is off, so tests that need an undistorter start from
// here and leave the other settings at their defaults.
odometry::TrackerParameters enabled() {
  odometry::TrackerParameters parameters;
  parameters.undistortEnabled = true;
  return parameters;
}

// Mostly used as a temporary inside the call to process. It is gone at the end of that statement,
// so process must be finished with the input when it returns.
std::unique_ptr<util::Bitmap> bitmapOf(const cv::Mat& image) {
  return util::Bitmap::createFromMat(image);
}

// Gives a matrix view of the result's bitmap. Once the result is released, a later process call on
// the same undistorter may write into that bitmap, so tests that compare across calls clone first.
cv::Mat matOf(const FrameUndistorter::Result& result) { return result.image->getMatConst(); }

// ---------------------------------------------------------------------------------------------
// Factories and the target camera.

TEST(FrameUndistorterFactory, DisabledGivesNoUndistorterWhateverElseIsSet) {
  odometry::TrackerParameters parameters;
  parameters.undistortEnabled = false;
  // With the switch on, this setting makes the first create call below throw, as the next test
  // shows. Getting null here means the switch is looked at before the other settings.
  parameters.inputRectified = true;
  parameters.undistortWidth = 320;
  EXPECT_EQ(FrameUndistorter::create(640, 480, parameters, false, 500), nullptr);
  EXPECT_EQ(FrameUndistorter::create(640, 480, parameters, true, 500), nullptr);
  EXPECT_EQ(FrameUndistorter::createFor(640, 480, eurocCamera(), parameters), nullptr);
}

TEST(FrameUndistorterFactory, RectifiedInput) {
  odometry::TrackerParameters parameters = enabled();
  parameters.inputRectified = true;
  // The factories treat rectified input differently: createFor has nothing to do and returns null,
  // while create still builds an undistorter if its fourth argument is true and throws otherwise.
  EXPECT_EQ(FrameUndistorter::createFor(640, 480, eurocCamera(), parameters), nullptr);
  EXPECT_NE(FrameUndistorter::create(640, 480, parameters, true, 500), nullptr);
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { FrameUndistorter::create(640, 480, parameters, false, 500); }),
            "Quorlis error: x:116");
}

TEST(FrameUndistorterFactory, RejectsBadInputSizeAndMissingTarget) {
  EXPECT_EQ(
      errorOf<std::runtime_error>([] { FrameUndistorter::create(0, 480, enabled(), false, 500); }),
      "Quorlis error: Invalid undistortion input size (0x480).");
  EXPECT_EQ(errorOf<std::runtime_error>(
                [] { FrameUndistorter::createFor(640, 480, nullptr, enabled()); }),
            "Quorlis error: Undistorter target camera is missing.");
}

// The first seven fields are the input of one create call and the last five the target camera
// expected from it.
struct TargetCase {
  const char* name;
  int inputWidth;
  int inputHeight;
  float focal;
  // Zero or a negative value keeps the input width.
  int undistortWidth;
  float focalScale;
  bool cylindrical;
  int width;
  int height;
  double expectedFocal;
  // The principal point is half the target size, taken after the height is rounded: 361 rows give
  // 180.5.
  double cx;
  double cy;
};

TEST(FrameUndistorterFactory, TargetCameraOfCreate) {
  // The target keeps the aspect ratio, and the focal length follows the width: 800 * 640 / 1280 =
  // 400, then times the focal scale. With 721 input rows the height is 360.5 and becomes 361.
  const TargetCase cases[] = {
      {"half width", 1280, 720, 800, 640, 1, false, 640, 360, 400, 320, 180},
      {"odd height rounds up", 1280, 721, 800, 640, 1, false, 640, 361, 400, 320, 180.5},
      {"input width, scaled focal", 640, 480, 500, 0, 1.5f, false, 640, 480, 750, 320, 240},
      {"negative width keeps input", 640, 480, 500, -5, 1, false, 640, 480, 500, 320, 240},
      {"cylindrical", 1280, 720, 800, 640, 1, true, 640, 360, 400, 320, 180},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerParameters parameters = enabled();
    parameters.undistortWidth = c.undistortWidth;
    parameters.undistortFocalScale = c.focalScale;
    parameters.undistortCylindrical = c.cylindrical;
    const auto undistorter =
        FrameUndistorter::create(c.inputWidth, c.inputHeight, parameters, false, c.focal);
    ASSERT_NE(undistorter, nullptr);
    const Camera* target = undistorter->getTargetCamera();
    int width = 0, height = 0;
    target->getImageSize(width, height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    const CameraDescription description = target->getDescription();
    EXPECT_EQ(description.kind,
              c.cylindrical ? CameraModelKind::CYLINDRICAL : CameraModelKind::PINHOLE);
    // Exact comparison works because the sizes and scales in the table have exact binary values,
    // even after passing through float.
    EXPECT_EQ(description.focalLengthX, c.expectedFocal);
    EXPECT_EQ(description.focalLengthY, c.expectedFocal);
    EXPECT_EQ(description.principalPointX, c.cx);
    EXPECT_EQ(description.principalPointY, c.cy);
    EXPECT_TRUE(description.distortionCoefficients.empty());
  }
}

TEST(FrameUndistorterFactory, CreateForUsesTheTargetCameraAndItsSize) {
  // Its size differs from the 752x480 input in both directions, so the checks below can tell which
  // of the two the output follows.
  const std::shared_ptr<const Camera> target =
      makeCamera(describeCamera(CameraModelKind::PINHOLE, 200, 200, 160, 100), 320, 200);
  const auto undistorter = FrameUndistorter::createFor(752, 480, target, enabled());
  ASSERT_NE(undistorter, nullptr);
  EXPECT_EQ(undistorter->getTargetCamera(), target.get());

  // A constant image stays constant under interpolation, so the value can be checked without
  // knowing the map. The pixel read below is the target's principal point, which looks along the
  // axis into the middle of the source.
  const cv::Mat source(480, 752, CV_8UC1, cv::Scalar(90));
  const FrameUndistorter::Result result = undistorter->process(*bitmapOf(source), eurocCamera());
  // Compares pointers: the result shares the very camera object that was passed to createFor.
  EXPECT_EQ(result.camera, target);
  EXPECT_EQ(result.image->getWidth(), 320);
  EXPECT_EQ(result.image->getHeight(), 200);
  EXPECT_EQ(result.image->datatype(), util::datatype::UINT8);
  EXPECT_EQ(matOf(result).at<std::uint8_t>(100, 160), 90);
}

// ---------------------------------------------------------------------------------------------
// Undistorted images against images rendered directly through the target camera.

struct Comparison {
  double meanAbsoluteDifference;
  // Share of target pixels compared.
  double coverage;
  // Offsets (pixels) between the undistorted and the directly rendered image, measured by phase
  // correlation on square tiles that lie wholly in the compared area.
  std::vector<double> tileOffsets;
};

// Renders one scene through `source` and through the undistorter's target from the same pose,
// undistorts the first and compares it with the second where the target pixel maps at least
// 2 pixels inside the source image (the border has no full bilinear neighbourhood). Where the
// target magnifies the source the undistorted image is blurrier than the rendering, which the
// tile offsets are insensitive to.
Comparison compareWithDirectRendering(const std::shared_ptr<const Camera>& source,
                                      FrameUndistorter& undistorter) {
  test_support::Scene scene(7);
  scene.addPlane(Eigen::Vector3d(0, 0, 2.5), Eigen::Vector3d(0.25, -0.15, -1));
  const Eigen::Isometry3d pose =
      test_support::lookAt(Eigen::Vector3d(0.1, -0.05, 0), Eigen::Vector3d(0, 0, 2.5));
  const Camera& target = *undistorter.getTargetCamera();
  // Both renderings use the same pose, so a viewing ray meets the same scene point in each. The
  // mapping between them depends on the two lenses and not on the depth of the plane.
  const cv::Mat distorted = test_support::renderImage(scene, {*source, pose});
  const cv::Mat expected = test_support::renderImage(scene, {target, pose});
  const cv::Mat undistorted = matOf(undistorter.process(*bitmapOf(distorted), source));

  int sourceWidth = 0, sourceHeight = 0;
  source->getImageSize(sourceWidth, sourceHeight);
  cv::Mat compared(expected.size(), CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < compared.rows; ++y) {
    for (int x = 0; x < compared.cols; ++x) {
      Eigen::Vector3d ray;
      Eigen::Vector2d pixel;
      // The order of the conditions matters: each conversion fills the variable the next one
      // reads, and a failure stops the chain before an unset value is used. For a source 752
      // pixels wide the accepted columns are 2 to 749.
      compared.at<std::uint8_t>(y, x) = target.pixelToRay(Eigen::Vector2d(x, y), ray) &&
                                        source->rayToPixel(ray, pixel) && pixel.x() >= 2 &&
                                        pixel.y() >= 2 && pixel.x() <= sourceWidth - 3 &&
                                        pixel.y() <= sourceHeight - 3;
    }
  }
  Comparison comparison;
  const int count = cv::countNonZero(compared);
  comparison.coverage = static_cast<double>(count) / compared.total();
  cv::Mat difference;
  cv::absdiff(undistorted, expected, difference);
  // An empty mask would give a mean of 0 and look like a perfect match; 255 makes the upper limit
  // fail instead.
  comparison.meanAbsoluteDifference = count > 0 ? cv::mean(difference, compared)[0] : 255.0;

  constexpr int kTile = 64;
  cv::Mat window;
  // Phase correlation treats a tile as periodic. Fading the borders to zero keeps the jump between
  // opposite edges from adding a false peak at zero offset.
  cv::createHanningWindow(window, cv::Size(kTile, kTile), CV_64F);
  // Only whole tiles are visited, so a remainder at the right and bottom is left out: 752x480
  // gives 11 by 7 tiles, 376x240 gives 5 by 3.
  for (int y = 0; y + kTile <= compared.rows; y += kTile) {
    for (int x = 0; x + kTile <= compared.cols; x += kTile) {
      const cv::Rect tile(x, y, kTile, kTile);
      // One uncompared pixel rules the tile out, since black pixels from outside the source would
      // disturb the measured shift.
      if (cv::countNonZero(compared(tile)) < kTile * kTile) continue;
      cv::Mat a, b;
      expected(tile).convertTo(a, CV_64F);
      undistorted(tile).convertTo(b, CV_64F);
      // Works on floating-point images, hence the conversions. The sign of the shift is dropped
      // and its length kept.
      const cv::Point2d offset = cv::phaseCorrelate(a, b, window);
      comparison.tileOffsets.push_back(std::hypot(offset.x, offset.y));
    }
  }
  return comparison;
}

TEST(FrameUndistorterImage, MatchesTheTargetCameraRendering) {
  struct Case {
    const char* name;
    std::shared_ptr<const Camera> source;
    int undistortWidth;
    float focalScale;
    bool cylindrical;
    double minCoverage;
    // Mostly from the blur of bilinear magnification.
    double maxMeanDifference;
  };
  // For the fisheye the target focal length is 285.5 * 640 / 848 * 1.2, about 258.6, so the
  // pinhole sees about 51 degrees to each side, well inside the lens's view.
  const Case cases[] = {
      {"Brown-Conrady, same size", eurocCamera(), 0, 1, false, 0.95, 2.0},
      {"Brown-Conrady, half width", eurocCamera(), 376, 1, false, 0.95, 1.5},
      {"Brown-Conrady, cylindrical", eurocCamera(), 0, 1, true, 0.95, 2.0},
      {"Kannala-Brandt, narrower pinhole", fisheyeCamera(), 640, 1.2f, false, 0.95, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerParameters parameters = enabled();
    parameters.undistortWidth = c.undistortWidth;
    parameters.undistortFocalScale = c.focalScale;
    parameters.undistortCylindrical = c.cylindrical;
    int width = 0, height = 0;
    c.source->getImageSize(width, height);
    // Passing the source's own focal length keeps the scale near the image centre, apart from the
    // width ratio and the focal scale.
    const auto undistorter = FrameUndistorter::create(
        width, height, parameters, false, static_cast<float>(c.source->getFocalLength()));
    const Comparison comparison = compareWithDirectRendering(c.source, *undistorter);
    EXPECT_GT(comparison.coverage, c.minCoverage);
    EXPECT_LT(comparison.meanAbsoluteDifference, c.maxMeanDifference);
    // The smallest target has 15 whole tiles, so no more than three of them may be lost to the
    // mask.
    ASSERT_GE(comparison.tileOffsets.size(), 12u);
    // Phase correlation itself scatters by about 0.1 pixel on these tiles; a map off by half a
    // pixel (a wrong pixel-centre convention) moves every tile by 0.5.
    EXPECT_LT(quantile(comparison.tileOffsets, 0.5), 0.12);
    EXPECT_LT(quantile(comparison.tileOffsets, 1.0), 0.35);
  }
}

TEST(FrameUndistorterImage, PixelsOutsideTheSourceViewAreZeroInEveryChannel) {
  // A 90-degree lens seen through a pinhole target of a quarter of its focal length: the target
  // corners look beyond the lens's field of view.
  const std::shared_ptr<const Camera> source =
      makeCamera(describeCamera(CameraModelKind::BROWN_CONRADY, 300, 300, 320, 240,
                                {-0.1, 0.01, 0, 0, 0, 0, 0, 0}, 90),
                 640, 480);
  odometry::TrackerParameters parameters = enabled();
  parameters.undistortFocalScale = 0.25f;
  const auto undistorter = FrameUndistorter::create(640, 480, parameters, false, 300);
  Eigen::Vector3d cornerRay;
  // Confirms the premise before looking at pixels. The target's focal length is 300 * 0.25 = 75,
  // so its corner lies at the normalised radius 400 / 75 = 5.33, about 79 degrees off the axis,
  // against a half field of 45.
  ASSERT_TRUE(undistorter->getTargetCamera()->pixelToRay(Eigen::Vector2d(0, 0), cornerRay));
  Eigen::Vector2d cornerPixel;
  ASSERT_FALSE(source->rayToPixel(cornerRay, cornerPixel));

  const cv::Mat rgba(480, 640, CV_8UC4, cv::Scalar(10, 20, 30, 40));
  const cv::Mat undistorted = matOf(undistorter->process(*bitmapOf(rgba), source));
  ASSERT_EQ(undistorted.type(), CV_8UC4);
  ASSERT_EQ(undistorted.cols, 640);
  ASSERT_EQ(undistorted.rows, 480);
  // The fourth channel is cleared too, so pixels without a source differ from real black ones with
  // a non-zero fourth value.
  EXPECT_EQ(undistorted.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 0));
  EXPECT_EQ(undistorted.at<cv::Vec4b>(479, 639), cv::Vec4b(0, 0, 0, 0));
  EXPECT_EQ(undistorted.at<cv::Vec4b>(240, 320), cv::Vec4b(10, 20, 30, 40));
}

// ---------------------------------------------------------------------------------------------
// Later images.

class FrameUndistorterSequence : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each starts with an undistorter that has
  // seen no image. The fixed seed repeats the same noise on each run, and the upper bound 256 is
  // exclusive.
  void SetUp() override {
    undistorter_ = FrameUndistorter::create(160, 120, enabled(), false, 100);
    cv::RNG random(3);
    random.fill(first_, cv::RNG::UNIFORM, 0, 256);
    random.fill(second_, cv::RNG::UNIFORM, 0, 256);
  }

  // Only the focal length varies between these cameras, which isolates the check that process
  // makes on it.
  std::shared_ptr<const Camera> camera(double focal) const {
    return makeCamera(describeCamera(CameraModelKind::BROWN_CONRADY, focal, focal, 80, 60,
                                     {-0.2, 0.05, 0, 0, 0, 0, 0, 0}),
                      160, 120);
  }

  std::unique_ptr<FrameUndistorter> undistorter_;
  // Allocated here because the random fill in SetUp writes into existing storage and takes its
  // size from it.
  cv::Mat first_ = cv::Mat(120, 160, CV_8UC1);
  cv::Mat second_ = cv::Mat(120, 160, CV_8UC1);
};

TEST_F(FrameUndistorterSequence, OtherFocalLengthIsWarnedAboutAndTheFirstMapKept) {
  // This call sets the focal length that later cameras are compared with.
  undistorter_->process(*bitmapOf(first_), camera(100));

  testing::internal::CaptureStderr();
  // A difference of 1e-7 passes in silence and 2e-6 below is reported, so the tolerance lies
  // between them.
  undistorter_->process(*bitmapOf(first_), camera(100 + 1e-7));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  const cv::Mat warned = matOf(undistorter_->process(*bitmapOf(second_), camera(100 + 2e-6)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Per-frame camera parameters ignored in undistortion (diff 2e-06)\n");

  // A second undistorter that has seen focal length 100 alone gives the reference. Exact equality
  // shows that the reported camera changed nothing in the map.
  const auto fresh = FrameUndistorter::create(160, 120, enabled(), false, 100);
  const cv::Mat expected = matOf(fresh->process(*bitmapOf(second_), camera(100)));
  EXPECT_EQ(cv::norm(warned, expected, cv::NORM_INF), 0);
}

TEST_F(FrameUndistorterSequence, OutputsComeFromThePoolAndAreReusedOnceReleased) {
  const FrameUndistorter::Result held = undistorter_->process(*bitmapOf(first_), camera(100));
  // A copy, since the view would follow any later write into the held bitmap and the comparison at
  // the end could not notice it.
  const cv::Mat heldPixels = matOf(held).clone();
  std::set<const util::Bitmap*> used;
  for (int i = 0; i < 20; ++i) {
    // The result is released at the end of this statement. The raw pointer serves as an identity
    // from then on and must not be dereferenced.
    used.insert(undistorter_->process(*bitmapOf(second_), camera(100)).image.get());
  }
  // The pool's first five bitmaps serve every released result; the held one is left alone.
  EXPECT_EQ(used.size(), 4u);
  EXPECT_EQ(used.count(held.image.get()), 0u);
  EXPECT_EQ(cv::norm(matOf(held), heldPixels, cv::NORM_INF), 0);
}

TEST_F(FrameUndistorterSequence, PoolCapacityErrorWhenEveryOutputIsKept) {
  // Keeping the results alive holds their bitmaps out of the pool. The hundredth still succeeds
  // and the next request throws instead of waiting or growing.
  std::vector<FrameUndistorter::Result> kept;
  for (int i = 0; i < 100; ++i)
    kept.push_back(undistorter_->process(*bitmapOf(first_), camera(100)));
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { undistorter_->process(*bitmapOf(first_), camera(100)); }),
      "Quorlis error: Allocator `Undistorter image` reached max capacity: 100.");
}

TEST_F(FrameUndistorterSequence, RowPaddingOfTheSourceIsHonoured) {
  // Cloned because the result is released here and the second call may be given the same bitmap,
  // which would make the two images equal by identity.
  const cv::Mat packed = matOf(undistorter_->process(*bitmapOf(first_), camera(100))).clone();
  // The view of the first 160 columns has rows 200 bytes apart, with 255 in the gap. Code that
  // took rows as packed would read those bytes as pixels and shift each following row by 40.
  cv::Mat wide(120, 200, CV_8UC1, cv::Scalar(255));
  first_.copyTo(wide.colRange(0, 160));
  const cv::Mat padded = wide.colRange(0, 160);
  ASSERT_FALSE(padded.isContinuous());
  const cv::Mat fromPadded = matOf(undistorter_->process(*bitmapOf(padded), camera(100)));
  EXPECT_EQ(cv::norm(fromPadded, packed, cv::NORM_INF), 0);
}

TEST_F(FrameUndistorterSequence, RejectsImagesOfAnotherLayoutAndMissingInputs) {
  // The first image fixes the size and channel count that the following ones are held to. The
  // refusals below leave that reference as it was, since the second message still names the same
  // first image.
  undistorter_->process(*bitmapOf(first_), camera(100));
  const cv::Mat larger(121, 160, CV_8UC1, cv::Scalar(0));
  const cv::Mat colour(120, 160, CV_8UC3, cv::Scalar(0, 0, 0));
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { undistorter_->process(*bitmapOf(larger), camera(100)); }),
      "Quorlis error: Undistorter input image 160x121 with 1 channels differs from the "
      "first image (160x120 with 1 channels).");
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { undistorter_->process(*bitmapOf(colour), camera(100)); }),
      "Quorlis error: Undistorter input image 160x120 with 3 channels differs from the "
      "first image (160x120 with 1 channels).");
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { undistorter_->process(*util::Bitmap::createEmpty(), camera(100)); }),
            "Quorlis error: Undistorter input image is empty.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { undistorter_->process(*bitmapOf(first_), nullptr); }),
            "Quorlis error: Undistorter input image has no camera.");
}

TEST_F(FrameUndistorterSequence, AFailedFirstImageLeavesNothingBehind) {
  // One column over the limit of 65535. A single row keeps the test image small.
  const cv::Mat tooWide(1, 65536, CV_8UC1, cv::Scalar(0));
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { undistorter_->process(*bitmapOf(tooWide), camera(100)); }),
      "Quorlis error: Source image is too large (65536x1). Maximum=65535");
  // The next image is taken as the first one: no layout error, no focal-length warning.
  testing::internal::CaptureStderr();
  // The focal length 120 differs from the 100 of the failed call, so a camera remembered from that
  // call would cause a warning, and a remembered layout an error.
  const FrameUndistorter::Result result = undistorter_->process(*bitmapOf(first_), camera(120));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(result.image->getWidth(), 160);
}

TEST_F(FrameUndistorterSequence, WideElementsAreRefusedByTheResampler) {
  // Size and channel count fit, and no image came before it to differ from, so the 16-bit elements
  // alone cause the error.
  const cv::Mat wide(120, 160, CV_16UC1, cv::Scalar(0));
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { undistorter_->process(*bitmapOf(wide), camera(100)); }),
      "Quorlis error: x:232");
}

// ---------------------------------------------------------------------------------------------
// Real frames.

constexpr char kFrame[] = "1403715273262142976.png";

// Our undistortion of a real frame against OpenCV's for the same lens and target camera.
TEST(FrameUndistorterRealData, EurocFramesMatchOpenCvUndistortion) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const api::CameraCalibrations calibrations = readEurocCalibration();
  ASSERT_EQ(calibrations.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("cam" + std::to_string(i));
    const api::CameraCalibration& calibration = calibrations[i];
    const std::shared_ptr<const Camera> camera =
        makeCamera(calibration, calibration.imageWidth, calibration.imageHeight);
    const cv::Mat frame = readGreyPng(test_support::eurocFramePath(i, kFrame));
    ASSERT_EQ(frame.cols, 752);
    ASSERT_EQ(frame.rows, 480);

    // Default settings keep the frame size, and the mean of the two focal lengths becomes the
    // target's. The target matrix is read back below rather than assumed.
    const auto undistorter = FrameUndistorter::create(frame.cols, frame.rows, enabled(), false,
                                                      static_cast<float>(camera->getFocalLength()));
    const cv::Mat undistorted = matOf(undistorter->process(*bitmapOf(frame), camera));

    const CameraDescription target = undistorter->getTargetCamera()->getDescription();
    const cv::Matx33d K(calibration.focalLengthX, 0, calibration.principalPointX, 0,
                        calibration.focalLengthY, calibration.principalPointY, 0, 0, 1);
    const cv::Matx33d targetK(target.focalLengthX, 0, target.principalPointX, 0,
                              target.focalLengthY, target.principalPointY, 0, 0, 1);
    const std::vector<double>& c = calibration.distortionCoefficients;
    // The first four coefficients have OpenCV's order k1 k2 p1 p2. Any further ones are left out
    // of the reference.
    const cv::Mat distortion = (cv::Mat_<double>(1, 4) << c[0], c[1], c[2], c[3]);
    cv::Mat mapX, mapY, reference;
    // For each target pixel the maps hold the position to sample in the frame. The missing
    // rotation argument means identity, matching a target that looks along the source's axis.
    cv::initUndistortRectifyMap(K, distortion, cv::noArray(), targetK, frame.size(), CV_32FC1, mapX,
                                mapY);
    cv::remap(frame, reference, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT);

    // Compare where OpenCV samples at least one pixel inside the frame.
    cv::Mat inside =
        (mapX >= 1) & (mapX <= frame.cols - 2) & (mapY >= 1) & (mapY <= frame.rows - 2);
    cv::Mat difference;
    cv::absdiff(undistorted, reference, difference);
    // More than 80 percent of the frame, 288768 of 360960 pixels, has to take part, so that a
    // wrong map cannot pass on a small overlap.
    ASSERT_GT(cv::countNonZero(inside), frame.total() * 8 / 10);
    EXPECT_LT(cv::mean(difference, inside)[0], 1.0);
    double maxDifference = 0;
    cv::minMaxLoc(difference, nullptr, &maxDifference, nullptr, nullptr, inside);
    // Two bilinear resamplers need not round alike, so a few grey levels are allowed at single
    // pixels such as strong edges, while the mean above stays below one level.
    EXPECT_LE(maxDifference, 4);
  }
}

}  // namespace
}  // namespace tracker
