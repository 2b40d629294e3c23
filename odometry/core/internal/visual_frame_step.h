#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_VISUAL_FRAME_STEP_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_VISUAL_FRAME_STEP_H

// The frame part of the EKF odometry's step. The frame enters the frame trail, the
// feature-tracking stage tracks it with the pose trail as prior, on update frames (those whose
// index is a multiple of `visualUpdateInterval`) the stereo filter initialiser, until it is done,
// or else the visual update corrects the filter, the frame's pose joins the filter's camera-pose
// trail, and the SLAM bridge takes the frame. Frames the visual stationarity detector finds
// unchanged are skipped only while the last visual update accepted tracks.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/modules/feature_tracking_stage.h"
#include "odometry/visual_update/observation_pose.h"
#include "odometry/visual_update/output_feature.h"
#include "odometry/visual_update/robust_scorer.h"
#include "odometry/visual_update/slam_records.h"
#include "odometry/visual_update/visual_update.h"

namespace tracker {
class FrameSet;
}

namespace util {
class QuantileEstimator;
}

namespace odometry {

class CoordinateTransformer;
class Ekf;
class EkfInit;
class EkfPoseTrail;
class FrameTrail;
class LidarInput;
class SlamBridge;
class VisualStationarityDetector;
class VisualizationSink;
struct FrameDecision;
struct OdometrySession;
struct Output;
struct SyncedSample;
struct VisualUpdateDebug;
struct VpsSample;

class VisualFrameStep {
 public:
  // What became of a frame.
  struct Outcome {
    // False for a frame that was skipped (an unchanged view or no usable input): no output.
    bool processed = false;
    // The tracking status was TRACKING or DEGRADED before the frame.
    bool wasTracking = false;
    // The motion the frame's tracks show.
    MotionClass motion = MotionClass::NO_REFERENCE;
    // The SLAM bridge applied a result in this frame.
    bool slamResult = false;
    // ... a valid one that corrects the filter: the back end is initialised.
    bool slamAligned = false;
  };

  // Everything given must outlive this; the coordinate transformer (with SLAM only) may be null.
  // `frameRate` is the back end's estimate of the frame rate.
  VisualFrameStep(OdometrySession& session, Ekf& filter, FrameTrail& frameTrail,
                  EkfPoseTrail& poseTrail, LidarInput& lidarInput,
                  CoordinateTransformer* coordinateTransformer, util::QuantileEstimator& frameRate);
  ~VisualFrameStep();

  bool hasStereoInitializer() const { return ekfInit_ != nullptr; }
  void setVisualizationSink(VisualizationSink* sink);
  // A gyroscope sample the filter was just predicted with (the stereo initialiser compares the
  // gyroscope's rotations with the cameras').
  void addGyroscopeSample(double time, const Eigen::Vector3d& gyroscope);

  // Tracks the frame set with the pose trail as prior.
  void track(const std::shared_ptr<tracker::FrameSet>& frameSet, TrackingResult& out);
  // The frame of the sample; `tracked` holds its tracks when the start gate had it tracked
  // already, `bridge` (may be null) is the SLAM bridge. Sets the output's focal length.
  Outcome process(const SyncedSample& sample, const std::shared_ptr<void>& passThrough,
                  const TrackingResult* tracked, SlamBridge* bridge, Output& output);
  // A VPS sample through the visual update, at the trail frame nearest in time; true when a point
  // was accepted or the sample has none.
  bool addVpsSample(const VpsSample& sample);

  // Of the last frame processed.
  const TrackingResult& trackingResult() const { return trackingResult_; }
  // The feature points of the last frame, in odometry world coordinates.
  const OutputFeatureList& visualPoints() const { return visualPoints_; }

 private:
  // No image of the frame set being processed changed from the frame set before.
  bool viewUnchanged() const;
  void updatePath(const FrameDecision& decision, const std::shared_ptr<tracker::FrameSet>& frameSet,
                  double t, const SlamBridge* bridge, Output& output, VisualUpdateDebug* debug);
  void fillDebugRecord(VisualUpdateDebug& debug, const SlamBridge* bridge, VisualizationSink* sink);

  OdometrySession& session_;
  Ekf& filter_;
  FrameTrail& frameTrail_;
  EkfPoseTrail& poseTrail_;
  LidarInput& lidarInput_;
  CoordinateTransformer* coordinateTransformer_;
  util::QuantileEstimator& frameRate_;
  std::unique_ptr<VisualUpdate> visualUpdate_;
  std::unique_ptr<EkfInit> ekfInit_;
  std::unique_ptr<FeatureTrackingStage> trackingStage_;
  std::unique_ptr<VisualStationarityDetector> visualStationarityDetector_;
  bool lastFrameTimeSet_ = false;
  double lastFrameTime_ = 0.0;
  OutputFeatureList visualPoints_;
  bool slamRequestMade_ = false;
  std::optional<double> depthHint_;
  TrackingResult trackingResult_;
  std::vector<std::size_t> candidates_;
  VisualUpdateCounts updateCounts_;
  int lastUsedCount_ = 0;
  // A visual update has accepted a track (the first one stacks its tracks).
  bool visualUpdateAccepted_ = false;
  CameraFrameList cameraFrames_;
  const std::vector<SlamPoint> noSlamPoints_;
  const TrackToSlamPoint noTrackToSlamPoint_;
};

}  // namespace odometry

#endif
