#ifndef QUORLIS_TESTS_TRACKER_EPIPOLAR_TEST_RIG_H
#define QUORLIS_TESTS_TRACKER_EPIPOLAR_TEST_RIG_H

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "tracker/geometry/epipolar_curve.h"

// Camera frames and two-camera rigs shared by the mask and epipolar tests.
namespace epipolar_test {

inline Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return matrix;
}

// A camera that behaves as `base` but refuses the rays of pixels and the pixels of points that
// its predicates pick, to reach the refusal paths with exact control.
class RefusingCamera : public tracker::Camera {
 public:
  using PixelTest = std::function<bool(const Eigen::Vector2d&)>;
  using PointTest = std::function<bool(const Eigen::Vector3d&)>;

  RefusingCamera(std::shared_ptr<const tracker::Camera> base, PixelTest refuseRay,
                 PointTest refuseProjection)
      : base_(std::move(base)),
        refuseRay_(std::move(refuseRay)),
        refuseProjection_(std::move(refuseProjection)) {}

  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    return !refuseRay_(pixel) && base_->pixelToRay(pixel, ray);
  }
  bool isValidPixel(const Eigen::Vector2d& pixel) const override {
    return base_->isValidPixel(pixel);
  }
  bool rayToPixel(const Eigen::Vector3d& point, Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    return !refuseProjection_(point) && base_->rayToPixel(point, pixel, jacobian);
  }
  double getFocalLength() const override { return base_->getFocalLength(); }
  void getImageSize(int& width, int& height) const override { base_->getImageSize(width, height); }
  tracker::CameraDescription getDescription() const override { return base_->getDescription(); }
  Eigen::Matrix3d getRotation() const override { return base_->getRotation(); }

 private:
  std::shared_ptr<const tracker::Camera> base_;
  PixelTest refuseRay_;
  PointTest refuseProjection_;
};

// Two calibrated cameras with their image size and imu-to-camera transforms.
struct Rig {
  std::string name;
  int width = 0;
  int height = 0;
  std::array<std::shared_ptr<const tracker::Camera>, 2> cameras;
  std::array<Eigen::Matrix4d, 2> imuToCamera;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// First-camera coordinates to second-camera coordinates.
inline Eigen::Matrix4d relativeTransform(const Rig& rig) {
  return rig.imuToCamera[1] * rig.imuToCamera[0].inverse();
}

// The epipolar curve of the first camera's `pixel` in the second camera.
inline void curveOf(const Rig& rig, const Eigen::Vector2d& pixel,
                    std::vector<Eigen::Vector2f>& curve, float minDepth) {
  tracker::computeEpipolarCurve(pixel.cast<float>(), *rig.cameras[0], *rig.cameras[1],
                                relativeTransform(rig), curve, minDepth);
}

// The second camera's pixel of the point at `depth` along the first camera's ray of `pixel`.
inline std::optional<Eigen::Vector2d> projectAtDepth(const Rig& rig, const Eigen::Vector2d& pixel,
                                                     double depth) {
  Eigen::Vector3d ray;
  if (!rig.cameras[0]->pixelToRay(pixel, ray)) return std::nullopt;
  const Eigen::Matrix4d firstToSecond = relativeTransform(rig);
  const Eigen::Vector3d point =
      firstToSecond.topLeftCorner<3, 3>() * (depth * ray) + firstToSecond.topRightCorner<3, 1>();
  Eigen::Vector2d projected;
  if (!rig.cameras[1]->rayToPixel(point, projected)) return std::nullopt;
  return projected;
}

inline bool isInside(const Rig& rig, const Eigen::Vector2d& pixel) {
  return pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < rig.width && pixel.y() < rig.height;
}

// The unit normal of the epipolar curve through the match of `pixel` at `depth`.
inline Eigen::Vector2d curveNormal(const Rig& rig, const Eigen::Vector2d& pixel, double depth) {
  const Eigen::Vector2d along =
      (*projectAtDepth(rig, pixel, depth * 1.02) - *projectAtDepth(rig, pixel, depth * 0.98))
          .normalized();
  return {-along.y(), along.x()};
}

inline std::shared_ptr<const tracker::Camera> makeCamera(tracker::CameraModelKind kind, double f,
                                                         int width, int height,
                                                         std::vector<double> coefficients = {}) {
  return tracker::createCamera(
      test_support::describeCamera(kind, f, f, width / 2.0, height / 2.0, std::move(coefficients)),
      width, height);
}

// Identical pinhole cameras, the second 0.1 m to the right of the first: the epipolar curves are
// image rows.
inline Rig pinholeRig(int width = 640, int height = 480) {
  const auto camera = makeCamera(tracker::CameraModelKind::PINHOLE, 0.8 * width, width, height);
  return {"Pinhole",
          width,
          height,
          {camera, camera},
          {Eigen::Matrix4d::Identity(), translation(-0.1, 0, 0)}};
}

// The EuRoC stereo pair: strong Brown-Conrady distortion, slightly rotated cameras.
inline Rig brownConradyRig() {
  const test_support::StereoRig stereo = test_support::eurocStereoRig();
  return {"BrownConrady", 752, 480, stereo.cameras, {stereo.imuToCamera[0], stereo.imuToCamera[1]}};
}

// Wide-angle Kannala-Brandt lenses 8 cm apart, the second turned by 10 degrees about the vertical
// axis and lowered by 1 cm.
inline Rig fisheyeRig() {
  const int width = 800;
  const int height = 600;
  Eigen::Matrix4d second = translation(-0.08, 0.01, 0);
  second.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(10 * M_PI / 180, Eigen::Vector3d::UnitY()).toRotationMatrix();
  return {"Fisheye",
          width,
          height,
          {makeCamera(tracker::CameraModelKind::KANNALA_BRANDT, 280, width, height,
                      {0.031, -0.012, 0.004, -0.0007}),
           makeCamera(tracker::CameraModelKind::KANNALA_BRANDT, 275, width, height,
                      {0.027, -0.009, 0.002, -0.0004})},
          {Eigen::Matrix4d::Identity(), second}};
}

// One frame of a frame set: its size, imu-to-camera transform and camera model.
struct FrameSpec {
  int width = 640;
  int height = 480;
  Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
  std::shared_ptr<const tracker::Camera> camera;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Fills `frameSet` with ready frames as specified, linked to a new layout so that their sizes and
// transforms can be read; returns the frames in order.
inline std::vector<tracker::CameraFrame*> linkFrames(tracker::FrameSet& frameSet,
                                                     const std::vector<FrameSpec>& specs) {
  std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  frameSet.reset(0, layout, 0.0);
  frameSet.resize(specs.size());
  std::vector<std::size_t> frameToCamera;
  std::vector<tracker::CameraFrame*> frames;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    tracker::CameraFrame& frame = *frameSet.frames[i];
    frame.setReady(true);
    frame.setWidth(specs[i].width);
    frame.setHeight(specs[i].height);
    frame.setImuToCamera(specs[i].imuToCamera);
    frame.camera = specs[i].camera;
    frameToCamera.push_back(i);
    frames.push_back(&frame);
  }
  odometry::Parameters parameters;
  // No overlap rectangles: only sizes and transforms matter.
  parameters.tracker.overlapMode = odometry::OverlapMode::NONE;
  layout->rebuild(frameSet, frameToCamera, {}, {}, parameters);
  return frames;
}

inline std::vector<tracker::CameraFrame*> linkRig(tracker::FrameSet& frameSet, const Rig& rig) {
  FrameSpec first{rig.width, rig.height, rig.imuToCamera[0], rig.cameras[0]};
  FrameSpec second{rig.width, rig.height, rig.imuToCamera[1], rig.cameras[1]};
  return linkFrames(frameSet, {first, second});
}

}  // namespace epipolar_test

#endif
