#ifndef QUORLIS_TRACKER_TRACKING_MULTI_CAMERA_TRACKING_H
#define QUORLIS_TRACKER_TRACKING_MULTI_CAMERA_TRACKING_H

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "parameters/parameter_enums.h"
#include "tracker/frames/camera_overlap.h"
#include "tracker/frames/feature.h"
#include "tracker/frames/track_types.h"

namespace odometry {
struct Parameters;
}

namespace tracker {

class CameraFrame;
class FrameSet;
class ImagePyramidBuilder;
class OpticalFlow;
struct FrameSetDebugRecord;

// Builds the frame's pyramid from its bitmap with `builder` unless the frame already holds one
// (or has no bitmap to build from).
void ensurePyramid(CameraFrame& frame, ImagePyramidBuilder& builder);

// Asks `predictor` (std::bad_function_call when it is null or empty) where `points` of
// `sourceFrame` appear in `targetFrame` and files the answers in the debug record, when given: in
// the prediction map of the source frame for `debugMapMode` TEMPORAL while `trackerDebugMode` is
// TEMPORAL, of the target frame for STEREO while it is STEREO. A predictor that does not give one
// position per point fails.
void predictPositions(const TrackPredictor* predictor, const std::vector<cv::Point2f>& points,
                      const std::vector<int>& trackIds, const CameraFrame& sourceFrame,
                      const CameraFrame& targetFrame, int sourceAge, int targetAge,
                      std::vector<cv::Point2f>& predicted, const odometry::Parameters& parameters,
                      odometry::TrackerDebugMode debugMapMode, FrameSetDebugRecord* debug);

// One optical-flow step between two camera frames, starting from the owner's predictions.
struct TrackStep {
  const std::vector<cv::Point2f>* sourcePoints = nullptr;
  std::vector<cv::Point2f>* targetPoints = nullptr;  // output
  const std::vector<int>* trackIds = nullptr;
  std::vector<Feature::Status>* statuses = nullptr;  // output
  const CameraFrame* sourceFrame = nullptr;
  const CameraFrame* targetFrame = nullptr;
  int sourceAge = 0;
  int targetAge = 0;
  OpticalFlow* opticalFlow = nullptr;
  const TrackPredictor* predictor = nullptr;
  const odometry::Parameters* parameters = nullptr;
  // Which debug prediction map receives the predictions: TEMPORAL, STEREO (cross-camera) or NONE.
  odometry::TrackerDebugMode debugMapMode = odometry::TrackerDebugMode::NONE;
  FrameSetDebugRecord* debug = nullptr;
};

// Reused buffers for running the epipolar helpers on point lists kept in OpenCV form.
struct EpipolarScratch {
  std::vector<Eigen::Vector2f> sourcePoints;
  std::vector<Eigen::Vector2f> targetPoints;
  std::vector<Eigen::Vector2f> curve;

  // Copies `source` and `target` into sourcePoints and targetPoints.
  void load(const std::vector<cv::Point2f>& source, const std::vector<cv::Point2f>& target);
};

// Tracks the step's source points into the target frame. With `usePredictedPositions` the
// predictor supplies the starting guesses (std::bad_function_call when it is empty); otherwise
// each search starts at the source position. Both frames must hold a pyramid: "x:95" (source)
// and "x:96" (target) otherwise.
void trackFeaturePoints(const TrackStep& step);

// The tracking strategy of the feature tracker for rigs of ordinary tracked cameras, one or many.
// Each track is continued in its own camera by pyramidal optical flow from that camera's previous
// frame; new corners are detected per camera away from existing tracks and away from the parts of
// the image that a lower-numbered camera also sees; and single-camera tracks gain a second
// observation by optical flow into an overlapping camera, checked against the epipolar curve.
//
// Camera indices are positions in the frame set's selected frames. Reads the parameter record,
// which must outlive the strategy, on every call. Not thread-safe.
class MultiCameraTracking {
 public:
  virtual ~MultiCameraTracking() = default;

  // Continues the tracks of `cameraTracks[c]` (as they stood after the previous frame set of
  // camera c, `previousFrameSets[c]`) into the input frame set: `currentTracks` is emptied and
  // receives the continuations, and `trackIndices[c]` their positions in it (the caller empties
  // it). Then matches single-camera tracks into overlapping cameras.
  virtual void track(const FeatureTrackerInput& input,
                     const std::vector<std::shared_ptr<const FrameSet>>& previousFrameSets,
                     const std::vector<std::vector<Feature>>& cameraTracks,
                     std::vector<Feature>& currentTracks,
                     std::vector<std::vector<std::size_t>>& trackIndices,
                     FrameSetDebugRecord* debug) = 0;

  // Detects new track candidates into `newTracks` (emptied first), at least `minDistance` pixels
  // from the valid tracks of `cameraTracks`, and matches them into overlapping cameras.
  virtual void detect(const FeatureTrackerInput& input,
                      const std::vector<std::vector<Feature>>& cameraTracks,
                      std::vector<Feature>& newTracks, int minDistance,
                      FrameSetDebugRecord* debug) = 0;

  // `cameraPairs` (the owner's list) and `parameters` must outlive the strategy. One detector slot
  // per input frame of `frameSet`.
  static std::unique_ptr<MultiCameraTracking> create(const FrameSet& frameSet,
                                                     const std::vector<CameraPair>& cameraPairs,
                                                     const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
