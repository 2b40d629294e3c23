/*
 * Carries a pixel from one camera to another by way of its viewing ray and the two IMU-to-camera
 * transforms, then does so for four edge midpoints to estimate which part of the second image the
 * first camera sees. The horizontal midpoints supply the left and right limits and the vertical
 * ones the top and bottom. The rectangle is therefore an estimate from four samples, not an exact
 * intersection of the two views.
 */
#include "tracker/frames/camera_overlap.h"

#include <limits>

#include <Eigen/Core>
#include <Eigen/LU>

#include "camera/camera.h"
#include "tracker/frames/camera_frame.h"

namespace tracker {

bool projectPixelToCamera(const double pixel[2], double out[2], const CameraFrame& from,
                          const CameraFrame& to, float depth) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // Written before the first check, so the early returns leave infinity in `out`.
  out[0] = kInfinity;
  out[1] = kInfinity;
  if (!from.camera || !to.camera) return false;

  // A model may leave the ray unwritten when it has none; NaN then reads as no ray.
  Eigen::Vector3d ray = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
  from.camera->pixelToRay(Eigen::Vector2d(pixel[0], pixel[1]), ray);
  if (!ray.allFinite()) return false;

  const Eigen::Matrix4d fromTransform = from.imuToCamera();
  const Eigen::Matrix4d toTransform = to.imuToCamera();
  Eigen::Vector3d point;
  if (depth < 0) {
    // Directions only: the rotations, with the general inverse as the blocks need not be
    // orthonormal.
    const Eigen::Matrix3d fromRotation = fromTransform.topLeftCorner<3, 3>();
    // Leaving out the translations treats the point as infinitely far away, where the distance
    // between the cameras no longer matters.
    const Eigen::Matrix3d toRotation = toTransform.topLeftCorner<3, 3>();
    point = toRotation * fromRotation.inverse() * ray;
  } else {
    const Eigen::Vector4d source(static_cast<double>(depth) * ray.x(),
                                 static_cast<double>(depth) * ray.y(),
                                 static_cast<double>(depth) * ray.z(), 1.0);
    // With identity rotations and a target translation of (-0.1, 0, 0), the ray (0, 0, 1) at depth
    // 2 becomes (-0.1, 0, 2).
    const Eigen::Matrix4d fromToTarget = toTransform * fromTransform.inverse();
    point = (fromToTarget * source).head<3>();
  }

  Eigen::Vector2d mapped(kInfinity, kInfinity);
  // The result is not checked: if the model writes nothing, `mapped` stays infinite and fails the
  // bounds test.
  to.camera->rayToPixel(point, mapped);
  out[0] = mapped.x();
  out[1] = mapped.y();
  // The upper bounds are exclusive: in an image 640 wide, x = 639.9 is inside and x = 640 is not.
  return mapped.x() >= 0 && mapped.x() < to.width() && mapped.y() >= 0 && mapped.y() < to.height();
}

bool computeOverlapRegion(std::size_t firstCamera, std::size_t secondCamera,
                          const CameraFrame& firstFrame, const CameraFrame& secondFrame,
                          CameraPair& out, float depth) {
  const int width = firstFrame.width();
  const int height = firstFrame.height();
  out = {firstCamera,
         secondCamera,
         0.0f,
         0.0f,
         static_cast<float>(secondFrame.width()),
         static_cast<float>(secondFrame.height())};

  // The midpoint (x, y) of an edge of the first image, mapped into the second; false when it
  // does not land there.
  float mappedX = 0.0f;
  float mappedY = 0.0f;
  // Leaves its result in mappedX and mappedY even when it returns false, so these must be read
  // before the next call.
  const auto lands = [&](int x, int y) {
    const double pixel[2] = {static_cast<double>(x), static_cast<double>(y)};
    double mapped[2];
    const bool inside = projectPixelToCamera(pixel, mapped, firstFrame, secondFrame, depth);
    mappedX = static_cast<float>(mapped[0]);
    mappedY = static_cast<float>(mapped[1]);
    return inside;
  };

  bool found = false;
  if (lands(0, height / 2)) {
    out.x0 = mappedX;
    found = true;
  }
  // The call must stay left of the comparison, which reads the mappedX it has just written. The
  // comparison keeps the right edge beyond the left one. If the left midpoint lands at 200 and the
  // right one misses a second image 640 wide, the rectangle spans 200 to 640.
  if (lands(width, height / 2) && mappedX > out.x0) {
    out.x1 = mappedX;
    found = true;
  }
  if (lands(width / 2, 0)) {
    out.y0 = mappedY;
    found = true;
  }
  if (lands(width / 2, height) && mappedY > out.y0) {
    out.y1 = mappedY;
    found = true;
  }
  return found;
}

}  // namespace tracker
