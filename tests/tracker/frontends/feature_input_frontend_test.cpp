/*
 * Feeds a DepthFrontend with features that already carry ids and checks that the images it returns
 * replay them. Detection hands out the pixels of ids not yet tracked; tracking looks up which id
 * owned a pixel in the earlier image and answers with the pixel of that id in the later one. In
 * the stereo and depth pairs the second image answers instead with the supplied second pixel or
 * with a reprojection through the depth. The fixture builds the front end on first use, so
 * parameters_ has to be set before that, and images are made in time order because each call
 * advances the frame index.
 */
#include "tracker/frontends/feature_input_frontend.h"

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::errorOf;
using Matrices = DepthFrontend::Matrices;
using Status = Feature::Status;
using Points = std::vector<cv::Point2f>;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Equal focal lengths on both axes and the principal point at the image centre, (160, 120). Tests
// pass another focal length when they need a camera that can be told apart from camera_.
std::shared_ptr<const Camera> pinhole(double focal = 300.0) {
  return createCamera(test_support::describeCamera(tracker::CameraModelKind::PINHOLE, focal, focal,
                                                   kWidth / 2.0, kHeight / 2.0),
                      kWidth, kHeight);
}

// Without x2 and y2 the second pixel is (-1, -1). The stereo test relies on that pair, since it
// expects the value back unchanged.
Feature feature(int id, float x, float y, float x2 = -1.0f, float y2 = -1.0f) {
  Feature result;
  result.id = id;
  result.pixel[0] = {x, y};
  result.pixel[1] = {x2, y2};
  return result;
}

// The second camera 10 cm right of the first, which sits at the IMU.
Eigen::Matrix4d secondImuToCamera() {
  // The matrix maps IMU coordinates to camera coordinates, so a camera at x = +0.1 m has a
  // translation of -0.1. The point (0, 0, 2) becomes (-0.1, 0, 2) and projects to the left of the
  // image centre.
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix(0, 3) = -0.1;
  return matrix;
}

// The output starts with a stale point, so a detection that appended instead of replacing would
// fail the comparisons. The existing point (1, 1) with radius 50 covers features such as (10, 10),
// about 13 px away, which the tests still expect: given features are not thinned out by distance.
Points detect(Image& image) {
  Points out{{-5, -5}};
  image.detectFeatures({{1, 1}}, 50, out, nullptr);
  return out;
}

// Detection order is shuffled, so tests that care about the set alone compare both sides after
// this. Ties in x are broken by y, which gives equal sets one order; the argument is a copy and
// the caller's vector stays as it was.
Points sorted(Points points) {
  std::sort(points.begin(), points.end(), [](const cv::Point2f& a, const cv::Point2f& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  return points;
}

// GoogleTest makes a new fixture for each test, so frame indices start at 0 and the image size is
// still open in each of them.
class FeatureInputFrontendTest : public ::testing::Test {
 protected:
  // Created from the values parameters_ has at this moment. A later change to parameters_ needs
  // frontend_.reset() first, as the seed test does.
  DepthFrontend& frontend() {
    if (!frontend_) frontend_ = DepthFrontend::create(parameters_);
    return *frontend_;
  }

  // Each successful call takes the next frame index of the shared front end.
  std::unique_ptr<Image> mono(const std::vector<Feature>& features) {
    return frontend().processFeatures(kWidth, kHeight, features, camera_, imuToCamera_);
  }

  odometry::Parameters parameters_;
  // Indexed by camera: the first camera coincides with the IMU, the second is shifted along x.
  Matrices imuToCamera_{Eigen::Matrix4d::Identity(), secondImuToCamera()};
  std::shared_ptr<const Camera> camera_ = pinhole();
  std::unique_ptr<DepthFrontend> frontend_;
};

// Features given by id are found again by id; new ids start tracks, missing ids are lost.
TEST_F(FeatureInputFrontendTest, ReplaysFeaturesById) {
  const std::unique_ptr<Image> first =
      mono({feature(1, 10, 10), feature(2, 20.5f, 20), feature(3, 30, 30.25f)});
  const Points firstDetected = detect(*first);
  EXPECT_EQ(sorted(firstDetected), sorted({{10, 10}, {20.5f, 20}, {30, 30.25f}}));

  // Id 1 is gone, ids 2 and 3 moved, id 4 is new.
  const std::unique_ptr<Image> second =
      mono({feature(4, 40, 40), feature(3, 31, 32), feature(2, 21, 22)});
  Points points;
  std::vector<Status> statuses;
  // The answers come in the order of the queried pixels, not of the ids: (30, 30.25) is id 3, (10,
  // 10) id 1 and (20.5, 20) id 2. The points vector is empty although the initial flow flag is
  // true, so no initial guess is needed for the lookup.
  second->trackFeatures(*first, {{30, 30.25f}, {10, 10}, {20.5f, 20}}, points, statuses, true, 9);
  // A lost point keeps its previous pixel, here (10, 10), so points and statuses stay aligned with
  // the query.
  EXPECT_EQ(points, (Points{{31, 32}, {10, 10}, {21, 22}}));
  EXPECT_EQ(statuses, (std::vector<Status>{Status::TRACKED, Status::LOST, Status::TRACKED}));
  EXPECT_EQ(detect(*second), (Points{{40, 40}})) << "only the new id is left to start a track";

  // The next frame continues from the pixels of the second one.
  const std::unique_ptr<Image> third = mono({feature(2, 22, 23), feature(4, 41, 41)});
  second->detectFeatures({}, 0, points, nullptr);
  // The query uses pixels of the second frame: (21, 22) is id 2, (40, 40) is id 4 and (31, 32) is
  // id 3, which the third frame lacks. The contents left in points and statuses by the earlier
  // calls must be replaced.
  third->trackFeatures(*second, {{21, 22}, {40, 40}, {31, 32}}, points, statuses, false, 0);
  EXPECT_EQ(points, (Points{{22, 23}, {41, 41}, {31, 32}}));
  EXPECT_EQ(statuses, (std::vector<Status>{Status::TRACKED, Status::TRACKED, Status::LOST}));
  // Both ids of the third frame were matched by the tracking above, which leaves nothing to
  // detect.
  EXPECT_TRUE(detect(*third).empty());
}

TEST_F(FeatureInputFrontendTest, PixelsAreMatchedExactly) {
  const std::unique_ptr<Image> first = mono({feature(1, 10, 10), feature(2, 20, 20)});
  const std::unique_ptr<Image> second = mono({feature(1, 11, 11), feature(2, 21, 21)});
  Points points;
  std::vector<Status> statuses;
  // A refined or rounded pixel is another pixel.
  second->trackFeatures(*first, {{10.0001f, 10}, {20, 20}}, points, statuses, false, 0);
  EXPECT_EQ(points, (Points{{10.0001f, 10}, {21, 21}}));
  EXPECT_EQ(statuses, (std::vector<Status>{Status::LOST, Status::TRACKED}));
  // Id 1 is present in both images, but its query missed, so it was not tracked and is offered as
  // a new start at its current pixel.
  EXPECT_EQ(detect(*second), (Points{{11, 11}}));
}

TEST_F(FeatureInputFrontendTest, LaterRecordsWin) {
  // Id 1 twice: the later pixel counts. Pixel (50, 50) twice: it belongs to the later id.
  const std::unique_ptr<Image> first =
      mono({feature(1, 10, 10), feature(1, 15, 15), feature(2, 50, 50), feature(3, 50, 50)});
  // Id 1 appears once, at its later pixel. Ids 2 and 3 share a pixel but are separate features, so
  // (50, 50) is detected twice.
  EXPECT_EQ(sorted(detect(*first)), sorted({{15, 15}, {50, 50}, {50, 50}}));

  const std::unique_ptr<Image> second = mono({feature(1, 16, 16), feature(3, 51, 51)});
  Points points;
  std::vector<Status> statuses;
  second->trackFeatures(*first, {{15, 15}, {50, 50}}, points, statuses, false, 0);
  // The pixel (50, 50) leads to id 3 and so to (51, 51). Had it stayed with id 2, the point would
  // be lost, because the second image has no id 2.
  EXPECT_EQ(points, (Points{{16, 16}, {51, 51}}));
  EXPECT_EQ(statuses, (std::vector<Status>{Status::TRACKED, Status::TRACKED}));
}

TEST_F(FeatureInputFrontendTest, NoFeaturesDetectNothingAndLoseEverything) {
  const std::unique_ptr<Image> first = mono({feature(1, 10, 10)});
  const std::unique_ptr<Image> second = mono({});
  EXPECT_TRUE(detect(*second).empty());
  Points points;
  std::vector<Status> statuses;
  // The pixel (10, 10) had an id that is now gone, while (3, 4) belonged to no feature at all.
  // Both cases end the same way: LOST, with the point unchanged.
  second->trackFeatures(*first, {{10, 10}, {3, 4}}, points, statuses, false, 0);
  EXPECT_EQ(points, (Points{{10, 10}, {3, 4}}));
  EXPECT_EQ(statuses, (std::vector<Status>{Status::LOST, Status::LOST}));
}

// Detection shuffles the features of ascending ids with a Fisher-Yates pass drawing from a
// std::mt19937 seeded with `randomSeed`; every image starts from the seed.
TEST_F(FeatureInputFrontendTest, DetectionOrderIsDrawnFromTheSeed) {
  for (const unsigned seed : {0u, 12345u}) {
    SCOPED_TRACE(seed);
    // The seed is read from the parameters the front end is created with, so the old one is
    // dropped and the next mono() builds another.
    parameters_.odometry.randomSeed = seed;
    frontend_.reset();
    std::vector<Feature> features;
    Points ascending;
    for (int id = 0; id < 20; ++id) {
      // Given in descending id order: the shuffle starts from ascending ids.
      features.insert(features.begin(), feature(id, 3.0f * id, 100.0f + id));
      ascending.emplace_back(3.0f * id, 100.0f + id);
    }

    // One generator serves both expected orders, so the two calls of shuffled below must stay in
    // this sequence; the lambda holds it by reference for that reason.
    std::mt19937 rng(seed);
    const auto shuffled = [&rng](Points points) {
      // Needs at least one point, since size() - 1 wraps round on an empty vector. With 20 points
      // k runs from 19 down to 1, which takes 19 draws: the first picks an index from 0 to 19, the
      // last 0 or 1.
      for (std::size_t k = points.size() - 1; k >= 1; --k) {
        std::swap(points[k], points[rng() % (k + 1)]);
      }
      return points;
    };
    const Points expected = shuffled(ascending);
    // A second detection on the same image draws on from where the first stopped.
    const Points expectedAgain = shuffled(ascending);
    // If both orders were equal, the last check could not tell a generator that continues from one
    // that restarts.
    ASSERT_NE(expected, expectedAgain);

    const std::unique_ptr<Image> first = mono(features);
    const std::unique_ptr<Image> second = mono(features);
    // The second image is detected between the two detections of the first one, so a generator
    // shared by the images would disturb the final order. That final check also shows that
    // detecting does not use features up: all 20 come back, shuffled again from ascending ids.
    EXPECT_EQ(detect(*first), expected);
    EXPECT_EQ(detect(*second), expected) << "each image has its own generator";
    EXPECT_EQ(detect(*first), expectedAgain);
  }
}

TEST_F(FeatureInputFrontendTest, StereoFeaturesGiveTheirSecondPixels) {
  auto [first, second] = frontend().processStereoFeatures(
      kWidth, kHeight, {feature(7, 10, 10, 5, 10.5f), feature(8, 20, 20, -1, -1)}, camera_,
      pinhole(250.0), nullptr, nullptr, imuToCamera_);
  Points points;
  std::vector<Status> statuses;
  // Here the two images are views of one frame. The query pixels are first pixels, and (99, 99)
  // belongs to no feature.
  second->trackFeatures(*first, {{20, 20}, {10, 10}, {99, 99}}, points, statuses, false, 0);
  // The second pixel is handed on as supplied, also when the caller gave none.
  EXPECT_EQ(points, (Points{{-1, -1}, {5, 10.5f}, {99, 99}}));
  EXPECT_EQ(statuses, (std::vector<Status>{Status::TRACKED, Status::TRACKED, Status::LOST}));
  std::vector<cv::Point2f> out;
  // The second view serves tracking and refuses detection. The init-capture is needed because a
  // lambda cannot capture a structured binding by name before C++20.
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&, &image = second] { image->detectFeatures({}, 0, out, nullptr); }),
            "Quorlis error: x:137");

  // Without bitmaps the images show the black image of the front end's size.
  for (Image* image : {first.get(), second.get()}) {
    // hasBitmap() and getBitmapShared() tell callers that no picture was supplied, while
    // getBitmap() still returns a readable one.
    EXPECT_FALSE(image->hasBitmap());
    EXPECT_EQ(image->getBitmapShared(), nullptr);
    EXPECT_EQ(image->getBitmap().getWidth(), kWidth);
    EXPECT_EQ(image->getBitmap().getHeight(), kHeight);
    EXPECT_EQ(cv::countNonZero(image->getBitmap().getMatConst()), 0);
    EXPECT_EQ(dynamic_cast<const MatImage&>(*image).cvMat().data,
              image->getBitmap().getMatConst().data);
    EXPECT_TRUE(image->hasGivenFeatures());
    EXPECT_FALSE(image->needsEpipolarCheck());
    // An image counts as different even from itself, so the result does not rest on comparing
    // pixels.
    EXPECT_TRUE(image->differsFrom(*image));
    // Both images of the pair report index 0, the second one included.
    EXPECT_EQ(image->cameraIndex(), 0);
    EXPECT_FALSE(image->hasDepth());
  }
  EXPECT_EQ(first->getCamera(), camera_);
  EXPECT_EQ(second->getCamera()->getDescription().focalLengthX, 250.0);
  // Neither image has depth, yet the scales differ: 0 for the first view and 1 for the second.
  EXPECT_EQ(first->getDepthScale(), 0.0);
  EXPECT_EQ(second->getDepthScale(), 1.0);
}

TEST_F(FeatureInputFrontendTest, StereoBitmapsAreProcessedIntoTheImages) {
  cv::Mat firstPixels(kHeight, kWidth, CV_8UC3);
  cv::Mat secondPixels(kHeight, kWidth, CV_8UC3);
  // Different seeds give the two cameras different pictures, and three channels make the grey
  // conversion observable.
  cv::RNG(1).fill(firstPixels, cv::RNG::UNIFORM, 0, 256);
  cv::RNG(2).fill(secondPixels, cv::RNG::UNIFORM, 0, 256);
  const auto firstBitmap = util::Bitmap::createFromMat(firstPixels);
  const auto secondBitmap = util::Bitmap::createFromMat(secondPixels);
  const std::shared_ptr<const Camera> secondCamera = pinhole(250.0);

  auto [first, second] = frontend().processStereoFeatures(
      kWidth, kHeight, {feature(1, 10, 10, 8, 10)}, camera_, secondCamera, firstBitmap.get(),
      secondBitmap.get(), imuToCamera_);
  for (const Image* image : {first.get(), second.get()}) {
    EXPECT_TRUE(image->hasBitmap());
    ASSERT_NE(image->getBitmapShared(), nullptr);
    // The shared pointer and the reference must name the same object, and cvMat() below must view
    // its buffer without a copy.
    EXPECT_EQ(image->getBitmapShared().get(), &image->getBitmap());
    EXPECT_EQ(image->getBitmap().channels(), 1) << "converted to grey";
    EXPECT_EQ(dynamic_cast<const MatImage&>(*image).cvMat().data,
              image->getBitmap().getMatConst().data);
  }
  EXPECT_NE(first->getBitmap().getMatConst().data, second->getBitmap().getMatConst().data);
  EXPECT_EQ(first->getCamera(), camera_);
  EXPECT_EQ(second->getCamera(), secondCamera);

  // A refused bitmap uses up nothing: the next call still gets frame index 1.
  const cv::Mat deep(kHeight, kWidth, CV_16UC1, cv::Scalar(0));
  // A 16 bit picture is the refused input. The failing call comes between the stereo frame with
  // index 0 and the mono frame, so a counter advanced too early would show up as index 2.
  const auto deepBitmap = util::Bitmap::createFromMat(deep);
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              frontend().processStereoFeatures(kWidth, kHeight, {}, camera_, secondCamera,
                                               deepBitmap.get(), nullptr, imuToCamera_);
            }),
            "Quorlis error: (Legacy) Tracker does not support 16 bit images.");
  const std::unique_ptr<Image> next = mono({});
  EXPECT_EQ(dynamic_cast<const FeatureImageBase&>(*first).frameIndex(), 0);
  EXPECT_EQ(dynamic_cast<const FeatureImageBase&>(*second).frameIndex(), 0);
  EXPECT_EQ(dynamic_cast<const FeatureImageBase&>(*next).frameIndex(), 1);
}

// With undistortion on, each bitmap of a stereo frame is undistorted for its own camera.
TEST_F(FeatureInputFrontendTest, StereoBitmapsAreUndistortedForTheirOwnCameras) {
  // Has to precede the first frontend() call, which reads the parameters.
  parameters_.tracker.undistortEnabled = true;
  // Both cameras use these coefficients, so they differ by focal length and principal point alone.
  const std::vector<double> lens = {-0.28, 0.07, 0.0002, 0.00002, 0, 0, 0, 0};
  const std::shared_ptr<const Camera> firstLens =
      createCamera(test_support::describeCamera(tracker::CameraModelKind::BROWN_CONRADY, 300, 300,
                                                160, 120, lens),
                   kWidth, kHeight);
  const std::shared_ptr<const Camera> secondLens =
      createCamera(test_support::describeCamera(tracker::CameraModelKind::BROWN_CONRADY, 250, 250,
                                                150, 125, lens),
                   kWidth, kHeight);
  cv::Mat pixels(kHeight, kWidth, CV_8UC1);
  cv::RNG(3).fill(pixels, cv::RNG::UNIFORM, 0, 256);
  const auto bitmap = util::Bitmap::createFromMat(pixels);

  // The same bitmap goes in for both cameras, so any difference between the results comes from the
  // cameras.
  auto [first, second] =
      frontend().processStereoFeatures(kWidth, kHeight, {feature(1, 10, 10, 8, 10)}, firstLens,
                                       secondLens, bitmap.get(), bitmap.get(), imuToCamera_);
  ASSERT_TRUE(first->hasBitmap());
  ASSERT_TRUE(second->hasBitmap());
  // The same pixels undistorted through two lenses differ, and each image reports the pinhole
  // camera of its own undistortion.
  EXPECT_GT(
      cv::norm(first->getBitmap().getMatConst(), second->getBitmap().getMatConst(), cv::NORM_L1),
      0);
  ASSERT_NE(first->getCamera(), nullptr);
  ASSERT_NE(second->getCamera(), nullptr);
  EXPECT_EQ(first->getCamera()->getDescription().kind, tracker::CameraModelKind::PINHOLE);
  EXPECT_EQ(second->getCamera()->getDescription().kind, tracker::CameraModelKind::PINHOLE);
  // Unequal focal lengths show that the images do not report one common undistorted camera.
  EXPECT_NE(first->getCamera()->getDescription().focalLengthX,
            second->getCamera()->getDescription().focalLengthX);
}

// Features with a depth image: the depth view finds each feature where the second camera sees
// the 3D point under it, here on a wall 2 m away.
TEST_F(FeatureInputFrontendTest, DepthViewReprojectsTheDepthOfEachFeature) {
  // A raw value of 2000 times the depth scale 0.001 gives the 2 m of the wall.
  const cv::Mat depth(kHeight, kWidth, CV_16UC1, cv::Scalar(2000));
  const auto depthBitmap = util::Bitmap::createFromMat(depth);
  cv::Mat greyPixels(kHeight, kWidth, CV_8UC1);
  cv::RNG(3).fill(greyPixels, cv::RNG::UNIFORM, 0, 256);
  const auto greyBitmap = util::Bitmap::createFromMat(greyPixels);
  const std::vector<Feature> features = {feature(1, 100, 50), feature(2, 200, 120),
                                         feature(3, 60, 200)};
  // The first three are the first-view pixels of the features; the fourth lies left of the image.
  const Points pixels = {{100, 50}, {200, 120}, {60, 200}, {-50, 10}};

  // Both passes use the same front end, so the second pass also runs as a later frame. The
  // expected points do not depend on whether bitmaps are supplied.
  for (const bool withBitmaps : {false, true}) {
    SCOPED_TRACE(withBitmaps);
    DepthFrontend::ImagePair pair =
        withBitmaps
            ? frontend().processFeaturesWithDepthAndBitmaps(
                  kWidth, kHeight, features, camera_, 0.001, camera_, *depthBitmap, *greyBitmap,
                  greyBitmap.get(), true, imuToCamera_)
            : frontend().processFeaturesWithDepth(kWidth, kHeight, features, camera_, 0.001,
                                                  camera_, *depthBitmap, true, imuToCamera_);
    Image& first = *pair.first;
    Image& second = *pair.second;
    Points points;
    std::vector<Status> statuses;
    second.trackFeatures(first, pixels, points, statuses, false, 0);
    // 300 px focal length, 10 cm baseline, 2 m depth: 15 px disparity.
    ASSERT_EQ(points.size(), 4u);
    // The shift is focal length times baseline over depth: 300 * 0.1 / 2 = 15. Feature 1 thus
    // moves from (100, 50) to (85, 50); y stays because the cameras are displaced along x alone.
    // The tolerance allows for rounding in the projection.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(statuses[i], Status::TRACKED);
      EXPECT_NEAR(points[i].x, pixels[i].x - 15.0f, 1e-3f);
      EXPECT_NEAR(points[i].y, pixels[i].y, 1e-3f);
    }
    EXPECT_EQ(statuses[3], Status::LOST) << "outside the image there is no depth";
    EXPECT_EQ(points[3], pixels[3]);

    EXPECT_TRUE(first.hasDepth());
    EXPECT_EQ(first.getDepthScale(), 0.001);
    EXPECT_EQ(second.getDepthScale(), 1.0);
    // The depth bitmap stays with the first image; the depth view answers tracking but offers no
    // depth bitmap of its own.
    EXPECT_EQ(second.getSharedDepthBitmap(), nullptr);
    EXPECT_EQ(first.hasBitmap(), withBitmaps);
    EXPECT_EQ(second.hasBitmap(), withBitmaps);
    std::vector<cv::Point2f> out;
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&, &image = second] { image.detectFeatures({}, 0, out, nullptr); }),
              "Quorlis error: x:137");
    // Both views belong to one frame and share its index.
    EXPECT_EQ(dynamic_cast<const FeatureImageBase&>(first).frameIndex(),
              dynamic_cast<const FeatureImageBase&>(second).frameIndex());
  }
}

TEST_F(FeatureInputFrontendTest, UnalignedDepthUsesBothCameras) {
  // The depth picture has half the sides of the frame, and its camera has another focal length so
  // that the checks can tell the two cameras apart. The second image is the view of the depth
  // camera and therefore reports it for both getters.
  const cv::Mat depth(kHeight / 2, kWidth / 2, CV_16UC1, cv::Scalar(2000));
  const auto depthBitmap = util::Bitmap::createFromMat(depth);
  const std::shared_ptr<const Camera> depthCamera = pinhole(150.0);
  auto [first, second] =
      frontend().processFeaturesWithDepth(kWidth, kHeight, {feature(1, 10, 10)}, camera_, 0.001,
                                          depthCamera, *depthBitmap, false, imuToCamera_);
  EXPECT_EQ(first->getCamera(), camera_);
  EXPECT_EQ(first->getDepthCamera(), depthCamera);
  EXPECT_EQ(second->getCamera(), depthCamera);
  EXPECT_EQ(second->getDepthCamera(), depthCamera);
}

TEST_F(FeatureInputFrontendTest, TheFirstCallFixesTheImageSize) {
  const std::unique_ptr<Image> first =
      frontend().processFeatures(kWidth, kHeight, {feature(1, 1, 1)}, camera_, imuToCamera_);
  // The later call asks for 640x720 and is neither refused nor honoured: its image keeps 320x240,
  // black bitmap included, and it still counts as frame 1.
  const std::unique_ptr<Image> later = frontend().processFeatures(
      kWidth * 2, kHeight * 3, {feature(1, 1, 1)}, camera_, imuToCamera_);
  for (const Image* image : {first.get(), later.get()}) {
    EXPECT_EQ(image->width(), kWidth);
    EXPECT_EQ(image->height(), kHeight);
    EXPECT_EQ(image->getBitmap().getWidth(), kWidth);
  }
  EXPECT_EQ(dynamic_cast<const FeatureImageBase&>(*later).frameIndex(), 1);
}

}  // namespace
}  // namespace tracker
