#ifndef QUORLIS_TESTS_WRAPPERS_CALIBRATION_RENDERED_CAMERAS_H
#define QUORLIS_TESTS_WRAPPERS_CALIBRATION_RENDERED_CAMERAS_H

// The cameras that render calibration targets in the tests, each with the calibration tool's
// model of the same camera.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "tests/support/camera_fixtures.h"
#include "wrappers/calibration/models/any_camera_model.h"

namespace test_support {

struct RenderedCamera {
  std::string name;
  std::shared_ptr<const tracker::Camera> camera;
  // The same intrinsics and lens as the calibration tool's model.
  rigcal::AnyCameraModel model;
  int width = 0;
  int height = 0;
};

// The calibration tool's model of an engine camera: pinhole, Brown-Conrady (up to 8
// coefficients, as pinhole-radtan8) or Kannala-Brandt with 4 coefficients.
inline rigcal::AnyCameraModel toolModel(const tracker::Camera& camera) {
  const tracker::CameraDescription d = camera.getDescription();
  const Eigen::Vector4d intrinsics(d.focalLengthX, d.focalLengthY, d.principalPointX,
                                   d.principalPointY);
  std::vector<double> k = d.distortionCoefficients;
  switch (d.kind) {
    case tracker::CameraModelKind::PINHOLE:
      return rigcal::AnyCameraModel(rigcal::PinholeCamera<double>(intrinsics));
    case tracker::CameraModelKind::BROWN_CONRADY: {
      k.resize(8, 0.0);
      rigcal::PinholeRadtan8Camera<double>::VecN p;
      p << intrinsics, Eigen::Map<const Eigen::Matrix<double, 8, 1>>(k.data());
      return rigcal::AnyCameraModel(rigcal::PinholeRadtan8Camera<double>(p));
    }
    case tracker::CameraModelKind::KANNALA_BRANDT: {
      rigcal::KannalaBrandtCamera4<double>::VecN p;
      p << intrinsics, Eigen::Map<const Eigen::Vector4d>(k.data());
      return rigcal::AnyCameraModel(rigcal::KannalaBrandtCamera4<double>(p));
    }
    default:
      throw std::invalid_argument("no calibration model for this camera kind");
  }
}

inline RenderedCamera renderedCamera(std::string name,
                                     std::shared_ptr<const tracker::Camera> camera) {
  RenderedCamera result{std::move(name), camera, toolModel(*camera)};
  camera->getImageSize(result.width, result.height);
  return result;
}

// EuRoC left and right (Brown-Conrady), a pinhole 640 x 480 with f 500, a Kannala-Brandt
// fisheye 640 x 480 with f 280.
inline std::vector<RenderedCamera> renderedCameras() {
  const StereoRig rig = eurocStereoRig();
  return {
      renderedCamera("euroc-left", rig.cameras[0]),
      renderedCamera("euroc-right", rig.cameras[1]),
      renderedCamera("pinhole", tracker::createCamera(describeCamera(tracker::CameraModelKind::PINHOLE,
                                                                     500, 500, 319.5, 239.5),
                                                      640, 480)),
      renderedCamera("kannala-brandt",
                     tracker::createCamera(describeCamera(tracker::CameraModelKind::KANNALA_BRANDT,
                                                          280, 280, 319.5, 239.5,
                                                          {0.02, -0.01, 0.004, -0.001}),
                                           640, 480)),
  };
}

}  // namespace test_support

#endif
