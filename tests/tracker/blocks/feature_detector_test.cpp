/*
 * Tests corner detection on drawn images, where the right corners are known in advance, and on
 * real camera frames. Drawing renders boxes and lists their corner pixels, detectIn sends a
 * cv::Mat through a detector, and small distance helpers compare the points found with the
 * expected ones. The tests follow the steps of a detection call: choosing the detector, building
 * the call's mask, thinning the corners, then FAST and GFTT as a whole. The last test rebuilds the
 * FAST result from plain OpenCV calls plus clearAroundPoints and selectSpacedCorners, so it
 * depends on the behaviour that the earlier tests pin down.
 */
#include "tracker/blocks/feature_detector.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/shared_data.h"
#include "tests/tracker/grey_image.h"
#include "tracker/frames/image.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::errorOf;
using Points = std::vector<cv::Point2f>;

// ---------------------------------------------------------------------------------------------
// Helpers.

// A grey image of the size with the given background and filled axis-aligned rectangles,
// optionally blurred. FAST suppresses neighbouring corners of equal score, so sharp boxes give no
// corners at all; a slight blur makes one pixel at each box corner the strongest.
struct Drawing {
  struct Box {
    cv::Rect rect;
    int value;
  };
  int width;
  int height;
  int background;
  // Drawn in this order, so a later box covers an earlier one. corners() lists four points per box
  // in the same order, and tests pick the corners of one box by index from that.
  std::vector<Box> boxes;
  double blurSigma = 1.0;

  cv::Mat render() const {
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(background));
    for (const Box& box : boxes) image(box.rect).setTo(box.value);
    // A zero size lets OpenCV derive the kernel from sigma. Sigma 0 skips the blur, which keeps
    // single-pixel dots at their full contrast.
    if (blurSigma > 0.0) cv::GaussianBlur(image, image, cv::Size(0, 0), blurSigma);
    return image;
  }

  // The corner pixels of every box: its first and last rows and columns.
  Points corners() const {
    Points out;
    for (const Box& box : boxes) {
      const float x0 = static_cast<float>(box.rect.x);
      const float y0 = static_cast<float>(box.rect.y);
      // cv::Rect excludes its far edge, hence the - 1: a box at x = 20 with width 40 covers
      // columns 20 to 59.
      const float x1 = static_cast<float>(box.rect.x + box.rect.width - 1);
      const float y1 = static_cast<float>(box.rect.y + box.rect.height - 1);
      out.insert(out.end(), {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}});
    }
    return out;
  }
};

// Bright boxes on a dark background, their corners at least 30 pixels apart.
Drawing boxes(int contrast = 160) {
  // Twelve boxes with 48 corners. Box starts are 75 pixels apart, so corners are 39 and 34 pixels
  // apart within a box and 36 and 41 between neighbours. The last box ends before column 285 and
  // row 205, inside the 320 by 240 image.
  Drawing drawing{320, 240, 40, {}};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 4; ++column) {
      drawing.boxes.push_back({cv::Rect(20 + 75 * column, 20 + 75 * row, 40, 35), 40 + contrast});
    }
  }
  return drawing;
}

float distance(const cv::Point2f& a, const cv::Point2f& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

float nearestDistance(const cv::Point2f& point, const Points& others) {
  // Stays infinite when there is nothing to compare with, so an upper bound checked on it fails
  // for an empty list instead of passing.
  float best = std::numeric_limits<float>::infinity();
  for (const cv::Point2f& other : others) best = std::min(best, distance(point, other));
  return best;
}

// Whether `point` lies in the square a detector clears around `feature`.
bool insideClearedSquare(const cv::Point2f& point, const cv::Point2f& feature, int radius) {
  // The feature is cut to whole pixels first, and the square is half open: a feature at x = 10.7
  // with radius 5 covers 5 <= x < 15.
  const int x = static_cast<int>(feature.x);
  const int y = static_cast<int>(feature.y);
  return point.x >= x - radius && point.x < x + radius && point.y >= y - radius &&
         point.y < y + radius;
}

float smallestPairDistance(const Points& points) {
  // With fewer than two points the result is infinite and a lower bound passes, so tests that rely
  // on it check the number of points as well.
  float best = std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (std::size_t j = i + 1; j < points.size(); ++j) {
      best = std::min(best, distance(points[i], points[j]));
    }
  }
  return best;
}

odometry::TrackerParameters parametersFor(const std::string& detector) {
  odometry::TrackerParameters parameters;
  parameters.featureDetector = detector;
  return parameters;
}

Points detectIn(FeatureDetector& detector, const cv::Mat& image, const Points& existing = {},
                int radius = 0, std::vector<cv::Mat>* maskList = nullptr) {
  Points out{{-1.0f, -1.0f}};  // replaced, not appended to
  detector.detectInBitmap(*util::Bitmap::createFromMat(image), out, existing, radius, maskList);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Construction.

TEST(FeatureDetector, IsChosenByName) {
  struct Case {
    std::string name;
    // Null marks the names that must be refused; they leave the detector unset, so only the
    // message is compared.
    std::function<bool(const FeatureDetector&)> isExpectedKind;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"FAST", [](const FeatureDetector& d) { return dynamic_cast<const FastDetector*>(&d); },
       "(no error)"},
      {"GFTT", [](const FeatureDetector& d) { return dynamic_cast<const GfttDetector*>(&d); },
       "(no error)"},
      {"ORB", nullptr, "Quorlis error: invalid feature detector ORB"},
      {"fast", nullptr, "Quorlis error: invalid feature detector fast"},
      {"", nullptr, "Quorlis error: invalid feature detector "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const odometry::TrackerParameters parameters = parametersFor(c.name);
    std::unique_ptr<FeatureDetector> detector;
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { detector = FeatureDetector::create(64, 48, parameters, nullptr, 0); }),
              c.error);
    if (c.isExpectedKind) {
      ASSERT_NE(detector, nullptr);
      EXPECT_TRUE(c.isExpectedKind(*detector));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Masks.

TEST(FeatureDetectorMask, ClearsSquaresAroundPointsInsideTheMask) {
  constexpr int kColumns = 40;
  constexpr int kRows = 30;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    cv::Point2f point;
    int radius;
    cv::Rect cleared;  // empty for none
  };
  // A point is cut to whole pixels and clears the columns from x - radius up to, not including, x
  // + radius, and rows alike: (10.7, 20.2) with radius 5 gives columns 5 to 14 and rows 15 to 24.
  // The last row and column stay set, so (38.5, 28.5) with radius 3 stops at column 38 and row 28.
  // A point on or beyond the border, one that is not a number, and a radius below 1 clear nothing.
  // The largest int as radius checks that the bounds do not overflow.
  const std::vector<Case> cases = {
      {"fractional point", {10.7f, 20.2f}, 5, cv::Rect(5, 15, 10, 10)},
      {"near the origin", {2.5f, 1.5f}, 4, cv::Rect(0, 0, 6, 5)},
      {"last row and column are kept", {38.5f, 28.5f}, 3, cv::Rect(35, 25, 4, 4)},
      {"radius 1", {20.0f, 10.0f}, 1, cv::Rect(19, 9, 2, 2)},
      {"huge radius",
       {20.0f, 10.0f},
       std::numeric_limits<int>::max(),
       cv::Rect(0, 0, kColumns - 1, kRows - 1)},
      {"x = 0", {0.0f, 10.0f}, 5, {}},
      {"y = 0", {10.0f, 0.0f}, 5, {}},
      {"x = columns", {40.0f, 10.0f}, 5, {}},
      {"y = rows", {10.0f, 30.0f}, 5, {}},
      {"negative", {-3.0f, 10.0f}, 5, {}},
      {"not a number", {nan, 10.0f}, 5, {}},
      {"radius 0", {10.0f, 10.0f}, 0, {}},
      {"negative radius", {10.0f, 10.0f}, -2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat mask(kRows, kColumns, CV_8UC1, cv::Scalar(1));
    FeatureDetector::clearAroundPoints(mask, {c.point}, c.radius);
    cv::Mat expected(kRows, kColumns, CV_8UC1, cv::Scalar(1));
    // A case that clears nothing has a default cv::Rect, which is empty, so the expected mask
    // stays all ones.
    expected(c.cleared).setTo(0);
    EXPECT_EQ(cv::countNonZero(mask != expected), 0);
  }
}

// The mask of a call is the static mask with this call's squares cleared: squares of earlier
// calls do not accumulate, and the mask handed out is a copy.
TEST(FeatureDetectorMask, EachCallStartsFromTheStaticMask) {
  odometry::TrackerParameters parameters = parametersFor("FAST");
  parameters.outputDetectionMasks = true;
  cv::Mat staticMask(48, 64, CV_8UC1, cv::Scalar(255));
  staticMask.colRange(0, 10).setTo(0);
  const auto detector = FeatureDetector::create(64, 48, parameters, &staticMask, 1);
  staticMask.setTo(0);  // the detector keeps its own copy
  const cv::Mat image(48, 64, CV_8UC1, cv::Scalar(0));

  std::vector<cv::Mat> masks(2);
  detectIn(*detector, image, {{30.0f, 20.0f}}, 5, &masks);
  EXPECT_TRUE(masks[0].empty()) << "only the detector's own camera entry is written";
  // Assigning a cv::Mat shares the pixels instead of copying them, so `first` would change if the
  // next call wrote into the same buffer: the pixel at x = 30, y = 20 is 0 in this mask and 255 in
  // the next.
  const cv::Mat first = masks[1];
  cv::Mat expected(48, 64, CV_8UC1, cv::Scalar(255));
  expected.colRange(0, 10).setTo(0);
  expected(cv::Rect(25, 15, 10, 10)).setTo(0);
  EXPECT_EQ(cv::countNonZero(first != expected), 0);

  detectIn(*detector, image, {{50.0f, 40.0f}}, 3, &masks);
  // The expected mask is rebuilt from scratch, so the square around (30, 20) must be open again.
  // Only columns 0 to 9 and the new square, columns 47 to 52 by rows 37 to 42, are zero.
  expected.setTo(255);
  expected.colRange(0, 10).setTo(0);
  expected(cv::Rect(47, 37, 6, 6)).setTo(0);
  EXPECT_EQ(cv::countNonZero(masks[1] != expected), 0);
  EXPECT_EQ(first.at<std::uint8_t>(20, 30), 0) << "an earlier copy stays as it was";

  std::vector<cv::Mat> tooShort(1);
  EXPECT_THROW(detectIn(*detector, image, {}, 0, &tooShort), std::out_of_range);

  parameters.outputDetectionMasks = false;
  const auto quiet = FeatureDetector::create(64, 48, parameters, nullptr, 0);
  std::vector<cv::Mat> untouched(1);
  detectIn(*quiet, image, {{30.0f, 20.0f}}, 5, &untouched);
  EXPECT_TRUE(untouched[0].empty());
}

// ---------------------------------------------------------------------------------------------
// Corner thinning.

TEST(SelectSpacedCorners, KeepsPointsInOrderAwayFromKeptAndExcludedOnes) {
  struct Case {
    const char* name;
    Points points;
    Points excluded;
    int radius;
    int maxCount;
    Points expected;
  };
  // A point is dropped when it is closer than the radius to a kept or excluded point; exactly the
  // radius apart is enough. (2.1, 2.1) is 2.97 from the origin and goes. In the row 0, 2, 4 the
  // point at 2 is dropped and so does not block the one at 4. The count is compared after each
  // point, kept or not, so a maxCount of 0 or less still tries the first point and then stops. At
  // radius 0 neither kept nor excluded points block others.
  const std::vector<Case> cases = {
      {"2.9 pixels apart", {{10, 10}, {12.9f, 10}}, {}, 3, 10, {{10, 10}}},
      {"exactly 3 pixels apart", {{10, 10}, {13, 10}}, {}, 3, 10, {{10, 10}, {13, 10}}},
      {"diagonal just inside", {{0, 0}, {2.1f, 2.1f}}, {}, 3, 10, {{0, 0}}},
      {"compared with kept points only", {{0, 0}, {2, 0}, {4, 0}}, {}, 3, 10, {{0, 0}, {4, 0}}},
      {"excluded points", {{0, 0}, {10, 0}, {20, 0}}, {{11, 1}}, 3, 10, {{0, 0}, {20, 0}}},
      {"radius 0 keeps the first maxCount",
       {{1, 1}, {1, 1}, {1, 1}, {1, 1}},
       {{1, 1}},
       0,
       3,
       {{1, 1}, {1, 1}, {1, 1}}},
      {"negative radius", {{1, 1}, {1, 1}}, {}, -4, 5, {{1, 1}, {1, 1}}},
      {"stops at maxCount", {{0, 0}, {10, 0}, {20, 0}, {30, 0}}, {}, 3, 2, {{0, 0}, {10, 0}}},
      {"maxCount 0 keeps the first", {{0, 0}, {10, 0}}, {}, 3, 0, {{0, 0}}},
      {"negative maxCount keeps the first", {{0, 0}, {10, 0}}, {}, 3, -1, {{0, 0}}},
      {"maxCount 0 stops after a skipped first point", {{0, 0}, {10, 0}}, {{0, 1}}, 3, 0, {}},
      {"no points", {}, {}, 3, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Points points = c.points;
    selectSpacedCorners(points, c.excluded, c.radius, c.maxCount);
    EXPECT_EQ(points, c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// FAST.

TEST(FastDetector, FindsEachCornerOfDrawnBoxesOnce) {
  const Drawing drawing = boxes();
  const odometry::TrackerParameters parameters = parametersFor("FAST");
  const auto detector =
      FeatureDetector::create(drawing.width, drawing.height, parameters, nullptr, 0);
  const Points corners = drawing.corners();
  const Points found = detectIn(*detector, drawing.render(), {}, 10);

  // Equal counts together with nearness in both directions mean one detection per drawn corner:
  // neither a missed corner nor a doubled one can hide.
  EXPECT_EQ(found.size(), corners.size());
  for (const cv::Point2f& point : found) EXPECT_LE(nearestDistance(point, corners), 2.0f) << point;
  for (const cv::Point2f& corner : corners)
    EXPECT_LE(nearestDistance(corner, found), 2.0f) << corner;
  EXPECT_GE(smallestPairDistance(found), 10.0f);
}

// Existing features are avoided through their squares; the other corners are still found.
TEST(FastDetector, AvoidsExistingFeatures) {
  const Drawing drawing = boxes();
  const odometry::TrackerParameters parameters = parametersFor("FAST");
  const auto detector =
      FeatureDetector::create(drawing.width, drawing.height, parameters, nullptr, 0);
  const Points corners = drawing.corners();
  const Points existing(corners.begin(), corners.begin() + 4);  // the first box
  const Points found = detectIn(*detector, drawing.render(), existing, 8);

  // The squares of radius 8 hold the detections of the first box, up to 2 pixels off its corners,
  // and reach none of the other boxes, 36 or more pixels away, so 48 - 4 = 44 corners remain.
  EXPECT_EQ(found.size(), corners.size() - existing.size());
  for (const cv::Point2f& point : found) {
    for (const cv::Point2f& feature : existing) {
      EXPECT_FALSE(insideClearedSquare(point, feature, 8)) << point << " near " << feature;
    }
  }
}

TEST(FastDetector, DetectsOnlyWhereTheStaticMaskAllows) {
  const Drawing drawing = boxes();
  const odometry::TrackerParameters parameters = parametersFor("FAST");
  cv::Mat mask(drawing.height, drawing.width, CV_8UC1, cv::Scalar(0));
  mask.colRange(drawing.width / 2, drawing.width).setTo(1);
  const auto detector =
      FeatureDetector::create(drawing.width, drawing.height, parameters, &mask, 0);
  const Points found = detectIn(*detector, drawing.render(), {}, 10);
  ASSERT_FALSE(found.empty());
  for (const cv::Point2f& point : found) EXPECT_GE(point.x, drawing.width / 2.0f) << point;
}

// Corners of stronger boxes rank first, so the count limit keeps the strongest ones.
TEST(FastDetector, CountLimitKeepsTheStrongestCorners) {
  Drawing drawing{200, 100, 100, {}};
  // Against the background of 100 the contrasts are 30, 150 and 60, so the order of strength
  // differs from the order of the boxes. A limit of 4 must give corners 4 to 7, the middle box,
  // and a limit of 8 adds the last box; keeping the first detections in image order would fail.
  drawing.boxes = {{cv::Rect(20, 30, 40, 40), 130},
                   {cv::Rect(80, 30, 40, 40), 250},
                   {cv::Rect(140, 30, 40, 40), 160}};
  const Points corners = drawing.corners();
  struct Case {
    int maxFeatures;
    Points expectedCorners;
  };
  const std::vector<Case> cases = {
      {4, Points(corners.begin() + 4, corners.begin() + 8)},
      {8, Points(corners.begin() + 4, corners.end())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxFeatures);
    odometry::TrackerParameters parameters = parametersFor("FAST");
    parameters.maxFeaturesPerImage = c.maxFeatures;
    const auto detector =
        FeatureDetector::create(drawing.width, drawing.height, parameters, nullptr, 0);
    const Points found = detectIn(*detector, drawing.render(), {}, 10);
    ASSERT_EQ(found.size(), c.expectedCorners.size());
    for (const cv::Point2f& corner : c.expectedCorners) {
      EXPECT_LE(nearestDistance(corner, found), 2.0f) << corner;
    }
  }
}

// Single bright pixels are FAST corners exactly while their contrast exceeds the threshold:
// dots of contrast 10 appear once the adaptive threshold has come down to 9 (round(10 / 1.02^3)
// = 9, after three empty calls), dots of contrast 11 disappear once it has gone up to 11
// (round(10 * 1.02^3) = 11, after three calls with more corners than the target).
TEST(FastDetector, AdaptiveThresholdFollowsTheCornerCount) {
  struct Case {
    const char* name;
    int contrast;
    bool adaptive;
    int maxFeatures;
    // Entry n is the outcome with the threshold left by the n calls before it. Downwards the
    // unrounded values are 10, 9.80, 9.61, 9.42 and 9.24, which round to 10, 10, 10, 9 and 9.
    // Upwards 10, 10.2, 10.40 and 10.61 round to 10, 10, 10 and 11, and the empty fourth call
    // brings back 10.40 and so 10.
    std::vector<bool> cornersPerCall;
  };
  const std::vector<Case> cases = {
      {"too few corners lower the threshold", 10, true, 200, {false, false, false, true, true}},
      {"fixed threshold", 10, false, 200, {false, false, false, false, false}},
      // With no corners at 11 the threshold steps back to 10 at once.
      {"more than the target raise it", 11, true, 2, {true, true, true, false, true}},
      {"fixed threshold keeps them", 11, false, 2, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    odometry::TrackerParameters parameters = parametersFor("FAST");
    parameters.adaptiveFastThreshold = c.adaptive;
    parameters.maxFeaturesPerImage = c.maxFeatures;
    Drawing drawing{100, 80, 40, {}, 0.0};
    for (int y = 10; y < 80; y += 20) {
      for (int x = 10; x < 100; x += 20)
        drawing.boxes.push_back({cv::Rect(x, y, 1, 1), 40 + c.contrast});
    }
    // One detector serves all calls of a case, since the threshold carries over from call to call.
    const auto detector =
        FeatureDetector::create(drawing.width, drawing.height, parameters, nullptr, 0);
    const cv::Mat image = drawing.render();
    for (std::size_t call = 0; call < c.cornersPerCall.size(); ++call) {
      SCOPED_TRACE(call);
      EXPECT_EQ(!detectIn(*detector, image, {}, 10).empty(), c.cornersPerCall[call]);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// GFTT.

// A checkerboard of 8-pixel squares has a corner every 8 pixels; GFTT keeps them at least its
// minimum distance apart, which scales with the short image side (50 pixels at 720).
TEST(GfttDetector, MinimumDistanceScalesWithTheImageSize) {
  struct Case {
    int width;
    int height;
    float minDistance;
  };
  for (const Case c : {Case{320, 240, 240.0f / 720.0f * 50.0f},
                       Case{640, 480, 480.0f / 720.0f * 50.0f}, Case{1280, 720, 50.0f}}) {
    SCOPED_TRACE(c.width);
    cv::Mat image(c.height, c.width, CV_8UC1);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x)
        image.at<std::uint8_t>(y, x) = ((x / 8 + y / 8) % 2) ? 200 : 50;
    }
    odometry::TrackerParameters parameters = parametersFor("GFTT");
    parameters.maxFeaturesPerImage = 10000;
    const auto detector = FeatureDetector::create(c.width, c.height, parameters, nullptr, 0);
    const Points found = detectIn(*detector, image);
    ASSERT_GT(found.size(), 5u);
    const float smallest = smallestPairDistance(found);
    EXPECT_GE(smallest, c.minDistance);
    // The 12 pixels of slack allow for corners that exist only on an 8-pixel grid: for a minimum
    // of 16.7 the nearest grid distance that qualifies is sqrt(16^2 + 8^2) = 17.9.
    EXPECT_LT(smallest, c.minDistance + 12.0f) << "the distance rule, not the pattern, limits";
  }
}

TEST(GfttDetector, FindsBoxCornersWithinItsLimits) {
  const Drawing drawing = boxes();
  const Points corners = drawing.corners();
  odometry::TrackerParameters parameters = parametersFor("GFTT");
  // The parameter counts pixels of a 720-pixel short side, so 60 here becomes 60 * 240 / 720 = 20,
  // below the 34 pixels between the nearest corners.
  parameters.gfttMinDistance = 20.0 * 720.0 / 240.0;  // 20 pixels here
  const auto detector =
      FeatureDetector::create(drawing.width, drawing.height, parameters, nullptr, 0);
  const Points found = detectIn(*detector, drawing.render());
  EXPECT_EQ(found.size(), corners.size());
  for (const cv::Point2f& point : found) EXPECT_LE(nearestDistance(point, corners), 2.0f) << point;

  // Existing features clear their squares; the count limit caps the rest.
  parameters.maxFeaturesPerImage = 5;
  const auto limited =
      FeatureDetector::create(drawing.width, drawing.height, parameters, nullptr, 0);
  const Points existing(corners.begin(), corners.begin() + 4);
  const Points few = detectIn(*limited, drawing.render(), existing, 8);
  EXPECT_EQ(few.size(), 5u);
  for (const cv::Point2f& point : few) EXPECT_GT(nearestDistance(point, existing), 8.0f) << point;
}

// ---------------------------------------------------------------------------------------------
// Both detectors.

TEST(FeatureDetector, DetectsTheSameInAnImageAndInItsBitmap) {
  const Drawing drawing = boxes();
  const cv::Mat pixels = drawing.render();
  for (const char* name : {"FAST", "GFTT"}) {
    SCOPED_TRACE(name);
    const odometry::TrackerParameters parameters = parametersFor(name);
    const auto detector =
        FeatureDetector::create(drawing.width, drawing.height, parameters, nullptr, 0);
    // The square of radius 12 spans 88 to 111 both ways and so hides the box corner at (95, 95);
    // both paths have to apply it.
    const Points existing = {{100.0f, 100.0f}};
    Points fromImage;
    detector->detect(test_support::GreyImage(pixels), fromImage, existing, 12, nullptr);
    EXPECT_FALSE(fromImage.empty());
    // The same detector runs twice. Should the first call move the adaptive FAST threshold, one
    // step from 10 gives 9.80 or 10.2, and both round to 10.
    EXPECT_EQ(fromImage, detectIn(*detector, pixels, existing, 12));
  }
}

// A real camera frame: the detections stay within the image, within the count limit and apart
// by the detector's spacing rule, and keep away from the features already tracked.
TEST(FeatureDetectorEuroc, DetectsSpacedCornersInARealFrame) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const cv::Mat frame =
      test_support::readGreyPng(test_support::eurocFramePath(0, "1403715273262142976.png"));
  ASSERT_FALSE(frame.empty());
  // For a short side of 480 pixels this is 32 (32.016 cut off), against 33.3 for the minimum
  // distance of GFTT below.
  const int radius = static_cast<int>(std::min(frame.cols, frame.rows) * 0.0667);
  struct Case {
    const char* name;
    float minSpacing;
  };
  for (const Case c : {Case{"FAST", static_cast<float>(radius)},
                       Case{"GFTT", std::min(frame.cols, frame.rows) / 720.0f * 50.0f}}) {
    SCOPED_TRACE(c.name);
    const odometry::TrackerParameters parameters = parametersFor(c.name);
    const auto detector = FeatureDetector::create(frame.cols, frame.rows, parameters, nullptr, 0);
    const Points all = detectIn(*detector, frame, {}, radius);
    EXPECT_GE(all.size(), 50u);
    EXPECT_LE(all.size(), 200u);
    EXPECT_GE(smallestPairDistance(all), c.minSpacing * 0.999f);
    for (const cv::Point2f& point : all) {
      EXPECT_TRUE(point.x >= 0 && point.x < frame.cols && point.y >= 0 && point.y < frame.rows);
    }

    const Points existing(all.begin(), all.begin() + 20);
    const Points fresh = detectIn(*detector, frame, existing, radius);
    EXPECT_FALSE(fresh.empty());
    for (const cv::Point2f& point : fresh) {
      for (const cv::Point2f& feature : existing) {
        EXPECT_FALSE(insideClearedSquare(point, feature, radius)) << point << " near " << feature;
      }
    }
  }
}

// A second camera detects only along the strips that the first camera does not see. The
// detector then searches those strips alone; it must find exactly the corners, in the same order,
// that FAST finds on the whole frame through the same mask.
TEST(FeatureDetectorEuroc, FastInMaskStripsFindsWhatTheWholeFrameGives) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const cv::Mat frame =
      test_support::readGreyPng(test_support::eurocFramePath(1, "1403715273262142976.png"));
  ASSERT_FALSE(frame.empty());
  odometry::TrackerParameters parameters = parametersFor("FAST");
  parameters.maxFeaturesPerImage = 100000;
  // Strips of 12, 13, 1 and 1 pixels, as the stereo overlap leaves them; and an L of two strips
  // at the far corner with a hole.
  struct Case {
    const char* name;
    std::vector<cv::Rect> covered;
  };
  // In the first case the covered rectangle starts at (12, 13) and ends one pixel before the right
  // and bottom edges. In the second only the last 40 columns from row 300 down stay open, less a
  // hole of 10 by 20 pixels.
  const std::vector<Case> cases = {
      {"overlap", {cv::Rect(12, 13, frame.cols - 13, frame.rows - 14)}},
      {"corner", {cv::Rect(0, 0, frame.cols - 40, frame.rows), cv::Rect(0, 0, frame.cols, 300),
                  cv::Rect(frame.cols - 25, 380, 10, 20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat mask(frame.size(), CV_8UC1, cv::Scalar(1));
    for (const cv::Rect& rect : c.covered) mask(rect).setTo(0);
    const auto detector = FeatureDetector::create(frame.cols, frame.rows, parameters, &mask, 1);
    // The first two points lie in the left and top strips of the first case and the third in the
    // open area of the second, so each case has a square cut into what is searched.
    const Points existing = {{5.0f, 200.0f}, {400.0f, 6.0f}, {frame.cols - 20.0f, 350.0f}};
    const Points found = detectIn(*detector, frame, existing, 4);

    cv::Mat callMask = mask.clone();
    FeatureDetector::clearAroundPoints(callMask, existing, 4);
    std::vector<cv::KeyPoint> keypoints;
    // The plain threshold matches because this is the detector's first call, when an adaptive
    // threshold still has its start value. The second argument turns on non-maximum suppression.
    cv::FastFeatureDetector::create(parameters.fastThreshold, true)
        ->detect(frame, keypoints, callMask);
    // Stable, so corners of equal response keep the order in which FAST reported them. Both the
    // thinning below and the exact comparison depend on that order.
    std::stable_sort(
        keypoints.begin(), keypoints.end(),
        [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    Points expected;
    cv::KeyPoint::convert(keypoints, expected);
    // No points are excluded here, because the squares of the existing features are already cut
    // out of the mask.
    selectSpacedCorners(expected, {}, 4, parameters.maxFeaturesPerImage);
    EXPECT_GT(expected.size(), 10u);
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
}  // namespace tracker
