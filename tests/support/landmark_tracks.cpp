/*
 * Makes ideal feature tracks from a scene traced by ray. The constructor fixes landmarks by
 * tracing random pixels from the poses at the given times; at() projects them into the camera at
 * any time and keeps those in view and not hidden.
 */
#include "tests/support/landmark_tracks.h"

#include <random>
#include <utility>

#include "camera/camera.h"

namespace test_support {

LandmarkTracks::LandmarkTracks(const Scene& scene, const tracker::Camera& camera, PoseAt pose,
                               const std::vector<double>& times, int perTime, std::uint32_t seed)
    : scene_(scene), camera_(camera), pose_(std::move(pose)) {
  camera.getImageSize(width_, height_);
  std::mt19937 random(seed);
  // Needs the image size read above.
  std::uniform_real_distribution<double> x(0, width_ - 1), y(0, height_ - 1);
  for (const double time : times) {
    for (int i = 0; i < perTime; ++i) {
      // Braces evaluate x before y, so a seed gives repeatable pixels. Rays that hit nothing add
      // no landmark.
      const auto hit = tracePixel(scene, {camera, pose_(time)}, {x(random), y(random)});
      if (hit) landmarks_.push_back(hit->worldPoint);
    }
  }
}

std::vector<tracker::Feature> LandmarkTracks::at(double time, int margin) const {
  std::vector<tracker::Feature> tracks;
  const Eigen::Isometry3d cameraToWorld = pose_(time);
  const Eigen::Isometry3d worldToCamera = cameraToWorld.inverse();
  for (std::size_t i = 0; i < landmarks_.size(); ++i) {
    const Eigen::Vector3d inCamera = worldToCamera * landmarks_[i];
    Eigen::Vector2d pixel;
    // With margin 10 and width 640, x may run from 10 to 629.
    if (inCamera.z() <= 0.1 || !camera_.rayToPixel(inCamera, pixel) || pixel.x() < margin ||
        pixel.y() < margin || pixel.x() > width_ - 1 - margin || pixel.y() > height_ - 1 - margin) {
      continue;
    }
    const auto seen = tracePixel(scene_, {camera_, cameraToWorld}, pixel);
    // The ray through the pixel must meet the landmark within 1e-3; a nearer surface would be hit
    // first.
    if (!seen || (seen->worldPoint - landmarks_[i]).norm() > 1e-3) continue;  // hidden
    tracker::Feature track;
    // The landmark's index, hence the same id at every time.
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
