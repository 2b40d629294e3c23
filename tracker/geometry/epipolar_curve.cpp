#include "tracker/geometry/epipolar_curve.h"

#include <algorithm>

#include <Eigen/LU>

#include "camera/camera.h"
#include "tracker/frames/camera_frame.h"

namespace tracker {
namespace {

// The nearest depth ever sampled: closer points project far off the image for any real rig.
constexpr float kMinCurveDepth = 0.1f;

}  // namespace

Eigen::Matrix4d cameraToCameraTransform(const CameraFrame& firstFrame,
                                        const CameraFrame& secondFrame) {
  return secondFrame.imuToCamera() * firstFrame.imuToCamera().inverse();
}

void computeEpipolarCurve(const Eigen::Vector2f& pixel, const Camera& firstCamera,
                          const Camera& secondCamera, const Eigen::Matrix4d& firstToSecond,
                          std::vector<Eigen::Vector2f>& curve, float minDepth) {
  curve.clear();
  curve.reserve(kEpipolarCurveMaxPoints);
  Eigen::Vector3d ray;
  if (!firstCamera.pixelToRay(pixel.cast<double>(), ray)) return;

  const Eigen::Matrix3d rotation = firstToSecond.topLeftCorner<3, 3>();
  const Eigen::Vector3d translation = firstToSecond.topRightCorner<3, 1>();
  float depth = std::max(kMinCurveDepth, minDepth);
  for (int i = 0; i < kEpipolarCurveMaxPoints; ++i) {
    const Eigen::Vector3d point = rotation * (static_cast<double>(depth) * ray) + translation;
    depth *= 2.0f;
    Eigen::Vector2d projected;
    if (!secondCamera.rayToPixel(point, projected)) continue;
    curve.push_back(projected.cast<float>());
    // Once the points bunch up near the vanishing point, further depths add nothing.
    const std::size_t n = curve.size();
    if (n > 1 && (curve[n - 1].cast<double>() - curve[n - 2].cast<double>()).squaredNorm() < 1.0) {
      break;
    }
  }
}

bool isNearEpipolarCurve(const std::vector<Eigen::Vector2f>& curve, const Eigen::Vector2f& point,
                         float radius) {
  const float radiusSquared = radius * radius;
  // From the far end: true matches of distant points cluster there.
  for (std::size_t i = curve.size(); i-- > 0;) {
    const Eigen::Vector2f offset = point - curve[i];
    if (offset.squaredNorm() < radiusSquared) return true;
    if (i + 1 == curve.size()) continue;
    const Eigen::Vector2f edge = curve[i + 1] - curve[i];
    // A zero-length edge gives NaN or infinity here, which fails the range test.
    const float g = offset.dot(edge) / edge.squaredNorm();
    if (g > 0.0f && g < 1.0f && (offset - g * edge).squaredNorm() < radiusSquared) return true;
  }
  return false;
}

}  // namespace tracker
