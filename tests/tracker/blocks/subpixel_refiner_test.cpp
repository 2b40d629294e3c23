#include "tracker/blocks/subpixel_refiner.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "tests/support/error_text.h"

namespace {

// Pixel (x, y) covers [x - 0.5, x + 0.5] x [y - 0.5, y + 0.5]; its value is 255 times the share of
// that square inside `bright`, sampled on a fine grid, then lightly blurred.
template <class Region>
cv::Mat render(int width, int height, Region bright) {
  constexpr int kSamples = 8;
  cv::Mat image(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int inside = 0;
      for (int j = 0; j < kSamples; ++j) {
        for (int i = 0; i < kSamples; ++i) {
          inside += bright(x - 0.5 + (i + 0.5) / kSamples, y - 0.5 + (j + 0.5) / kSamples) ? 1 : 0;
        }
      }
      image.at<uchar>(y, x) = cv::saturate_cast<uchar>(255.0 * inside / (kSamples * kSamples));
    }
  }
  cv::GaussianBlur(image, image, cv::Size(), 0.8);
  return image;
}

// Checkerboard corners at known sub-pixel positions.
const std::vector<cv::Point2f> kCorners = {{60.3f, 70.7f}, {140.55f, 120.2f}, {100.0f, 40.45f}};

cv::Mat checkerboardCorners() {
  return render(200, 160, [](double x, double y) {
    for (const cv::Point2f& c : kCorners) {
      if (std::abs(x - c.x) < 15 && std::abs(y - c.y) < 15) return (x - c.x) * (y - c.y) > 0;
    }
    return false;
  });
}

std::vector<cv::Point2f> openCvRefined(const cv::Mat& image, std::vector<cv::Point2f> points,
                                       int window, int iterations, double epsilon) {
  cv::cornerSubPix(
      image, points, cv::Size(window, window), cv::Size(-1, -1),
      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, iterations, epsilon));
  return points;
}

class SubPixelRefinerTest : public ::testing::Test {
 protected:
  void SetUp() override { parameters.subPixelIterations = 30; }

  odometry::TrackerParameters parameters;
  std::unique_ptr<tracker::SubPixelRefiner> refiner = tracker::SubPixelRefiner::create(parameters);
};

TEST_F(SubPixelRefinerTest, CornersMoveToTheirSubPixelPositions) {
  const cv::Mat image = checkerboardCorners();
  const cv::Point2f offsets[] = {{2.5f, -1.5f}, {-3.0f, 2.0f}, {0.4f, 0.4f}};
  std::vector<cv::Point2f> points;
  for (std::size_t i = 0; i < kCorners.size(); ++i) points.push_back(kCorners[i] + offsets[i]);
  refiner->refine(image, points);
  ASSERT_EQ(kCorners.size(), points.size());
  // Points that stay in the image keep their refined positions, several pixels from the start;
  // OpenCV's refinement itself is off by up to about a tenth of a pixel at these fractions.
  for (std::size_t i = 0; i < kCorners.size(); ++i) {
    EXPECT_LT(cv::norm(points[i] - kCorners[i]), 0.15)
        << kCorners[i] << " refined to " << points[i];
  }
}

TEST_F(SubPixelRefinerTest, WindowIterationsAndEpsilonComeFromTheParameters) {
  const cv::Mat image = checkerboardCorners();
  const std::vector<cv::Point2f> start = {{62.0f, 69.0f}, {138.0f, 122.5f}, {101.5f, 42.0f}};
  struct Settings {
    int window;
    int iterations;
    double epsilon;
  };
  const Settings settings[] = {{7, 1, 0.03}, {7, 30, 0.0001}, {4, 2, 0.03}, {10, 5, 0.5}};
  for (const Settings& s : settings) {
    SCOPED_TRACE("window " + std::to_string(s.window) + ", " + std::to_string(s.iterations) +
                 " iterations, epsilon " + std::to_string(s.epsilon));
    parameters.subPixelWindowSize = s.window;
    parameters.subPixelIterations = s.iterations;
    parameters.subPixelEpsilon = s.epsilon;
    std::vector<cv::Point2f> points = start;
    refiner->refine(image, points);
    EXPECT_EQ(openCvRefined(image, start, s.window, s.iterations, s.epsilon), points);
  }
}

TEST_F(SubPixelRefinerTest, RefinementOutOfTheImageKeepsTheOriginalPosition) {
  // A bright wedge whose tip lies left of the image: the edges seen near the left border meet
  // outside it, so the refinement pulls a point there.
  const cv::Mat image =
      render(120, 200, [](double x, double y) { return y >= 100 && y <= 103 + x; });
  const cv::Mat mirrored = [&] {
    cv::Mat flipped;
    cv::flip(image, flipped, -1);
    return flipped;
  }();
  struct Case {
    const char* name;
    const cv::Mat& image;
    cv::Point2f start;
  };
  const Case cases[] = {
      {"beyond the left edge", image, {0.5f, 100.0f}},
      {"beyond the right and bottom edges", mirrored, {118.5f, 99.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Point2f moved = openCvRefined(c.image, {c.start}, 7, 30, 0.03)[0];
    ASSERT_TRUE(moved.x < 0 || moved.x >= c.image.cols || moved.y < 0 || moved.y >= c.image.rows)
        << "OpenCV moved the point only to " << moved;
    std::vector<cv::Point2f> points = {c.start, kCorners[0]};
    refiner->refine(c.image, points);
    EXPECT_EQ(c.start, points[0]);
  }
}

TEST_F(SubPixelRefinerTest, EmptyListReturnsBeforeLookingAtTheImage) {
  std::vector<cv::Point2f> points;
  EXPECT_NO_THROW(refiner->refine(cv::Mat(), points));
  EXPECT_TRUE(points.empty());
}

TEST_F(SubPixelRefinerTest, OpenCvChecksTheImageSize) {
  // 2 * 7 + 5 = 19 pixels are needed in each direction.
  std::vector<cv::Point2f> points = {{9.0f, 9.0f}};
  EXPECT_NO_THROW(refiner->refine(cv::Mat(19, 19, CV_8UC1, cv::Scalar(0)), points));
  const std::string error = test_support::errorOf<cv::Exception>(
      [&] { refiner->refine(cv::Mat(18, 30, CV_8UC1, cv::Scalar(0)), points); });
  EXPECT_NE(std::string::npos,
            error.find("src.cols >= win.width*2 + 5 && src.rows >= win.height*2 + 5"))
      << error;
}

}  // namespace
