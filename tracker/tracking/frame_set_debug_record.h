#ifndef QUORLIS_TRACKER_TRACKING_FRAME_SET_DEBUG_RECORD_H
#define QUORLIS_TRACKER_TRACKING_FRAME_SET_DEBUG_RECORD_H

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "tracker/frames/feature.h"
#include "tracker/tracking/feature_subsampler.h"
#include "tracker/tracking/tracker_masks.h"

namespace odometry {
struct VisualUpdateDebug;
}  // namespace odometry

namespace tracker {

// Visualisation and debug data of one time step, filled by the modules that process it. Nothing
// that is written here influences the processing.
struct FrameSetDebugRecord {
  struct View {
    std::uint64_t id = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
  };

  // The step's input as one 8-bit picture (the API's visualisation helper composes the cameras'
  // frames into it) and the output views, set when the record is made.
  cv::Mat image;
  std::vector<View> views;
  // Where each camera's panel lies in `image`, one rectangle per panel.
  std::vector<cv::Rect> regions;
  // Tracks the odometry received from the tracker.
  std::vector<Feature> deliveredFeatures;
  // Tracks before and after the step's tracking.
  std::vector<Feature> previousTracks;
  std::vector<Feature> currentTracks;
  // Per camera position: predicted pixel of each track id.
  std::vector<std::map<std::int32_t, Feature::Pixel>> predictedPixels;
  // Point pairs and curves of the epipolar check.
  std::vector<Feature::Pixel> firstPixels;
  std::vector<Feature::Pixel> secondPixels;
  std::vector<std::vector<Feature::Pixel>> curves;
  // The feature tracker's coverage at the end of the step, when it keeps one.
  std::unique_ptr<FeatureCoverage::Snapshot> coverage;
  // Per camera position: the detectors' 8-bit masks.
  std::vector<cv::Mat> detectionMasks;
  // The tracker masks in pixels, once parsed.
  std::vector<TrackerMask> trackerMasks;
  // The visual update's debug data of the step; the odometry fills it, the tracker never reads it.
  std::shared_ptr<odometry::VisualUpdateDebug> visualUpdate;
};

}  // namespace tracker

#endif
