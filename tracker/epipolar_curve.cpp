/*
 * Turns a pixel of one camera into a polyline in another by lifting it to a ray, sampling doubling
 * depths along the ray and projecting the samples. A candidate match is then judged by its
 * distance to that polyline. The curve travels between the steps in a vector that the caller owns,
 * so one computed curve can serve many candidates for the same source pixel. The debug recorders
 * append to two pixel lists and a curve list in step, so one index names the same pair in all
 * three.
 */
#include "tracker/epipolar_curve.h"

#include <algorithm>
#include <stdexcept>

#include <Eigen/LU>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tracker/camera_frame.h"
#include "tracker/frame_set.h"
#include "util/errors.h"

namespace tracker {
namespace {

// The nearest depth ever sampled: closer points project far off the image for any real rig.
constexpr float kMinCurveDepth = 0.1f;

Feature::Pixel toPixel(const Eigen::Vector2f& point) { return {point.x(), point.y()}; }

void appendCurve(const std::vector<Eigen::Vector2f>& curve, FrameSetDebugRecord& debug) {
  // An empty curve still adds an entry, which keeps the curve list aligned with the pixel lists.
  std::vector<Feature::Pixel>& recorded = debug.curves.emplace_back();
  recorded.reserve(curve.size());
  for (const Eigen::Vector2f& point : curve) recorded.push_back(toPixel(point));
}

}  // namespace

Eigen::Matrix4d cameraToCameraTransform(const CameraFrame& firstFrame,
                                        const CameraFrame& secondFrame) {
  // Read from right to left: the inverse takes first-camera coordinates to the IMU, then the
  // second matrix takes them on to the second camera.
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
  // With minDepth 0 the samples run 0.1, 0.2, 0.4 and so on up to 204.8; with minDepth 0.5 they
  // run from 0.5 to 1024.
  float depth = std::max(kMinCurveDepth, minDepth);
  for (int i = 0; i < kEpipolarCurveMaxPoints; ++i) {
    const Eigen::Vector3d point = rotation * (static_cast<double>(depth) * ray) + translation;
    // Doubled before the projection test, so that a refused sample still moves on to the next
    // depth.
    depth *= 2.0f;
    Eigen::Vector2d projected;
    if (!secondCamera.rayToPixel(point, projected)) continue;
    curve.push_back(projected.cast<float>());
    // Once the points bunch up near the vanishing point, further depths add nothing.
    const std::size_t n = curve.size();
    // Compares the last two accepted points, which need not come from neighbouring depths when
    // samples between them were refused.
    if (n > 1 && (curve[n - 1].cast<double>() - curve[n - 2].cast<double>()).squaredNorm() < 1.0) {
      break;
    }
  }
}

bool isNearEpipolarCurve(const std::vector<Eigen::Vector2f>& curve, const Eigen::Vector2f& point,
                         float radius) {
  // Compared as squares, which avoids a square root; since the tests are strict, a radius of 0
  // accepts nothing.
  const float radiusSquared = radius * radius;
  // From the far end: true matches of distant points cluster there.
  for (std::size_t i = curve.size(); i-- > 0;) {
    const Eigen::Vector2f offset = point - curve[i];
    if (offset.squaredNorm() < radiusSquared) return true;
    // The last vertex starts no segment, so it gets the vertex test alone.
    if (i + 1 == curve.size()) continue;
    const Eigen::Vector2f edge = curve[i + 1] - curve[i];
    // A zero-length edge gives NaN or infinity here, which fails the range test.
    const float g = offset.dot(edge) / edge.squaredNorm();
    // g is the foot of the perpendicular as a fraction of the edge. For edge (10, 0) and offset
    // (4, 3), g is 0.4 and the remainder (0, 3), so a radius of 4 accepts the point. The excluded
    // ends are covered by the vertex tests.
    if (g > 0.0f && g < 1.0f && (offset - g * edge).squaredNorm() < radiusSquared) return true;
  }
  return false;
}

bool checkEpipolarCandidate(const std::vector<Eigen::Vector2f>& curve,
                            const EpipolarCheckContext& context,
                            const Eigen::Vector2f& sourcePixel,
                            const Eigen::Vector2f& candidatePixel) {
  if (curve.empty()) return false;
  if (isNearEpipolarCurve(curve, candidatePixel, context.radius)) return true;
  if (context.debug != nullptr && context.parameters.tracker.epipolarDebugMode == 3) {
    recordEpipolarRejection(sourcePixel, candidatePixel, curve, *context.debug);
  }
  return false;
}

void recordEpipolarRejection(const Eigen::Vector2f& sourcePixel,
                             const Eigen::Vector2f& candidatePixel,
                             const std::vector<Eigen::Vector2f>& curve,
                             FrameSetDebugRecord& debug) {
  debug.firstPixels.push_back(toPixel(sourcePixel));
  debug.secondPixels.push_back(toPixel(candidatePixel));
  appendCurve(curve, debug);
}

void recordEpipolarCurves(const std::vector<Eigen::Vector2f>& firstPixels,
                          const std::vector<Eigen::Vector2f>& secondPixels,
                          const CameraFrame& firstFrame, const CameraFrame& secondFrame,
                          const std::vector<Feature::Status>& statuses, FrameSetDebugRecord& debug,
                          float minDepth) {
  // Checked before the lists are cleared, so a throw leaves the earlier record intact. Surplus
  // second pixels or statuses are ignored.
  if (secondPixels.size() < firstPixels.size() ||
      (!statuses.empty() && statuses.size() < firstPixels.size())) {
    throw std::out_of_range(util::formatMessage(
        "Quorlis error: epipolar curves of %zu pixels got %zu second pixels and %zu statuses.",
        firstPixels.size(), secondPixels.size(), statuses.size()));
  }
  debug.firstPixels.clear();
  debug.secondPixels.clear();
  debug.curves.clear();
  const Eigen::Matrix4d firstToSecond = cameraToCameraTransform(firstFrame, secondFrame);
  std::vector<Eigen::Vector2f> curve;
  for (std::size_t n = 0; n < firstPixels.size(); ++n) {
    if (!statuses.empty() && !isValid(statuses[n])) continue;
    // Both camera pointers are dereferenced here, so both frames need a camera model as soon as
    // one pair passes the status filter.
    computeEpipolarCurve(firstPixels[n], *firstFrame.camera, *secondFrame.camera, firstToSecond,
                         curve, minDepth);
    debug.firstPixels.push_back(toPixel(firstPixels[n]));
    debug.secondPixels.push_back(toPixel(secondPixels[n]));
    appendCurve(curve, debug);
  }
}

}  // namespace tracker
