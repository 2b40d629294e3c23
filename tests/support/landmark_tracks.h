#ifndef QUORLIS_TESTS_SUPPORT_LANDMARK_TRACKS_H
#define QUORLIS_TESTS_SUPPORT_LANDMARK_TRACKS_H

// The odometry's feature tracks of a rendered session, as an odometry would hand them to SLAM:
// landmarks on the scene's surfaces, followed wherever camera 0 sees them unhidden, each with its
// range from the camera. A landmark keeps its index as track id.

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tests/support/scene_renderer.h"
#include "tracker/frames/feature.h"

namespace tracker {
class Camera;
}

namespace test_support {

class LandmarkTracks {
 public:
  // Camera 0's pose (camera to world) at a time.
  using PoseAt = std::function<Eigen::Isometry3d(double)>;

  // The landmarks are the surface points met by `perTime` random pixels (of a generator seeded
  // with `seed`) of camera 0 at each of `times`. The scene and the camera must outlive the
  // tracks.
  LandmarkTracks(const Scene& scene, const tracker::Camera& camera, PoseAt pose,
                 const std::vector<double>& times, int perTime, std::uint32_t seed);

  // The tracks at `time`: one per landmark in front of the camera (beyond 0.1 m), projected at
  // least `margin` pixels inside the image and not hidden by another surface.
  std::vector<tracker::Feature> at(double time, int margin = 10) const;

  const std::vector<Eigen::Vector3d>& landmarks() const { return landmarks_; }

 private:
  const Scene& scene_;
  const tracker::Camera& camera_;
  PoseAt pose_;
  int width_ = 0;
  int height_ = 0;
  std::vector<Eigen::Vector3d> landmarks_;
};

}  // namespace test_support

#endif
