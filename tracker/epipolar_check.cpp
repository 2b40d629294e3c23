/*
 * Marks feature matches as outliers when the target point lies too far from the epipolar curve of
 * its source point. The allowed distance scales with the image's shorter side, and rejections are
 * written into the callers' status lists while the points stay unchanged.
 */
#include "tracker/epipolar_check.h"

#include <algorithm>

#include "parameters/parameters.h"
#include "tracker/camera_frame.h"
#include "tracker/epipolar_curve.h"
#include "util/errors.h"

namespace tracker {
namespace {

// The image size at which `epipolarThresholdPixels` holds as given.
constexpr float kReferenceImageSide = 720.0f;

}  // namespace

// With a threshold of 3, a 640x480 image gets 480 * 3 / 720 = 2 pixels.
float epipolarRadius(int width, int height, const odometry::Parameters& parameters) {
  return static_cast<float>(std::min(width, height)) * parameters.tracker.epipolarThresholdPixels /
         kReferenceImageSide;
}

void rejectEpipolarOutliers(const std::vector<Eigen::Vector2f>& sourcePoints,
                            const std::vector<Eigen::Vector2f>& targetPoints,
                            const CameraFrame& sourceFrame, const CameraFrame& targetFrame,
                            std::vector<Feature::Status>& sourceStatuses,
                            std::vector<Feature::Status>& targetStatuses,
                            std::vector<Eigen::Vector2f>& curve,
                            const odometry::Parameters& parameters, bool keepSource,
                            FrameSetDebugRecord* debug) {
  // A threshold of zero or less disables the check, even before the list sizes are verified.
  if (parameters.tracker.epipolarThresholdPixels <= 0.0f) return;
  const std::size_t count = sourcePoints.size();
  // Longer lists are accepted; their extra elements are left alone.
  if (targetPoints.size() < count || sourceStatuses.size() < count ||
      targetStatuses.size() < count) {
    util::fail("epipolar check of %zu matches got %zu target points, %zu and %zu statuses.", count,
               targetPoints.size(), sourceStatuses.size(), targetStatuses.size());
  }

  const float radius = epipolarRadius(sourceFrame.width(), sourceFrame.height(), parameters);
  const Eigen::Matrix4d sourceToTarget = cameraToCameraTransform(sourceFrame, targetFrame);
  const float minDepth = static_cast<float>(parameters.odometry.epipolarMinDepth);
  const bool recordRejections = debug != nullptr && parameters.tracker.epipolarDebugMode == 3;
  for (std::size_t n = 0; n < count; ++n) {
    // A match already invalid on either side keeps its statuses.
    if (!isValid(sourceStatuses[n]) || !isValid(targetStatuses[n])) continue;
    computeEpipolarCurve(sourcePoints[n], *sourceFrame.camera, *targetFrame.camera, sourceToTarget,
                         curve, minDepth);
    // An empty curve counts as a rejection.
    if (!curve.empty() && isNearEpipolarCurve(curve, targetPoints[n], radius)) continue;
    // Has to run before the next match overwrites the shared curve buffer.
    if (recordRejections) recordEpipolarRejection(sourcePoints[n], targetPoints[n], curve, *debug);
    targetStatuses[n] = Feature::Status::EPIPOLAR_OUTLIER;
    // With keepSource set, only the target side is marked.
    if (!keepSource) sourceStatuses[n] = Feature::Status::EPIPOLAR_OUTLIER;
  }
}

}  // namespace tracker
