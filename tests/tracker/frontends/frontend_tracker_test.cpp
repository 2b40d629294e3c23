/*
 * Checks how a FrontendTracker puts an application's front end behind the Image interface:
 * detection and tracking on an image become detect() and track() calls with raw pixel pointers,
 * and the flags that come back turn into statuses. ScriptedFrontend plays the application, reading
 * its answers from a FrontendScript and recording its calls there. Test and front end share that
 * script, so answers can be set after the tracker has taken the front end over. The fixture
 * creates the tracker on first use, hence parameters_ must be set before that. Recorded pixels are
 * compared by address, which requires the images to be alive during the checks.
 */
#include "tracker/frontends/frontend_tracker.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "camera/frame_undistorter.h"
#include "parameters/parameters.h"
#include "quorlis/frontend.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tracker/frames/image.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::errorOf;
using Matrices = FrontendTracker::Matrices;
using Status = Feature::Status;

// Half of the 752x480 EuRoC frames, matching the halved intrinsics in eurocCamera().
constexpr int kWidth = 376;
constexpr int kHeight = 240;

// What the application's front end saw, and what it answers. Kept apart from the front end so
// that it outlives it.
struct FrontendScript {
  // One recorded detect() call. The pixel pointer is borrowed from the image and kept for
  // comparing addresses, not for reading later.
  struct Detect {
    int width;
    int height;
    const unsigned char* pixels;
  };
  // One recorded track() call, with its arguments as they were on entry. The point vectors are
  // copies, because track() overwrites the points it is given.
  struct Track {
    int width;
    int height;
    const unsigned char* previousPixels;
    const unsigned char* pixels;
    std::vector<cv::Point2f> previousPoints;
    std::vector<cv::Point2f> initialPoints;
    // Size of the flag vector before the front end writes to it; anything above 0 would mean flags
    // left over from an earlier call.
    std::size_t trackedOnEntry;
    bool useInitialFlow;
  };

  // Answers.
  std::vector<cv::Point2f> detected;
  // Nothing ties the lengths of these two answers to each other or to the number of queried
  // points, which lets a test return fewer flags than points.
  std::vector<cv::Point2f> trackedPoints;
  std::vector<bool> trackedFlags;

  // Calls.
  int configureCalls = 0;
  std::vector<Detect> detectCalls;
  std::vector<Track> trackCalls;
  // Set by the destructor of ScriptedFrontend, and readable afterwards because the test holds the
  // script too.
  bool destroyed = false;
};

// Gives scripted answers without looking at pixels. Everything it learns goes into the shared
// script, since the test has no access to the front end once the tracker owns it.
class ScriptedFrontend : public quorlis::Frontend {
 public:
  explicit ScriptedFrontend(std::shared_ptr<FrontendScript> script) : script_(std::move(script)) {}
  ~ScriptedFrontend() override { script_->destroyed = true; }

  // Counts calls and ignores the text; the detection test expects the count to stay 0.
  void configure(const std::string&) override { ++script_->configureCalls; }

  // Appends, as a front end that expects an empty vector does.
  void detect(int width, int height, unsigned char* pixels,
              std::vector<cv::Point2f>& out) override {
    script_->detectCalls.push_back({width, height, pixels});
    // Existing entries stay in place, so a caller that passed its own non-empty vector through
    // would see its old points in the result.
    out.insert(out.end(), script_->detected.begin(), script_->detected.end());
  }

  // Appends its flags, as a front end that expects an empty vector does.
  void track(int width, int height, unsigned char* previousPixels, unsigned char* pixels,
             const std::vector<cv::Point2f>& previousPoints, std::vector<cv::Point2f>& points,
             std::vector<bool>& tracked, bool useInitialFlow) override {
    // Recording has to come first: the next statements replace points and lengthen tracked, which
    // would falsify initialPoints and trackedOnEntry.
    script_->trackCalls.push_back({width, height, previousPixels, pixels, previousPoints, points,
                                   tracked.size(), useInitialFlow});
    // Points are replaced while flags are appended, so only the flags depend on the vector being
    // empty on entry.
    points = script_->trackedPoints;
    for (const bool flag : script_->trackedFlags) tracked.push_back(flag);
  }

 private:
  std::shared_ptr<FrontendScript> script_;
};

// Has no distortion, for tests in which the camera plays no part beyond being reported back.
std::shared_ptr<const Camera> pinhole() {
  return createCamera(test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 200, 200,
                                                   kWidth / 2.0, kHeight / 2.0),
                      kWidth, kHeight);
}

// The EuRoC stereo cameras at half resolution: strongly distorted and unlike each other.
std::shared_ptr<const Camera> eurocCamera(int index) {
  // Index 0 selects the first camera, any other value the second. Focal length, principal point
  // and coefficients all differ, so mixing up the cameras changes the undistorted result.
  const CameraDescription description =
      index == 0 ? test_support::describeCamera(
                       CameraModelKind::BROWN_CONRADY, 229.327, 228.648, 183.6075, 124.1875,
                       {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05, 0, 0, 0, 0})
                 : test_support::describeCamera(
                       CameraModelKind::BROWN_CONRADY, 228.7935, 228.067, 189.9995, 127.619,
                       {-0.28368365, 0.07451284, -0.00010473, -3.555907e-05, 0, 0, 0, 0});
  return createCamera(description, kWidth, kHeight);
}

// The same seed gives the same picture on each run, and different seeds tell two images apart. The
// upper bound of fill() is exclusive, so 8 bit pixels cover 0 to 255.
cv::Mat noiseImage(int seed, int width = kWidth, int height = kHeight, int type = CV_8UC1) {
  cv::Mat image(height, width, type);
  cv::RNG(seed).fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// Address of the processed pixels, owned by the image and valid no longer than its bitmap.
const unsigned char* pixelsOf(const Image& image) { return image.getBitmap().getMatConst().data; }

class FrontendTrackerTest : public ::testing::Test {
 protected:
  // Creates the tracker once, with the parameters as they are then. A test that needs another
  // front end assigns tracker_ beforehand, and this returns that one.
  std::unique_ptr<FrontendTracker>& tracker() {
    if (!tracker_) {
      tracker_ = FrontendTracker::create(std::make_unique<ScriptedFrontend>(script_), parameters_);
    }
    return tracker_;
  }

  // The bitmap made here is destroyed on return, while the tests go on reading the pixels of the
  // image. Calling tracker() here also means that the first image fixes the parameters.
  std::unique_ptr<Image> makeImage(const cv::Mat& pixels, std::shared_ptr<const Camera> camera,
                                   int cameraIndex = 0) {
    const std::unique_ptr<util::Bitmap> bitmap = util::Bitmap::createFromMat(pixels);
    return tracker()->createImage(*bitmap, std::move(camera), cameraIndex, imuToCamera_);
  }

  odometry::Parameters parameters_;
  // Both poses are the identity, as no check in these tests depends on them.
  Matrices imuToCamera_{Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()};
  std::shared_ptr<FrontendScript> script_ = std::make_shared<FrontendScript>();
  std::unique_ptr<FrontendTracker> tracker_;
};

TEST_F(FrontendTrackerTest, DetectionAsksTheFrontendWithTheProcessedPixels) {
  const cv::Mat pixels = noiseImage(1);
  const std::unique_ptr<Image> image = makeImage(pixels, pinhole());
  // Set after the image exists: the script is read when detect() runs, not when the image is made.
  script_->detected = {{10.5f, 20.25f}, {300.0f, 7.0f}};

  // The point (1, 1) is a leftover that must be gone afterwards. Because the scripted front end
  // appends, the final comparison fails if this vector reaches it uncleared.
  std::vector<cv::Point2f> out{{1.0f, 1.0f}};
  image->detectFeatures({{50.0f, 50.0f}}, 30, out, nullptr);

  ASSERT_EQ(script_->detectCalls.size(), 1u);
  const FrontendScript::Detect& call = script_->detectCalls[0];
  EXPECT_EQ(call.width, kWidth);
  EXPECT_EQ(call.height, kHeight);
  // Equal addresses mean that the front end sees the buffer of the image itself, not a copy of it.
  EXPECT_EQ(call.pixels, pixelsOf(*image));
  // NORM_INF is the largest difference of any pixel, so 0 means the picture is unchanged.
  EXPECT_EQ(cv::norm(image->getBitmap().getMatConst(), pixels, cv::NORM_INF), 0.0);
  // Only the front end's points: existing points and radius are its business.
  EXPECT_EQ(out, script_->detected);
  EXPECT_EQ(script_->configureCalls, 0);
}

TEST_F(FrontendTrackerTest, TrackingPassesBothImagesAndTurnsFlagsIntoStatuses) {
  const cv::Mat previousPixels = noiseImage(1);
  const cv::Mat currentPixels = noiseImage(2);
  const std::unique_ptr<Image> previous = makeImage(previousPixels, pinhole());
  const std::unique_ptr<Image> current = makeImage(currentPixels, pinhole());
  const std::vector<cv::Point2f> previousPoints{{1, 2}, {3, 4}, {5, 6}};
  // The middle point is (0, 0) with a false flag. It is expected back as it is: the status marks
  // it as lost, and the coordinates are not restored from the previous point.
  script_->trackedPoints = {{1.5f, 2.5f}, {0, 0}, {5.5f, 6.5f}};
  script_->trackedFlags = {true, false, true};

  for (const bool useInitialFlow : {true, false}) {
    SCOPED_TRACE(useInitialFlow);
    // Dropping the call of the previous pass keeps the size check and index 0 below about the
    // current pass.
    script_->trackCalls.clear();
    std::vector<cv::Point2f> points{{9, 9}, {8, 8}, {7, 7}};
    // Wrong in both length and value, so the check for three statuses fails if old entries
    // survive.
    std::vector<Status> statuses(5, Status::OUTLIER);
    current->trackFeatures(*previous, previousPoints, points, statuses, useInitialFlow, 3);

    ASSERT_EQ(script_->trackCalls.size(), 1u);
    const FrontendScript::Track& call = script_->trackCalls[0];
    EXPECT_EQ(call.width, kWidth);
    EXPECT_EQ(call.height, kHeight);
    EXPECT_EQ(call.previousPixels, pixelsOf(*previous));
    EXPECT_EQ(call.pixels, pixelsOf(*current));
    EXPECT_EQ(call.previousPoints, previousPoints);
    // The initial points reach the front end in both passes; the flag alone tells it whether to
    // use them.
    EXPECT_EQ(call.initialPoints, (std::vector<cv::Point2f>{{9, 9}, {8, 8}, {7, 7}}));
    EXPECT_EQ(call.useInitialFlow, useInitialFlow);
    // The flags of an earlier call never reach the next one.
    EXPECT_EQ(call.trackedOnEntry, 0u);
    EXPECT_EQ(points, script_->trackedPoints);
    EXPECT_EQ(statuses, (std::vector<Status>{Status::TRACKED, Status::LOST, Status::TRACKED}));
  }
}

TEST_F(FrontendTrackerTest, StatusesFollowTheFlagsTheFrontendWrote) {
  const cv::Mat previousPixels = noiseImage(1);
  const cv::Mat currentPixels = noiseImage(2);
  const std::unique_ptr<Image> previous = makeImage(previousPixels, pinhole());
  const std::unique_ptr<Image> current = makeImage(currentPixels, pinhole());
  // Two flags for three queried points: the result has two statuses, so its length follows the
  // flags and not the query. Callers cannot assume one status per point when a front end answers
  // short.
  script_->trackedFlags = {false, true};

  std::vector<cv::Point2f> points;
  std::vector<Status> statuses;
  current->trackFeatures(*previous, {{1, 2}, {3, 4}, {5, 6}}, points, statuses, false, 0);
  EXPECT_EQ(statuses, (std::vector<Status>{Status::LOST, Status::TRACKED}));
}

TEST_F(FrontendTrackerTest, RefusesToTrackAnImageAgainstItselfOrAnotherSize) {
  const cv::Mat pixels = noiseImage(1);
  // Half of each side, 188x120, which is the second size named in the error below.
  const cv::Mat smaller = noiseImage(2, kWidth / 2, kHeight / 2);
  const std::unique_ptr<Image> image = makeImage(pixels, pinhole());
  const std::unique_ptr<Image> small = makeImage(smaller, pinhole());
  std::vector<cv::Point2f> points;
  std::vector<Status> statuses;

  // Previous and current image must be two objects.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              image->trackFeatures(*image, {{1, 1}}, points, statuses, false, 0);
            }),
            "Quorlis error: x:162");
  // The front end is told one size for both images; a smaller image would be read past its end.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              small->trackFeatures(*image, {{1, 1}}, points, statuses, false, 0);
            }),
            "Quorlis error: Frontend tracker cannot track from a 376x240 image into a 188x120 "
            "image");
  // Both refusals happen before the front end is called, so it sees none of the bad input.
  EXPECT_TRUE(script_->trackCalls.empty());
}

TEST_F(FrontendTrackerTest, ErrorsOfTheFrontendReachTheCaller) {
  // Overrides detection alone and inherits the constructor, so it still reports to the shared
  // script.
  class FailingFrontend : public ScriptedFrontend {
   public:
    using ScriptedFrontend::ScriptedFrontend;
    void detect(int, int, unsigned char*, std::vector<cv::Point2f>&) override {
      throw std::logic_error("application detector failed");
    }
  };
  // Assigned directly so that tracker(), called inside makeImage(), finds a tracker and does not
  // build one around a ScriptedFrontend.
  tracker_ = FrontendTracker::create(std::make_unique<FailingFrontend>(script_), parameters_);
  const cv::Mat pixels = noiseImage(1);
  const std::unique_ptr<Image> image = makeImage(pixels, pinhole());
  std::vector<cv::Point2f> out;
  // Both the exception type and the text must arrive unchanged; an error rewrapped as a
  // std::runtime_error would not match.
  EXPECT_EQ(errorOf<std::logic_error>([&] { image->detectFeatures({}, 0, out, nullptr); }),
            "application detector failed");
}

TEST_F(FrontendTrackerTest, ImagesAreTrackableBitmapsWithoutDepth) {
  const cv::Mat pixels = noiseImage(1);
  const std::shared_ptr<const Camera> camera = pinhole();
  const std::unique_ptr<Image> image = makeImage(pixels, camera, 1);
  const std::unique_ptr<Image> other = makeImage(pixels, camera, 1);

  EXPECT_EQ(image->width(), kWidth);
  EXPECT_EQ(image->height(), kHeight);
  EXPECT_EQ(image->cameraIndex(), 1);
  EXPECT_TRUE(image->hasBitmap());
  // These images get their points from a detector and a tracker, so they ask for the epipolar
  // check, unlike images whose features are supplied with ids.
  EXPECT_FALSE(image->hasGivenFeatures());
  EXPECT_TRUE(image->needsEpipolarCheck());
  EXPECT_TRUE(image->differsFrom(*other)) << "identical pixels still count as a new view";
  // The shared pointer, the reference and the matrix all lead to the same processed pixels.
  EXPECT_EQ(image->getBitmapShared().get(), &image->getBitmap());
  EXPECT_EQ(dynamic_cast<const MatImage&>(*image).cvMat().data, pixelsOf(*image));
  // Without undistortion the frame's own camera fits the processed bitmap.
  EXPECT_EQ(image->getCamera(), camera);

  EXPECT_FALSE(image->hasDepth());
  // The getters that return pointers answer null when there is no depth, whereas the three calls
  // below need depth and throw. Callers therefore test for the bitmap before asking for the scale.
  EXPECT_EQ(image->getSharedDepthBitmap(), nullptr);
  EXPECT_EQ(image->getDepthCamera(), nullptr);
  EXPECT_EQ(image->getDepthFrame(), nullptr);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { image->getPointCloud(); }), "Quorlis error: x:380");
  Eigen::Vector3f point;
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              image->pixelToPoint({1, 1}, point);
            }),
            "Quorlis error: x:113");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { image->getDepthScale(); }),
            "Quorlis error: Depth image not supported. Check that getSharedDepthBitmap() exists "
            "first");

  const std::shared_ptr<util::Bitmap> colour = util::Bitmap::createFromMat(noiseImage(3));
  // The image hands back the very object it was given, so the comparison is between pointers.
  image->setSharedData(colour);
  EXPECT_EQ(image->getSharedData(), colour);
}

TEST_F(FrontendTrackerTest, RefusesWhatTheLegacyTrackerRefusesAndUnknownCameras) {
  const cv::Mat deep(kHeight, kWidth, CV_16UC1, cv::Scalar(0));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { makeImage(deep, pinhole()); }),
            "Quorlis error: (Legacy) Tracker does not support 16 bit images.");
  const cv::Mat pixels = noiseImage(1);
  // The values on either side of the valid range 0 to 1.
  for (const int cameraIndex : {-1, 2}) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] { makeImage(pixels, pinhole(), cameraIndex); }),
              "Quorlis error: Frontend tracker camera index " + std::to_string(cameraIndex) +
                  " is out of range (0 or 1)");
  }
  // Runs after three failed calls on the same tracker, and has to succeed despite them.
  EXPECT_NE(makeImage(pixels, pinhole()), nullptr) << "the tracker stays usable";
}

TEST_F(FrontendTrackerTest, TheTrackerOwnsTheFrontend) {
  // Forces the creation; without it the reset below would have no front end to destroy.
  tracker();
  EXPECT_FALSE(script_->destroyed);
  tracker_.reset();
  EXPECT_TRUE(script_->destroyed);
  // A null front end is refused at creation, before any image could call it.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { FrontendTracker::create(nullptr, parameters_); }),
            "Quorlis error: Frontend tracker requires a front end");
}

// With undistortion every camera of a stereo frame is resampled by an undistorter built for
// that camera, and each image reports the camera its processed bitmap fits.
TEST_F(FrontendTrackerTest, UndistortsEachStereoCameraWithItsOwnUndistorter) {
  // Both parameters must be in place before the first makeImage(), which creates the tracker.
  parameters_.tracker.undistortEnabled = true;
  // Only the width is set, to 188. The height is expected to follow the aspect ratio: 240 * 188 /
  // 376 = 120.
  parameters_.tracker.undistortWidth = kWidth / 2;
  const cv::Mat firstPixels = noiseImage(1);
  const cv::Mat secondPixels = noiseImage(2);
  const std::shared_ptr<const Camera> cameras[2] = {eurocCamera(0), eurocCamera(1)};

  // Capturing starts before the images are made and ends right after, so any warning printed while
  // undistorting either camera fails the test.
  testing::internal::CaptureStderr();
  const std::unique_ptr<Image> first = makeImage(firstPixels, cameras[0], 0);
  const std::unique_ptr<Image> second = makeImage(secondPixels, cameras[1], 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "")
      << "no camera's bitmap goes through another camera's undistorter";

  const cv::Mat* pixels[2] = {&firstPixels, &secondPixels};
  const Image* images[2] = {first.get(), second.get()};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The reference result comes from a separate undistorter with the same parameters and the
    // focal length of this camera. If the tracker reused the undistorter of camera 0 for camera 1,
    // the second pass would differ from it.
    const std::unique_ptr<FrameUndistorter> own =
        FrameUndistorter::create(kWidth, kHeight, parameters_.tracker, false,
                                 static_cast<float>(cameras[i]->getFocalLength()));
    const std::unique_ptr<util::Bitmap> source = util::Bitmap::createFromMat(*pixels[i]);
    const FrameUndistorter::Result expected = own->process(*source, cameras[i]);

    const Image& image = *images[i];
    EXPECT_EQ(image.width(), kWidth / 2);
    EXPECT_EQ(image.height(), kHeight / 2);
    // The largest pixel difference must be exactly 0, since both sides run the same resampling on
    // the same input.
    EXPECT_EQ(
        cv::norm(image.getBitmap().getMatConst(), expected.image->getMatConst(), cv::NORM_INF),
        0.0);

    const std::shared_ptr<const Camera> camera = image.getCamera();
    ASSERT_NE(camera, nullptr);
    // The image must not report the distorted input camera, because its pixels no longer fit that
    // one. The description is then compared with the reference camera value by value, as the two
    // are separate objects.
    EXPECT_NE(camera, cameras[i]);
    const CameraDescription got = camera->getDescription();
    const CameraDescription want = expected.camera->getDescription();
    EXPECT_EQ(got.kind, CameraModelKind::PINHOLE);
    EXPECT_TRUE(got.distortionCoefficients.empty());
    EXPECT_EQ(got.focalLengthX, want.focalLengthX);
    EXPECT_EQ(got.focalLengthY, want.focalLengthY);
    EXPECT_EQ(got.principalPointX, want.principalPointX);
    EXPECT_EQ(got.principalPointY, want.principalPointY);
    int width = 0;
    int height = 0;
    // The camera has to describe the reduced 188x120 picture, not the 376x240 input.
    camera->getImageSize(width, height);
    EXPECT_EQ(width, image.width());
    EXPECT_EQ(height, image.height());
  }
  // The cameras differ, so their undistorted cameras do too.
  EXPECT_NE(first->getCamera()->getDescription().focalLengthX,
            second->getCamera()->getDescription().focalLengthX);

  // The second image is tracked from the first as the second view of the pair.
  script_->trackedFlags = {true};
  std::vector<cv::Point2f> points;
  std::vector<Status> statuses;
  // Images of different camera indices can be tracked into each other as long as their processed
  // sizes agree, which holds here because both were reduced to the same width.
  second->trackFeatures(*first, {{10, 10}}, points, statuses, false, 0);
  ASSERT_EQ(script_->trackCalls.size(), 1u);
  EXPECT_EQ(script_->trackCalls[0].previousPixels, pixelsOf(*first));
  EXPECT_EQ(script_->trackCalls[0].pixels, pixelsOf(*second));
  EXPECT_EQ(statuses, std::vector<Status>{Status::TRACKED});
}

}  // namespace
}  // namespace tracker
