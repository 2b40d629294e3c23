#ifndef QUORLIS_TRACKER_FRONTENDS_LEGACY_TRACKER_H
#define QUORLIS_TRACKER_FRONTENDS_LEGACY_TRACKER_H

#include <memory>
#include <utility>

#include "tracker/frontends/depth_image.h"

namespace odometry {
struct Parameters;
}

namespace util {
class Bitmap;
}

namespace tracker {

class Camera;
class DisparityImage;
class FeatureDetector;
class Image;
class ImagePyramidBuilder;
class OpticalFlow;
class SubPixelRefiner;

// The image-processing modules that every image of one legacy tracker shares, after the
// front-end context (IMU-to-camera geometry and the depth-frame pools). Made by the tracker's
// first image; images keep a plain pointer to it, so they must not outlive their tracker.
class LegacyTrackerState : public FrontendContext {
 public:
  LegacyTrackerState(const odometry::Parameters& parameters, const Matrices& imuToCamera);
  ~LegacyTrackerState() override;

  // Corner detector of all images, for the tracker's output size.
  std::unique_ptr<FeatureDetector> detector;
  // Present only while `subPixelIterations` was positive when the state was made.
  std::unique_ptr<SubPixelRefiner> subPixelRefiner;
  std::unique_ptr<ImagePyramidBuilder> pyramidBuilder;
  std::unique_ptr<OpticalFlow> opticalFlow;
  // Stereo disparity of rectified pairs. Shared with the depth frames that read its disparity
  // maps, which may outlive the tracker.
  std::shared_ptr<DisparityImage> disparity;
};

// The image front end for plain camera frames: turns the bitmap of one camera, or of a stereo
// pair, into LegacyImage objects (tracker/legacy_tracker_image.h). On its way into an image a
// bitmap is checked, converted to one 8-bit grey channel and, when `undistortEnabled` is on (and
// `inputRectified` off), undistorted or rectified onto a pinhole camera.
//
// The first bitmap decides, for the tracker's whole life, whether it serves one camera or a
// pair (a pair always gets a stereo rectifier, whose reprojection matrix the disparity uses),
// the output size and whether inputs are copied into pooled grey bitmaps ("image frame buffer",
// at most 100 alive): they are unless the first bitmap is single-channel and camera 0 has an
// undistorter, which then reads the input directly. The modules of LegacyTrackerState are built
// then, once.
//
// Every refusal throws std::runtime_error "Quorlis error: ..."; the frame is abandoned and the
// tracker stays usable. When making the state fails (a rectifier refusing a pair without
// translation, for example), the tracker stays without state and the next call tries again.
//
// Not thread-safe: one call at a time. The parameter record must outlive the tracker, and the
// tracker must outlive its images.
class LegacyTracker {
 public:
  using Matrices = FrontendContext::Matrices;

  // A processed bitmap and the camera model that fits it.
  struct ProcessedImage {
    std::shared_ptr<util::Bitmap> bitmap;
    std::shared_ptr<const Camera> camera;
  };

  virtual ~LegacyTracker();

  // The image of one camera's bitmap, made with undistorter 0 whatever `cameraIndex` is. Sets the
  // tracker up for one camera when it has no state yet.
  virtual std::unique_ptr<Image> createImage(const util::Bitmap& bitmap,
                                             std::shared_ptr<const Camera> camera, int cameraIndex,
                                             const Matrices& imuToCamera) = 0;

  // The images (first, second) of a stereo pair, camera indices 0 and 1. Sets the tracker up for
  // the pair when it has no state yet (a rectifier needs at least two IMU-to-camera matrices and
  // cameras that are apart). The second image is made first.
  virtual std::pair<std::unique_ptr<Image>, std::unique_ptr<Image>> createImagePair(
      const util::Bitmap& first, const util::Bitmap& second,
      std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
      const Matrices& imuToCamera) = 0;

  // The checked, grey, possibly undistorted bitmap of camera `index` (0 or 1), from the pools of
  // the tracker or of its undistorter, and the camera that fits it (`camera` itself when nothing
  // undistorts). Sets the tracker up for one camera when it has no state yet. Refuses GRAY16
  // ("(Legacy) Tracker does not support 16 bit images."), YUYV ("Legacy tracker does not support
  // YUV images"), when converting a channel count other than 1, 3 or 4 ("Input image has
  // unsupported amount of channels"), and an index the tracker has no bitmap for: one outside
  // 0-1, or 1 on a one-camera tracker that undistorts camera 0 without copying its inputs.
  virtual ProcessedImage processImage(const util::Bitmap& bitmap,
                                      std::shared_ptr<const Camera> camera, int index,
                                      const Matrices& imuToCamera) = 0;

  // The modules shared by the images; null until the first image.
  virtual LegacyTrackerState* state() const = 0;

  // An empty tracker; nothing is built before the first image.
  static std::unique_ptr<LegacyTracker> create(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
