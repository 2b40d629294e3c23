// Frames that bring feature points tracked by the caller (mono, stereo, with depth and images),
// turned into tracker images by the depth front end, and multi-camera frame sets that may carry
// encoded video.

#include <cstdint>
#include <memory>
#include <utility>

#include <opencv2/core.hpp>

#include "api/auto_exposure.h"
#include "api/calibration_view.h"
#include "api/input_validation.h"
#include "api/internal_api_implementation.h"
#include "api/session_recorder.h"
#include "api/vio_core.h"
#include "api/visualization_helper.h"
#include "camera/camera.h"
#include "tracker/frames/image.h"
#include "tracker/frontends/feature_input_frontend.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace api {
namespace {

// The depth scale of feature frames without depth, and of frames whose images are only recorded.
constexpr double kUnitDepthScale = 1.0;
// Passed by addFrameMonoWithFeatures, which gives no depth data. The value is therefore seen by
// the range check and the visualization, but by no depth front-end call.
constexpr double kUnsetDepthScale = -1.0;

// Internal consistency checks of this file, as reported in "x:<id>".
enum ConsistencyCheck : int {
  kMonoFeaturePointer = 473,
  kStereoFeaturePointer = 526,
  kStereoCameraIndex = 545,
  kStereoEngine = 563,
  kMonoCameraIndex = 706,
  kMonoEngine = 718,
  kInputFrameSet = 1099,
};

// Images are optional for feature frames, so a missing buffer becomes a null bitmap. Later code
// tests the bitmap pointer instead of the raw data.
std::unique_ptr<util::Bitmap> referenceOrNull(int width, int height, const std::uint8_t* data,
                                              quorlis::ColorFormat format) {
  if (!data) return nullptr;
  return util::Bitmap::createReference(width, height, format, const_cast<std::uint8_t*>(data));
}

// Fills only the first camera's pixel. The second keeps whatever tracker::Feature sets by default,
// since a mono feature has no match in another image.
tracker::Feature monoFeature(const MonoFeature& given) {
  tracker::Feature feature;
  feature.id = given.id;
  feature.pixel[0] = {given.x, given.y};
  return feature;
}

}  // namespace

void InternalAPIImplementation::addFrameFeatures(double time, int width, int height,
                                                 const MonoFeature* features,
                                                 std::size_t featureCount, int cameraIndex) {
  runInput(frameMutex, "addFrameFeatures", [&] {
    checkInput(kFrameTimeLabel, time, kInputMagnitudeLimit);
    // A null array is accepted only with a count of 0, which is how a frame without features is
    // given. The check runs before the recorder and the conversion loop read the array.
    util::checkConsistency(features != nullptr || featureCount == 0, kMonoFeaturePointer);
    const odometry::Parameters& p = debugParameters.parameters;
    if (recorder) {
      recorder->recordFeatureDepthFrame(width, height, features, featureCount, nullptr, time,
                                        kUnitDepthScale, p.odometry.recordingFps,
                                        quorlis::ColorFormat::NONE, nullptr, nullptr,
                                        quorlis::ColorFormat::NONE);
    }
    // Depth counts as aligned and takes the image size, so width and height appear twice. The
    // depth width and height are separated by time and depthScale in the parameter list; all are
    // numbers, so a wrong order would compile without an error.
    addFeatureFrame(width, height, features, featureCount, width, time, kUnitDepthScale, height,
                    nullptr, quorlis::ColorFormat::NONE, nullptr, nullptr,
                    quorlis::ColorFormat::NONE, true, cameraIndex);
  });
}

void InternalAPIImplementation::addFrameMonoWithFeatures(double time, int width, int height,
                                                         const MonoFeature* features,
                                                         std::size_t featureCount,
                                                         const std::uint8_t* imageData,
                                                         quorlis::ColorFormat imageFormat,
                                                         int cameraIndex) {
  runInput(frameMutex, "addFrameMonoWithFeatures", [&] {
    checkInput(kFrameTimeLabel, time, kInputMagnitudeLimit);
    if (recorder) {
      recorder->recordFeatureFrame(width, height, features, featureCount, imageData, time,
                                   debugParameters.parameters.odometry.recordingFps, nullptr,
                                   imageFormat);
    }
    // The image is only recorded.
    addFeatureFrame(width, height, features, featureCount, width, time, kUnsetDepthScale, height,
                    nullptr, quorlis::ColorFormat::NONE, nullptr, nullptr, imageFormat, true,
                    cameraIndex);
  });
}

void InternalAPIImplementation::addFrameFeaturesWithDepth(
    double time, int width, int height, const MonoFeature* features, std::size_t featureCount,
    const std::uint8_t* depthData, quorlis::ColorFormat depthFormat,
    const std::uint8_t* firstImage, const std::uint8_t* secondImage,
    quorlis::ColorFormat imageFormat, int cameraIndex, double depthScale) {
  runInput(frameMutex, "addFrameFeaturesWithDepth", [&] {
    checkInput(kFrameTimeLabel, time, kInputMagnitudeLimit);
    if (recorder) {
      recorder->recordFeatureDepthFrame(width, height, features, featureCount, depthData, time,
                                        depthScale, debugParameters.parameters.odometry.recordingFps,
                                        depthFormat, firstImage, secondImage, imageFormat);
    }
    // Depth has no size of its own in this call: it must cover width by height pixels and is
    // treated as aligned, so one camera describes both.
    addFeatureFrame(width, height, features, featureCount, width, time, depthScale, height,
                    depthData, depthFormat, firstImage, secondImage, imageFormat, true,
                    cameraIndex);
  });
}

void InternalAPIImplementation::addFrameMonoFeaturesWithDepth(
    double time, int width, int height, const MonoFeature* features, std::size_t featureCount,
    int depthWidth, int depthHeight, const std::uint8_t* depthData,
    quorlis::ColorFormat depthFormat, const std::uint8_t* imageData,
    quorlis::ColorFormat imageFormat, int cameraIndex, double depthScale) {
  runInput(frameMutex, "addFrameMonoFeaturesWithDepth", [&] {
    checkInput(kFrameTimeLabel, time, kInputMagnitudeLimit);
    if (recorder) {
      recorder->recordFeatureDepthFrameSized(
          width, height, features, featureCount, depthWidth, time, depthScale,
          debugParameters.parameters.odometry.recordingFps, depthHeight, depthData, depthFormat,
          imageData, imageFormat);
    }
    // This variant has its own depth size and passes false for aligned, so addFeatureFrame builds
    // a second camera for the depth. There is a single image, and the second one is null.
    addFeatureFrame(width, height, features, featureCount, depthWidth, time, depthScale,
                    depthHeight, depthData, depthFormat, imageData, nullptr, imageFormat, false,
                    cameraIndex);
  });
}

// Fills featureScratch, a member that keeps its memory from frame to frame, so steady input needs
// no new allocation. A feature with x1 10, y1 20, x2 6, y2 20 becomes pixel[0] {10, 20} and
// pixel[1] {6, 20} under the same id.
void InternalAPIImplementation::convertStereoFeatures(const StereoFeature* features,
                                                      std::size_t featureCount) {
  featureScratch.clear();
  featureScratch.reserve(featureCount);
  for (std::size_t i = 0; i < featureCount; ++i) {
    tracker::Feature feature;
    feature.id = features[i].id;
    feature.pixel[0] = {features[i].x1, features[i].y1};
    feature.pixel[1] = {features[i].x2, features[i].y2};
    featureScratch.push_back(feature);
  }
}

void InternalAPIImplementation::addFrameStereoFeatures(double time, int width, int height,
                                                       const StereoFeature* features,
                                                       std::size_t featureCount,
                                                       int cameraIndex) {
  runInput(frameMutex, "addFrameStereoFeatures", [&] {
    // Enters runInput a second time on the same mutex, as the bitmap calls do. GRAY is only a
    // filler: with both image pointers null, no bitmap is made and admitFrame does not look at the
    // format.
    addFrameStereoWithFeatures(time, width, height, features, featureCount, nullptr, nullptr,
                               quorlis::ColorFormat::GRAY, cameraIndex);
  });
}

void InternalAPIImplementation::addFrameStereoWithFeatures(
    double time, int width, int height, const StereoFeature* features, std::size_t featureCount,
    const std::uint8_t* leftData, const std::uint8_t* rightData, quorlis::ColorFormat format,
    int cameraIndex) {
  runInput(frameMutex, "addFrameStereoWithFeatures", [&] {
    checkInput(kFrameTimeLabel, time, kInputMagnitudeLimit);
    util::checkConsistency(features != nullptr || featureCount == 0, kStereoFeaturePointer);
    // Fails before the recorder runs, so features refused for this setting are not recorded.
    if (!debugParameters.parameters.tracker.useStereo) {
      util::fail("Must set parameter `useStereo: True` if using stereo input.");
    }
    // Only the features and the time are recorded here; the two images are not passed to the
    // recorder.
    if (recorder) recorder->recordStereoFeatureFrame(width, height, features, featureCount, time);
    convertStereoFeatures(features, featureCount);
    // featureScratch is passed by reference, so addStereoFeatureFrame must not refill it while it
    // works with the features.
    addStereoFeatureFrame(width, height, featureScratch, leftData, rightData, time, format,
                          cameraIndex);
  });
}

// Common path of the four mono feature calls. It admits the frame, converts the features, builds
// the cameras, runs the depth front end and hands the result to the core. Recording is left to the
// callers, because each of them records a different set of data.
void InternalAPIImplementation::addFeatureFrame(
    int width, int height, const MonoFeature* features, std::size_t featureCount,
    int depthWidth, double time, double depthScale, int depthHeight,
    const std::uint8_t* depthData, quorlis::ColorFormat depthFormat,
    const std::uint8_t* firstImage, const std::uint8_t* secondImage,
    quorlis::ColorFormat imageFormat, bool aligned, int cameraIndex) {
  util::checkConsistency(cameraIndex >= 0, kMonoCameraIndex);
  checkInput("addFrame* depthScale", depthScale, kInputMagnitudeLimit);
  const odometry::Parameters& p = debugParameters.parameters;
  // Images given with mono features are used only for the map.
  const bool useImages = p.slam.useSlam && firstImage != nullptr;
  // If SLAM is off, an image that was given is withheld from auto-exposure, and the frame is then
  // admitted by its count alone.
  if (!admitFrame(width, height, useImages ? firstImage : nullptr, imageFormat, time,
                  cameraIndex)) {
    return;
  }
  util::checkConsistency(vioCore != nullptr, kMonoEngine);

  // Converted only after admission, so skipped frames cost nothing. The buffer is shared with the
  // stereo calls, hence the clear before each use.
  featureScratch.clear();
  featureScratch.reserve(featureCount);
  for (std::size_t i = 0; i < featureCount; ++i) featureScratch.push_back(monoFeature(features[i]));

  const std::shared_ptr<const tracker::Camera> firstCamera =
      cameraForFrame(0, buildCameraDescription(width, height, 0, {}), width, height, false);
  // The depth camera's description takes its principal point from the image size, its model
  // the depth size.
  const std::shared_ptr<const tracker::Camera> depthCamera =
      aligned ? firstCamera
              : cameraForFrame(1, buildCameraDescription(width, height, 1, {}), depthWidth,
                               depthHeight, false);

  std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
  frameSet->reset(cameraIndex, frameSetConfigs.back(), time);
  // Stays empty when there is no depth, and is passed to the visualization in that state. When
  // filled, it is a header over the caller's buffer and not a copy.
  cv::Mat depthMat;
  if (depthData) {
    depthMat = cv::Mat(depthHeight, depthWidth, depthMatrixType(depthFormat),
                       const_cast<std::uint8_t*>(depthData));
  }
  if (!depthFrontend) depthFrontend = tracker::DepthFrontend::create(p);
  // Both references are made even if useImages is false, because the colour copies and the
  // visualization below use them independently of SLAM.
  std::unique_ptr<util::Bitmap> first = referenceOrNull(width, height, firstImage, imageFormat);
  std::unique_ptr<util::Bitmap> second = referenceOrNull(width, height, secondImage, imageFormat);
  const tracker::Matrix4dList& extrinsics = calibration->getAllExtrinsics();

  // Depth is used only with stereo on, since it yields a second tracker image. If either condition
  // is missing, the features alone produce one image and the second slot is cleared.
  if (depthData && p.tracker.useStereo) {
    std::unique_ptr<util::Bitmap> depth = util::Bitmap::createFromMat(depthMat);
    tracker::DepthFrontend::ImagePair images =
        useImages ? depthFrontend->processFeaturesWithDepthAndBitmaps(
                        width, height, featureScratch, firstCamera, depthScale, depthCamera,
                        *depth, *first, second.get(), aligned, extrinsics)
                  : depthFrontend->processFeaturesWithDepth(width, height, featureScratch,
                                                            firstCamera, depthScale, depthCamera,
                                                            *depth, aligned, extrinsics);
    if (copyColorFrames) {
      // Each colour copy is attached only if its image was given, so a tracker image can be left
      // without shared colour data.
      if (first) images.first->setSharedData(copyAsColorFrame(*first, imageFormat));
      if (second) images.second->setSharedData(copyAsColorFrame(*second, imageFormat));
    }
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
  } else {
    frameSet->images[0] =
        depthFrontend->processFeatures(width, height, featureScratch, firstCamera, extrinsics);
    frameSet->images[1].reset();
  }
  if (visualizationEnabled) {
    if (!visualizationHelper) resetVisualizationHelper(width, height);
    // Runs after the tracker images were moved away, which is fine because it reads only the input
    // references and the depth matrix. Both image pointers may be null.
    frameSet->debugRecord = visualizationHelper->visualizeFeatures(depthMat, aligned, first.get(),
                                                                   second.get(), depthScale);
  }
  finishFrameSet(frameSet);
  vioCore->addFrames(frameSet);
  vioCore->processOutputs();
}

void InternalAPIImplementation::addStereoFeatureFrame(
    int width, int height, const std::vector<tracker::Feature>& features,
    const std::uint8_t* leftData, const std::uint8_t* rightData, double time,
    quorlis::ColorFormat format, int cameraIndex) {
  util::checkConsistency(cameraIndex >= 0, kStereoCameraIndex);
  std::unique_ptr<util::Bitmap> left = referenceOrNull(width, height, leftData, format);
  std::unique_ptr<util::Bitmap> right = referenceOrNull(width, height, rightData, format);
  const odometry::Parameters& p = debugParameters.parameters;
  // The left image goes to auto-exposure whether or not SLAM is on, unlike in addFeatureFrame. A
  // null leftData skips the exposure step.
  if (!admitFrame(width, height, leftData, format, time, cameraIndex)) return;
  util::checkConsistency(vioCore != nullptr, kStereoEngine);

  if (visualizationEnabled && !visualizationHelper) resetVisualizationHelper(width, height);
  if (!depthFrontend) depthFrontend = tracker::DepthFrontend::create(p);
  std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
  frameSet->reset(cameraIndex, frameSetConfigs.back(), time);
  const std::shared_ptr<const tracker::Camera> firstCamera =
      cameraForFrame(0, buildCameraDescription(width, height, 0, {}), width, height, false);
  // Both cameras use the same image size, because a stereo feature frame has one width and height
  // for both sides. Slot 1 selects the second camera's calibration.
  const std::shared_ptr<const tracker::Camera> secondCamera =
      cameraForFrame(1, buildCameraDescription(width, height, 1, {}), width, height, false);
  // Features are enough to build both tracker images. The bitmaps are extras, passed as pointers
  // that may be null.
  tracker::DepthFrontend::ImagePair images = depthFrontend->processStereoFeatures(
      width, height, features, firstCamera, secondCamera, left.get(), right.get(),
      calibration->getAllExtrinsics());
  // Colour data is attached only when both sides have an image; a single one is left out. The
  // stereo view is nested inside because it reuses these shared copies, so it needs
  // copyColorFrames as well as both images.
  if (copyColorFrames && left && right) {
    images.first->setSharedData(copyAsColorFrame(*left, format));
    images.second->setSharedData(copyAsColorFrame(*right, format));
    if (visualizationEnabled) {
      frameSet->debugRecord = visualizationHelper->visualizeStereo(images.first->getSharedData(),
                                                                   images.second->getSharedData());
    }
  }
  // Moved only now, since the visualization above reads the shared data through both images.
  frameSet->images[0] = std::move(images.first);
  frameSet->images[1] = std::move(images.second);
  finishFrameSet(frameSet);
  vioCore->addFrames(frameSet);
  vioCore->processOutputs();
}

void InternalAPIImplementation::addFrameSetEncoded(const InputFrameSet* input) {
  runInput(frameMutex, "addFrameSetEncoded", [&] {
    // Must come first, as the time check on the next line already dereferences input.
    util::checkConsistency(input != nullptr, kInputFrameSet);
    checkInput(kFrameTimeLabel, input->time, kInputMagnitudeLimit);
    // The recording writes these per frame; a non-finite one would be read back as null.
    for (std::size_t i = 0; i < input->frameCount; ++i) {
      const InputFrame& frame = input->frames[i];
      // The whole set is checked before any of it is recorded, so one bad value in the last frame
      // keeps the entire set out of the recording.
      checkInput("addFrameSetEncoded depthScale", frame.depthScale, kInputMagnitudeLimit);
      checkInput("addFrameSetEncoded exposureTime", frame.exposureTime, kInputMagnitudeLimit);
      checkInput("addFrameSetEncoded gain", frame.gain, kInputMagnitudeLimit);
    }
    const odometry::Parameters& p = debugParameters.parameters;
    if (recorder) recorder->recordEncodedFrames(input, p.odometry.recordingFps);
    bool encoded = false;
    bool exposureGiven = false;
    for (std::size_t i = 0; i < input->frameCount; ++i) {
      const InputFrame& frame = input->frames[i];
      // One encoded frame marks the whole set as encoded. The loop still goes on, so a raw colour
      // frame in the same set can update auto-exposure.
      if (frame.colorFormat == quorlis::ColorFormat::ENCODED) {
        encoded = true;
      } else if (autoExposure && !exposureGiven && !frame.isDepth) {
        // Only the first raw frame that is not depth is used, so a set of depth, left and right
        // updates the exposure once, from left. The frame's own stride, exposure time and gain are
        // passed here, which admitFrame cannot supply.
        autoExposure->update(frame.width, frame.height, frame.data, frame.colorFormat, frame.stride,
                             input->time, frame.exposureTime, frame.gain, input->index);
        exposureGiven = true;
      }
    }
    // Encoded video is only recorded.
    if (encoded) return;
    // Repeats the counting rule of admitFrame on the same counter, one step per set and not per
    // frame. The wait for exposure to converge is not applied here.
    ++frameCounter;
    if (debugParameters.recordingOnly || frameCounter < p.odometry.firstProcessedFrame) return;
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    // The set keeps its given frames together with the newest entry of frameSetConfigs, then goes
    // through processInputFrameSet instead of being turned into tracker images here.
    frameSet->setInputFrames(*input, frameSetConfigs.back(), p.tracker.useStereo ? -1 : 1);
    processInputFrameSet(frameSet, true);
  });
}

}  // namespace api
