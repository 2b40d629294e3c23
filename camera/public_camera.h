#ifndef QUORLIS_CAMERA_PUBLIC_CAMERA_H
#define QUORLIS_CAMERA_PUBLIC_CAMERA_H

#include <memory>

#include "quorlis/camera.h"

namespace tracker {

class Camera;

// The public camera over one of the engine's camera models, which it shares with the frames and
// modules that use the same model.
class PublicCamera : public quorlis::Camera {
 public:
  explicit PublicCamera(std::shared_ptr<const tracker::Camera> camera);

  bool pixelToRay(const quorlis::PixelCoordinates& pixel, quorlis::Vector3d& ray) const override;
  bool rayToPixel(const quorlis::Vector3d& ray, quorlis::PixelCoordinates& pixel) const override;
  quorlis::Matrix3d getIntrinsicMatrix() const override;
  // Uses getIntrinsicMatrix() virtually and the model's image size.
  quorlis::Matrix4d getProjectionMatrixOpenGL(double zNear, double zFar) const override;

  const std::shared_ptr<const tracker::Camera> camera;
};

// A camera model seen at another image resolution: its pixels are the model's pixels scaled by
// (scaleX, scaleY), with no half-pixel offset.
class ScaledPublicCamera : public PublicCamera {
 public:
  ScaledPublicCamera(const std::shared_ptr<const tracker::Camera>& camera, int width, int height);

  // Writes the ray in every case.
  bool pixelToRay(const quorlis::PixelCoordinates& pixel, quorlis::Vector3d& ray) const override;
  // Leaves `pixel` unchanged on failure.
  bool rayToPixel(const quorlis::Vector3d& ray, quorlis::PixelCoordinates& pixel) const override;
  // Focal lengths and principal point scaled alike.
  quorlis::Matrix3d getIntrinsicMatrix() const override;
  // With this camera's width and height.
  quorlis::Matrix4d getProjectionMatrixOpenGL(double zNear, double zFar) const override;

  // The image size this camera describes, and its ratios to the model's image size.
  const int width;
  const int height;
  const double scaleX;
  const double scaleY;
};

}  // namespace tracker

#endif
