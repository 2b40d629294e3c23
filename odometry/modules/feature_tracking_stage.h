#ifndef QUORLIS_ODOMETRY_MODULES_FEATURE_TRACKING_STAGE_H
#define QUORLIS_ODOMETRY_MODULES_FEATURE_TRACKING_STAGE_H

#include <memory>
#include <optional>
#include <vector>

#include "odometry/modules/visual_stationarity_detector.h"
#include "tracker/culling/track_culling.h"
#include "tracker/frames/feature.h"

namespace tracker {
class CameraFrame;
class FrameSet;
}  // namespace tracker

namespace odometry {

struct Parameters;
class TrackingPrior;
class VisualizationSink;

// How the image motion of a frame set compares with the stage's motion reference.
enum class MotionClass : int {
  STATIONARY = 0,    // enough tracks kept their viewing direction
  NO_REFERENCE = 1,  // no reference, or too few tracks in common with it
  MOVING = 2,
};

// What a back end receives from the feature-tracking stage for one frame set.
struct TrackingResult {
  // Tracked features of the frame set.
  std::vector<tracker::Feature> tracks;
  // Descriptors of `tracks` from the descriptor-based tracker; empty otherwise.
  tracker::TrackDescriptors descriptors;
  MotionClass motionClass = MotionClass::NO_REFERENCE;
  // The frame set's time lies at least `visualStationaryDuration` after the last frame set that
  // was not classified stationary.
  bool stationaryLong = false;
  // Input time since the previous frame set (s); 0 for the first.
  double frameInterval = 0.0;
  // The optical-flow or feature-input tracker had tracks to continue from the previous frame set
  // and continued none (FeatureTracker::Output::noTrackContinued).
  bool noTrackContinued = false;
};

// Predicts where features of a source frame appear in a destination frame (the tracker's
// TrackPredictor): through the prior's camera poses and feature positions when it has a pose
// (points without a known position are placed `defaultFeatureDepth`, or the depth hint, along
// their rays), else through the rig's camera matrices alone, which carry points between the
// cameras of one frame set and leave them in place across frame sets. A point that cannot be
// unprojected or projected keeps its pixel. The parameters, the prior and the depth hint must
// outlive the predictor.
class FeaturePredictor {
 public:
  FeaturePredictor(const Parameters& parameters, const TrackingPrior& prior,
                   const std::optional<double>& depthHint)
      : parameters_(parameters), prior_(prior), depthHint_(depthHint) {}

  // `sourcePrevious` and `destinationPrevious` (0 or not) say whether a frame belongs to the
  // previous frame set. One prediction per point, in order.
  void operator()(const std::vector<cv::Point2f>& points, const std::vector<int>& trackIds,
                  const tracker::CameraFrame* source, const tracker::CameraFrame* destination,
                  int sourcePrevious, int destinationPrevious,
                  std::vector<cv::Point2f>& result) const;

 private:
  const Parameters& parameters_;
  const TrackingPrior& prior_;
  const std::optional<double>& depthHint_;
};

// Runs the image tracker on one frame set per call, with a feature-position predictor built from
// a pose prior, and classifies the frame's visual motion against a reference frame: the tracks'
// unit viewing rays (in their cameras) are compared with those of the reference, and a frame
// whose matched tracks mostly kept their direction (within `visualMotionAngleDegrees`) is
// stationary; the reference moves only on frames that are not.
//
// The tracker is chosen by the frame sets' descriptor kind (none: the optical-flow feature
// tracker; ORB or FREAK: descriptor matching) and created on first use. Camera pairs are collected
// from the first frame set. Processing thread only.
class FeatureTrackingStage : public TrackingStageControl {
 public:
  // The parameter record must outlive the stage.
  static std::unique_ptr<FeatureTrackingStage> create(const Parameters& parameters);
  virtual ~FeatureTrackingStage();

  // Tracks the frame set into `out`. A depth hint (m) replaces the prior's feature positions in
  // the predictor: points are then placed that deep along their rays.
  virtual void track(const TrackingPrior& prior,
                     const std::shared_ptr<const tracker::FrameSet>& frameSet,
                     const std::optional<double>& depthHint, TrackingResult& out) = 0;
  // The tracker drops the track (before the first optical-flow frame set: nothing).
  virtual void rejectTrack(int trackId) = 0;
  // The next frame set is classified NO_REFERENCE.
  void clearMotionReference() override = 0;
  // Kept for the stage's own use; the trackers do not take the sink.
  virtual void setVisualizationSink(VisualizationSink* sink) = 0;
};

}  // namespace odometry

#endif
