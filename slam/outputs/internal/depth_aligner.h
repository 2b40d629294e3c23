#ifndef QUORLIS_SLAM_OUTPUTS_INTERNAL_DEPTH_ALIGNER_H
#define QUORLIS_SLAM_OUTPUTS_INTERNAL_DEPTH_ALIGNER_H

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "quorlis/mapping.h"
#include "slam/outputs/internal/camera_keyed_cache.h"

namespace mapping {

// Renders depth images of one depth camera into the image of one target camera: each depth pixel
// is lifted to its 3-D point, moved into the target camera, projected and splatted over the
// square of target pixels it covers, the nearest depth winning. Immutable once made.
class DepthAligner {
 public:
  // `registered`: the depth image belongs to the target camera's rig position (no transform).
  DepthAligner(const quorlis::mapping::Frame& target, const quorlis::mapping::Frame& depth,
               bool registered);

  // A GRAY16 frame at the target's pose and camera with the depth frame's scale; 0 where no depth
  // lands. `depth` must have an image of the size this aligner was made for.
  std::shared_ptr<const quorlis::mapping::Frame> align(const quorlis::mapping::Frame& target,
                                                       const quorlis::mapping::Frame& depth) const;

  int radiusX() const { return radiusX_; }
  int radiusY() const { return radiusY_; }

 private:
  // Both cameras stay alive while the aligner is cached under their addresses.
  std::shared_ptr<const quorlis::Camera> targetCamera_;
  std::shared_ptr<const quorlis::Camera> depthCamera_;
  // Per depth pixel (width x row + column): the normalised ray (x/z, y/z), or (-1, -1).
  std::vector<std::pair<double, double>> rays_;
  // Depth-camera coordinates to target-camera coordinates.
  Eigen::Matrix4d transform_;
  int targetWidth_ = 0;
  int targetHeight_ = 0;
  int depthWidth_ = 0;
  int depthHeight_ = 0;
  int radiusX_ = 0;
  int radiusY_ = 0;
};

// Aligners by target camera object, target image size, depth camera object and depth image size.
using DepthAlignerCache =
    CameraKeyedCache<std::tuple<const quorlis::Camera*, int, int, const quorlis::Camera*, int, int>,
                     DepthAligner>;

// getAlignedDepthFrame of the frame sets: `depth` rendered into `target`'s camera, or `depth`
// itself when it is registered to the target's camera at the target's size. Throws
// std::runtime_error for a null target or one without image, and for a missing or empty depth
// image.
std::shared_ptr<const quorlis::mapping::Frame> alignDepthFrame(
    DepthAlignerCache& cache, bool registered,
    const std::shared_ptr<const quorlis::mapping::Frame>& target,
    const std::shared_ptr<const quorlis::mapping::Frame>& depth);

}  // namespace mapping

#endif
