/*
 * Builds the shared state for plain camera frames on first use and turns each bitmap into a grey,
 * possibly undistorted one. The image-making calls and `processImage` each run `initialize` while
 * `state_` is null, and the layout chosen there steers every later call. `processImage` then
 * checks the format, copies the input to a pooled grey bitmap if `convertInput_` is set, and
 * passes it through the undistorter of its index, if there is one. Images receive the tracker
 * itself, so they can reach `processImage` and the shared modules.
 */
#include "tracker/frontends/legacy_tracker.h"

#include <array>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "camera/frame_undistorter.h"
#include "camera/stereo_rectifier.h"
#include "parameters/parameters.h"
#include "tracker/blocks/feature_detector.h"
#include "tracker/blocks/image_pyramid.h"
#include "tracker/blocks/optical_flow.h"
#include "tracker/blocks/subpixel_refiner.h"
#include "tracker/frames/disparity_image.h"
#include "tracker/frontends/legacy_tracker_image.h"
#include "util/allocator.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {

LegacyTrackerState::LegacyTrackerState(const odometry::Parameters& parameters,
                                       const Matrices& imuToCamera)
    : FrontendContext(parameters, imuToCamera) {}

// Defined here, where the module types are complete: the header only forward-declares them, and
// destroying a `unique_ptr` needs the full type.
LegacyTrackerState::~LegacyTrackerState() = default;

LegacyTracker::~LegacyTracker() = default;

namespace {

class LegacyTrackerImpl : public LegacyTracker {
 public:
  explicit LegacyTrackerImpl(const odometry::Parameters& parameters) : parameters_(&parameters) {}

  std::unique_ptr<Image> createImage(const util::Bitmap& bitmap,
                                     std::shared_ptr<const Camera> camera, int cameraIndex,
                                     const Matrices& imuToCamera) override {
    // The null second camera selects the one-camera layout. `camera` is passed without moving
    // because the image still needs it below.
    if (!state_) initialize(bitmap, camera, nullptr, imuToCamera);
    return std::make_unique<LegacyImage>(*this, bitmap, std::move(camera), 0, cameraIndex,
                                         imuToCamera);
  }

  std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createImagePair(
      const util::Bitmap& first, const util::Bitmap& second,
      std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
      const Matrices& imuToCamera) override {
    if (!state_) initialize(first, firstCamera, secondCamera, imuToCamera);
    // Separate statements fix the order, second before first, while the returned pair is in camera
    // order.
    std::unique_ptr<Image> secondImage =
        std::make_unique<LegacyImage>(*this, second, std::move(secondCamera), 1, 1, imuToCamera);
    std::unique_ptr<Image> firstImage =
        std::make_unique<LegacyImage>(*this, first, std::move(firstCamera), 0, 0, imuToCamera);
    return {std::move(firstImage), std::move(secondImage)};
  }

  ProcessedImage processImage(const util::Bitmap& bitmap, std::shared_ptr<const Camera> camera,
                              int index, const Matrices& imuToCamera) override {
    // Checked before anything else, so a bad index neither triggers set-up nor reads past the two
    // undistorter slots.
    if (index < 0 || index > 1) {
      util::fail("Legacy tracker camera index %d is out of range (0 or 1)", index);
    }
    if (!state_) initialize(bitmap, camera, nullptr, imuToCamera);
    FrameUndistorter* undistorter = undistorters_[index].get();

    const quorlis::ColorFormat format = bitmap.getColorFormat();
    // Set-up has already run here, so a bitmap refused below still counts as the one that decided
    // the layout.
    if (format == quorlis::ColorFormat::GRAY16) {
      util::fail("(Legacy) Tracker does not support 16 bit images.");
    }
    if (format == quorlis::ColorFormat::YUYV)
      util::fail("Legacy tracker does not support YUV images");

    const util::Bitmap* source = &bitmap;
    if (convertInput_) {
      convertedBitmap_ = framePool_->next();
      const int channels = bitmap.channels();
      if (channels == 1) {
        // Copied although already grey: without an undistorter this bitmap is the result, and it
        // needs shared ownership that the caller's reference can't give.
        bitmap.getMatConst().copyTo(convertedBitmap_->getMat());
      } else if (channels == 3 || channels == 4) {
        // This conversion accepts three or four channels and ignores the fourth, so one call
        // serves both.
        cv::cvtColor(bitmap.getMatConst(), convertedBitmap_->getMat(), cv::COLOR_RGB2GRAY);
      } else {
        util::fail("Input image has unsupported amount of channels");
      }
      source = convertedBitmap_.get();
    }

    if (undistorter != nullptr) {
      FrameUndistorter::Result undistorted = undistorter->process(*source, std::move(camera));
      // The grey copy was only an intermediate; dropping it here keeps the tracker from holding a
      // pooled frame between calls. Without a copy this does nothing.
      convertedBitmap_.reset();
      return {std::move(undistorted.image), std::move(undistorted.camera)};
    }
    if (!convertInput_) {
      // Only a one-camera tracker that undistorts camera 0 straight from its input gets here: it
      // has neither an undistorter nor a copy for the second camera.
      util::fail("Legacy tracker set up for %d camera(s) has no bitmap for camera index %d",
                 rectifier_ ? 2 : 1, index);
    }
    // Moving leaves `convertedBitmap_` null, so the tracker keeps no reference to a frame it has
    // handed out.
    return {std::move(convertedBitmap_), std::move(camera)};
  }

  LegacyTrackerState* state() const override { return state_.get(); }

 private:
  // Decides the layout from the first bitmap and builds undistorters, rectifier, state and pool.
  void initialize(const util::Bitmap& firstBitmap, const std::shared_ptr<const Camera>& firstCamera,
                  const std::shared_ptr<const Camera>& secondCamera, const Matrices& imuToCamera) {
    const odometry::TrackerParameters& trackerParameters = parameters_->tracker;
    const int width = firstBitmap.getWidth();
    const int height = firstBitmap.getHeight();
    // Nothing of an earlier attempt that failed half-way may survive into this layout.
    rectifier_.reset();
    undistorters_ = {};
    // Stays zero for one camera; the disparity module is created either way.
    Eigen::Matrix4d reprojection = Eigen::Matrix4d::Zero();
    if (secondCamera) {
      rectifier_ =
          StereoRectifier::create(width, height, firstCamera->getDescription(),
                                  secondCamera->getDescription(), imuToCamera, *parameters_);
      // The undistorters are built for the rectified cameras, not the given ones, so that their
      // output matches the reprojection matrix taken below.
      const auto rectified = rectifier_->getCameras();
      undistorters_[0] =
          FrameUndistorter::createFor(width, height, rectified.first, trackerParameters);
      undistorters_[1] =
          FrameUndistorter::createFor(width, height, rectified.second, trackerParameters);
      reprojection = rectifier_->getDisparityToDepth();
    } else {
      // A distortion-free pinhole camera needs no undistorter.
      const CameraDescription description = firstCamera->getDescription();
      // Any coefficient list that isn't empty counts as distortion, even one holding just zeros.
      if (description.kind != CameraModelKind::PINHOLE ||
          !description.distortionCoefficients.empty()) {
        // Slot 1 stays null in this layout, so a bitmap of camera 1 isn't undistorted and keeps
        // its own camera.
        undistorters_[0] =
            FrameUndistorter::create(width, height, trackerParameters, false,
                                     static_cast<float>(firstCamera->getFocalLength()));
      }
    }

    int outputWidth = width;
    int outputHeight = height;
    // Overwrites both sizes through references. Camera 0's undistorter alone sets the size used
    // for the detector, the disparity and the pool.
    if (undistorters_[0])
      undistorters_[0]->getTargetCamera()->getImageSize(outputWidth, outputHeight);

    auto state = std::make_unique<LegacyTrackerState>(*parameters_, imuToCamera);
    state->detector =
        FeatureDetector::create(outputWidth, outputHeight, trackerParameters, nullptr, 0);
    if (trackerParameters.subPixelIterations > 0) {
      state->subPixelRefiner = SubPixelRefiner::create(trackerParameters);
    }
    state->pyramidBuilder = ImagePyramidBuilder::create(trackerParameters);
    state->opticalFlow = OpticalFlow::create(trackerParameters);
    state->disparity = DisparityImage::create(outputWidth, outputHeight, reprojection);
    // Assigned once all modules exist, because a non-null `state_` is what stops later calls from
    // setting up again.
    state_ = std::move(state);

    // The sizes are captured by value because the pool keeps the function after these locals are
    // gone.
    framePool_ = std::make_unique<util::Allocator<util::Bitmap>>(
        [outputWidth, outputHeight] {
          return util::Bitmap::createOfDatatype(outputWidth, outputHeight, 1,
                                                util::datatype::UINT8);
        },
        "image frame buffer", 0);
    // For example, grey input with undistorter 0 gives false and is read directly; three-channel
    // input gives true, and so does grey input from a distortion-free pinhole camera.
    convertInput_ = firstBitmap.channels() != 1 || !undistorters_[0];
  }

  // Destroyed in reverse order: rectifier, undistorters 1 and 0, pooled input, pool, and the
  // state with its modules last.
  std::unique_ptr<LegacyTrackerState> state_;
  // Not owned, and read during set-up rather than at construction, so the values in force at the
  // first image count.
  const odometry::Parameters* parameters_;
  std::unique_ptr<util::Allocator<util::Bitmap>> framePool_;
  // The pooled bitmap of the current input while it is being processed.
  std::shared_ptr<util::Bitmap> convertedBitmap_;
  bool convertInput_ = false;
  // Indexed by camera; a null entry means the grey copy is returned with the caller's camera.
  std::array<std::unique_ptr<FrameUndistorter>, 2> undistorters_;
  // Null in the one-camera layout.
  std::unique_ptr<StereoRectifier> rectifier_;
};

}  // namespace

std::unique_ptr<LegacyTracker> LegacyTracker::create(const odometry::Parameters& parameters) {
  return std::make_unique<LegacyTrackerImpl>(parameters);
}

}  // namespace tracker
