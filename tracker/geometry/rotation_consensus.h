#ifndef QUORLIS_TRACKER_GEOMETRY_ROTATION_CONSENSUS_H
#define QUORLIS_TRACKER_GEOMETRY_ROTATION_CONSENSUS_H

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tracker/frames/feature.h"

namespace odometry {
struct Parameters;
}  // namespace odometry

namespace tracker {

class Camera;

// How well a pure rotation of one camera explains the motion of tracked points between two
// frames: a small RANSAC over two-point samples of unit rays, with an angular inlier test and a
// closed-form least-squares rotation (SVD of the ray correlation, reflection removed).
//
// A point k agrees with a rotation R when (R a_k) . b_k >= cos(rotationOnlyThresholdDegrees),
// a_k and b_k being its unit rays in the two frames. Each of rotationOnlyIterations iterations
// draws i = engine() mod N, then j = engine() mod N (an iteration with i == j is spent without a
// hypothesis); the sample with the most agreeing points wins (the first of equals), and a
// hypothesis that explains every point ends the sampling. The winner's agreeing points are refit
// together when there are two or more, and the statuses come from that final rotation. Without a
// usable sample the fit falls back to points 0 and 1. Everything is in single precision.
//
// A pixel that its camera cannot unproject has no ray: it never joins a sample and is always an
// outlier. Not thread-safe; the work buffers are reused between calls.
class RotationOnlyRansac {
 public:
  virtual ~RotationOnlyRansac() = default;

  // Reads rotationOnlyThresholdDegrees and rotationOnlyIterations of the tracker group.
  static std::unique_ptr<RotationOnlyRansac> create(const odometry::Parameters& parameters);

  // `pointsA` and `pointsB` are the pixels of the same N points in the frames of `cameraA` and
  // `cameraB`. Writes `statuses` (resized to N) with TRACKED for inliers and OUTLIER for the rest,
  // and `inlierCount` with the number of inliers. Draws from the caller's `engine`. Throws
  // std::runtime_error when the lists differ in length or hold fewer than two points.
  virtual void estimate(const std::vector<Feature::Pixel>& pointsA,
                        const std::vector<Feature::Pixel>& pointsB, const Camera& cameraA,
                        const Camera& cameraB, std::vector<Feature::Status>& statuses,
                        std::uint64_t& inlierCount, std::mt19937& engine) = 0;
};

}  // namespace tracker

#endif
