#ifndef QUORLIS_TRACKER_EPIPOLAR_CHECK_H
#define QUORLIS_TRACKER_EPIPOLAR_CHECK_H

#include <vector>

#include <Eigen/Core>

#include "tracker/feature.h"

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
// record and `epipolarDebugMode` 3, the rejected matches and their curves are recorded in it.
void rejectEpipolarOutliers(const std::vector<Eigen::Vector2f>& sourcePoints,
                            const std::vector<Eigen::Vector2f>& targetPoints,
                            const CameraFrame& sourceFrame, const CameraFrame& targetFrame,
                            std::vector<Feature::Status>& sourceStatuses,
                            std::vector<Feature::Status>& targetStatuses,
                            std::vector<Eigen::Vector2f>& curve,
                            const odometry::Parameters& parameters, bool keepSource,
                            FrameSetDebugRecord* debug);

}  // namespace tracker

#endif
