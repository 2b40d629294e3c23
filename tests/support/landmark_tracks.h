#ifndef QUORLIS_TESTS_SUPPORT_LANDMARK_TRACKS_H
#define QUORLIS_TESTS_SUPPORT_LANDMARK_TRACKS_H

// The odometry's feature tracks of a rendered session: landmarks drawn on the surfaces that a
// moving camera sees, followed as tracks of camera 0 with their true ranges wherever the camera
// sees them unhidden, at least 10 pixels inside the image and 0.1 m ahead.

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
  // 150 landmarks on what the camera sees at each of `sampleTimes` (s), from a seeded draw of
  // pixels; `pose` gives the camera-to-world pose at a time. The scene and the camera must
  // outlive the object.
  LandmarkTracks(const Scene& scene, const tracker::Camera& camera,
                 std::function<Eigen::Isometry3d(double)> pose,
                 const std::vector<double>& sampleTimes = {0.0, 1.0, 2.0});

  // The tracks at `time`; a track's id is its landmark's index.
  std::vector<tracker::Feature> at(double time) const;
  const std::vector<Eigen::Vector3d>& landmarks() const { return landmarks_; }

 private:
  const Scene& scene_;
  const tracker::Camera& camera_;
  std::function<Eigen::Isometry3d(double)> pose_;
  std::vector<Eigen::Vector3d> landmarks_;
};

}  // namespace test_support

#endif
