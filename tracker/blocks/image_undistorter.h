#ifndef QUORLIS_TRACKER_BLOCKS_IMAGE_UNDISTORTER_H
#define QUORLIS_TRACKER_BLOCKS_IMAGE_UNDISTORTER_H

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "camera/camera.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class FrameSet;

// The stage that gives the tracker undistorted camera frames, and for a stereo pair rectified
// ones. It learns from the first frame set which camera, or which pair of cameras, carries
// images: the first two frames with an image that are not depth images form the pair, a single
// one is undistorted alone, any further camera is never touched.
//
// Every processed frame set then gets one output frame per undistorted camera, appended behind
// its input frames (the first camera at the first set's frame count, the second right after it):
// a ready frame marked undistorted, naming its source frame, with the undistorted (and rectified)
// camera, the source camera's IMU-to-camera matrix, the image in grey and, for a colour source,
// the undistorted colour image too. The first output frame of a pair carries the pair's
// disparity-to-depth matrix. With input declared rectified (`inputRectified`) nothing is
// resampled: the first input frame of the pair gets the matrix instead.
//
// A colour image (the frame's `colorBitmap`, preferred over its `bitmap`) is what gets
// undistorted; its grey copy comes from a pool ("Frame Rectifier copy as gray frame"). A camera
// of the pair whose frame has no image in a later frame set gets an output frame without image.
//
// Not thread-safe: one frame set at a time.
class ImageUndistorter {
 public:
  using Matrices = Matrix4dList;

  virtual ~ImageUndistorter() = default;

  // Undistorts the frame set in place, first growing it to hold the output frames. The frame set
  // must have the camera layout of the first one: the same cameras, image sizes and channel
  // counts. A colour image of 2 or more than 4 channels fails with
  // "unsuppored number of channels N" (its output frame is reset by then).
  virtual void process(FrameSet& frameSet) = 0;

  // The stage for the camera layout of `first`. `frameToCameraInd` maps a frame index to a
  // calibration camera, `imuToCamera` holds the calibration's IMU-to-camera matrices by
  // calibration camera. Reads the undistortion and rectification parameters of the tracker
  // group; `parameters` must outlive the stage.
  //
  // Never null. Fails with "Frame N has an image but no camera." when a frame of the pair has no
  // camera model, std::out_of_range when the map or the matrices do not cover a camera of a
  // pair, "x:116" when a single camera is to be undistorted while the input is declared
  // rectified, and with the rectifier's errors (coincident camera centres).
  static std::unique_ptr<ImageUndistorter> create(const FrameSet& first,
                                                  const std::vector<std::size_t>& frameToCameraInd,
                                                  const Matrices& imuToCamera,
                                                  const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
