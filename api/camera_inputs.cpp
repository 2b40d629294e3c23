// Camera frames given as raw buffers: recording, auto-exposure, frame counting, then either pooled
// copies through the frame-set processing, or tracker images made here and handed on directly.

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
#include "quorlis/bitmap.h"
#include "tracker/frames/image.h"
#include "tracker/frontends/frontend_tracker.h"
#include "tracker/frontends/legacy_tracker.h"
#include "tracker/frontends/rgbd_frontend.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace api {
namespace {

// Internal consistency checks of this file, as reported in "x:<id>".
enum ConsistencyCheck : int {
  kRgbdEngine = 895,
  kMonoEngine = 1643,
};

// The bitmap is described by width, height and format alone, with no row stride, so the rows in
// data must follow the layout that createReference assumes for that format. The const_cast is
// needed because a mutable pointer is handed over while the public calls take const data.
std::unique_ptr<util::Bitmap> referenceBitmap(int width, int height, const std::uint8_t* data,
                                              quorlis::ColorFormat format) {
  return util::Bitmap::createReference(width, height, format, const_cast<std::uint8_t*>(data));
}

// The time, size and camera index of a frame, checked before anything is recorded, and the
// tracker's image formats: it reads 8-bit images, grey or colour (turned grey on the way). Any
// other format would fail later on the processing thread, out of the caller's reach, so the frame
// call refuses it; a recording-only engine takes every format with a pixel layout.
void checkFrameInput(const char* operation, double time, int width, int height,
                     quorlis::ColorFormat format, int cameraIndex, bool tracked) {
  // These checks come first in the raw-buffer calls, ahead of the recorder and of admitFrame, so a
  // refused frame is neither written to the recording nor added to frameCounter.
  checkInput(kFrameTimeLabel, time, kInputMagnitudeLimit);
  checkFrameSize(operation, width, height);
  checkCameraIndex(operation, cameraIndex);
  // Callers pass vioCore != nullptr as tracked. Without a core there is no tracker to protect, so
  // GRAY16, FLOAT32 and YUYV frames go on to the recorder.
  if (!tracked) return;
  switch (format) {
    case quorlis::ColorFormat::GRAY16:
    case quorlis::ColorFormat::FLOAT32:
    case quorlis::ColorFormat::YUYV:
      util::fail("Got image color format %d, which the tracker cannot take (%s).",
                 static_cast<int>(format), operation);
    default:
      // Formats without a pixel layout fail when the bitmap is made.
      return;
  }
}

std::unique_ptr<util::Allocator<util::Bitmap>> makeCopyPool(const char* name, int width,
                                                            int height,
                                                            quorlis::ColorFormat format) {
  // The lambda captures the size and format by value because the pool keeps it after this call has
  // returned. Bitmaps are therefore made in the size of the frame that first needed the pool, and
  // copyFrame adapts them when a later frame differs.
  return std::make_unique<util::Allocator<util::Bitmap>>(
      [width, height, format] { return util::Bitmap::createZeroed(width, height, format); }, name,
      0);
}

}  // namespace

// Maps a depth format to the single-channel OpenCV type used to wrap the buffer: GRAY becomes
// 8-bit and GRAY16 becomes 16-bit unsigned. Everything else fails, FLOAT32 included, because a
// matrix with the wrong element size would misread every row after the first.
int depthMatrixType(quorlis::ColorFormat depthFormat) {
  switch (depthFormat) {
    case quorlis::ColorFormat::GRAY:
      return CV_8UC1;
    case quorlis::ColorFormat::GRAY16:
      return CV_16UC1;
    default:
      util::fail("Unsupported depth format %d", static_cast<int>(depthFormat));
  }
}

void InternalAPIImplementation::addFrameMono(double time, int width, int height,
                                             const std::uint8_t* data, quorlis::ColorFormat format,
                                             int cameraIndex) {
  runInput(frameMutex, "addFrameMono", [&] {
    checkFrameInput("addFrameMono", time, width, height, format, cameraIndex, vioCore != nullptr);
    std::unique_ptr<util::Bitmap> bitmap = referenceBitmap(width, height, data, format);
    // Default CameraParameters are all -1, so the intrinsics come from the calibration. The final
    // true is the rebuild flag that addFrame hands to cameraForFrame; the stereo and depth paths
    // pass false there.
    addFrame(time, *bitmap, format, CameraParameters{}, cameraIndex, true);
  });
}

void InternalAPIImplementation::addFrameMonoWithParameters(double time,
                                                           const CameraParameters* parameters,
                                                           int width, int height,
                                                           const std::uint8_t* data,
                                                           quorlis::ColorFormat format,
                                                           int cameraIndex) {
  runInput(frameMutex, "addFrameMonoWithParameters", [&] {
    checkFrameInput("addFrameMonoWithParameters", time, width, height, format, cameraIndex,
                    vioCore != nullptr);
    std::unique_ptr<util::Bitmap> bitmap = referenceBitmap(width, height, data, format);
    // A null pointer is allowed and gives the same result as addFrameMono. Otherwise the struct is
    // copied by value, so the caller's object is not changed by later steps.
    addFrame(time, *bitmap, format, parameters ? *parameters : CameraParameters{}, cameraIndex,
             true);
  });
}

void InternalAPIImplementation::addFrameStereo(double time, int width, int height,
                                               const std::uint8_t* leftData,
                                               const std::uint8_t* rightData,
                                               quorlis::ColorFormat format, int cameraIndex) {
  runInput(frameMutex, "addFrameStereo", [&] {
    checkFrameInput("addFrameStereo", time, width, height, format, cameraIndex, vioCore != nullptr);
    std::unique_ptr<util::Bitmap> left = referenceBitmap(width, height, leftData, format);
    std::unique_ptr<util::Bitmap> right = referenceBitmap(width, height, rightData, format);
    // One timestamp serves both images. Both bitmaps were built from the same width, height and
    // format, so the pair matches in size by construction.
    addStereoFrames(time, time, *left, *right, format, CameraParameters{}, CameraParameters{},
                    cameraIndex);
  });
}

void InternalAPIImplementation::addFrameRGBD(double time, int width, int height,
                                             const std::uint8_t* colorData,
                                             const std::uint8_t* depthData,
                                             quorlis::ColorFormat colorFormat,
                                             quorlis::ColorFormat depthFormat, int cameraIndex,
                                             double depthScale) {
  runInput(frameMutex, "addFrameRGBD", [&] {
    checkFrameInput("addFrameRGBD", time, width, height, colorFormat, cameraIndex,
                    vioCore != nullptr);
    // Colour and depth share one size here and count as aligned. Mind the order of the last
    // arguments: the public calls take cameraIndex before depthScale, the helper takes depthScale
    // first. Both are numbers that convert implicitly, so a swap would still compile.
    addFrameRGBDMaybeAligned(time, width, height, width, height, colorData, depthData, colorFormat,
                             depthFormat, depthScale, cameraIndex, true);
  });
}

void InternalAPIImplementation::addFrameRGBDSized(double time, int colorWidth, int colorHeight,
                                                  int depthWidth, int depthHeight,
                                                  const std::uint8_t* colorData,
                                                  const std::uint8_t* depthData,
                                                  quorlis::ColorFormat colorFormat,
                                                  quorlis::ColorFormat depthFormat,
                                                  int cameraIndex, double depthScale) {
  runInput(frameMutex, "addFrameRGBDSized", [&] {
    checkFrameInput("addFrameRGBDSized", time, colorWidth, colorHeight, colorFormat, cameraIndex,
                    vioCore != nullptr);
    // checkFrameInput has seen only the colour size, so the depth size needs its own check before
    // it is used to wrap the depth buffer.
    checkFrameSize("addFrameRGBDSized", depthWidth, depthHeight);
    // The sizes may differ, yet the frames are still passed as aligned. A 1280x720 colour image
    // with 640x360 depth therefore gets no separate depth camera; only addFrameRGBDUnaligned asks
    // for one.
    addFrameRGBDMaybeAligned(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData,
                             depthData, colorFormat, depthFormat, depthScale, cameraIndex, true);
  });
}

void InternalAPIImplementation::addFrameRGBDUnaligned(double time, int colorWidth,
                                                      int colorHeight, int depthWidth,
                                                      int depthHeight,
                                                      const std::uint8_t* colorData,
                                                      const std::uint8_t* depthData,
                                                      quorlis::ColorFormat colorFormat,
                                                      quorlis::ColorFormat depthFormat,
                                                      int cameraIndex, double depthScale) {
  runInput(frameMutex, "addFrameRGBDUnaligned", [&] {
    checkFrameInput("addFrameRGBDUnaligned", time, colorWidth, colorHeight, colorFormat,
                    cameraIndex, vioCore != nullptr);
    checkFrameSize("addFrameRGBDUnaligned", depthWidth, depthHeight);
    // Passing false for aligned makes the helper build a camera for slot 1 from the depth size and
    // give it to the depth front end. The flag is also written to the recording.
    addFrameRGBDMaybeAligned(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData,
                             depthData, colorFormat, depthFormat, depthScale, cameraIndex, false);
  });
}

void InternalAPIImplementation::addFrameMonoFromBitmap(double time, const quorlis::Bitmap& bitmap,
                                                       int cameraIndex) {
  // addFrameMono calls runInput again with the same mutex on the same thread, so runInput has to
  // accept nested entry. The size is checked here as well, so that a failure names this call and
  // not the inner one.
  runInput(frameMutex, "addFrameMonoFromBitmap", [&] {
    checkFrameSize("addFrameMonoFromBitmap", bitmap.getWidth(), bitmap.getHeight());
    addFrameMono(time, bitmap.getWidth(), bitmap.getHeight(), bitmap.getDataRO(),
                 bitmap.getColorFormat(), cameraIndex);
  });
}

void InternalAPIImplementation::addFrameStereoFromBitmaps(double time, const quorlis::Bitmap& left,
                                                          const quorlis::Bitmap& right,
                                                          int cameraIndex) {
  runInput(frameMutex, "addFrameStereoFromBitmaps", [&] {
    checkFrameSize("addFrameStereoFromBitmaps", left.getWidth(), left.getHeight());
    // Only the left bitmap's size and format are passed on, so the right one must match or its
    // buffer would be read with the wrong layout. For example, with a grey 640x480 left and
    // 640x400 right, 307200 bytes would be read from a buffer holding 256000.
    if (left.getColorFormat() != right.getColorFormat() || left.getWidth() != right.getWidth() ||
        left.getHeight() != right.getHeight()) {
      util::fail(
          "Got a left %dx%d bitmap of color format %d and a right %dx%d one of format %d; a "
          "stereo pair needs one size and format (addFrameStereoFromBitmaps).",
          left.getWidth(), left.getHeight(), static_cast<int>(left.getColorFormat()),
          right.getWidth(), right.getHeight(), static_cast<int>(right.getColorFormat()));
    }
    addFrameStereo(time, left.getWidth(), left.getHeight(), left.getDataRO(), right.getDataRO(),
                   left.getColorFormat(), cameraIndex);
  });
}

// Decides whether a frame goes on to the tracker, and has side effects: it feeds auto-exposure and
// advances frameCounter. It must be called once per frame. Callers record before calling it, so a
// recording also holds the frames that are turned away here.
bool InternalAPIImplementation::admitFrame(int width, int height, const std::uint8_t* pixels,
                                           quorlis::ColorFormat format, double time,
                                           int cameraIndex) {
  const odometry::Parameters& parameters = debugParameters.parameters;
  // Pixels may be null, as for feature frames without an image. Such frames skip both the exposure
  // update and the wait for convergence.
  if (autoExposure && pixels) {
    // No stride, exposure time or gain is known for these frames, so zeros are passed in the
    // places where addFrameSetEncoded gives the values of its input frame.
    autoExposure->update(width, height, pixels, format, 0, time, 0.0f, 0.0f, cameraIndex);
    // Returning before the increment means that frames spent waiting for exposure do not use up
    // the count towards firstProcessedFrame.
    if (parameters.odometry.aeWaitForConvergence && !autoExposure->isConverged()) return false;
  }
  // Counting comes before the comparison, and recording-only frames are counted too. With
  // firstProcessedFrame at 3, the frames that bring the counter to 1 and 2 are refused and the one
  // that brings it to 3 is the first to pass.
  ++frameCounter;
  return !debugParameters.recordingOnly && frameCounter >= parameters.odometry.firstProcessedFrame;
}

// Gives a bitmap with its own pixels. The source usually only refers to the caller's buffer, which
// the caller may reuse once the frame call returns, while the copy lives as long as its shared
// pointer is held.
std::shared_ptr<util::Bitmap> InternalAPIImplementation::copyFrame(
    util::Allocator<util::Bitmap>& pool, const util::Bitmap& source) {
  std::shared_ptr<util::Bitmap> copy = pool.next();
  // Reallocates when the pooled bitmap has another size or type.
  source.getMatConst().copyTo(copy->getMat());
  return copy;
}

void InternalAPIImplementation::resetVisualizationHelper(int width, int height) {
  // The helper gets a pointer to the parameters, not a copy, so debugParameters must stay in place
  // while the helper uses it. Callers make the helper only when none exists, so it keeps the size
  // of the first frame shown, even if later frames are larger or smaller.
  visualizationHelper = makeVisualizationHelper(width, height, &debugParameters.parameters);
}

std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>>
InternalAPIImplementation::createFrontendImages(util::Bitmap& first, util::Bitmap* second,
                                                std::shared_ptr<const tracker::Camera> firstCamera,
                                                std::shared_ptr<const tracker::Camera> secondCamera) {
  // Colour input stops here with an error, before the front end is created. Unlike the legacy
  // tracker's path, this one checks the channel count itself.
  if (first.channels() != 1) util::fail("Frontend tracker requires single-channel images");
  if (!frontendTracker) {
    // The move gives frontend away, so this must happen only once; the null check on
    // frontendTracker guarantees that. After the first image, the member frontend no longer holds
    // a usable object.
    frontendTracker =
        tracker::FrontendTracker::create(std::move(frontend), debugParameters.parameters);
  }
  const tracker::Matrix4dList& extrinsics = calibration->getAllExtrinsics();
  std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> images;
  // Index 0 is the first camera and index 1 the second, matching the slots used with
  // cameraForFrame and the places in FrameSet::images. For mono input second is null and
  // images.second stays null.
  images.first = frontendTracker->createImage(first, firstCamera, 0, extrinsics);
  if (second) images.second = frontendTracker->createImage(*second, secondCamera, 1, extrinsics);
  return images;
}

void InternalAPIImplementation::addFrame(double time, util::Bitmap& bitmap,
                                         quorlis::ColorFormat format, CameraParameters parameters,
                                         int cameraIndex, bool rebuild) {
  // Recording comes before admission, so frames skipped while exposure settles, or before
  // firstProcessedFrame, are still in the recording.
  if (recorder) recordFrames(&parameters, nullptr, &bitmap, nullptr, format, time);
  const int width = bitmap.getWidth();
  const int height = bitmap.getHeight();
  if (!admitFrame(width, height, bitmap.getDataRO(), format, time, cameraIndex)) return;
  // An admitted frame is one meant for tracking, so an engine must exist from here on. The check
  // reports a numbered error instead of letting the code below dereference a null vioCore.
  util::checkConsistency(vioCore != nullptr, kMonoEngine);
  const odometry::Parameters& p = debugParameters.parameters;

  if (!p.slam.directFrameTracking) {
    if (!frameCopyPool) frameCopyPool = makeCopyPool("API copy addFrame()", width, height, format);
    // One scratch set is reused for every pooled frame. A stereo or depth frame may have left it
    // with two entries, so it is resized each time before entry 0 is filled.
    scratchFrameSet.resize(1);
    scratchFrameSet.reset(cameraIndex, nullptr, time);
    tracker::CameraFrame& frame = *scratchFrameSet.frames[0];
    frame.setReady(true);
    frame.bitmap = copyFrame(*frameCopyPool, bitmap);
    addFrameSet(scratchFrameSet);
    return;
  }

  const std::shared_ptr<const tracker::Camera> camera =
      cameraForFrame(0, buildCameraDescription(width, height, 0, parameters), width, height,
                     rebuild);
  // Direct path: the frame set comes from a pool and is reset with the newest entry of
  // frameSetConfigs, so that list must not be empty. The pooled-copy path above passes no
  // configuration.
  std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
  frameSet->reset(cameraIndex, frameSetConfigs.back(), time);
  // With a front end, createFrontendImages builds the image and accepts single-channel input only.
  // Otherwise the legacy tracker does it. Both get camera slot 0 and the full list of extrinsics.
  std::unique_ptr<tracker::Image> image =
      hasFrontend ? createFrontendImages(bitmap, nullptr, camera, nullptr).first
                  : legacyTracker->createImage(bitmap, camera, 0, calibration->getAllExtrinsics());
  if (copyColorFrames) image->setSharedData(copyAsColorFrame(bitmap, format));
  if (visualizationEnabled) {
    if (!visualizationHelper) resetVisualizationHelper(width, height);
    // When rectification is on, the picture shown is the tracker image's own bitmap, so that it
    // matches what is tracked; otherwise it is the input. This has to run before image is moved
    // into the frame set below.
    std::shared_ptr<util::Bitmap> color = p.tracker.rectifyFrames
                                              ? copyAsColorFrame(image->getBitmap(), format)
                                              : copyAsColorFrame(bitmap, format);
    frameSet->debugRecord = visualizationHelper->visualizeMono(color);
  }
  frameSet->images[0] = std::move(image);
  // Frame sets are reused, so the second slot is cleared to make sure a mono frame carries no
  // image of an earlier pair.
  frameSet->images[1].reset();
  finishFrameSet(frameSet);
  vioCore->addFrames(frameSet);
  vioCore->processOutputs();
}

void InternalAPIImplementation::addStereoFrames(double leftTime, double, util::Bitmap& left,
                                                util::Bitmap& right, quorlis::ColorFormat format,
                                                CameraParameters leftParameters,
                                                CameraParameters rightParameters,
                                                int cameraIndex) {
  const odometry::Parameters& p = debugParameters.parameters;
  // Checked ahead of the recorder, so a pair refused for this setting leaves no trace in the
  // recording. The second time argument is unnamed and ignored: both images carry leftTime.
  if (!p.tracker.useStereo) {
    util::fail("Must set parameter `useStereo: True` if using stereo input.");
  }
  if (recorder) recordFrames(&leftParameters, &rightParameters, &left, &right, format, leftTime);
  // Only the left image drives auto-exposure, and the pair counts as one frame.
  if (!admitFrame(left.getWidth(), left.getHeight(), left.getDataRO(), format, leftTime,
                  cameraIndex)) {
    return;
  }

  const std::shared_ptr<const tracker::Camera> leftCamera = cameraForFrame(
      0, buildCameraDescription(left.getWidth(), left.getHeight(), 0, leftParameters),
      left.getWidth(), left.getHeight(), false);
  const std::shared_ptr<const tracker::Camera> rightCamera = cameraForFrame(
      1, buildCameraDescription(right.getWidth(), right.getHeight(), 1, rightParameters),
      right.getWidth(), right.getHeight(), false);

  if (!p.slam.directFrameTracking) {
    // One pool serves both sides because the pair shares a size and format. It is the same member
    // that addFrame uses, so whichever call comes first decides the pool's name and initial bitmap
    // size.
    if (!frameCopyPool) {
      frameCopyPool = makeCopyPool("API copy addStereoFrames()", left.getWidth(),
                                   left.getHeight(), format);
    }
    scratchFrameSet.resize(2);
    scratchFrameSet.reset(cameraIndex, nullptr, leftTime);
    scratchFrameSet.frames[0]->setReady(true);
    scratchFrameSet.frames[1]->setReady(true);
    scratchFrameSet.frames[0]->bitmap = copyFrame(*frameCopyPool, left);
    scratchFrameSet.frames[1]->bitmap = copyFrame(*frameCopyPool, right);
    addFrameSet(scratchFrameSet);
    return;
  }

  std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
  frameSet->reset(cameraIndex, frameSetConfigs.back(), leftTime);
  std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> images =
      hasFrontend ? createFrontendImages(left, &right, leftCamera, rightCamera)
                  : legacyTracker->createImagePair(left, right, leftCamera, rightCamera,
                                                   calibration->getAllExtrinsics());
  // The colour copies are made once and shared: the tracker images and the visualization can hold
  // the same bitmaps. If neither wants them, no copy is made at all.
  if (visualizationEnabled || copyColorFrames) {
    const bool rectified = p.tracker.rectifyFrames;
    std::shared_ptr<util::Bitmap> leftColor =
        copyAsColorFrame(rectified ? images.first->getBitmap() : left, format);
    std::shared_ptr<util::Bitmap> rightColor =
        copyAsColorFrame(rectified ? images.second->getBitmap() : right, format);
    if (copyColorFrames) {
      images.first->setSharedData(leftColor);
      images.second->setSharedData(rightColor);
    }
    if (visualizationEnabled) {
      if (!visualizationHelper) resetVisualizationHelper(left.getWidth(), left.getHeight());
      frameSet->debugRecord = visualizationHelper->visualizeStereo(leftColor, rightColor);
    }
  }
  // The moves come last because the code above still reads the bitmaps of both images. After them,
  // images holds only null pointers.
  frameSet->images[0] = std::move(images.first);
  frameSet->images[1] = std::move(images.second);
  finishFrameSet(frameSet);
  vioCore->addFrames(frameSet);
  vioCore->processOutputs();
}

void InternalAPIImplementation::addFrameRGBDMaybeAligned(
    double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
    const std::uint8_t* colorData, const std::uint8_t* depthData, quorlis::ColorFormat colorFormat,
    quorlis::ColorFormat depthFormat, double depthScale, int cameraIndex, bool aligned) {
  checkInput("addFrame* depthScale", depthScale, kInputMagnitudeLimit);
  // Worked out before recording, although it is first needed further down, so that an unsupported
  // depth format fails while nothing has been written.
  const int depthType = depthMatrixType(depthFormat);
  const odometry::Parameters& p = debugParameters.parameters;
  if (recorder) {
    recorder->recordRgbdFrame(colorWidth, colorHeight, depthWidth, depthHeight, colorData, time,
                              depthScale, p.odometry.recordingFps, depthData, colorFormat,
                              depthFormat, aligned);
  }
  if (!admitFrame(colorWidth, colorHeight, colorData, colorFormat, time, cameraIndex)) return;
  util::checkConsistency(vioCore != nullptr, kRgbdEngine);

  std::unique_ptr<util::Bitmap> color =
      referenceBitmap(colorWidth, colorHeight, colorData, colorFormat);
  const std::shared_ptr<const tracker::Camera> colorCamera = cameraForFrame(
      0, buildCameraDescription(colorWidth, colorHeight, 0, {}), colorWidth, colorHeight, false);
  // cv::Mat takes rows before columns, hence height first. It is only a header over the caller's
  // memory with tightly packed rows: 640 GRAY16 pixels take 1280 bytes per row. It stays valid
  // only as long as depthData does.
  const cv::Mat depthMat(depthHeight, depthWidth, depthType, const_cast<std::uint8_t*>(depthData));

  // Pooled copies are used only when stereo is on as well. With useStereo off, the frame takes the
  // direct path below even if directFrameTracking is off, and depth is left out of tracking.
  if (!p.slam.directFrameTracking && p.tracker.useStereo) {
    // Colour and depth need separate pools since their formats differ. The two are made together,
    // so testing colorCopyPool covers both. The assignment to frameCopyPool replaces a pool that a
    // mono or stereo frame may have made earlier.
    if (!colorCopyPool) {
      colorCopyPool = makeCopyPool("API copy color addFrameRGBDMaybeAligned()", colorWidth,
                                   colorHeight, colorFormat);
      frameCopyPool = makeCopyPool("API copy depth addFrameRGBDMaybeAligned()", depthWidth,
                                   depthHeight, depthFormat);
    }
    scratchFrameSet.resize(2);
    scratchFrameSet.reset(cameraIndex, nullptr, time);
    tracker::CameraFrame& colorFrame = *scratchFrameSet.frames[0];
    tracker::CameraFrame& depthFrame = *scratchFrameSet.frames[1];
    colorFrame.setReady(true);
    depthFrame.setReady(true);
    colorFrame.bitmap = copyFrame(*colorCopyPool, *color);
    depthFrame.bitmap = frameCopyPool->next();
    // Copied straight from the matrix header, as no bitmap wraps the depth here. copyTo
    // reallocates the target if its size or type differs, so a pooled bitmap from a frame of
    // another size still works.
    depthMat.copyTo(depthFrame.bitmap->getMat());
    // addFrameSet receives nothing but the set, so the depth mark and the scale have to travel
    // with the frame itself.
    depthFrame.setDepth(true);
    depthFrame.setDepthScale(depthScale);
    addFrameSet(scratchFrameSet);
    return;
  }

  std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
  frameSet->reset(cameraIndex, frameSetConfigs.back(), time);
  if (visualizationEnabled && !visualizationHelper) {
    resetVisualizationHelper(colorWidth, colorHeight);
  }
  const tracker::Matrix4dList& extrinsics = calibration->getAllExtrinsics();
  if (p.tracker.useStereo) {
    // The front end is created on the first depth frame and then kept. The current extrinsics are
    // passed again with each process call.
    if (!rgbdFrontend) rgbdFrontend = tracker::RgbdFrontend::create(p, extrinsics);
    std::shared_ptr<const tracker::Camera> depthCamera;
    // For aligned frames depthCamera stays null and is passed on that way; colour and depth then
    // share the colour camera's geometry.
    if (!aligned) {
      depthCamera = cameraForFrame(1, buildCameraDescription(depthWidth, depthHeight, 1, {}),
                                   depthWidth, depthHeight, false);
    }
    std::unique_ptr<util::Bitmap> depth = util::Bitmap::createFromMat(depthMat);
    tracker::RgbdFrontend::ImagePair images =
        rgbdFrontend->process(colorCamera, *color, depthCamera, *depth, depthScale, extrinsics);
    if (copyColorFrames) {
      images.first->setSharedData(copyAsColorFrame(
          p.tracker.rectifyFrames ? images.first->getBitmap() : *color, colorFormat));
    }
    if (visualizationEnabled) {
      // The raw colour frame is shown only if colour copies are on and rectification is off. In
      // the other three combinations the bitmap of the tracker's first image is shown.
      std::shared_ptr<util::Bitmap> shown =
          copyColorFrames && !p.tracker.rectifyFrames
              ? copyAsColorFrame(*color, colorFormat)
              : copyAsColorFrame(images.first->getBitmap(), colorFormat);
      frameSet->debugRecord =
          visualizationHelper->visualizeRgbd(shown->getMatConst(), depthMat, aligned, depthScale);
    }
    frameSet->images[0] = std::move(images.first);
    frameSet->images[1] = std::move(images.second);
  } else {
    // Without stereo only the colour image is tracked. The depth has already gone to the recorder
    // if there is one, but it reaches neither the frame set nor the visualization.
    frameSet->images[0] = legacyTracker->createImage(*color, colorCamera, 0, extrinsics);
    frameSet->images[1].reset();
  }
  finishFrameSet(frameSet);
  vioCore->addFrames(frameSet);
  vioCore->processOutputs();
}

}  // namespace api
