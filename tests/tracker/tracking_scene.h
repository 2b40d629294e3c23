#ifndef QUORLIS_TESTS_TRACKER_TRACKING_SCENE_H
#define QUORLIS_TESTS_TRACKER_TRACKING_SCENE_H

// Rendered camera rigs moving through a textured scene, for the tracking strategies' tests: the
// frames of every step with their layout, and the ground truth of where a pixel of one view lies
// in another.

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/scene_renderer.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/feature.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "util/bitmap.h"

namespace tracking_scene {

// Cameras with their IMU-to-camera transforms; the IMU is the rig's body.
struct Rig {
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  tracker::Matrix4dList imuToCamera;

  // The pose of camera i when camera 0 is at `camera0ToWorld`.
  Eigen::Isometry3d cameraToWorld(std::size_t i, const Eigen::Isometry3d& camera0ToWorld) const {
    const Eigen::Matrix4d cameraToCamera0 = imuToCamera[0] * imuToCamera[i].inverse();
    return camera0ToWorld * Eigen::Isometry3d(cameraToCamera0);
  }
};

// The EuRoC stereo rig (752 x 480, distorted lenses, 11 cm apart).
inline Rig eurocRig() {
  const test_support::StereoRig stereo = test_support::eurocStereoRig();
  return {{stereo.cameras[0], stereo.cameras[1]}, stereo.imuToCamera};
}

// The left EuRoC camera alone.
inline Rig monoRig() {
  Rig rig = eurocRig();
  rig.cameras.resize(1);
  rig.imuToCamera.resize(1);
  return rig;
}

// A textured wall 3 m ahead, turned 20 degrees about the vertical.
inline test_support::Scene wallScene() {
  test_support::Scene scene(7);
  scene.addPlane(Eigen::Vector3d(0, 0, 3),
                 Eigen::Vector3d(std::sin(20 * M_PI / 180), 0, -std::cos(20 * M_PI / 180)));
  return scene;
}

// Camera 0 at step k: 2 cm further right per step, turning 0.2 degrees per step.
inline Eigen::Isometry3d camera0Pose(int step) {
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.translation() = Eigen::Vector3d(0.02 * step, 0.005 * step, 0);
  pose.linear() = Eigen::AngleAxisd(0.2 * M_PI / 180 * step, Eigen::Vector3d::UnitY()).matrix();
  return pose;
}

// The rendered images of every camera of a rig along the steps of camera0Pose.
class RigSequence {
 public:
  RigSequence(Rig rig, test_support::Scene scene)
      : rig_(std::move(rig)), scene_(std::move(scene)) {}

  const Rig& rig() const { return rig_; }
  const test_support::Scene& scene() const { return scene_; }

  test_support::View view(std::size_t camera, int step) const {
    return {*rig_.cameras[camera], rig_.cameraToWorld(camera, camera0Pose(step))};
  }

  // Rendered once per camera and step.
  const cv::Mat& image(std::size_t camera, int step) {
    if (images_.size() <= camera) images_.resize(camera + 1);
    std::vector<cv::Mat>& images = images_[camera];
    if (static_cast<int>(images.size()) <= step) images.resize(step + 1);
    if (images[step].empty()) {
      test_support::RenderOptions options;
      options.samplesPerAxis = 2;
      images[step] = test_support::renderImage(scene_, view(camera, step), options);
    }
    return images[step];
  }

  // Where the point seen at `pixel` of camera a at step s appears in camera b at step t.
  std::optional<Eigen::Vector2d> truth(std::size_t a, int s, const tracker::Feature::Pixel& pixel,
                                       std::size_t b, int t) const {
    const std::optional<test_support::Correspondence> match = test_support::findCorrespondence(
        scene_, view(a, s), view(b, t), Eigen::Vector2d(pixel.x, pixel.y), 1.0);
    if (!match) return std::nullopt;
    return match->pixelB;
  }

 private:
  Rig rig_;
  test_support::Scene scene_;
  std::vector<std::vector<cv::Mat>> images_;
};

inline double distance(const Eigen::Vector2d& a, const tracker::Feature::Pixel& b) {
  return std::hypot(a.x() - b.x, a.y() - b.y);
}

// Frame set `number` whose frame i holds `images[i]` (an empty matrix leaves the frame unready)
// with camera i of the rig, under `layout` (a new one when null), which is rebuilt after
// `beforeRebuild`, when given, has completed the frames.
inline std::shared_ptr<tracker::FrameSet> makeFrameSet(
    const Rig& rig, const std::vector<cv::Mat>& images, int number,
    const odometry::Parameters& parameters,
    std::shared_ptr<tracker::FrameSetConfig> layout = nullptr,
    const std::function<void(tracker::FrameSet&)>& beforeRebuild = nullptr) {
  if (!layout) layout = tracker::FrameSetConfig::create();
  auto frameSet = std::make_shared<tracker::FrameSet>();
  frameSet->reset(number, layout, 0.05 * number);
  frameSet->sequenceNumber = number;
  frameSet->resize(images.size());
  std::vector<std::size_t> frameToCamera;
  for (std::size_t i = 0; i < images.size(); ++i) {
    tracker::CameraFrame& frame = *frameSet->frames[i];
    frameToCamera.push_back(i);
    frame.setWidth(752);
    frame.setHeight(480);
    frame.camera = rig.cameras[i];
    if (images[i].empty()) continue;
    frame.setReady(true);
    frame.bitmap = util::Bitmap::createFromMat(images[i]);
  }
  if (beforeRebuild) beforeRebuild(*frameSet);
  layout->rebuild(*frameSet, frameToCamera, rig.imuToCamera, {}, parameters);
  return frameSet;
}

}  // namespace tracking_scene

#endif
