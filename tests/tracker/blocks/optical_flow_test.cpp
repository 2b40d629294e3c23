/*
 * Runs the optical flow tracker on synthetic blob images related by a known affine motion and on
 * real recorded frames, and checks positions, statuses and the returned eigenvalue threshold. The
 * usual path is to draw an image, build its pyramid, pick corners, track them into a second
 * pyramid and compare with the motion or with OpenCV's own Lucas-Kanade. The fixture holds the
 * parameters and the pyramid builder. Several tests change those parameters after the tracker
 * exists, because some settings must take effect at the next call. The adaptive threshold carries
 * over between calls, so the order of calls in those tests matters.
 */
#include "tracker/blocks/optical_flow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/shared_data.h"
#include "tracker/blocks/image_pyramid.h"

namespace {

using test_support::blobImage;
using test_support::knownImageMotions;

using tracker::Feature;
using tracker::ImagePyramid;
using Status = Feature::Status;

// Random Gaussian blobs of 2 to 6 pixels on grey: plenty of corners. The blobs are drawn after
// the affine `motion`, so the second image of a pair is exact, with no resampling error.
cv::Point2f apply(const cv::Matx23d& motion, const cv::Point2f& point) {
  // The sums are formed in double and narrowed to float once at the end. With the matrix (1, 0,
  // 40.3; 0, 1, -1.8) the point (100, 50) goes to (140.3, 48.2).
  return cv::Point2f(
      static_cast<float>(motion(0, 0) * point.x + motion(0, 1) * point.y + motion(0, 2)),
      static_cast<float>(motion(1, 0) * point.x + motion(1, 1) * point.y + motion(1, 2)));
}

float distance(const cv::Point2f& a, const cv::Point2f& b) {
  return static_cast<float>(cv::norm(a - b));
}

// Returns at most `count` corners, possibly fewer: those weaker than 0.01 of the best are dropped
// and the rest keep 8 pixels between them. Callers that need a certain number therefore check the
// size. An empty mask allows the whole image.
std::vector<cv::Point2f> corners(const cv::Mat& image, int count, const cv::Mat& mask = cv::Mat()) {
  std::vector<cv::Point2f> points;
  cv::goodFeaturesToTrack(image, points, count, 0.01, 8, mask);
  return points;
}

// A pyramid without levels.
class EmptyPyramid : public ImagePyramid {
 public:
  // Both overloads expose the same vector, which nothing here fills, so asking it for any level by
  // checked index throws.
  std::vector<cv::Mat>& levels() override { return levels_; }
  const std::vector<cv::Mat>& levels() const override { return levels_; }

 private:
  std::vector<cv::Mat> levels_;
};

// GoogleTest builds a new fixture for each test, so a parameter changed in one test does not reach
// the next.
class OpticalFlowTest : public ::testing::Test {
 protected:
  std::shared_ptr<ImagePyramid> pyramidOf(const cv::Mat& image) {
    return builder->buildFromMat(image);
  }

  // Must stay declared before `builder`: members are initialised in declaration order, and the
  // builder is created from these parameters.
  odometry::TrackerParameters parameters;
  std::unique_ptr<tracker::ImagePyramidBuilder> builder =
      tracker::ImagePyramidBuilder::create(parameters);
};

TEST_F(OpticalFlowTest, TracksCornersThroughKnownImageMotions) {
  const cv::Size size(640, 480);
  const cv::Mat first = blobImage(size, 1);
  // Share of the corners that must lie within 0.1 px of the truth, per known motion; all must lie
  // within 0.2 px. The window model is a pure translation, so rotation and scale, which deform the
  // window, leave a small error at a few corners.
  const std::vector<double> shareWithinTenth = {1.0, 1.0, 0.98, 1.0, 0.95};
  // Shares and motions are paired by index. A motion added without a share stops the test here
  // instead of reading past the end of the vector below.
  ASSERT_EQ(shareWithinTenth.size(), knownImageMotions().size());
  std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(parameters);
  const std::shared_ptr<ImagePyramid> from = pyramidOf(first);
  // Corners away from the border, so that every true position lies well inside both images.
  cv::Mat mask(size, CV_8UC1, cv::Scalar(0));
  // The sub-matrix shares the mask's pixels, so this writes into `mask` itself: columns 60 to 579
  // and rows 60 to 419 become eligible.
  mask(cv::Rect(60, 60, 520, 360)).setTo(255);
  const std::vector<cv::Point2f> fromPoints = corners(first, 300, mask);
  ASSERT_GE(fromPoints.size(), 250u);

  for (std::size_t k = 0; k < knownImageMotions().size(); ++k) {
    const test_support::ImageMotion& m = knownImageMotions()[k];
    SCOPED_TRACE(m.name);
    const cv::Matx23d motion = m.matrix(size);
    // The same seed as `first` gives the same blobs, now drawn through the motion, so `apply`
    // yields the exact true positions.
    const std::shared_ptr<ImagePyramid> to = pyramidOf(blobImage(size, 1, motion));

    std::vector<cv::Point2f> toPoints;
    std::vector<Status> statuses;
    // With `false` the tracker takes no guesses, so `toPoints` may start empty. The final 0 is no
    // iteration override.
    flow->track(*from, *to, fromPoints, toPoints, statuses, false, 0);
    ASSERT_EQ(fromPoints.size(), toPoints.size());
    EXPECT_EQ(std::vector<Status>(fromPoints.size(), Status::TRACKED), statuses);
    std::vector<double> errors;
    for (std::size_t i = 0; i < fromPoints.size(); ++i) {
      errors.push_back(distance(toPoints[i], apply(motion, fromPoints[i])));
    }
    // The count is an integer, so the divisor is cast to keep the fraction: 294 of 300 corners
    // gives 0.98, not 0.
    const double withinTenth =
        std::count_if(errors.begin(), errors.end(), [](double e) { return e < 0.1; }) /
        static_cast<double>(errors.size());
    const double largest = *std::max_element(errors.begin(), errors.end());
    std::printf(
        "[ %s ] %zu corners: error median %.4f px, 95th percentile %.4f px, largest %.4f px, "
        "%.1f %% within 0.1 px\n",
        m.name, errors.size(), test_support::quantile(errors, 0.5),
        test_support::quantile(errors, 0.95), largest, 100 * withinTenth);
    EXPECT_GE(withinTenth, shareWithinTenth[k]);
    EXPECT_LT(largest, 0.2);
  }
}

TEST_F(OpticalFlowTest, InitialFlowStartsFromTheGivenGuesses) {
  const cv::Size size(320, 240);
  const cv::Matx23d motion(1, 0, 40.3, 0, 1, -1.8);
  const cv::Mat first = blobImage(size, 2);
  const cv::Mat second = blobImage(size, 2, motion);
  cv::Mat mask(first.size(), CV_8UC1, cv::Scalar(0));
  // Keeps the true targets inside the second image: columns 20 to 219 move to about 60 to 259 of
  // 320, rows 30 to 209 to about 28 to 207 of 240.
  mask(cv::Rect(20, 30, 200, 180)).setTo(255);
  const std::vector<cv::Point2f> fromPoints = corners(first, 80, mask);
  ASSERT_GE(fromPoints.size(), 40u);

  std::vector<cv::Point2f> toPoints;
  for (const cv::Point2f& point : fromPoints)
    toPoints.push_back(apply(motion, point) + cv::Point2f(1.5f, -1.0f));
  std::vector<Status> statuses;
  std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(parameters);
  // The temporary pyramids live until the end of this full expression, so dereferencing them in
  // the argument list is valid as long as the call keeps no reference to them.
  flow->track(*pyramidOf(first), *pyramidOf(second), fromPoints, toPoints, statuses, true, 0);
  for (std::size_t i = 0; i < fromPoints.size(); ++i) {
    EXPECT_EQ(Status::TRACKED, statuses[i]);
    EXPECT_LT(distance(toPoints[i], apply(motion, fromPoints[i])), 0.1f) << fromPoints[i];
  }

  // A guess count that differs from the point count is OpenCV's error.
  toPoints.pop_back();
  EXPECT_THROW(
      flow->track(*pyramidOf(first), *pyramidOf(second), fromPoints, toPoints, statuses, true, 0),
      cv::Exception);
}

// The image content moves 25 pixels left and 12 down, so corners near the left and bottom edges
// leave it. For example (10, 100) goes to (-15, 112), and (100, 230) to (75, 242).
TEST_F(OpticalFlowTest, PointsLeavingTheImageAreOutOfImage) {
  const cv::Size size(320, 240);
  const cv::Matx23d motion(1, 0, -25.0, 0, 1, 12.0);
  const cv::Mat first = blobImage(size, 3);
  const cv::Mat second = blobImage(size, 3, motion);
  // No mask here, unlike the tests above: corners near the border are the ones that have to leave.
  const std::vector<cv::Point2f> fromPoints = corners(first, 200);
  std::vector<cv::Point2f> toPoints;
  std::vector<Status> statuses;
  std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(parameters);
  flow->track(*pyramidOf(first), *pyramidOf(second), fromPoints, toPoints, statuses, false, 0);

  int outside = 0;
  for (std::size_t i = 0; i < fromPoints.size(); ++i) {
    const cv::Point2f& p = toPoints[i];
    // Judged on the returned position, not the true one, with 0 inside and the width and height
    // outside.
    const bool inImage = p.x >= 0 && p.x < 320 && p.y >= 0 && p.y < 240;
    if (!inImage) {
      ++outside;
      EXPECT_EQ(Status::OUT_OF_IMAGE, statuses[i]) << p;
    } else {
      // A point that stays inside may still be tracked or lost, so only the third status is
      // excluded.
      EXPECT_NE(Status::OUT_OF_IMAGE, statuses[i]) << p;
    }
  }
  // Without enough points outside, the loop could pass without having tested that branch.
  EXPECT_GT(outside, 5);
}

TEST_F(OpticalFlowTest, StatusBoundsAreTheImageColumnsAndRows) {
  // On a flat image Lucas-Kanade finds no flow and leaves every guess where it is, so the
  // position test alone decides between lost and out of image.
  const cv::Mat flat(48, 64, CV_8UC1, cv::Scalar(128));
  // The image has 48 rows and 64 columns, so the limits tested are x = 64 and y = 48.
  const std::shared_ptr<ImagePyramid> pyramid = pyramidOf(flat);
  // Each border gets a pair of guesses, one just outside and one just inside. At the right edge x
  // = 64.0 is out of the image while 63.999 is merely lost; at the left edge -0.001 is out and 0.0
  // is lost.
  const std::vector<cv::Point2f> guesses = {{64.0f, 10.0f},   {63.999f, 10.0f}, {-0.001f, 10.0f},
                                            {0.0f, 10.0f},    {10.0f, 48.0f},   {10.0f, 47.999f},
                                            {10.0f, -0.001f}, {10.0f, 0.0f}};
  const std::vector<Status> expected = {
      Status::OUT_OF_IMAGE, Status::LOST, Status::OUT_OF_IMAGE, Status::LOST,
      Status::OUT_OF_IMAGE, Status::LOST, Status::OUT_OF_IMAGE, Status::LOST};
  // All points start from the same place well inside the image, so the guesses are the only thing
  // that varies.
  const std::vector<cv::Point2f> fromPoints(guesses.size(), cv::Point2f(30, 20));
  std::vector<cv::Point2f> toPoints = guesses;
  std::vector<Status> statuses;
  tracker::OpticalFlow::create(parameters)
      ->track(*pyramid, *pyramid, fromPoints, toPoints, statuses, true, 0);
  // Confirms exactly that no guess moved. If one had, the statuses would belong to other
  // positions, so the test stops here.
  ASSERT_EQ(guesses, toPoints);
  EXPECT_EQ(expected, statuses);
}

TEST_F(OpticalFlowTest, NoPointsGiveEmptyResults) {
  // Set before the tracker is created. The adaptive mode would otherwise raise or lower the
  // threshold at a call, so an unchanged 0.001 carries information.
  parameters.adaptiveOpticalFlowThreshold = true;
  std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(parameters);
  const std::shared_ptr<ImagePyramid> pyramid = pyramidOf(blobImage(cv::Size(64, 48), 4));
  // Both outputs start with a stale element, so the checks below show that an empty call clears
  // them rather than leaving them alone.
  std::vector<cv::Point2f> toPoints = {{1, 2}};
  std::vector<Status> statuses = {Status::TRACKED};
  // The adaptive threshold is not updated by an empty call.
  EXPECT_FLOAT_EQ(0.001f, flow->track(*pyramid, *pyramid, {}, toPoints, statuses, true, 0));
  EXPECT_TRUE(toPoints.empty());
  EXPECT_TRUE(statuses.empty());
  EXPECT_FLOAT_EQ(0.001f, flow->track(*pyramid, *pyramid, {}, toPoints, statuses, false, 0));
}

// The source pyramid is valid and only the target lacks levels. The expected type is the standard
// exception, not the `cv::Exception` of the guess count test.
TEST_F(OpticalFlowTest, AnEmptyTargetPyramidIsOutOfRange) {
  std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(parameters);
  const std::shared_ptr<ImagePyramid> pyramid = pyramidOf(blobImage(cv::Size(64, 48), 5));
  const EmptyPyramid empty;
  std::vector<cv::Point2f> toPoints;
  std::vector<Status> statuses;
  EXPECT_THROW(flow->track(*pyramid, empty, {{10, 10}}, toPoints, statuses, false, 0),
               std::out_of_range);
}

TEST_F(OpticalFlowTest, IterationOverrideAppliesToOneCallOnly) {
  const cv::Size size(320, 240);
  const cv::Matx23d motion(1, 0, 6.3, 0, 1, 2.2);
  const cv::Mat first = blobImage(size, 6);
  const cv::Mat second = blobImage(size, 6, motion);
  const std::shared_ptr<ImagePyramid> from = pyramidOf(first);
  const std::shared_ptr<ImagePyramid> to = pyramidOf(second);
  const std::vector<cv::Point2f> fromPoints = corners(first, 100);

  // OpenCV's own result on the same pyramids with a given iteration limit.
  auto reference = [&](int iterations) {
    std::vector<cv::Point2f> points;
    std::vector<uchar> status;
    std::vector<float> error;
    // The results are compared for exact equality below, so the 11x11 window, the 3 levels, the
    // 0.03 epsilon and the 0.001 eigenvalue threshold must equal what the tracker takes from
    // default parameters. Changing such a default means changing it here too.
    cv::calcOpticalFlowPyrLK(
        from->levels(), to->levels(), fromPoints, points, status, error, cv::Size(11, 11), 3,
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, iterations, 0.03), 0,
        0.001);
    return points;
  };
  // If one iteration already gave the result of twenty, the comparisons below could not tell which
  // limit was used.
  ASSERT_NE(reference(1), reference(20));

  std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(parameters);
  std::vector<cv::Point2f> toPoints;
  std::vector<Status> statuses;
  flow->track(*from, *to, fromPoints, toPoints, statuses, false, 1);
  EXPECT_EQ(reference(1), toPoints);
  // The same tracker right after the override of 1: getting the 20-iteration result shows that the
  // override was not kept.
  flow->track(*from, *to, fromPoints, toPoints, statuses, false, 0);
  EXPECT_EQ(reference(20), toPoints);
  // Changed after the tracker was created, so the last comparison passes only if the limit is read
  // at the call. The -1 shows that a negative count is no override either.
  parameters.opticalFlowMaxIterations = 2;
  flow->track(*from, *to, fromPoints, toPoints, statuses, false, -1);
  EXPECT_EQ(reference(2), toPoints);
}

TEST_F(OpticalFlowTest, FixedMinEigenvalueThresholdIsReadAtEveryCall) {
  const cv::Mat image = blobImage(cv::Size(160, 120), 7);
  const std::shared_ptr<ImagePyramid> pyramid = pyramidOf(image);
  const std::vector<cv::Point2f> fromPoints = corners(image, 30);
  std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(parameters);
  std::vector<cv::Point2f> toPoints;
  std::vector<Status> statuses;
  // Source and target are the same pyramid, so no corner has to move and losing one can only come
  // from the threshold.
  EXPECT_FLOAT_EQ(0.001f,
                  flow->track(*pyramid, *pyramid, fromPoints, toPoints, statuses, false, 0));
  EXPECT_EQ(std::vector<Status>(fromPoints.size(), Status::TRACKED), statuses);
  // No corner in this image reaches so high an eigenvalue, so the same points that were all
  // tracked a moment ago are now all lost.
  parameters.opticalFlowMinEigThreshold = 1e6;
  flow->track(*pyramid, *pyramid, fromPoints, toPoints, statuses, false, 0);
  EXPECT_EQ(std::vector<Status>(fromPoints.size(), Status::LOST), statuses);
}

// Repeats tracking of one image onto itself with a single tracker, so the threshold returned by
// one call is the one the next call uses.
class AdaptiveOpticalFlowTest : public OpticalFlowTest {
 protected:
  // The flag is set before the tracker is created. `image` is already drawn by then, since member
  // initialisers run before `SetUp`.
  void SetUp() override {
    parameters.adaptiveOpticalFlowThreshold = true;
    flow = tracker::OpticalFlow::create(parameters);
    pyramid = pyramidOf(image);
  }

  // Tracks `inside` corners and `outside` points beyond the left edge; returns the new threshold.
  float trackWith(std::size_t inside, std::size_t outside) {
    std::vector<cv::Point2f> fromPoints(corners(image, static_cast<int>(inside)));
    // The shares tested are only right if the image yields exactly this many corners; fewer would
    // shift the percentage without notice.
    EXPECT_EQ(inside, fromPoints.size());
    // Resizing appends copies of (-50, 20). These cannot be tracked but still count in the total,
    // so 90 inside and 10 outside give a tracked share of 90 %.
    fromPoints.resize(inside + outside, cv::Point2f(-50, 20));
    return flow->track(*pyramid, *pyramid, fromPoints, toPoints, statuses, false, 0);
  }

  std::size_t trackedCount() const {
    return std::count(statuses.begin(), statuses.end(), Status::TRACKED);
  }

  const cv::Mat image = blobImage(cv::Size(320, 240), 8);
  std::unique_ptr<tracker::OpticalFlow> flow;
  std::shared_ptr<ImagePyramid> pyramid;
  std::vector<cv::Point2f> toPoints;
  std::vector<Status> statuses;
};

// Each expectation builds on the call before it. A share of 90 % divides 0.001 by 1.1, giving
// about 0.000909; 95 % multiplies that by 1.1, back to 0.001; 100 % raises it to 0.0011. The
// switch thus lies above 90 % and no higher than 95 %. Reordering the calls would change the
// expected values.
TEST_F(AdaptiveOpticalFlowTest, TrackedShareSteersTheThreshold) {
  EXPECT_NEAR(0.001f / 1.1f, trackWith(90, 10), 1e-9);
  EXPECT_EQ(90u, trackedCount());
  EXPECT_NEAR(0.001f, trackWith(95, 5), 1e-9);
  EXPECT_NEAR(0.0011f, trackWith(100, 0), 1e-9);
}

TEST_F(AdaptiveOpticalFlowTest, RaisedThresholdLosesWeakCornersAndComesDown) {
  // With every corner tracked the threshold keeps rising until weak corners are lost, and the
  // call that loses them lowers it again.
  float used = 0.001f;
  // A hundred rises by 1.1 would take 0.001 to about 13.78, which bounds how high the threshold
  // can get before the loop gives up.
  for (int call = 0; call < 100; ++call) {
    const float next = trackWith(100, 0);
    // Below 95 of 100 tracked is where a rise turns into a fall. `used` is the threshold this call
    // applied, `next` the one it leaves for the following call. The tolerance scales with `used`
    // because the threshold can span several orders of magnitude.
    if (trackedCount() < 95) {
      EXPECT_LT(used, 13.79f);
      EXPECT_NEAR(used / 1.1f, next, 1e-6f * used);
      return;
    }
    EXPECT_NEAR(used * 1.1f, next, 1e-6f * used);
    used = next;
  }
  FAIL() << "the rising threshold never reached the corners";
}

// Real consecutive frames of a near-still recording: forward then backward tracking should
// bring nearly every corner back to where it started, and agree with OpenCV's LK on the plain
// images.
TEST(OpticalFlowRealFrames, ConsecutiveEurocFramesAreTrackedConsistently) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  // The first second of the recording; both cameras share the file names.
  std::vector<std::string> files;
  const std::string folder =
      test_support::sharedDataPath(std::string(test_support::kEurocFolder) + "/mav0/cam0/data");
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, and the pairs below are only consecutive frames if
  // the names are sorted.
  std::sort(files.begin(), files.end());
  // 21 files make 20 pairs for each camera. The minimum keeps `resize` from padding a shorter list
  // with empty names.
  files.resize(std::min<std::size_t>(files.size(), 21));
  odometry::TrackerParameters parameters;
  std::unique_ptr<tracker::ImagePyramidBuilder> builder =
      tracker::ImagePyramidBuilder::create(parameters);
  std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(parameters);

  std::size_t total = 0;
  std::size_t found = 0;
  std::vector<double> roundTrip;
  std::vector<double> displacement;
  std::vector<double> fromReference;
  for (int camera = 0; camera < 2; ++camera) {
    // Written as `k + 1 < size` because `size() - 1` would wrap around for an empty list.
    for (std::size_t k = 0; k + 1 < files.size(); ++k) {
      const cv::Mat first =
          test_support::readGreyPng(test_support::eurocFramePath(camera, files[k]));
      const cv::Mat second =
          test_support::readGreyPng(test_support::eurocFramePath(camera, files[k + 1]));
      ASSERT_FALSE(first.empty());
      ASSERT_FALSE(second.empty());
      const std::shared_ptr<ImagePyramid> a = builder->buildFromMat(first);
      const std::shared_ptr<ImagePyramid> b = builder->buildFromMat(second);
      const std::vector<cv::Point2f> points = corners(first, 200);
      std::vector<cv::Point2f> forward;
      std::vector<cv::Point2f> backward;
      std::vector<Status> forwardStatus;
      std::vector<Status> backwardStatus;
      flow->track(*a, *b, points, forward, forwardStatus, false, 0);
      // Starts from the forward results, including those of lost points; these are filtered out by
      // status below.
      flow->track(*b, *a, forward, backward, backwardStatus, false, 0);

      std::vector<cv::Point2f> reference;
      std::vector<uchar> referenceStatus;
      std::vector<float> referenceError;
      // Given plain images, OpenCV builds its own pyramids, so this also compares the tracker's
      // pyramid levels with OpenCV's.
      cv::calcOpticalFlowPyrLK(
          first, second, points, reference, referenceStatus, referenceError, cv::Size(11, 11), 3,
          cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03));

      for (std::size_t i = 0; i < points.size(); ++i) {
        ++total;
        // A lost point stays in `total` but never enters `found`, so it lowers the share.
        if (forwardStatus[i] != Status::TRACKED || backwardStatus[i] != Status::TRACKED) continue;
        const double error = distance(backward[i], points[i]);
        // Recorded before the 0.5 pixel cut, so the round-trip quantiles include the bad returns,
        // while the displacement and reference distances cover only points that came back.
        roundTrip.push_back(error);
        if (error > 0.5) continue;
        ++found;
        displacement.push_back(distance(forward[i], points[i]));
        if (referenceStatus[i]) fromReference.push_back(distance(forward[i], reference[i]));
      }
    }
  }
  // Two cameras with 20 pairs of up to 200 corners give at most 8000. The minimum ensures that the
  // statistics rest on enough points.
  ASSERT_GT(total, 5000u);
  const double share = static_cast<double>(found) / total;
  std::printf(
      "[ EuRoC ] %zu corners, %.1f %% found again within 0.5 px; round-trip error median %.3f px, "
      "90th percentile %.3f px; displacement median %.3f px, 90th percentile %.3f px; "
      "distance to OpenCV's LK median %.4f px, 90th percentile %.4f px\n",
      total, 100 * share, test_support::quantile(roundTrip, 0.5),
      test_support::quantile(roundTrip, 0.9), test_support::quantile(displacement, 0.5),
      test_support::quantile(displacement, 0.9), test_support::quantile(fromReference, 0.5),
      test_support::quantile(fromReference, 0.9));
  EXPECT_GT(share, 0.95);
  EXPECT_LT(test_support::quantile(roundTrip, 0.9), 0.1);
  EXPECT_LT(test_support::quantile(fromReference, 0.9), 0.05);
}

}  // namespace
