#ifndef QUORLIS_TRACKER_TRACKING_EPIPOLAR_CHECK_H
#define QUORLIS_TRACKER_TRACKING_EPIPOLAR_CHECK_H

#include <vector>

#include <Eigen/Core>

#include "tracker/frames/feature.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class CameraFrame;
struct FrameSetDebugRecord;

// The epipolar tolerance in pixels for an image of the given size: `epipolarThresholdPixels`
// scaled by min(width, height) / 720.
float epipolarRadius(int width, int height, const odometry::Parameters& parameters);

// Tests the matches sourcePoints[n] -> targetPoints[n] between two cameras of one frame set against
// the epipolar curve of the source pixel in the target camera. Only matches whose two statuses are
// both valid are tested; a failed one (also one whose source pixel has no curve) gets status
// EPIPOLAR_OUTLIER in `targetStatuses` and, unless `keepSource`, in `sourceStatuses`. Nothing is
// tested when `epipolarThresholdPixels` is 0 or less. `curve` is a reused work buffer. With a debug
// record and `epipolarDebugMode` FAILURES, the rejected matches and their curves are recorded
// in it.
void rejectEpipolarOutliers(const std::vector<Eigen::Vector2f>& sourcePoints,
                            const std::vector<Eigen::Vector2f>& targetPoints,
                            const CameraFrame& sourceFrame, const CameraFrame& targetFrame,
                            std::vector<Feature::Status>& sourceStatuses,
                            std::vector<Feature::Status>& targetStatuses,
                            std::vector<Eigen::Vector2f>& curve,
                            const odometry::Parameters& parameters, bool keepSource,
                            FrameSetDebugRecord* debug);

// The tolerance of one epipolar test, and where its rejections are recorded.
struct EpipolarCheckContext {
  float radius;
  const odometry::Parameters& parameters;
  // Receives the rejected candidates when `epipolarDebugMode` is FAILURES; may be null.
  FrameSetDebugRecord* debug;
};

// Whether `candidatePixel` is near the curve of `sourcePixel`; false for an empty curve. A
// candidate rejected for being off a non-empty curve is recorded per `context`.
bool checkEpipolarCandidate(const std::vector<Eigen::Vector2f>& curve,
                            const EpipolarCheckContext& context, const Eigen::Vector2f& sourcePixel,
                            const Eigen::Vector2f& candidatePixel);

// Appends one rejected match and its curve to the debug record's pixel and curve lists.
void recordEpipolarRejection(const Eigen::Vector2f& sourcePixel,
                             const Eigen::Vector2f& candidatePixel,
                             const std::vector<Eigen::Vector2f>& curve, FrameSetDebugRecord& debug);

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
