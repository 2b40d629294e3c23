/*
 * Decides whether a pixel matched in a second camera lies close enough to the epipolar curve of
 * its source pixel, and files pairs for debugging. The batch check computes a curve per valid
 * match into the caller's buffer and rewrites the statuses, while the single-candidate check works
 * on a curve and a radius that the caller has prepared. Both pass their failures to the same
 * recording function, which appends to the debug record. The curve recorder empties those same
 * lists first, so running it after a check discards the rejections recorded so far.
 */
#include "tracker/tracking/epipolar_check.h"

#include <algorithm>
#include <stdexcept>

#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/geometry/epipolar_curve.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "util/errors.h"

namespace tracker {
namespace {

// The image size at which `epipolarThresholdPixels` holds as given.
constexpr float kReferenceImageSide = 720.0f;

Feature::Pixel toPixel(const Eigen::Vector2f& point) { return {point.x(), point.y()}; }

// Adds an entry even for an empty curve, so that curve n keeps belonging to pixel pair n.
void appendCurve(const std::vector<Eigen::Vector2f>& curve, FrameSetDebugRecord& debug) {
  std::vector<Feature::Pixel>& recorded = debug.curves.emplace_back();
  recorded.reserve(curve.size());
  for (const Eigen::Vector2f& point : curve) recorded.push_back(toPixel(point));
}

}  // namespace

// The shorter side sets the scale: with a threshold of 3, a 640x480 image and a 480x640 image both
// get 480 * 3 / 720 = 2 pixels.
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
  // This return comes before the size check, so lists of unequal length raise no error while the
  // test is switched off.
  if (parameters.tracker.epipolarThresholdPixels <= 0.0f) return;
  const std::size_t count = sourcePoints.size();
  // Longer lists are accepted and their surplus stays untouched; shorter ones would be indexed
  // past their end below.
  if (targetPoints.size() < count || sourceStatuses.size() < count ||
      targetStatuses.size() < count) {
    util::fail("epipolar check of %zu matches got %zu target points, %zu and %zu statuses.", count,
               targetPoints.size(), sourceStatuses.size(), targetStatuses.size());
  }

  // Radius, transform and least depth hold for the whole frame pair, so they are computed once
  // ahead of the loop.
  const float radius = epipolarRadius(sourceFrame.width(), sourceFrame.height(), parameters);
  const Eigen::Matrix4d sourceToTarget = cameraToCameraTransform(sourceFrame, targetFrame);
  const float minDepth = static_cast<float>(parameters.odometry.epipolarMinDepth);
  const bool recordRejections = debug != nullptr && parameters.tracker.epipolarDebugMode ==
                                                        odometry::EpipolarDebugMode::FAILURES;
  for (std::size_t n = 0; n < count; ++n) {
    if (!isValid(sourceStatuses[n]) || !isValid(targetStatuses[n])) continue;
    computeEpipolarCurve(sourcePoints[n], *sourceFrame.camera, *targetFrame.camera, sourceToTarget,
                         curve, minDepth);
    if (!curve.empty() && isNearEpipolarCurve(curve, targetPoints[n], radius)) continue;
    // A match without a curve is recorded too, with an empty list, which is where this differs
    // from checkEpipolarCandidate().
    if (recordRejections) recordEpipolarRejection(sourcePoints[n], targetPoints[n], curve, *debug);
    targetStatuses[n] = Feature::Status::EPIPOLAR_OUTLIER;
    // With `keepSource` the match loses its target side alone, and the source pixel stays valid.
    if (!keepSource) sourceStatuses[n] = Feature::Status::EPIPOLAR_OUTLIER;
  }
}

bool checkEpipolarCandidate(const std::vector<Eigen::Vector2f>& curve,
                            const EpipolarCheckContext& context, const Eigen::Vector2f& sourcePixel,
                            const Eigen::Vector2f& candidatePixel) {
  // No debug entry is made here, since there is no curve to show.
  if (curve.empty()) return false;
  if (isNearEpipolarCurve(curve, candidatePixel, context.radius)) return true;
  if (context.debug != nullptr &&
      context.parameters.tracker.epipolarDebugMode == odometry::EpipolarDebugMode::FAILURES) {
    recordEpipolarRejection(sourcePixel, candidatePixel, curve, *context.debug);
  }
  return false;
}

void recordEpipolarRejection(const Eigen::Vector2f& sourcePixel,
                             const Eigen::Vector2f& candidatePixel,
                             const std::vector<Eigen::Vector2f>& curve,
                             FrameSetDebugRecord& debug) {
  // The three lists are parallel, so these appends belong together; leaving one out would shift
  // the pairing of the entries that follow.
  debug.firstPixels.push_back(toPixel(sourcePixel));
  debug.secondPixels.push_back(toPixel(candidatePixel));
  appendCurve(curve, debug);
}

void recordEpipolarCurves(const std::vector<Eigen::Vector2f>& firstPixels,
                          const std::vector<Eigen::Vector2f>& secondPixels,
                          const CameraFrame& firstFrame, const CameraFrame& secondFrame,
                          const std::vector<Feature::Status>& statuses, FrameSetDebugRecord& debug,
                          float minDepth) {
  if (secondPixels.size() < firstPixels.size() ||
      (!statuses.empty() && statuses.size() < firstPixels.size())) {
    throw std::out_of_range(util::formatMessage(
        "Quorlis error: epipolar curves of %zu pixels got %zu second pixels and %zu statuses.",
        firstPixels.size(), secondPixels.size(), statuses.size()));
  }
  // The old content goes only after the sizes have been checked, so a throw leaves the record as
  // it was.
  debug.firstPixels.clear();
  debug.secondPixels.clear();
  debug.curves.clear();
  const Eigen::Matrix4d firstToSecond = cameraToCameraTransform(firstFrame, secondFrame);
  std::vector<Eigen::Vector2f> curve;
  for (std::size_t n = 0; n < firstPixels.size(); ++n) {
    if (!statuses.empty() && !isValid(statuses[n])) continue;
    // No distance is tested here: near and far pairs are recorded alike, each with the curve it
    // can be compared against.
    computeEpipolarCurve(firstPixels[n], *firstFrame.camera, *secondFrame.camera, firstToSecond,
                         curve, minDepth);
    debug.firstPixels.push_back(toPixel(firstPixels[n]));
    debug.secondPixels.push_back(toPixel(secondPixels[n]));
    appendCurve(curve, debug);
  }
}

}  // namespace tracker
