#include "tests/support/landmark_tracks.h"

#include <random>
#include <utility>

#include "camera/camera.h"

namespace test_support {
namespace {

constexpr int kLandmarksPerSample = 150;
constexpr double kBorderPixels = 10;
constexpr double kMinDepth = 0.1;
// A traced point this far from the landmark means another surface hides it.
constexpr double kHiddenDistance = 1e-3;

}  // namespace

LandmarkTracks::LandmarkTracks(const Scene& scene, const tracker::Camera& camera,
                               std::function<Eigen::Isometry3d(double)> pose,
                               const std::vector<double>& sampleTimes)
    : scene_(scene), camera_(camera), pose_(std::move(pose)) {
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  std::mt19937 random(3);
  std::uniform_real_distribution<double> x(0, width - 1), y(0, height - 1);
  for (const double time : sampleTimes) {
    for (int i = 0; i < kLandmarksPerSample; ++i) {
      const double px = x(random);
      const double py = y(random);
      const auto hit = tracePixel(scene, {camera, pose_(time)}, {px, py});
      if (hit) landmarks_.push_back(hit->worldPoint);
    }
  }
}

std::vector<tracker::Feature> LandmarkTracks::at(double time) const {
  int width = 0, height = 0;
  camera_.getImageSize(width, height);
  std::vector<tracker::Feature> tracks;
  const Eigen::Isometry3d cameraToWorld = pose_(time);
  for (std::size_t i = 0; i < landmarks_.size(); ++i) {
    const Eigen::Vector3d inCamera = cameraToWorld.inverse() * landmarks_[i];
    Eigen::Vector2d pixel;
    if (inCamera.z() <= kMinDepth || !camera_.rayToPixel(inCamera, pixel) ||
        pixel.x() < kBorderPixels || pixel.y() < kBorderPixels ||
        pixel.x() > width - 1 - kBorderPixels || pixel.y() > height - 1 - kBorderPixels) {
      continue;
    }
    const auto seen = tracePixel(scene_, {camera_, cameraToWorld}, pixel);
    if (!seen || (seen->worldPoint - landmarks_[i]).norm() > kHiddenDistance) continue;
    tracker::Feature track;
    track.id = static_cast<std::int32_t>(i);
    track.cameraIndex = {0, -1};
    track.status = {tracker::Feature::Status::TRACKED, tracker::Feature::Status::NONE};
    track.pixel[0] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    track.depth = static_cast<float>(inCamera.norm());
    tracks.push_back(track);
  }
  return tracks;
}

}  // namespace test_support
