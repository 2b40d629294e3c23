/*
 * Adapts the engine's camera models to the public camera interface, converting between Eigen and
 * public vector and matrix types on the way. Calls on a public camera go through two shared
 * helpers to the model; the scaled variant also rescales pixels before or after that call.
 * CameraPose builds on the same interface, adding the change between camera and world coordinates
 * around each projection.
 */
#include "camera/public_camera.h"

#include "camera/camera.h"

#include <Eigen/Core>
#include <Eigen/LU>

#include "util/value_conversions.h"

namespace tracker {
namespace {

// The model's image size as (width, height).
Eigen::Vector2d imageSizeOf(const tracker::Camera& camera) {
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  return Eigen::Vector2d(width, height);
}

bool modelPixelToRay(const tracker::Camera& camera, const Eigen::Vector2d& pixel,
                     quorlis::Vector3d& ray) {
  // Starts at zero so that the caller gets a defined ray even if the model fails without writing
  // one. A model may also fail and still write, as the Kannala-Brandt one does with a ray at the
  // edge of its field of view, and that ray is passed on.
  Eigen::Vector3d modelRay = Eigen::Vector3d::Zero();
  const bool success = camera.pixelToRay(pixel, modelRay);
  ray = {modelRay.x(), modelRay.y(), modelRay.z()};
  return success;
}

// The model's pixel of a ray; unwritten on failure.
bool modelRayToPixel(const tracker::Camera& camera, const quorlis::Vector3d& ray,
                     Eigen::Vector2d& pixel) {
  // The null Jacobian makes the models skip their derivative work.
  return camera.rayToPixel(Eigen::Vector3d(ray.x, ray.y, ray.z), pixel, nullptr);
}

quorlis::Matrix3d intrinsicMatrix(double fx, double fy, double cx, double cy) {
  return quorlis::Matrix3d{{{fx, 0, cx}, {0, fy, cy}, {0, 0, 1}}};
}

// A·B with B the 4x4 extension of K and A the map from pixels and depth to OpenGL clip space.
quorlis::Matrix4d openGlProjection(const quorlis::Matrix3d& k, double width, double height,
                                   double zNear, double zFar) {
  // The bottom row copies depth into w, so the later division by w does the perspective step. With
  // width 640, pixel x 0 lands at -1 and 640 at 1; y is flipped, so the top row lands at 1. Depth
  // zNear gives -zNear / zNear = -1 and zFar gives 1. The two depths must differ, or the third row
  // divides by zero.
  Eigen::Matrix4d a;
  a << 2 / width, 0, -1, 0,                                                       //
      0, -2 / height, 1, 0,                                                       //
      0, 0, (zFar + zNear) / (zFar - zNear), -2 * zFar * zNear / (zFar - zNear),  //
      0, 0, 1, 0;
  Eigen::Matrix4d b = Eigen::Matrix4d::Zero();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) b(r, c) = k[r][c];
  }
  // Keeps the homogeneous 1 of the point, which the constant depth term in the third row of A
  // multiplies.
  b(3, 3) = 1;
  return util::transposed4(a * b);
}

}  // namespace

// The pointer must not be null, since the methods dereference it without a check.
PublicCamera::PublicCamera(std::shared_ptr<const tracker::Camera> camera)
    : camera(std::move(camera)) {}

bool PublicCamera::pixelToRay(const quorlis::PixelCoordinates& pixel,
                                         quorlis::Vector3d& ray) const {
  return modelPixelToRay(*camera, Eigen::Vector2d(pixel.x, pixel.y), ray);
}

bool PublicCamera::rayToPixel(const quorlis::Vector3d& ray,
                                         quorlis::PixelCoordinates& pixel) const {
  // A local result keeps the caller's pixel untouched when the projection fails.
  Eigen::Vector2d modelPixel;
  if (!modelRayToPixel(*camera, ray, modelPixel)) return false;
  pixel = {static_cast<float>(modelPixel.x()), static_cast<float>(modelPixel.y())};
  return true;
}

quorlis::Matrix3d PublicCamera::getIntrinsicMatrix() const {
  const tracker::CameraDescription d = camera->getDescription();
  return intrinsicMatrix(d.focalLengthX, d.focalLengthY, d.principalPointX, d.principalPointY);
}

quorlis::Matrix4d PublicCamera::getProjectionMatrixOpenGL(double zNear,
                                                                     double zFar) const {
  const Eigen::Vector2d size = imageSizeOf(*camera);
  return openGlProjection(getIntrinsicMatrix(), size.x(), size.y(), zNear, zFar);
}

// The model's size is a double, so these divisions keep their fractions: 320 over a model width of
// 640 gives 0.5. The width and height must not be zero, because pixelToRay divides by the scales.
ScaledPublicCamera::ScaledPublicCamera(const std::shared_ptr<const tracker::Camera>& camera,
                                        int width, int height)
    : PublicCamera(camera),
      width(width),
      height(height),
      scaleX(width / imageSizeOf(*camera).x()),
      scaleY(height / imageSizeOf(*camera).y()) {}

bool ScaledPublicCamera::pixelToRay(const quorlis::PixelCoordinates& pixel,
                                           quorlis::Vector3d& ray) const {
  // Back to model pixels first: at scale 0.5, x = 160 here is x = 320 in the model.
  return modelPixelToRay(*camera, Eigen::Vector2d(pixel.x / scaleX, pixel.y / scaleY), ray);
}

bool ScaledPublicCamera::rayToPixel(const quorlis::Vector3d& ray,
                                           quorlis::PixelCoordinates& pixel) const {
  Eigen::Vector2d modelPixel;
  if (!modelRayToPixel(*camera, ray, modelPixel)) return false;
  pixel = {static_cast<float>(scaleX * modelPixel.x()),
           static_cast<float>(scaleY * modelPixel.y())};
  return true;
}

quorlis::Matrix3d ScaledPublicCamera::getIntrinsicMatrix() const {
  const tracker::CameraDescription d = camera->getDescription();
  return intrinsicMatrix(d.focalLengthX * scaleX, d.focalLengthY * scaleY,
                         d.principalPointX * scaleX, d.principalPointY * scaleY);
}

quorlis::Matrix4d ScaledPublicCamera::getProjectionMatrixOpenGL(double zNear,
                                                                       double zFar) const {
  // The scale cancels out in clip space: 2 fx scaleX / (width scaleX) is 2 fx / width, so the
  // result matches the unscaled camera's up to rounding.
  return openGlProjection(getIntrinsicMatrix(), width, height, zNear, zFar);
}

}  // namespace tracker

namespace quorlis {

// Only the focal lengths and the principal point are read; a skew or an unusual bottom row in the
// given matrix has no effect.
std::unique_ptr<Camera> Camera::buildPinhole(const Matrix3d& intrinsicMatrix, int width,
                                             int height) {
  tracker::CameraDescription description;
  description.kind = tracker::CameraModelKind::PINHOLE;
  description.focalLengthX = intrinsicMatrix[0][0];
  description.focalLengthY = intrinsicMatrix[1][1];
  description.principalPointX = intrinsicMatrix[0][2];
  description.principalPointY = intrinsicMatrix[1][2];
  description.fieldOfViewDegrees = 180;
  std::shared_ptr<const tracker::Camera> model = tracker::createCamera(description, width, height);
  return std::make_unique<tracker::PublicCamera>(std::move(model));
}

Matrix4d CameraPose::getCameraToWorldMatrix() const { return pose.asMatrix(); }

Matrix4d CameraPose::getWorldToCameraMatrix() const {
  Eigen::Matrix4d cameraToWorld;
  // Inverted as a general 4x4 matrix on each call, so worldToPixel pays for one inversion per
  // point.
  util::assignTransposed4(cameraToWorld, getCameraToWorldMatrix());
  return util::transposed4(cameraToWorld.inverse());
}

Vector3d CameraPose::getPosition() const { return pose.position; }

bool CameraPose::pixelToWorld(const PixelCoordinates& pixel, Vector3d& origin,
                              Vector3d& direction) const {
  origin = pose.position;
  // Here direction still holds the ray in camera coordinates; it is overwritten below with the
  // world one, and that happens on failure too, so callers must check the result.
  const bool success = camera->pixelToRay(pixel, direction);
  const Matrix4d m = getCameraToWorldMatrix();
  const Vector3d d = direction;
  // Only the 3x3 part applies, because a direction does not move with the camera's position.
  direction = {m[0][0] * d.x + m[0][1] * d.y + m[0][2] * d.z,
               m[1][0] * d.x + m[1][1] * d.y + m[1][2] * d.z,
               m[2][0] * d.x + m[2][1] * d.y + m[2][2] * d.z};
  return success;
}

bool CameraPose::worldToPixel(const Vector3d& point, PixelCoordinates& pixel) const {
  const Matrix4d m = getWorldToCameraMatrix();
  // The fourth column adds the translation, as a point needs. For an unrotated camera at (0, 0,
  // -2), the world point (0, 0, 3) becomes (0, 0, 5).
  const Vector3d cameraPoint = {
      m[0][0] * point.x + m[0][1] * point.y + m[0][2] * point.z + m[0][3],
      m[1][0] * point.x + m[1][1] * point.y + m[1][2] * point.z + m[1][3],
      m[2][0] * point.x + m[2][1] * point.y + m[2][2] * point.z + m[2][3]};
  return camera->rayToPixel(cameraPoint, pixel);
}

}  // namespace quorlis
