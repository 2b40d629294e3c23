#ifndef QUORLIS_CAMERA_CAMERA_H
#define QUORLIS_CAMERA_CAMERA_H

#include <memory>

#include <Eigen/Core>

#include "parameters/camera_calibration.h"

namespace tracker {

// A list of 4x4 matrices (per-camera transforms such as imu-to-camera), aligned for Eigen.
using Matrix4dList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

// An immutable camera model: image pixels to unit viewing rays and points back to pixels.
// Rays are in camera coordinates (x right, y down, z along the optical axis); pixels are (x, y)
// in an image of the camera's size. Nothing here throws; failure is reported by the bool results.
// Shared as std::shared_ptr<const Camera>; every operation may run on many threads at once.
class Camera {
 public:
  virtual ~Camera() = default;
  // The unit ray of a pixel. `ray` may be written also when the result is false.
  virtual bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const = 0;
  // Whether the pixel lies in the usable image.
  virtual bool isValidPixel(const Eigen::Vector2d& pixel) const = 0;
  // The pixel of a point (any positive scale) in camera coordinates. With `jacobian`, also the
  // derivative of the pixel with respect to the point.
  virtual bool rayToPixel(const Eigen::Vector3d& point, Eigen::Vector2d& pixel,
                          Eigen::Matrix<double, 2, 3>* jacobian = nullptr) const = 0;
  // (fx + fy) / 2.
  virtual double getFocalLength() const = 0;
  virtual void getImageSize(int& width, int& height) const = 0;
  virtual CameraDescription getDescription() const = 0;
  // The camera's built-in rotation; identity for models without one.
  virtual Eigen::Matrix3d getRotation() const = 0;
};

// Builds the camera of a description and image size, with an optional built-in rotation (only
// pinhole and cylindrical cameras accept one). Throws std::runtime_error ("Quorlis error: ...")
// for an invalid description.
std::unique_ptr<Camera> createCamera(const CameraDescription& description, int width, int height,
                                     const Eigen::Matrix3d* rotation = nullptr);

// The normalised image coordinates (x/z, y/z) of the camera's ray through `pixel`. Fails, leaving
// `normalized` untouched, when the camera has no ray for the pixel or the ray does not point
// forward (z <= 0).
bool pixelToNormalized(const Camera& camera, const Eigen::Vector2d& pixel,
                       Eigen::Vector2d& normalized);

}  // namespace tracker

#endif
