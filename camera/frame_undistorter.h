#ifndef QUORLIS_CAMERA_FRAME_UNDISTORTER_H
#define QUORLIS_CAMERA_FRAME_UNDISTORTER_H

#include <memory>

namespace odometry {
struct TrackerParameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;

// Resamples the images of one camera, whatever its lens model, into images of a distortion-free
// target camera: a pinhole (or cylindrical) camera of a chosen size and focal length, or any
// camera handed in, such as a rectified camera of a stereo pair.
//
// The first processed image fixes the source camera, the image size and channel count; the map
// from every target pixel to its source position is built from the two cameras' ray functions
// then, once, and every image costs one table-driven bilinear pass afterwards. Outputs come from
// a pool of 8-bit bitmaps ("Undistorter image"): a result is reused once its holders let it go.
//
// Not thread-safe: one thread at a time calls process(); results may be read anywhere.
class FrameUndistorter {
 public:
  struct Result {
    // The target camera.
    std::shared_ptr<const Camera> camera;
    // The undistorted image, of the target camera's size and the source's channel count.
    std::shared_ptr<util::Bitmap> image;
  };

  virtual ~FrameUndistorter() = default;

  // The camera of every output image; owned by the undistorter.
  virtual const Camera* getTargetCamera() const = 0;

  // Undistorts `source` (8-bit channels, taken by `camera`). Every image must have the size and
  // channel count of the first one; a different one fails with "Undistorter input image ...".
  // A camera whose focal length differs from the first one's by more than 1e-6 is warned about
  // on stderr and otherwise ignored: the map of the first camera is kept.
  virtual Result process(const util::Bitmap& source, std::shared_ptr<const Camera> camera) = 0;

  // An undistorter onto a pinhole camera (cylindrical with `undistortCylindrical`) for input
  // images of width x height from a camera of the given focal length. The target has width
  // `undistortWidth` (the input width when 0 or less) and the input's aspect ratio, focal length
  // `focalLength` * `undistortFocalScale` scaled with the width, and its principal point at half
  // its size. Null when `undistortEnabled` is off. Input declared rectified (`inputRectified`)
  // fails with "Quorlis error: x:116" unless `allowRectifiedInput`.
  static std::unique_ptr<FrameUndistorter> create(int width, int height,
                                                  const odometry::TrackerParameters& parameters,
                                                  bool allowRectifiedInput, float focalLength);

  // An undistorter onto `target`, whose image size is the output size (`width` and `height` are
  // not used). Null when `undistortEnabled` is off or `inputRectified` is on.
  static std::unique_ptr<FrameUndistorter> createFor(int width, int height,
                                                     std::shared_ptr<const Camera> target,
                                                     const odometry::TrackerParameters& parameters);
};

// The size of undistorted (or rectified) images made from images of width x height, and the
// scale from input to output pixels: `undistortWidth` wide (the input width when 0 or less) with
// the input's aspect ratio, in single precision.
struct UndistortedSize {
  int width;
  int height;
  float ratio;
};
UndistortedSize undistortedSize(int width, int height,
                                const odometry::TrackerParameters& parameters);

}  // namespace tracker

#endif
