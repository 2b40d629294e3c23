#ifndef QUORLIS_TESTS_SUPPORT_CAMERA_SIMULATOR_H
#define QUORLIS_TESTS_SUPPORT_CAMERA_SIMULATOR_H

// Exact-ground-truth camera observations for the estimator tests: the cameras of a rig carried
// along a Trajectory (tests/support/inertial_simulator.h) look at world points, with chosen pixel
// noise from one seeded generator.
//
// Camera c at time t sees a world point X at imuToCamera[c] (worldToImu(t) X), with worldToImu(t)
// the inverse of the trajectory's IMU pose. Pixels come from the camera model; normalised
// coordinates are the (x/z, y/z) of a camera point.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "camera/camera.h"
#include "tests/support/inertial_simulator.h"

namespace test_support {

class CameraSimulator {
 public:
  // One observation of a point by one camera.
  struct Observation {
    // The projected pixel plus noise.
    Eigen::Vector2d pixel;
    // Normalised coordinates of the noisy pixel through the camera model.
    Eigen::Vector2d normalized;
    // Normalised coordinates of the exact camera point.
    Eigen::Vector2d trueNormalized;
    // The exact camera point.
    Eigen::Vector3d cameraPoint;
  };

  // `imuToCamera` holds one matrix per camera. Pixel noise is white, `pixelNoise` pixels per axis.
  // The trajectory and the cameras must outlive the simulator.
  CameraSimulator(const Trajectory& trajectory,
                  std::vector<std::shared_ptr<const tracker::Camera>> cameras,
                  tracker::Matrix4dList imuToCamera, double pixelNoise = 0, std::uint64_t seed = 1);

  int cameraCount() const { return static_cast<int>(cameras_.size()); }
  const tracker::Camera& camera(int c) const { return *cameras_.at(c); }

  // World to camera c at time t.
  Eigen::Isometry3d worldToCamera(int c, double time) const;

  // What camera c sees of `point` at `time`: none when the point is not in front of the camera,
  // does not project into the image at least `margin` pixels from its border, or the noisy pixel
  // has no ray. Draws noise only for a point that projects.
  std::optional<Observation> observe(int c, double time, const Eigen::Vector3d& point,
                                     double margin = 0);

  // A world point that camera c sees at `time` at a uniformly drawn pixel at least `margin` pixels
  // from the border, at a depth uniformly drawn from [minDepth, maxDepth].
  Eigen::Vector3d randomVisiblePoint(int c, double time, double minDepth, double maxDepth,
                                     double margin = 0);

  // Rate of change of camera c's exact normalised coordinates of `point` at `time` (per second),
  // by a central difference over ±1 ms.
  Eigen::Vector2d normalizedVelocity(int c, double time, const Eigen::Vector3d& point) const;

 private:
  const Trajectory& trajectory_;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
  tracker::Matrix4dList imuToCamera_;
  double pixelNoise_;
  std::mt19937_64 generator_;
};

}  // namespace test_support

#endif
