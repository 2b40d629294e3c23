#ifndef QUORLIS_CAMERA_H
#define QUORLIS_CAMERA_H

#include <memory>

#include "quorlis/types.h"

namespace quorlis {

// A camera model: pixels to viewing rays and back.
//
// Camera coordinates have x to the right, y down and z forward along the optical axis (the pinhole
// projection is u = fx x/z + cx, v = fy y/z + cy). Nothing here throws: the projections report
// failure by their result. All operations are const and may run concurrently.
class Camera {
 public:
  // The viewing ray of a pixel, written in every case. For a pinhole camera the ray has unit
  // length and positive z, and the result is always true.
  virtual bool pixelToRay(const PixelCoordinates& pixel, Vector3d& ray) const = 0;
  // The pixel of a ray (or of any point along it) in camera coordinates. False for rays the model
  // cannot see (for a pinhole camera, z <= 0), and then `pixel` carries no meaning. A successful
  // pixel may lie outside the image.
  virtual bool rayToPixel(const Vector3d& ray, PixelCoordinates& pixel) const = 0;
  // [[fx, 0, cx], [0, fy, cy], [0, 0, 1]]: no skew, distortion not reflected.
  virtual Matrix3d getIntrinsicMatrix() const = 0;
  // The OpenGL projection of this camera for the given clipping distances: clip w is the
  // camera-frame z, pixel column u maps to normalised x = 2u/width - 1, row v to
  // normalised y = 1 - 2v/height, depth `zNear` to normalised z = -1 and `zFar` to +1.
  virtual Matrix4d getProjectionMatrixOpenGL(double zNear, double zFar) const = 0;
  virtual ~Camera() {}

  // A distortion-free pinhole camera of the given image size with fx = K[0][0], fy = K[1][1],
  // cx = K[0][2], cy = K[1][2]; the skew entry and the last row of K are ignored.
  static std::unique_ptr<Camera> buildPinhole(const Matrix3d& intrinsicMatrix, int width,
                                              int height);
};

// The pose of one camera at one time, with its model.
struct CameraPose {
  // Camera-to-world.
  Pose pose;
  // Velocity of the camera centre in the world frame, m/s.
  Vector3d velocity;
  std::shared_ptr<const Camera> camera;

  // asMatrix() of `pose`.
  Matrix4d getCameraToWorldMatrix() const;
  // The general inverse of getCameraToWorldMatrix().
  Matrix4d getWorldToCameraMatrix() const;
  Vector3d getPosition() const;
  // `origin` becomes the camera position and `direction` the pixel's ray rotated into the world
  // (not normalised); both are written in every case. The result is that of the camera's
  // pixelToRay.
  bool pixelToWorld(const PixelCoordinates& pixel, Vector3d& origin, Vector3d& direction) const;
  // The pixel of a world point, through the camera's rayToPixel; no image-bounds test.
  bool worldToPixel(const Vector3d& point, PixelCoordinates& pixel) const;
};

}  // namespace quorlis

#endif
