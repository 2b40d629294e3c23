#ifndef QUORLIS_TRACKER_TRACKING_IMAGE_FEATURE_TRACKING_H
#define QUORLIS_TRACKER_TRACKING_IMAGE_FEATURE_TRACKING_H

#include <cstddef>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "parameters/parameter_enums.h"
#include "tracker/frames/feature.h"
#include "tracker/frames/track_types.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class CameraFrame;
class FrameSet;
class Image;
struct FrameSetDebugRecord;

// Tracks `sourcePoints` of `source` into `target` through the target image's own tracking. The
// predictor supplies starting guesses when `usePredictedPositions` is on, the predictor is set and
// the target image does not bring its own features; the predictions are then filed in the debug
// record's prediction maps as the optical-flow step does (`debugMapMode` TEMPORAL or STEREO).
void trackWithImage(const odometry::Parameters& parameters, const Image& source, Image& target,
                    const std::vector<cv::Point2f>& sourcePoints,
                    std::vector<cv::Point2f>& targetPoints, const std::vector<int>& trackIds,
                    std::vector<Feature::Status>& statuses, const TrackPredictor* predictor,
                    const CameraFrame* sourceFrame, const CameraFrame* targetFrame, int sourceAge,
                    odometry::TrackerDebugMode debugMapMode, FrameSetDebugRecord* debug);

// The tracking strategy of the feature tracker for frame sets that arrive with pre-built tracker
// images: one for the first camera and optionally one for a second. Detection and tracking are
// left to the images, so front ends can replace them; the strategy supplies predictions, runs the
// epipolar check on second-camera matches and writes the track records (first camera index 0,
// second camera index 1 with a second image). At most two cameras.
//
// Reads the parameter record, which must outlive the strategy, on every call. Not thread-safe.
class ImageFeatureTracking {
 public:
  virtual ~ImageFeatureTracking() = default;

  // Rewrites `currentTracks`, which arrives holding a copy of `previousTracks` (the tracks as they
  // stood after `previousFrameSet`), with their continuation into the input frame set.
  virtual void track(const FeatureTrackerInput& input,
                     std::shared_ptr<const FrameSet> previousFrameSet,
                     const std::vector<Feature>& previousTracks,
                     std::vector<Feature>& currentTracks, FrameSetDebugRecord* debug) = 0;

  // Detects new track candidates into `newTracks` (emptied first) through the first image, at least
  // `minDistance` pixels from the valid tracks of `previousTracks`, and finds them in the second
  // image when there is one.
  virtual void detect(const FeatureTrackerInput& input, const std::vector<Feature>& previousTracks,
                      std::vector<Feature>& newTracks, int minDistance,
                      FrameSetDebugRecord* debug) = 0;

  // For `cameraCount` selected frames.
  static std::unique_ptr<ImageFeatureTracking> create(std::size_t cameraCount,
                                                      const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
