#ifndef QUORLIS_TRACKER_GEOMETRY_EPIPOLAR_CURVE_H
#define QUORLIS_TRACKER_GEOMETRY_EPIPOLAR_CURVE_H

#include <vector>

#include <Eigen/Core>

#include "tracker/frames/feature.h"

namespace tracker {

class Camera;
class CameraFrame;

// Number of depths at which an epipolar curve is sampled.
inline constexpr int kEpipolarCurveMaxPoints = 12;

// The rigid transform from the first frame's camera coordinates to the second frame's,
// M_second * M_first^-1 of the frames' imu-to-camera matrices.
Eigen::Matrix4d cameraToCameraTransform(const CameraFrame& firstFrame,
                                        const CameraFrame& secondFrame);

// The epipolar curve of `pixel` of the first camera in the second camera, as a polyline of pixels,
// nearest depth first. The pixel's ray is placed at the depths max(0.1, minDepth) * 2^k,
// k = 0..11, moved by `firstToSecond` and projected; projections the second camera refuses are
// skipped, and the walk stops after the first point that lies less than one pixel from the point
// before it. `curve` is cleared first; it stays empty when the first camera has no ray for the
// pixel or the second camera refuses every point.
void computeEpipolarCurve(const Eigen::Vector2f& pixel, const Camera& firstCamera,
                          const Camera& secondCamera, const Eigen::Matrix4d& firstToSecond,
                          std::vector<Eigen::Vector2f>& curve, float minDepth);

// Whether `point` lies strictly closer than `radius` to a vertex of `curve` or to the interior of
// one of its segments. False for an empty curve.
bool isNearEpipolarCurve(const std::vector<Eigen::Vector2f>& curve, const Eigen::Vector2f& point,
                         float radius);

}  // namespace tracker

#endif
