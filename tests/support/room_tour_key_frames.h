#ifndef QUORLIS_TESTS_SUPPORT_ROOM_TOUR_KEY_FRAMES_H
#define QUORLIS_TESTS_SUPPORT_ROOM_TOUR_KEY_FRAMES_H

// The room-tour SLAM map with what the mapper output builder needs besides: key-frame poses of the
// primary (left) camera, motion records, AprilTag detections of a tag on a wall, and per key frame
// a tracker frame set of stereo images rendered in the room with a depth image at half
// resolution, rendered from the right camera.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core/mat.hpp>

#include "parameters/parameters.h"
#include "tests/support/room_tour_slam_map.h"
#include "tests/support/scene_renderer.h"
#include "tracker/frames/frame_set.h"

namespace util {
class Bitmap;
}

namespace test_support {

// Metres per unit of the rendered depth images.
constexpr double kRenderedDepthScale = 0.02;

// One frame of a frame set: the image, the calibration camera it comes from, and optional depth.
struct FrameInput {
  std::shared_ptr<util::Bitmap> bitmap;
  int camera = 0;
  std::shared_ptr<tracker::DepthFrame> depth;
};

class RoomTourKeyFrames {
 public:
  // The map with `keyFrames` key frames; frame sets are rendered on request.
  explicit RoomTourKeyFrames(int keyFrames);

  // A frame set of the given frames, laid out with the rig's calibration.
  std::shared_ptr<tracker::FrameSet> frameSet(const std::vector<FrameInput>& frames) const;
  // The stereo pair of key frame `id` with the right camera's half-resolution depth on the left
  // frame (when `withDepth`).
  std::shared_ptr<tracker::FrameSet> stereoFrameSet(std::int32_t id, bool withDepth) const;

  // Camera `camera`'s pose (camera to world) at key frame `id`.
  Eigen::Isometry3d cameraToWorld(std::int32_t id, int camera) const;
  // The scene through camera `camera` (full resolution) at key frame `id`.
  std::shared_ptr<util::Bitmap> renderImage(std::int32_t id, int camera) const;
  // Depth along the optical axis in kRenderedDepthScale units (GRAY16, 0 where nothing is seen)
  // through `model` placed as camera `camera` at key frame `id`.
  std::shared_ptr<util::Bitmap> renderDepth(std::int32_t id, int camera,
                                            const tracker::Camera& model) const;
  // A depth frame carrying `image`, taken by `depthCamera` for the target `targetCamera`.
  std::shared_ptr<tracker::DepthFrame> depthFrame(
      std::shared_ptr<util::Bitmap> image, std::shared_ptr<const tracker::Camera> targetCamera,
      std::shared_ptr<const tracker::Camera> depthCamera) const;
  // The rig camera at half resolution (the same field of view).
  std::shared_ptr<const tracker::Camera> halfResolution(int camera) const;

  odometry::Parameters parameters;
  RoomTourSlamMap tour;
  Scene scene;
  // The wall tag seen in the detections: centre and corners (bottom-left, bottom-right,
  // top-right, top-left) in world coordinates.
  Eigen::Vector3d tagCenter;
  std::vector<Eigen::Vector3d> tagCorners;
};

}  // namespace test_support

#endif
