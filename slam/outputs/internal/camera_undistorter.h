#ifndef QUORLIS_SLAM_OUTPUTS_INTERNAL_CAMERA_UNDISTORTER_H
#define QUORLIS_SLAM_OUTPUTS_INTERNAL_CAMERA_UNDISTORTER_H

#include <array>
#include <memory>
#include <tuple>

#include "quorlis/mapping.h"
#include "slam/outputs/internal/camera_keyed_cache.h"

namespace util {
class ImageResampler;
}

namespace mapping {

// Turns the frames of one distorted camera into frames of an ideal pinhole camera of the same
// image size whose focal length is scaled so that the undistorted image keeps (almost) all of the
// source border: images are resampled through a table built once, features and markers are moved
// to their undistorted pixels. Immutable once made; `undistort` may run on many threads.
class CameraUndistorter {
 public:
  // `eightBit`: the source images have one byte per channel (they are then resampled bilinearly,
  // others by nearest pixel).
  CameraUndistorter(std::shared_ptr<const quorlis::Camera> sourceCamera, int width, int height,
                    bool eightBit);
  ~CameraUndistorter();

  // The input frame itself when the source camera has no distortion, else a new frame. The frame
  // must have an image of this undistorter's size.
  std::shared_ptr<const quorlis::mapping::Frame> undistort(
      const std::shared_ptr<const quorlis::mapping::Frame>& frame) const;

  bool isDistorted() const { return distorted_; }
  // Focal-length scale of the output camera over the source's mean focal length.
  double scale() const { return scale_; }
  // Null when the source camera has no distortion.
  const std::shared_ptr<const quorlis::Camera>& outputCamera() const { return outputCamera_; }

 private:
  void buildOutputCamera();
  void computeScale();
  // The source pixel seen at an output pixel, or (-1, -1).
  std::array<float, 2> sourcePixel(int x, int y) const;
  // The output pixel of a source pixel; false when either conversion fails.
  bool toOutputPixel(const quorlis::PixelCoordinates& source,
                     quorlis::PixelCoordinates& output) const;

  std::shared_ptr<const quorlis::Camera> outputCamera_;
  const std::shared_ptr<const quorlis::Camera> sourceCamera_;
  std::unique_ptr<util::ImageResampler> resampler_;
  bool distorted_ = false;
  double scale_ = 1.0;
  const int width_;
  const int height_;
  const bool eightBit_;
};

// Undistorters by source camera object, image size and whether the images have 8-bit channels
// (the registered depth frame may share the colour frame's camera).
using UndistorterCache =
    CameraKeyedCache<std::tuple<const quorlis::Camera*, int, int, bool>, CameraUndistorter>;

// getUndistortedFrame of the frame sets: `frame` undistorted through the cache's undistorter for
// its camera and image size. Throws std::runtime_error for a null frame or a frame without image.
std::shared_ptr<const quorlis::mapping::Frame> undistortFrame(
    UndistorterCache& cache, const std::shared_ptr<const quorlis::mapping::Frame>& frame);

}  // namespace mapping

#endif
