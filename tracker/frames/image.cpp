/*
 * Supplies the fallbacks for image kinds without stereo depth, a point cloud or shareable bitmaps:
 * queries for optional data answer false or null, while requests that need the data fail.
 */
#include "tracker/frames/image.h"

#include "util/errors.h"

namespace tracker {

Image::Image(std::int32_t width, std::int32_t height, std::int32_t cameraIndex)
    : width_(width), height_(height), cameraIndex_(cameraIndex) {}

Image::~Image() = default;

void Image::computeStereoDepth(const Image&) {}

bool Image::hasDepth() const { return false; }

// There is no value to return, so the failing call must not come back.
const PointCloudData* Image::getPointCloud() { util::failConsistencyCheck(380); }

std::shared_ptr<util::Bitmap> Image::getBitmapShared() const {
  util::fail("This image type doesn't support bitmap!");
}

std::shared_ptr<util::Bitmap> Image::getSharedData() const { return sharedData_; }

void Image::setSharedData(const std::shared_ptr<util::Bitmap>& sharedData) {
  sharedData_ = sharedData;
}

// Null tells callers not to ask for the depth scale, which fails here.
std::shared_ptr<util::Bitmap> Image::getSharedDepthBitmap() const { return nullptr; }

double Image::getDepthScale() const {
  util::fail("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

std::shared_ptr<const Camera> Image::getDepthCamera() const { return nullptr; }

}  // namespace tracker
