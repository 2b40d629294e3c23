#ifndef QUORLIS_TRACKER_EPIPOLAR_CURVE_H
#define QUORLIS_TRACKER_EPIPOLAR_CURVE_H

#include <vector>

#include <Eigen/Core>

#include "tracker/feature.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class Camera;
class CameraFrame;
struct FrameSetDebugRecord;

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

// The tolerance of one epipolar test, and where its rejections are recorded.
struct EpipolarCheckContext {
  float radius;
  const odometry::Parameters& parameters;
  // Receives the rejected candidates when `epipolarDebugMode` is 3; may be null.
  FrameSetDebugRecord* debug;
};

// Whether `candidatePixel` is near the curve of `sourcePixel`; false for an empty curve. A
// candidate rejected for being off a non-empty curve is recorded per `context`.
bool checkEpipolarCandidate(const std::vector<Eigen::Vector2f>& curve,
                            const EpipolarCheckContext& context,
                            const Eigen::Vector2f& sourcePixel,
                            const Eigen::Vector2f& candidatePixel);

// Appends one rejected match and its curve to the debug record's pixel and curve lists.
void recordEpipolarRejection(const Eigen::Vector2f& sourcePixel,
                             const Eigen::Vector2f& candidatePixel,
                             const std::vector<Eigen::Vector2f>& curve,
                             FrameSetDebugRecord& debug);

// Replaces the debug record's pixel and curve lists with the pairs firstPixels[n], secondPixels[n]
// and the epipolar curve of firstPixels[n] from the first frame into the second (possibly empty).
// With a non-empty `statuses`, only the pairs whose status is valid. `secondPixels` or `statuses`
// shorter than `firstPixels` throw std::out_of_range.
void recordEpipolarCurves(const std::vector<Eigen::Vector2f>& firstPixels,
                          const std::vector<Eigen::Vector2f>& secondPixels,
                          const CameraFrame& firstFrame, const CameraFrame& secondFrame,
                          const std::vector<Feature::Status>& statuses, FrameSetDebugRecord& debug,
                          float minDepth);

}  // namespace tracker

#endif
