// Completing a frame set (timestamp check, frames of tracker images, camera layout, resolution
// check, output cameras, depth frame, frame-set callback) and handing it to the engine adapter.

#include <cstdio>
#include <memory>
#include <utility>

#include <Eigen/Core>

#include "api/auto_exposure.h"
#include "api/calibration_view.h"
#include "api/input_validation.h"
#include "api/internal_api_implementation.h"
#include "api/session_recorder.h"
#include "api/vio_core.h"
#include "api/visualization_helper.h"
#include "camera/camera.h"
#include "camera/public_camera.h"
#include "tracker/blocks/image_undistorter.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/image.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace api {
namespace {

// Internal consistency checks of this file, as reported in "x:<id>".
enum ConsistencyCheck : int {
  kOutputCameraSlotForImage = 386,
  kFrameCameraForSourceIndex = 398,
  kOutputCameraForSourceIndex = 399,
  kFrameCameraForDepth = 409,
  kOutputCameraForDepth = 410,
  kEngineForFrameSet = 1100,
  kRecorderForFrames = 1826,
  kFirstParameters = 1837,
  kFirstBitmap = 1847,
  kSecondParameters = 1849,
};

// T' = [R 0; 0 1] T: the camera's built-in rotation applied on the left.
Eigen::Matrix4d rotated(const Eigen::Matrix4d& transform, const tracker::Camera& camera) {
  Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
  turn.topLeftCorner<3, 3>() = camera.getRotation();
  return turn * transform;
}

// Whether any frame of a layout that expects caller features carries one.
bool lacksGivenFeatures(const tracker::FrameSet& frameSet) {
  const tracker::FrameSetConfig& layout = *frameSet.config;
  if (layout.featureCamera < 0 && layout.depthFeatureCamera < 0) return false;
  for (const auto& frame : frameSet.frames) {
    if (!frame->monoFeatures.empty()) return false;
  }
  return true;
}

}  // namespace

void InternalAPIImplementation::finishFrameSet(std::shared_ptr<tracker::FrameSet>& frameSet) {
  checkInput(kFrameTimeLabel, frameSet->time, kInputMagnitudeLimit);

  if (frameSet->images[0]) {
    const std::size_t count = frameSet->images[1] ? 2 : 1;
    frameSet->resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const tracker::Image& image = *frameSet->images[i];
      tracker::CameraFrame& frame = *frameSet->frames[i];
      frame.setReady(true);
      frame.camera = image.getCamera();
      frame.setWidth(image.width());
      frame.setHeight(image.height());
    }
  }

  // A published layout never changes: rebuild a fresh copy of the latest one for this frame set
  // and keep it as the latest when the frames showed something new.
  std::shared_ptr<tracker::FrameSetConfig> layout = frameSetConfigs.back()->clone();
  layout->rebuild(*frameSet, calibration->getFrameToCameraIndices(),
                  calibration->getAllExtrinsics(), calibration->getRollingShutters(),
                  debugParameters.parameters);
  frameSet->config = layout;
  if (!layout->equals(*frameSetConfigs.back())) {
    layout->onReplaced(*frameSetConfigs.back());
    frameSetConfigs.push_back(layout);
  }

  for (std::size_t p = 0; p < frameSet->frames.size(); ++p) {
    const tracker::CameraFrame& frame = *frameSet->frames[p];
    if (!frame.isUndistorted()) calibration->checkFrameResolution(p, frame.width(), frame.height());
  }

  if (debugParameters.parameters.tracker.rectifyFrames) updateOutputCameras(*frameSet);
  attachDepthFrame(*frameSet);

  if (frameSetCallback) frameSetCallback(frameSet);
}

void InternalAPIImplementation::updateOutputCameras(const tracker::FrameSet& frameSet) {
  bool changed = false;
  auto fill = [&](std::size_t slot, std::shared_ptr<const tracker::Camera> camera) {
    cameras.outputCameras[slot] = std::make_shared<InternalAPI::CameraImpl>(camera);
    cameras.cameraToOutput[slot] = rotated(cameras.cameraToOutput[slot], *camera);
    changed = true;
  };
  if (frameSet.images[0]) {
    for (std::size_t s = 0; s < cameras.frameCameras.size() && s < frameSet.images.size(); ++s) {
      if (!frameSet.images[s]) continue;
      util::checkConsistency(s < cameras.outputCameras.size(), kOutputCameraSlotForImage);
      if (!cameras.outputCameras[s]) fill(s, frameSet.images[s]->getCamera());
    }
  } else {
    for (const auto& frame : frameSet.frames) {
      const int source = frame->sourceIndex();
      if (source >= 0) {
        const std::size_t r = static_cast<std::size_t>(source);
        util::checkConsistency(r < cameras.frameCameras.size(), kFrameCameraForSourceIndex);
        util::checkConsistency(r < cameras.outputCameras.size(), kOutputCameraForSourceIndex);
        if (!cameras.outputCameras[r] && frame->camera) fill(r, frame->camera);
      } else if (frame->isDepth()) {
        const std::size_t c = frame->position();
        util::checkConsistency(c < cameras.frameCameras.size(), kFrameCameraForDepth);
        util::checkConsistency(c < cameras.outputCameras.size(), kOutputCameraForDepth);
        if (!cameras.outputCameras[c]) {
          cameras.outputCameras[c] = cameras.frameCameras[c];
          changed = true;
        }
      }
    }
  }
  if (changed) publishCameras();
}

void InternalAPIImplementation::attachDepthFrame(tracker::FrameSet& frameSet) {
  tracker::CameraFrame* image = nullptr;
  tracker::CameraFrame* depth = nullptr;
  bool aligned = true;
  if (frameSet.hasDepthFeatureCamera()) {
    image = &frameSet.getDepthFeatureFrame();
    depth = image;
  } else if (frameSet.hasAlignedDepthPair()) {
    std::tie(image, depth) = frameSet.getAlignedDepthPair();
  } else if (frameSet.hasDepthPair()) {
    std::tie(image, depth) = frameSet.getDepthPair();
    aligned = false;
  } else {
    return;
  }
  std::shared_ptr<tracker::DepthFrame> depthFrame = depthFramePool.next();
  const Eigen::Matrix4d imageTransform = image->imuToCamera();
  const Eigen::Matrix4d depthTransform = depth->imuToCamera();
  depthFrame->setup(image->width(), image->height(), aligned, depth->depthScale(), image->camera,
                    depth->camera, &imageTransform, depth == image ? nullptr : &depthTransform);
  depthFrame->setImage(depth->bitmap, nullptr);
  depth->depthFrame = std::move(depthFrame);
}

void InternalAPIImplementation::processInputFrameSet(std::shared_ptr<tracker::FrameSet>& frameSet,
                                                     bool copyAll) {
  const odometry::Parameters& parameters = debugParameters.parameters;
  for (const auto& frame : frameSet->frames) {
    if (!frame->bitmap) continue;
    if (!copyAll && frame->bitmap->channels() <= 1) continue;
    if (copyColorFrames) {
      frame->colorBitmap = copyAsColorFrame(*frame->bitmap, frame->bitmap->getColorFormat());
    }
    frame->bitmap = copyAsGrayFrame(*frame->bitmap);
  }

  for (std::size_t i = 0; i < frameSet->frames.size(); ++i) {
    tracker::CameraFrame& frame = *frameSet->frames[i];
    if (parameters.tracker.alreadyRectified) frame.setUndistorted(true);
    if (frame.bitmap) {
      frame.setWidth(frame.bitmap->getWidth());
      frame.setHeight(frame.bitmap->getHeight());
    }
    const int width = frame.givenWidth();
    const int height = frame.givenHeight();
    const int index = static_cast<int>(i);
    frame.camera = cameraForFrame(index, buildCameraDescription(width, height, index, {}), width,
                                  height, false);
  }

  if (parameters.tracker.rectifyFrames || parameters.tracker.alreadyRectified) {
    if (!imageUndistorter) {
      imageUndistorter = tracker::ImageUndistorter::create(
          *frameSet, calibration->getFrameToCameraIndices(), calibration->getAllExtrinsics(),
          parameters);
    }
    imageUndistorter->process(*frameSet);
  }

  finishFrameSet(frameSet);

  if (visualizationEnabled) {
    if (!visualizationHelper) visualizationHelper = makeVisualizationHelper(0, 0, &parameters);
    frameSet->debugRecord = visualizationHelper->visualizeFrameSet(*frameSet);
  }

  if (lacksGivenFeatures(*frameSet)) return;
  util::checkConsistency(vioCore != nullptr, kEngineForFrameSet);
  vioCore->addFrames(frameSet);
  vioCore->processOutputs();
}

void InternalAPIImplementation::addFrameSet(const tracker::FrameSet& input) {
  runInput(frameMutex, "addFrameSet", [&] {
    if (debugParameters.recordingOnly) {
      // Nothing runs the engine in this mode: the frame is only counted.
      ++frameCounter;
      return;
    }
    std::shared_ptr<tracker::FrameSet> frameSet = frameSetPool->next();
    frameSet->assignFrom(input, frameSetConfigs.back(),
                         debugParameters.parameters.tracker.useStereo ? -1 : 1);
    processInputFrameSet(frameSet, false);
  });
}

void InternalAPIImplementation::recordFrames(const CameraParameters* first,
                                             const CameraParameters* second,
                                             util::Bitmap* firstBitmap, util::Bitmap* secondBitmap,
                                             quorlis::ColorFormat format, double time) {
  runInput(frameMutex, "recordFrames", [&] {
    util::checkConsistency(recorder != nullptr, kRecorderForFrames);
    const int width = firstBitmap ? firstBitmap->getWidth() : 0;
    const int height = firstBitmap ? firstBitmap->getHeight() : 0;
    util::checkConsistency(first != nullptr, kFirstParameters);
    const double fps = debugParameters.parameters.odometry.recordingFps;
    if (!secondBitmap) {
      recorder->recordMonoFrame(width, height, firstBitmap ? firstBitmap->getDataRO() : nullptr,
                                *first, format, time, fps);
      return;
    }
    util::checkConsistency(firstBitmap != nullptr, kFirstBitmap);
    util::checkConsistency(second != nullptr, kSecondParameters);
    // Both images are written with one size: a second image of another size would be read past
    // its end.
    if (secondBitmap->getWidth() != width || secondBitmap->getHeight() != height) {
      util::fail("Stereo images differ in size: %dx%d and %dx%d.", width, height,
                 secondBitmap->getWidth(), secondBitmap->getHeight());
    }
    recorder->recordStereoFrame(width, height, firstBitmap->getDataRO(), secondBitmap->getDataRO(),
                                *first, *second, format, time, fps);
  });
}

void InternalAPIImplementation::recordFrameBitmaps(quorlis::ColorFormat format, int,
                                                   util::Bitmap* firstBitmap,
                                                   util::Bitmap* secondBitmap, double time, double,
                                                   double firstFocalLength,
                                                   double secondFocalLength) {
  runInput(frameMutex, "recordFrameBitmaps", [&] {
    const CameraParameters first{firstFocalLength, firstFocalLength, -1, -1};
    const CameraParameters second{secondFocalLength, secondFocalLength, -1, -1};
    recordFrames(&first, &second, firstBitmap, secondBitmap, format, time);
  });
}

void InternalAPIImplementation::recordFrameBitmapsWithParameters(
    const CameraParameters* first, const CameraParameters* second, quorlis::ColorFormat format,
    int, util::Bitmap* firstBitmap, util::Bitmap* secondBitmap, double time) {
  runInput(frameMutex, "recordFrameBitmapsWithParameters", [&] {
    recordFrames(first, second, firstBitmap, secondBitmap, format, time);
  });
}

}  // namespace api
