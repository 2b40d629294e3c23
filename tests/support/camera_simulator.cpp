/*
 * Turns world points into what a moving camera would measure, and draws world points that such a
 * camera can see. worldToCamera joins the trajectory's pose with the fixed mounting of the camera,
 * and the other methods build on it. observe and randomVisiblePoint share one random generator, so
 * the order of calls decides which values each gets; normalizedVelocity draws nothing.
 */
#include "tests/support/camera_simulator.h"

#include <stdexcept>
#include <utility>

namespace test_support {

CameraSimulator::CameraSimulator(const Trajectory& trajectory,
                                 std::vector<std::shared_ptr<const tracker::Camera>> cameras,
                                 tracker::Matrix4dList imuToCamera, double pixelNoise,
                                 std::uint64_t seed)
    : trajectory_(trajectory),
      cameras_(std::move(cameras)),
      imuToCamera_(std::move(imuToCamera)),
      pixelNoise_(pixelNoise),
      generator_(seed) {
  // The same index c is used for both lists, so they must match in length.
  if (cameras_.size() != imuToCamera_.size()) {
    throw std::invalid_argument("CameraSimulator: one imu-to-camera matrix per camera");
  }
}

Eigen::Isometry3d CameraSimulator::worldToCamera(int c, double time) const {
  const TrajectoryPoint pose = trajectory_.at(time);
  Eigen::Isometry3d imuToWorld = Eigen::Isometry3d::Identity();
  imuToWorld.linear() = pose.imuToWorld;
  imuToWorld.translation() = pose.position;
  // Read from right to left: world to IMU at this time, then IMU to camera.
  return Eigen::Isometry3d(imuToCamera_.at(c)) * imuToWorld.inverse();
}

std::optional<CameraSimulator::Observation> CameraSimulator::observe(int c, double time,
                                                                     const Eigen::Vector3d& point,
                                                                     double margin) {
  const tracker::Camera& model = camera(c);
  Observation observation;
  observation.cameraPoint = worldToCamera(c, time) * point;
  // Checked before projecting, which also keeps the division by z below valid.
  if (observation.cameraPoint.z() <= 0) return std::nullopt;
  Eigen::Vector2d pixel;
  if (!model.rayToPixel(observation.cameraPoint, pixel)) return std::nullopt;
  int width, height;
  model.getImageSize(width, height);
  // The exact pixel is tested, before noise, so noise may still carry the result past the margin.
  // In a 752 pixel wide image with margin 10, x may run from 10 to 741.
  if (pixel.x() < margin || pixel.y() < margin || pixel.x() > width - 1 - margin ||
      pixel.y() > height - 1 - margin) {
    return std::nullopt;
  }
  // Without noise the generator is not advanced, and the distribution is never built with a zero
  // spread.
  if (pixelNoise_ > 0) {
    std::normal_distribution<double> noise(0.0, pixelNoise_);
    pixel.x() += noise(generator_);
    pixel.y() += noise(generator_);
  }
  observation.pixel = pixel;
  observation.trueNormalized = observation.cameraPoint.head<2>() / observation.cameraPoint.z();
  // Goes back through the camera model from the noisy pixel, so normalized carries the noise while
  // trueNormalized does not.
  if (!tracker::pixelToNormalized(model, pixel, observation.normalized)) return std::nullopt;
  return observation;
}

Eigen::Vector3d CameraSimulator::randomVisiblePoint(int c, double time, double minDepth,
                                                    double maxDepth, double margin) {
  const tracker::Camera& model = camera(c);
  int width, height;
  model.getImageSize(width, height);
  std::uniform_real_distribution<double> x(margin, width - 1 - margin);
  std::uniform_real_distribution<double> y(margin, height - 1 - margin);
  std::uniform_real_distribution<double> depth(minDepth, maxDepth);
  for (;;) {
    // One draw per statement: the order of a call's arguments differs between compilers.
    Eigen::Vector2d pixel;
    pixel.x() = x(generator_);
    pixel.y() = y(generator_);
    Eigen::Vector3d ray;
    // A pixel without a ray, or whose ray does not point forward, is dropped and a new one drawn;
    // the depth is drawn only once a ray is accepted.
    if (!model.pixelToRay(pixel, ray) || ray.z() <= 0) {
      continue;
    }
    // Scaling the ray to z = 1 first makes the drawn depth the camera point's z, not its distance
    // from the camera.
    const Eigen::Vector3d cameraPoint = ray / ray.z() * depth(generator_);
    return worldToCamera(c, time).inverse() * cameraPoint;
  }
}

Eigen::Vector2d CameraSimulator::normalizedVelocity(int c, double time,
                                                    const Eigen::Vector3d& point) const {
  constexpr double step = 1e-3;
  const auto normalizedAt = [&](double t) {
    const Eigen::Vector3d p = worldToCamera(c, t) * point;
    return Eigen::Vector2d(p.head<2>() / p.z());
  };
  // Differences on both sides of the time cancel the error that is linear in the step. The
  // trajectory is thus also evaluated 1 ms before and after the requested time.
  return (normalizedAt(time + step) - normalizedAt(time - step)) / (2 * step);
}

}  // namespace test_support
