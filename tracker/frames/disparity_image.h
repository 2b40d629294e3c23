#ifndef QUORLIS_TRACKER_FRAMES_DISPARITY_IMAGE_H
#define QUORLIS_TRACKER_FRAMES_DISPARITY_IMAGE_H

#include <memory>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

namespace util {
class Bitmap;
}

namespace tracker {

// Dense disparity of a rectified stereo pair by OpenCV block matching, and its conversion into
// 3D points through the pair's reprojection (disparity-to-depth) matrix.
//
// Disparity maps are single-channel 16-bit signed bitmaps of the size given at creation, in units
// of 1/16 pixel; pixels without a match hold a value below 16. They come from the object's own
// pool ("disparity image factory", at most 100 held at once) and are reused once released.
//
// Not thread-safe: one thread at a time uses an object.
class DisparityImage {
 public:
  virtual ~DisparityImage() = default;

  // A new width x height bitmap of four 8-bit channels for the two painting operations.
  virtual std::unique_ptr<util::Bitmap> createVisualizationBitmap() const = 0;

  // The disparity of every pixel of `left` against `right`: 8-bit single-channel images of the
  // size given at creation (another size fails with "Disparity input images must be ...").
  // The block matcher is made at the first call.
  virtual std::shared_ptr<util::Bitmap> compute(const util::Bitmap& left,
                                                const util::Bitmap& right) = 0;

  // The distance of the point seen at `pixel` from the camera centre (the square root of
  // pointAt's result), or -1 when there is no point.
  virtual float distanceAt(const util::Bitmap& disparity, const cv::Point2f& pixel) const = 0;

  // The point seen at `pixel` (truncated to integers) in the coordinates of the reprojection
  // matrix, and its squared distance from the camera centre. -1, leaving `point` untouched, when
  // the pixel lies outside the image or its disparity is below one pixel. The disparity is read
  // as the bitmap's own datatype.
  virtual float pointAt(const util::Bitmap& disparity, const cv::Point2f& pixel,
                        Eigen::Vector3f& point) const = 0;

  // Paint a disparity map, or the depth it gives, into `out` (a bitmap of
  // createVisualizationBitmap's layout; another layout fails with "Disparity visualization ...").
  // Each pixel gets the bytes (c0, c1, c2, 255), growing with disparity or depth; pixels without
  // disparity (or depth) are grey (170, 170, 170, 255) and those below one pixel (or one metre)
  // are (0, 0, 255, 255).
  virtual void visualizeDisparity(const util::Bitmap& disparity, util::Bitmap& out) const = 0;
  virtual void visualizeDepth(const util::Bitmap& disparity, util::Bitmap& out) const = 0;

  // A matcher for rectified images of width x height whose reprojection matrix maps
  // (x, y, disparity, 1) to homogeneous camera coordinates. The disparity search range is a tenth
  // of the width rounded up to a multiple of 32. A size below 1 fails with
  // "Invalid disparity image size (WxH)".
  static std::unique_ptr<DisparityImage> create(int width, int height,
                                                const Eigen::Matrix4d& reprojection);
};

}  // namespace tracker

#endif
