#include "slam/frames/frame_set_access.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <opencv2/core/types.hpp>

#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace slam {
namespace {

constexpr std::size_t PREBUILT_IMAGE_COUNT = 2;

bool hasPrebuiltImages(const tracker::FrameSet& frameSet) { return frameSet.images[0] != nullptr; }

// Pre-built image n, which may be absent; n beyond the two slots is out of range.
const std::shared_ptr<tracker::Image>& prebuiltImage(const tracker::FrameSet& frameSet,
                                                     std::size_t n) {
  if (n >= PREBUILT_IMAGE_COUNT) {
    throw std::out_of_range(util::formatMessage(
        "array::at: __n (which is %zu) >= _Nm (which is %zu)", n, PREBUILT_IMAGE_COUNT));
  }
  return frameSet.images[n];
}

// Selected frame n, which may be null for a frame that is not ready.
tracker::CameraFrame* selectedFrame(const FrameList& frames, std::size_t n) {
  if (n >= frames.size()) {
    throw std::out_of_range(util::formatMessage(
        "vector::_M_range_check: __n (which is %zu) >= this->size() (which is %zu)", n,
        frames.size()));
  }
  return frames[n];
}

util::Bitmap* bitmapOf(const tracker::Image& image) {
  return image.hasBitmap() ? &image.getBitmap() : nullptr;
}

std::shared_ptr<util::Bitmap> sharedBitmapOf(const tracker::Image& image) {
  return image.hasBitmap() ? image.getBitmapShared() : nullptr;
}

// The frame whose depth frame SLAM reads, after selecting the frames into `frames`.
tracker::CameraFrame* depthCarrier(const tracker::FrameSet& frameSet, FrameList& frames) {
  frameSet.selectInputFrames(frames);
  if (frameSet.hasSecondStereoPair()) return frameSet.getSecondStereoPair().first;
  if (frameSet.hasStereoPair()) return frameSet.getStereoPair().first;
  return selectedFrame(frames, 0);
}

}  // namespace

bool hasSlamDepthFrame(const tracker::FrameSet& frameSet, FrameList& frames) {
  frameSet.selectInputFrames(frames);
  if (hasPrebuiltImages(frameSet)) return frameSet.images[0]->hasDepth();
  if (frameSet.hasSecondStereoPair() || frameSet.hasStereoPair()) return true;
  const tracker::CameraFrame* first = selectedFrame(frames, 0);
  return first != nullptr && first->depthFrame != nullptr;
}

std::shared_ptr<tracker::DepthFrame> slamDepthFrame(const tracker::FrameSet& frameSet,
                                                    FrameList& frames) {
  if (hasPrebuiltImages(frameSet)) {
    frameSet.selectInputFrames(frames);
    return frameSet.images[0]->getDepthFrame();
  }
  const tracker::CameraFrame* carrier = depthCarrier(frameSet, frames);
  return carrier != nullptr ? carrier->depthFrame : nullptr;
}

std::shared_ptr<util::Bitmap> imageAt(const tracker::FrameSet& frameSet, std::size_t n) {
  if (hasPrebuiltImages(frameSet)) {
    const std::shared_ptr<tracker::Image>& image = prebuiltImage(frameSet, n);
    return image != nullptr ? sharedBitmapOf(*image) : nullptr;
  }
  FrameList frames;
  frameSet.selectInputFrames(frames);
  if (n >= frames.size() || frames[n] == nullptr) return nullptr;
  return frames[n]->bitmap;
}

util::Bitmap* imagePtrAt(const tracker::FrameSet& frameSet, std::size_t n, FrameList& frames) {
  frameSet.selectInputFrames(frames);
  if (hasPrebuiltImages(frameSet)) {
    const std::shared_ptr<tracker::Image>& image = prebuiltImage(frameSet, n);
    return image != nullptr ? bitmapOf(*image) : nullptr;
  }
  const tracker::CameraFrame* frame = selectedFrame(frames, n);
  return frame != nullptr ? frame->bitmap.get() : nullptr;
}

std::shared_ptr<util::Bitmap> imageViewAt(const tracker::FrameSet& frameSet, std::size_t n,
                                          FrameList& frames) {
  frameSet.selectInputFrames(frames);
  if (hasPrebuiltImages(frameSet)) {
    const std::shared_ptr<tracker::Image>& image = prebuiltImage(frameSet, n);
    if (image == nullptr) return nullptr;
    std::shared_ptr<util::Bitmap> color = image->getSharedData();
    return color != nullptr ? color : sharedBitmapOf(*image);
  }
  const tracker::CameraFrame* frame = selectedFrame(frames, n);
  if (frame == nullptr) return nullptr;
  return frame->colorBitmap != nullptr ? frame->colorBitmap : frame->bitmap;
}

std::shared_ptr<const tracker::Camera> cameraAt(const tracker::FrameSet& frameSet, std::size_t n,
                                                FrameList& frames) {
  frameSet.selectInputFrames(frames);
  const tracker::CameraFrame* frame = selectedFrame(frames, n);
  return frame != nullptr ? frame->camera : nullptr;
}

std::size_t selectedFrameCount(const tracker::FrameSet& frameSet, FrameList& frames) {
  frameSet.selectInputFrames(frames);
  if (hasPrebuiltImages(frameSet)) return frameSet.images[1] != nullptr ? 2 : 1;
  return frames.size();
}

const util::Bitmap* bitmapDataAt(const tracker::FrameSet& frameSet, std::size_t n,
                                 FrameList& frames) {
  frameSet.selectInputFrames(frames);
  const std::shared_ptr<tracker::Image>& image = prebuiltImage(frameSet, n);
  if (hasPrebuiltImages(frameSet) && image != nullptr) return bitmapOf(*image);
  const tracker::CameraFrame* frame = selectedFrame(frames, n);
  return frame != nullptr ? frame->bitmap.get() : nullptr;
}

const util::Bitmap& bitmapAt(const tracker::FrameSet& frameSet, std::size_t n, FrameList& frames) {
  frameSet.selectInputFrames(frames);
  const util::Bitmap* bitmap = nullptr;
  if (hasPrebuiltImages(frameSet) && prebuiltImage(frameSet, n) != nullptr) {
    bitmap = bitmapOf(*frameSet.images[n]);
  } else {
    const tracker::CameraFrame* frame = selectedFrame(frames, n);
    if (frame != nullptr) bitmap = frame->bitmap.get();
  }
  if (bitmap == nullptr) util::fail("selected frame %zu has no bitmap", n);
  return *bitmap;
}

SlamImage::SlamImage(std::shared_ptr<tracker::Image> image,
                     std::shared_ptr<tracker::DepthFrame> depth)
    : image_(std::move(image)), depth_(std::move(depth)) {}

float SlamImage::depthAt(const Eigen::Vector2f& pixel) const {
  if (image_ != nullptr) {
    Eigen::Vector3f point;
    const float squaredDistance = image_->pixelToPoint(cv::Point2f(pixel.x(), pixel.y()), point);
    return squaredDistance > 0.0f ? std::sqrt(squaredDistance) : squaredDistance;
  }
  if (depth_ != nullptr) return depth_->distanceAtPixel(pixel);
  return 0.0f;
}

SlamImage slamImage(const tracker::FrameSet& frameSet, FrameList& frames) {
  frameSet.selectInputFrames(frames);
  if (hasPrebuiltImages(frameSet)) {
    const std::shared_ptr<tracker::Image>& image = frameSet.images[0];
    return image->hasDepth() ? SlamImage(image, nullptr) : SlamImage();
  }
  if (frames.empty()) return SlamImage();
  const tracker::CameraFrame* carrier = depthCarrier(frameSet, frames);
  return carrier != nullptr ? SlamImage(nullptr, carrier->depthFrame) : SlamImage();
}

bool hasSlamImage(const tracker::FrameSet& frameSet, FrameList& frames) {
  return static_cast<bool>(slamImage(frameSet, frames));
}

}  // namespace slam
