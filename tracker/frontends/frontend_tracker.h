#ifndef QUORLIS_TRACKER_FRONTENDS_FRONTEND_TRACKER_H
#define QUORLIS_TRACKER_FRONTENDS_FRONTEND_TRACKER_H

#include <memory>

#include "tracker/frontends/depth_image.h"

namespace odometry {
struct Parameters;
}

namespace quorlis {
class Frontend;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class Image;

// The image front end of applications that bring their own feature detector and tracker
// (quorlis::Frontend): each bitmap becomes a legacy tracker image (grey conversion and, when
// configured, undistortion), wrapped in an image whose detection and tracking call the
// application's front end with the processed grey pixels. The images report the camera of the
// processed bitmap, carry no depth and are never seen as visually stationary.
//
// Each camera index (0, and 1 for the second camera of a stereo frame) has a legacy tracker of
// its own, so every camera's bitmaps are undistorted by an undistorter built for that camera.
//
// Not thread-safe: images are made on the thread that submits frames, and their detection and
// tracking run one at a time on the processing thread (they share one scratch buffer). The
// parameter record must outlive the tracker, and the tracker its images.
class FrontendTracker {
 public:
  using Matrices = FrontendContext::Matrices;

  virtual ~FrontendTracker();

  // The image of `bitmap`, taken by `camera`, for camera `cameraIndex` (0 or 1, else
  // "Frontend tracker camera index %d is out of range (0 or 1)"). Fails with the refusals of the
  // legacy tracker (16-bit, YUV and unsupported channel counts); the frame is abandoned then.
  virtual std::unique_ptr<Image> createImage(const util::Bitmap& bitmap,
                                             std::shared_ptr<const Camera> camera, int cameraIndex,
                                             const Matrices& imuToCamera) = 0;

  // Takes ownership of the application's front end; nothing else is built before the first
  // image.
  static std::unique_ptr<FrontendTracker> create(std::unique_ptr<quorlis::Frontend> frontend,
                                                 const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
