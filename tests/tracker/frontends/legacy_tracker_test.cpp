// The legacy image front end: camera bitmaps become LegacyImage objects (checked, grey, optionally
// undistorted or rectified) whose detection, optical flow and stereo depth run through the
// tracker's shared modules.

#include "tracker/frontends/legacy_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "camera/stereo_rectifier.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/shared_data.h"
#include "tracker/blocks/feature_detector.h"
#include "tracker/blocks/subpixel_refiner.h"
#include "tracker/frames/image.h"
#include "tracker/frontends/legacy_tracker_image.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::blobImage;
using test_support::ImageMotion;
using test_support::knownImageMotions;

using Status = Feature::Status;
using Matrices = LegacyTracker::Matrices;
using test_support::errorOf;
using test_support::quantile;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocalLength = 500;
constexpr double kWallDepth = 2.0;

std::shared_ptr<const Camera> pinholeCamera(int width = kWidth, int height = kHeight) {
  return createCamera(test_support::describeCamera(CameraModelKind::PINHOLE, kFocalLength,
                                                   kFocalLength, width / 2.0, height / 2.0),
                      width, height);
}

// A textured wall at z = kWallDepth of the world frame, which every test camera faces.
test_support::Scene wallScene() {
  test_support::Scene scene(7);
  scene.addPlane(Eigen::Vector3d(0, 0, kWallDepth), Eigen::Vector3d(0, 0, -1));
  return scene;
}

cv::Mat render(const test_support::Scene& scene, const Camera& camera,
               const Eigen::Isometry3d& cameraToWorld) {
  return test_support::renderImage(scene, {camera, cameraToWorld});
}

std::unique_ptr<util::Bitmap> bitmapOf(const cv::Mat& mat) {
  return util::Bitmap::createFromMat(mat);
}

cv::Mat pixelsOf(const Image& image) { return image.getBitmap().getMatConst(); }

double distance(const cv::Point2f& a, const Eigen::Vector2d& b) {
  return std::hypot(a.x - b.x(), a.y - b.y());
}

// Tracking errors against the true positions, and how many were found.
struct TrackingErrors {
  std::vector<double> errors;
  std::size_t tracked = 0;

  double shareBelow(double limit) const {
    return std::count_if(errors.begin(), errors.end(), [&](double e) { return e < limit; }) /
           static_cast<double>(errors.size());
  }
  double largest() const { return *std::max_element(errors.begin(), errors.end()); }
  void print(const char* name) const {
    std::printf(
        "[ %s ] %zu corners, %zu tracked: error median %.4f px, 95th percentile %.4f px, largest "
        "%.4f px, %.1f %% within 0.1 px\n",
        name, errors.size(), tracked, quantile(errors, 0.5), quantile(errors, 0.95), largest(),
        100 * shareBelow(0.1));
  }
};

// The true position in the second image of a corner of the first, if it is to be measured.
using Truth = std::function<std::optional<Eigen::Vector2d>(const cv::Point2f&)>;

// Detects corners in `from`, tracks them into `to` (temporally or as the second image of a
// stereo pair) and measures them against their true positions.
TrackingErrors detectAndTrack(Image& from, Image& to, const Truth& truthOf) {
  std::vector<cv::Point2f> corners;
  from.detectFeatures({}, 8, corners, nullptr);
  std::vector<cv::Point2f> kept;
  std::vector<Eigen::Vector2d> truth;
  for (const cv::Point2f& corner : corners) {
    if (const std::optional<Eigen::Vector2d> position = truthOf(corner)) {
      kept.push_back(corner);
      truth.push_back(*position);
    }
  }
  std::vector<cv::Point2f> points;
  std::vector<Status> statuses;
  to.trackFeatures(from, kept, points, statuses, false, 0);
  EXPECT_EQ(kept.size(), points.size());
  EXPECT_EQ(kept.size(), statuses.size());
  TrackingErrors result;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (statuses[i] == Status::TRACKED) ++result.tracked;
    result.errors.push_back(distance(points[i], truth[i]));
  }
  return result;
}

// The scene's true correspondences between two images through the images' own cameras, for
// corners whose counterpart lies `margin` pixels inside the second image.
Truth sceneTruth(const test_support::Scene& scene, const Image& from, const Image& to,
                 const Eigen::Isometry3d& fromPose, const Eigen::Isometry3d& toPose) {
  const std::shared_ptr<const Camera> fromCamera = from.getCamera();
  const std::shared_ptr<const Camera> toCamera = to.getCamera();
  return [&scene, fromCamera, toCamera, fromPose, toPose](const cv::Point2f& corner) {
    const auto match =
        test_support::findCorrespondence(scene, {*fromCamera, fromPose}, {*toCamera, toPose},
                                         Eigen::Vector2d(corner.x, corner.y), 20);
    return match ? std::optional<Eigen::Vector2d>(match->pixelB) : std::nullopt;
  };
}

// Random Gaussian blobs of 2 to 6 pixels on grey: plenty of corners. The blobs are drawn after
// the similarity `motion` (centres moved, sizes scaled), so the image of a moved view is exact,
// with no resampling error.
Eigen::Isometry3d translated(double x, double y, double z) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.translation() = Eigen::Vector3d(x, y, z);
  return pose;
}

// Corners found by the legacy image's detector (FAST or GFTT, with or without sub-pixel
// refinement) and followed by its optical flow land on the true image motion.
TEST(LegacyImageTest, DetectedCornersFollowKnownImageMotions) {
  const cv::Size size(kWidth, kHeight);
  const std::shared_ptr<const Camera> camera = pinholeCamera();
  // Share of the corners that must lie within 0.1 px of the truth, per known motion; all must lie
  // within 0.2 px. The Lucas-Kanade window model is a pure translation: rotation and scale deform
  // the window and leave a small error at a few corners.
  const std::vector<double> shareWithinTenth = {1.0, 1.0, 0.97, 0.97, 0.95};
  ASSERT_EQ(shareWithinTenth.size(), knownImageMotions().size());
  const cv::Matx23d identity(1, 0, 0, 0, 1, 0);
  const std::unique_ptr<util::Bitmap> first = bitmapOf(blobImage(size, 5, identity));
  struct Setup {
    const char* detector;
    int subPixelIterations;
  };
  for (const Setup& setup : {Setup{"FAST", 0}, Setup{"GFTT", 0}, Setup{"GFTT", 10}}) {
    odometry::Parameters parameters;
    parameters.tracker.featureDetector = setup.detector;
    parameters.tracker.subPixelIterations = setup.subPixelIterations;
    const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
    const std::unique_ptr<Image> from =
        tracker->createImage(*first, camera, 0, {Eigen::Matrix4d::Identity()});
    for (std::size_t k = 0; k < knownImageMotions().size(); ++k) {
      const ImageMotion& m = knownImageMotions()[k];
      const std::string name = std::string(setup.detector) +
                               (setup.subPixelIterations > 0 ? " refined, " : ", ") + m.name;
      SCOPED_TRACE(name);
      const cv::Matx23d motion = m.matrix(size);
      const std::unique_ptr<Image> to = tracker->createImage(
          *bitmapOf(blobImage(size, 5, motion)), camera, 0, {Eigen::Matrix4d::Identity()});
      // Corners that stay 20 pixels inside both images, so that the windows see no border.
      const auto inside = [](const cv::Point2d& p) {
        return p.x >= 20 && p.y >= 20 && p.x < kWidth - 20 && p.y < kHeight - 20;
      };
      const TrackingErrors result = detectAndTrack(*from, *to, [&](const cv::Point2f& corner) {
        const cv::Point2d moved = motion * cv::Vec3d(corner.x, corner.y, 1);
        return inside(corner) && inside(moved)
                   ? std::optional<Eigen::Vector2d>(Eigen::Vector2d(moved.x, moved.y))
                   : std::nullopt;
      });
      result.print(name.c_str());
      ASSERT_GE(result.errors.size(), 100u);
      EXPECT_EQ(result.errors.size(), result.tracked);
      EXPECT_GE(result.shareBelow(0.1), shareWithinTenth[k]);
      EXPECT_LT(result.largest(), 0.2);
    }
  }
}

// Detection is the state's detector on the processed image, then its sub-pixel refiner when
// subPixelIterations is positive; the points around existing features are kept free.
TEST(LegacyImageTest, DetectionIsTheDetectorFollowedByTheRefiner) {
  const test_support::Scene scene = wallScene();
  const std::shared_ptr<const Camera> camera = pinholeCamera();
  const cv::Mat pixels = render(scene, *camera, Eigen::Isometry3d::Identity());
  const std::vector<cv::Point2f> existing = {{100, 100}, {320.5f, 240.5f}, {500, 300}};
  for (const char* detector : {"FAST", "GFTT"}) {
    for (int iterations : {0, 5}) {
      SCOPED_TRACE(std::string(detector) + ", " + std::to_string(iterations) + " iterations");
      odometry::Parameters parameters;
      parameters.tracker.featureDetector = detector;
      parameters.tracker.subPixelIterations = iterations;
      const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
      const std::unique_ptr<Image> image =
          tracker->createImage(*bitmapOf(pixels), camera, 0, {Eigen::Matrix4d::Identity()});
      std::vector<cv::Point2f> corners;
      image->detectFeatures(existing, 20, corners, nullptr);

      std::vector<cv::Point2f> expected;
      FeatureDetector::create(kWidth, kHeight, parameters.tracker, nullptr, 0)
          ->detectInBitmap(*bitmapOf(pixels), expected, existing, 20, nullptr);
      if (iterations > 0) SubPixelRefiner::create(parameters.tracker)->refine(pixels, expected);
      ASSERT_GT(corners.size(), 50u);
      EXPECT_EQ(expected, corners);
      // Refinement may move a corner a little towards an existing point.
      if (iterations > 0) continue;
      for (const cv::Point2f& corner : corners) {
        for (const cv::Point2f& point : existing) {
          EXPECT_FALSE(std::abs(corner.x - point.x) < 19 && std::abs(corner.y - point.y) < 19)
              << corner << " near " << point;
        }
      }
    }
  }
}

// The fixed answers of a legacy image, and its bitmap, which is shared rather than copied.
TEST(LegacyImageTest, AnswersAsAnImageWithBitmapAndWithoutDepth) {
  odometry::Parameters parameters;
  const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
  const std::shared_ptr<const Camera> camera = pinholeCamera();
  const cv::Mat pixels = render(wallScene(), *camera, Eigen::Isometry3d::Identity());
  const std::unique_ptr<Image> image =
      tracker->createImage(*bitmapOf(pixels), camera, 3, {Eigen::Matrix4d::Identity()});

  EXPECT_NE(nullptr, dynamic_cast<const LegacyImage*>(image.get()));
  EXPECT_EQ(kWidth, image->width());
  EXPECT_EQ(kHeight, image->height());
  EXPECT_EQ(3, image->cameraIndex());
  EXPECT_TRUE(image->hasBitmap());
  EXPECT_FALSE(image->hasGivenFeatures());
  EXPECT_TRUE(image->needsEpipolarCheck());
  EXPECT_EQ(camera, image->getCamera());
  EXPECT_EQ(camera, image->getDepthCamera());
  EXPECT_EQ(image->getBitmapShared().get(), &image->getBitmap());
  EXPECT_EQ(image->getBitmap().getDataRO(), dynamic_cast<const MatImage&>(*image).cvMat().data);
  EXPECT_EQ(0, cv::norm(pixels, pixelsOf(*image), cv::NORM_INF));
  EXPECT_FALSE(image->hasDepth());
  EXPECT_FALSE(image->getSharedDepthBitmap());
  EXPECT_FALSE(image->getDepthFrame());
  EXPECT_EQ(
      "Quorlis error: Depth image not supported. Check that getSharedDepthBitmap() exists first",
      errorOf<std::runtime_error>([&] { image->getDepthScale(); }));
  EXPECT_EQ("Quorlis error: x:88",
            errorOf<std::runtime_error>([&] { image->computeStereoDepth(*image); }));
}

// Whether an image shows another view than the previous one is the pyramid comparison with the
// visual stationarity settings, read at each call.
TEST(LegacyImageTest, DiffersFromComparesPyramids) {
  odometry::Parameters parameters;
  const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
  const std::shared_ptr<const Camera> camera = pinholeCamera();
  const test_support::Scene scene = wallScene();
  const cv::Mat still = render(scene, *camera, Eigen::Isometry3d::Identity());
  const cv::Mat moved = render(scene, *camera, translated(0.02, 0, 0));
  const Matrices imuToCamera = {Eigen::Matrix4d::Identity()};
  const std::unique_ptr<Image> first =
      tracker->createImage(*bitmapOf(still), camera, 0, imuToCamera);
  const std::unique_ptr<Image> same =
      tracker->createImage(*bitmapOf(still), camera, 0, imuToCamera);
  const std::unique_ptr<Image> other =
      tracker->createImage(*bitmapOf(moved), camera, 0, imuToCamera);

  EXPECT_FALSE(same->differsFrom(*first));
  EXPECT_TRUE(other->differsFrom(*first));
  parameters.tracker.visualStationarityMaxMeanDifference = 1000;
  EXPECT_FALSE(other->differsFrom(*first));
  // With the tolerance 0 any difference counts.
  parameters.tracker.visualStationarityMaxMeanDifference = 0;
  EXPECT_FALSE(same->differsFrom(*first));
}

// Inputs are copied or converted from RGB(A) into pooled 8-bit grey bitmaps; a distortion-free
// pinhole camera needs no undistorter, so every frame is converted and keeps its camera.
TEST(LegacyTrackerTest, ConvertsInputsIntoPooledGreyBitmaps) {
  odometry::Parameters parameters;
  const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
  EXPECT_EQ(nullptr, tracker->state());
  const std::shared_ptr<const Camera> camera = pinholeCamera();
  const cv::Mat grey = render(wallScene(), *camera, Eigen::Isometry3d::Identity());
  cv::Mat rgb, rgba;
  cv::Mat colors[3] = {grey, 255 - grey, grey / 2};
  cv::merge(colors, 3, rgb);
  cv::cvtColor(rgb, rgba, cv::COLOR_RGB2RGBA);
  cv::Mat expectedFromColor;
  cv::cvtColor(rgb, expectedFromColor, cv::COLOR_RGB2GRAY);

  struct Case {
    const char* name;
    cv::Mat input;
    cv::Mat expected;
  };
  for (const Case& c : {Case{"grey", grey, grey}, Case{"RGB", rgb, expectedFromColor},
                        Case{"RGBA", rgba, expectedFromColor}}) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<util::Bitmap> input = bitmapOf(c.input);
    const LegacyTracker::ProcessedImage processed =
        tracker->processImage(*input, camera, 0, {Eigen::Matrix4d::Identity()});
    ASSERT_TRUE(processed.bitmap);
    EXPECT_EQ(camera, processed.camera);
    EXPECT_EQ(quorlis::ColorFormat::GRAY, processed.bitmap->getColorFormat());
    EXPECT_NE(input->getDataRO(), processed.bitmap->getDataRO());
    EXPECT_EQ(0, cv::norm(c.expected, processed.bitmap->getMatConst(), cv::NORM_INF));
  }
  ASSERT_NE(nullptr, tracker->state());
  EXPECT_TRUE(tracker->state()->detector);
  EXPECT_FALSE(tracker->state()->subPixelRefiner);

  // A frame of another size is converted at its own size.
  const cv::Mat small = grey(cv::Rect(0, 0, 320, 200)).clone();
  const std::unique_ptr<Image> image =
      tracker->createImage(*bitmapOf(small), camera, 0, {Eigen::Matrix4d::Identity()});
  EXPECT_EQ(320, image->width());
  EXPECT_EQ(200, image->height());
  EXPECT_EQ(0, cv::norm(small, pixelsOf(*image), cv::NORM_INF));
}

// 16-bit and YUV frames are refused before any conversion, other channel counts by the
// conversion only; the tracker stays usable.
TEST(LegacyTrackerTest, RefusesUnsupportedFrames) {
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  const cv::Mat grey(480, 752, CV_8UC1, cv::Scalar(90));
  struct Case {
    const char* name;
    cv::Mat input;
    std::string converting;
    std::string undistortingOnly;
  };
  const std::string channels = "Quorlis error: Input image has unsupported amount of channels";
  const std::vector<Case> cases = {
      {"16-bit", cv::Mat(480, 752, CV_16UC1, cv::Scalar(900)),
       "Quorlis error: (Legacy) Tracker does not support 16 bit images.",
       "Quorlis error: (Legacy) Tracker does not support 16 bit images."},
      {"YUYV", cv::Mat(480, 752, CV_8UC2, cv::Scalar(90, 128)),
       "Quorlis error: Legacy tracker does not support YUV images",
       "Quorlis error: Legacy tracker does not support YUV images"},
      {"two float channels", cv::Mat(480, 752, CV_32FC2, cv::Scalar(0.5, 0.5)), channels,
       "(the undistorter's refusal)"},
  };
  for (bool undistort : {false, true}) {
    odometry::Parameters parameters;
    parameters.tracker.undistortEnabled = undistort;
    const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
    const Matrices imuToCamera = {rig.imuToCamera[0]};
    // The grey first frame gives camera 0 an undistorter when undistortion is on: inputs then go
    // to it unconverted.
    ASSERT_TRUE(tracker->createImage(*bitmapOf(grey), rig.cameras[0], 0, imuToCamera));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (undistort ? ", undistorting" : ", converting"));
      const std::string error = errorOf<std::runtime_error>(
          [&] { tracker->createImage(*bitmapOf(c.input), rig.cameras[0], 0, imuToCamera); });
      if (!undistort || c.converting != channels) {
        EXPECT_EQ(undistort ? c.undistortingOnly : c.converting, error);
      } else {
        EXPECT_NE(channels, error);
        EXPECT_NE(std::string::npos, error.find("Undistorter input image")) << error;
      }
      EXPECT_TRUE(tracker->createImage(*bitmapOf(grey), rig.cameras[0], 0, imuToCamera));
    }
  }
}

// A one-camera tracker that undistorts camera 0 straight from its input has no bitmap to give
// for camera index 1: that is refused with the index and the camera count rather than handing
// out nothing. A converting tracker gives index 1 its grey copy.
TEST(LegacyTrackerTest, RefusesCameraIndicesWithoutBitmap) {
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  const cv::Mat grey = render(wallScene(), *rig.cameras[0], Eigen::Isometry3d::Identity());
  const std::unique_ptr<util::Bitmap> bitmap = bitmapOf(grey);
  const Matrices imuToCamera = {rig.imuToCamera[0]};

  odometry::Parameters undistorting;
  undistorting.tracker.undistortEnabled = true;
  const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(undistorting);
  const LegacyTracker::ProcessedImage first =
      tracker->processImage(*bitmap, rig.cameras[0], 0, imuToCamera);
  ASSERT_TRUE(first.bitmap);
  EXPECT_NE(rig.cameras[0], first.camera);
  const std::string noBitmap =
      "Quorlis error: Legacy tracker set up for 1 camera(s) has no bitmap for camera index 1";
  EXPECT_EQ(noBitmap, errorOf<std::runtime_error>(
                          [&] { tracker->processImage(*bitmap, rig.cameras[1], 1, imuToCamera); }));
  EXPECT_EQ(noBitmap, errorOf<std::runtime_error>([&] {
              tracker->createImagePair(*bitmap, *bitmap, rig.cameras[0], rig.cameras[1],
                                       rig.imuToCamera);
            }));
  for (int index : {-1, 2}) {
    EXPECT_EQ("Quorlis error: Legacy tracker camera index " + std::to_string(index) +
                  " is out of range (0 or 1)",
              errorOf<std::runtime_error>(
                  [&] { tracker->processImage(*bitmap, rig.cameras[0], index, imuToCamera); }));
  }
  EXPECT_TRUE(tracker->processImage(*bitmap, rig.cameras[0], 0, imuToCamera).bitmap);

  odometry::Parameters converting;
  const std::unique_ptr<LegacyTracker> copier = LegacyTracker::create(converting);
  const LegacyTracker::ProcessedImage second =
      copier->processImage(*bitmap, rig.cameras[1], 1, imuToCamera);
  ASSERT_TRUE(second.bitmap);
  EXPECT_EQ(rig.cameras[1], second.camera);
  EXPECT_EQ(0, cv::norm(grey, second.bitmap->getMatConst(), cv::NORM_INF));
}

// With undistortion a single distorted camera is resampled onto a pinhole camera; a colour first
// frame is converted before it is undistorted, to the same pixels. Corners tracked on the
// undistorted images follow the motion the pinhole camera sees.
TEST(LegacyTrackerTest, UndistortsOneCameraOntoAPinholeCamera) {
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  const std::shared_ptr<const Camera>& lens = rig.cameras[0];
  const test_support::Scene scene = wallScene();
  const Eigen::Isometry3d start = Eigen::Isometry3d::Identity();
  const Eigen::Isometry3d moved = translated(-0.03, 0.012, 0);
  const cv::Mat first = render(scene, *lens, start);
  const cv::Mat second = render(scene, *lens, moved);
  const Matrices imuToCamera = {rig.imuToCamera[0]};

  odometry::Parameters parameters;
  parameters.tracker.undistortEnabled = true;
  const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
  const std::unique_ptr<Image> from = tracker->createImage(*bitmapOf(first), lens, 0, imuToCamera);
  const std::unique_ptr<Image> to = tracker->createImage(*bitmapOf(second), lens, 0, imuToCamera);
  const std::shared_ptr<const Camera> pinhole = from->getCamera();
  ASSERT_NE(lens, pinhole);
  EXPECT_EQ(pinhole, to->getCamera());
  const CameraDescription description = pinhole->getDescription();
  EXPECT_EQ(CameraModelKind::PINHOLE, description.kind);
  EXPECT_TRUE(description.distortionCoefficients.empty());
  int width = 0, height = 0;
  pinhole->getImageSize(width, height);
  EXPECT_EQ(width, from->width());
  EXPECT_EQ(height, from->height());

  // The undistorted image is the scene as the pinhole camera sees it, up to resampling.
  const cv::Mat truth = render(scene, *pinhole, start);
  cv::Mat difference;
  cv::absdiff(truth, pixelsOf(*from), difference);
  const cv::Mat inner = difference(cv::Rect(60, 60, width - 120, height - 120));
  std::printf("[ undistorted ] mean difference to the pinhole rendering %.2f grey levels\n",
              cv::mean(inner)[0]);
  EXPECT_LT(cv::mean(inner)[0], 3.0);

  const TrackingErrors result =
      detectAndTrack(*from, *to, sceneTruth(scene, *from, *to, start, moved));
  result.print("undistorted shift");
  ASSERT_GE(result.errors.size(), 100u);
  EXPECT_GE(result.shareBelow(0.1), 0.9);
  EXPECT_LT(quantile(result.errors, 0.95), 0.2);

  // A colour first frame turns conversion on; the grey copy is then undistorted alike.
  cv::Mat rgb;
  cv::cvtColor(first, rgb, cv::COLOR_GRAY2RGB);
  const std::unique_ptr<LegacyTracker> colorTracker = LegacyTracker::create(parameters);
  const std::unique_ptr<Image> fromColor =
      colorTracker->createImage(*bitmapOf(rgb), lens, 0, imuToCamera);
  EXPECT_EQ(0, cv::norm(pixelsOf(*from), pixelsOf(*fromColor), cv::NORM_INF));
  EXPECT_EQ(0,
            cv::norm(pixelsOf(*from),
                     pixelsOf(*colorTracker->createImage(*bitmapOf(first), lens, 0, imuToCamera)),
                     cv::NORM_INF));
}

// Input declared rectified cannot be undistorted from one camera: the undistorter factory fails,
// and the tracker stays without state.
TEST(LegacyTrackerTest, RectifiedInputCannotBeUndistorted) {
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  odometry::Parameters parameters;
  parameters.tracker.undistortEnabled = true;
  parameters.tracker.inputRectified = true;
  const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
  const cv::Mat grey(480, 752, CV_8UC1, cv::Scalar(90));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ("Quorlis error: x:116", errorOf<std::runtime_error>([&] {
                tracker->createImage(*bitmapOf(grey), rig.cameras[0], 0, {rig.imuToCamera[0]});
              }));
    EXPECT_EQ(nullptr, tracker->state());
  }
}

// Every converted input stays in the pool while an image holds it: 100 live images exhaust it,
// and dropping one makes room again.
TEST(LegacyTrackerTest, ConvertedBitmapPoolHoldsOneHundredImages) {
  odometry::Parameters parameters;
  const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
  const std::shared_ptr<const Camera> camera = pinholeCamera(64, 48);
  const cv::Mat grey(48, 64, CV_8UC1, cv::Scalar(90));
  const Matrices imuToCamera = {Eigen::Matrix4d::Identity()};
  std::vector<std::unique_ptr<Image>> images;
  for (int i = 0; i < 100; ++i) {
    images.push_back(tracker->createImage(*bitmapOf(grey), camera, 0, imuToCamera));
  }
  EXPECT_EQ("Quorlis error: Allocator `image frame buffer` reached max capacity: 100.",
            errorOf<std::runtime_error>(
                [&] { tracker->createImage(*bitmapOf(grey), camera, 0, imuToCamera); }));
  images.erase(images.begin() + 10);
  EXPECT_TRUE(tracker->createImage(*bitmapOf(grey), camera, 0, imuToCamera));
}

// Making an image needs the first IMU-to-camera matrix for its depth frame.
TEST(LegacyTrackerTest, EmptyImuToCameraListIsOutOfRange) {
  odometry::Parameters parameters;
  const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
  const cv::Mat grey(48, 64, CV_8UC1, cv::Scalar(90));
  EXPECT_THROW(tracker->createImage(*bitmapOf(grey), pinholeCamera(64, 48), 0, {}),
               std::out_of_range);
}

// A pair whose cameras coincide cannot be rectified: the call fails before any state is made,
// and a later pair sets the tracker up.
TEST(LegacyTrackerTest, PairWithoutBaselineLeavesTheTrackerEmpty) {
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  odometry::Parameters parameters;
  const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
  const cv::Mat grey(480, 752, CV_8UC1, cv::Scalar(90));
  const std::unique_ptr<util::Bitmap> bitmap = bitmapOf(grey);
  EXPECT_EQ("Quorlis error: Stereo rectifier requires non-zero translation between cameras.",
            errorOf<std::runtime_error>([&] {
              tracker->createImagePair(*bitmap, *bitmap, rig.cameras[0], rig.cameras[1],
                                       {rig.imuToCamera[0], rig.imuToCamera[0]});
            }));
  EXPECT_EQ(nullptr, tracker->state());
  const auto pair =
      tracker->createImagePair(*bitmap, *bitmap, rig.cameras[0], rig.cameras[1], rig.imuToCamera);
  EXPECT_NE(nullptr, tracker->state());
  EXPECT_EQ(0, pair.first->cameraIndex());
  EXPECT_EQ(1, pair.second->cameraIndex());
}

// Points of the first rectified image, their stereo depth against the truth of the wall, and the
// visualisations of the disparity map.
class LegacyStereoTest : public ::testing::Test {
 protected:
  // Median and share within 5 % of the relative depth error at grid pixels of `left` that see
  // the wall (pixels that map outside the input image are black and left out).
  void checkDepth(Image& left, const Eigen::Isometry3d& leftToWorld, const char* name) {
    std::vector<double> errors;
    int seen = 0;
    const cv::Mat pixels = pixelsOf(left);
    for (int y = 0; y < left.height(); y += 4) {
      for (int x = 0; x < left.width(); x += 4) {
        const auto truth = test_support::tracePixel(scene, {*left.getCamera(), leftToWorld},
                                                    Eigen::Vector2d(x, y));
        if (!truth || pixels.at<std::uint8_t>(y, x) == 0) continue;
        ++seen;
        Eigen::Vector3f point;
        if (left.pixelToPoint(cv::Point2f(x, y), point) <= 0) continue;
        errors.push_back(std::abs(point.z() - truth->depth) / truth->depth);
      }
    }
    ASSERT_FALSE(errors.empty());
    const double validShare = static_cast<double>(errors.size()) / seen;
    const double within5 =
        std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 0.05; }) /
        static_cast<double>(errors.size());
    std::printf(
        "[ %s ] %.1f %% of the pixels have depth, median error %.2f %%, %.1f %% within 5 %%\n",
        name, 100 * validShare, 100 * quantile(errors, 0.5), 100 * within5);
    EXPECT_GT(validShare, 0.7);
    EXPECT_LT(quantile(errors, 0.5), 0.02);
    EXPECT_GT(within5, 0.9);
  }

  // A textured wall kWallDepth ahead of the left camera, facing it.
  static test_support::Scene wallAhead(const Eigen::Isometry3d& leftToWorld) {
    test_support::Scene scene(11);
    scene.addPlane(leftToWorld * Eigen::Vector3d(0, 0, kWallDepth),
                   leftToWorld.rotation() * Eigen::Vector3d(0, 0, -1));
    return scene;
  }

  const test_support::StereoRig rig = test_support::eurocStereoRig();
  // The IMU frame is the world frame.
  const Eigen::Isometry3d leftToWorld{Eigen::Matrix4d(rig.imuToCamera[0].inverse())};
  const Eigen::Isometry3d rightToWorld{Eigen::Matrix4d(rig.imuToCamera[1].inverse())};
  const test_support::Scene scene = wallAhead(leftToWorld);
};

// Two distorted cameras with undistortion: both images are rectified, corners of the first are
// matched into the second on the same row, and the disparity gives the wall's depth.
TEST_F(LegacyStereoTest, RectifiesAndMatchesADistortedPair) {
  odometry::Parameters parameters;
  parameters.tracker.undistortEnabled = true;
  const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
  const auto pair =
      tracker->createImagePair(*bitmapOf(render(scene, *rig.cameras[0], leftToWorld)),
                               *bitmapOf(render(scene, *rig.cameras[1], rightToWorld)),
                               rig.cameras[0], rig.cameras[1], rig.imuToCamera);
  Image& left = *pair.first;
  Image& right = *pair.second;
  const std::unique_ptr<StereoRectifier> rectifier =
      StereoRectifier::create(752, 480, rig.cameras[0]->getDescription(),
                              rig.cameras[1]->getDescription(), rig.imuToCamera, parameters);
  const auto rectified = rectifier->getCameras();
  EXPECT_EQ(rectified.first->getDescription().focalLengthX,
            left.getCamera()->getDescription().focalLengthX);
  EXPECT_EQ(rectified.second->getDescription().principalPointX,
            right.getCamera()->getDescription().principalPointX);
  EXPECT_EQ(0, left.cameraIndex());
  EXPECT_EQ(1, right.cameraIndex());

  const TrackingErrors matches =
      detectAndTrack(left, right, sceneTruth(scene, left, right, leftToWorld, rightToWorld));
  matches.print("rectified stereo matches");
  ASSERT_GE(matches.errors.size(), 100u);
  EXPECT_GE(matches.tracked, matches.errors.size() * 95 / 100);
  EXPECT_LT(quantile(matches.errors, 0.5), 0.1);
  EXPECT_LT(quantile(matches.errors, 0.9), 0.2);

  left.computeStereoDepth(right);
  ASSERT_TRUE(left.hasDepth());
  checkDepth(left, leftToWorld, "rectified stereo depth");
}

// Without undistortion a pair is still rectified for the disparity's reprojection matrix, but its
// images keep their raw size and cameras; stereo depth then needs input declared rectified.
TEST_F(LegacyStereoTest, PairWithoutUndistortionKeepsItsImages) {
  // Images of rectified cameras, as a rectified input would bring them.
  odometry::Parameters parameters;
  const std::unique_ptr<StereoRectifier> rectifier =
      StereoRectifier::create(752, 480, rig.cameras[0]->getDescription(),
                              rig.cameras[1]->getDescription(), rig.imuToCamera, parameters);
  const auto cameras = rectifier->getCameras();
  const cv::Mat leftPixels = render(scene, *cameras.first, leftToWorld);
  const cv::Mat rightPixels = render(scene, *cameras.second, rightToWorld);

  for (bool declaredRectified : {false, true}) {
    SCOPED_TRACE(declaredRectified ? "declared rectified" : "not declared rectified");
    parameters.tracker.inputRectified = declaredRectified;
    const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
    const auto pair = tracker->createImagePair(*bitmapOf(leftPixels), *bitmapOf(rightPixels),
                                               cameras.first, cameras.second, rig.imuToCamera);
    Image& left = *pair.first;
    Image& right = *pair.second;
    EXPECT_EQ(cameras.first, left.getCamera());
    EXPECT_EQ(cameras.second, right.getCamera());
    EXPECT_EQ(752, left.width());
    EXPECT_EQ(480, right.height());
    EXPECT_EQ(0, cv::norm(leftPixels, pixelsOf(left), cv::NORM_INF));
    EXPECT_EQ(0, cv::norm(rightPixels, pixelsOf(right), cv::NORM_INF));
    if (!declaredRectified) {
      EXPECT_EQ("Quorlis error: x:88",
                errorOf<std::runtime_error>([&] { left.computeStereoDepth(right); }));
      EXPECT_FALSE(left.hasDepth());
      continue;
    }
    // No resampling between rendering and matching: stereo matches are as exact as temporal ones.
    const TrackingErrors matches =
        detectAndTrack(left, right, sceneTruth(scene, left, right, leftToWorld, rightToWorld));
    matches.print("rectified input stereo matches");
    ASSERT_GE(matches.errors.size(), 100u);
    EXPECT_EQ(matches.errors.size(), matches.tracked);
    EXPECT_GE(matches.shareBelow(0.1), 0.98);
    left.computeStereoDepth(right);
    checkDepth(left, leftToWorld, "rectified input stereo depth");
  }
}

// The disparity map is computed once and then stays the image's depth image; it can be drawn as
// disparity or depth colours, while the pyramid and detector views draw nothing. The depth scale
// stays unsupported.
TEST_F(LegacyStereoTest, DisparityMapIsComputedOnceAndDrawn) {
  odometry::Parameters parameters;
  parameters.tracker.undistortEnabled = true;
  const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
  const auto pair =
      tracker->createImagePair(*bitmapOf(render(scene, *rig.cameras[0], leftToWorld)),
                               *bitmapOf(render(scene, *rig.cameras[1], rightToWorld)),
                               rig.cameras[0], rig.cameras[1], rig.imuToCamera);
  Image& left = *pair.first;
  const cv::Mat blank(left.height(), left.width(), CV_8UC4, cv::Scalar(1, 2, 3, 4));
  cv::Mat canvas = blank.clone();
  for (int kind = 0; kind < 5; ++kind) left.visualize(canvas, kind);
  EXPECT_EQ(0, cv::norm(blank, canvas, cv::NORM_INF));

  left.computeStereoDepth(*pair.second);
  const std::shared_ptr<util::Bitmap> disparity = left.getSharedDepthBitmap();
  ASSERT_TRUE(disparity);
  EXPECT_EQ(disparity, left.getDepthFrame()->getImage());
  left.computeStereoDepth(*pair.second);
  EXPECT_EQ(disparity, left.getSharedDepthBitmap());
  EXPECT_EQ(
      "Quorlis error: Depth image not supported. Check that getSharedDepthBitmap() exists first",
      errorOf<std::runtime_error>([&] { left.getDepthScale(); }));

  for (int kind : {0, 1, 4}) {
    left.visualize(canvas, kind);
    EXPECT_EQ(0, cv::norm(blank, canvas, cv::NORM_INF)) << kind;
  }
  std::vector<cv::Mat> drawn;
  for (int kind : {2, 3}) {
    canvas = blank.clone();
    left.visualize(canvas, kind);
    EXPECT_GT(cv::norm(blank, canvas, cv::NORM_INF), 0) << kind;
    drawn.push_back(canvas);
  }
  EXPECT_GT(cv::norm(drawn[0], drawn[1], cv::NORM_INF), 0);
}

// Real consecutive frames of a near-still recording, through the legacy tracker with each
// detector, raw and undistorted: corners tracked forward and back come back to where they
// started, and hardly move from frame to frame.
TEST(LegacyTrackerRealFrames, EurocCornersAreFoundAgain) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  const api::CameraCalibrations calibration = test_support::readEurocCalibration();
  ASSERT_GE(calibration.size(), 1u);
  const std::shared_ptr<const Camera> camera =
      createCamera(calibration[0], calibration[0].imageWidth, calibration[0].imageHeight);
  const Matrices imuToCamera = {calibration[0].imuToCamera};
  std::vector<std::string> files;
  const std::string folder =
      test_support::sharedDataPath(std::string(test_support::kEurocFolder) + "/mav0/cam0/data");
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".png") files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  files.resize(std::min<std::size_t>(files.size(), 21));
  ASSERT_GE(files.size(), 2u);
  std::vector<cv::Mat> frames;
  for (const std::string& file : files) {
    frames.push_back(test_support::readGreyPng(test_support::eurocFramePath(0, file)));
    ASSERT_FALSE(frames.back().empty());
  }

  for (const char* detector : {"FAST", "GFTT"}) {
    for (bool undistort : {false, true}) {
      const std::string name =
          std::string("EuRoC ") + detector + (undistort ? " undistorted" : " raw");
      SCOPED_TRACE(name);
      odometry::Parameters parameters;
      parameters.tracker.featureDetector = detector;
      parameters.tracker.undistortEnabled = undistort;
      const std::unique_ptr<LegacyTracker> tracker = LegacyTracker::create(parameters);
      std::size_t total = 0;
      std::size_t found = 0;
      std::vector<double> roundTrip;
      std::vector<double> displacement;
      std::unique_ptr<Image> previous =
          tracker->createImage(*bitmapOf(frames[0]), camera, 0, imuToCamera);
      for (std::size_t k = 1; k < frames.size(); ++k) {
        std::unique_ptr<Image> current =
            tracker->createImage(*bitmapOf(frames[k]), camera, 0, imuToCamera);
        std::vector<cv::Point2f> corners, forward, backward;
        std::vector<Status> forwardStatus, backwardStatus;
        previous->detectFeatures({}, 8, corners, nullptr);
        current->trackFeatures(*previous, corners, forward, forwardStatus, false, 0);
        previous->trackFeatures(*current, forward, backward, backwardStatus, false, 0);
        for (std::size_t i = 0; i < corners.size(); ++i) {
          ++total;
          if (forwardStatus[i] != Status::TRACKED || backwardStatus[i] != Status::TRACKED) continue;
          const double error = cv::norm(backward[i] - corners[i]);
          roundTrip.push_back(error);
          if (error > 0.5) continue;
          ++found;
          displacement.push_back(cv::norm(forward[i] - corners[i]));
        }
        previous = std::move(current);
      }
      const double share = static_cast<double>(found) / total;
      std::printf(
          "[ %s ] %zu corners, %.1f %% found again within 0.5 px; round-trip error median %.3f "
          "px, 90th percentile %.3f px; displacement median %.3f px, 90th percentile %.3f px\n",
          name.c_str(), total, 100 * share, quantile(roundTrip, 0.5), quantile(roundTrip, 0.9),
          quantile(displacement, 0.5), quantile(displacement, 0.9));
      EXPECT_GT(total, 1000u);
      EXPECT_GT(share, 0.95);
      EXPECT_LT(quantile(roundTrip, 0.9), 0.1);
      // The vehicle stands still, up to a few millimetres.
      EXPECT_LT(quantile(displacement, 0.5), 0.5);
      EXPECT_LT(quantile(displacement, 0.9), 1.0);
    }
  }
}

}  // namespace
}  // namespace tracker
