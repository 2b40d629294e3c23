#ifndef QUORLIS_ODOMETRY_INITIALIZATION_EKF_INIT_H
#define QUORLIS_ODOMETRY_INITIALIZATION_EKF_INIT_H

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/frames/feature.h"

namespace tracker {
class Camera;
class CameraFrame;
class FrameSet;
}  // namespace tracker

namespace odometry {

struct Parameters;
class Ekf;
class FrameTrailObservations;
class VisualizationSink;

// Anchors the filter during the first frames of a stereo run with pose measurements, before its
// own camera-pose trail carries enough visual information. It alternates between two phases:
// - reference: the stereo points that the frame trail holds for the current frame (first camera
//   only) are put into the world with the filter's current camera pose and kept by feature id;
//   20 of them start the measurement phase;
// - measurement: the current frame's features are matched against the reference points, a PnP
//   pose is solved with RANSAC, corrected for the drift of the reference frame's pose in the
//   filter since the reference was built, and applied as a measurement of the current pose
//   relative to the reference frame's trail pose (position and orientation, variance
//   `ekfInitPoseVariance` each). Fewer than 3 matches, or the reference frame leaving the trail,
//   fall back to the reference phase.
// After `cameraTrailLength` / 2 measurements since the last fall-back with fewer than 3 matches
// the module is done.
// With every measurement the filter's gyroscope bias becomes the one that makes the gyroscope's
// rotations since each reference agree best with the measured ones (least squares over all
// measurements so far; the bias variance is kept). The bias prior stands for a calibrated
// gyroscope: with an uncalibrated one (80 mrad/s on the EuRoC rig) the measurements held a pose
// that the gyroscope turned away frame after frame, tilting the estimate and the velocity with it,
// and the first visual updates then moved the bias in steps that made the pose jump by up to
// 10 cm.
class EkfInit {
 public:
  // Null without `useStereoPoints`; throws std::runtime_error "EkfInit requires -useStereo."
  // without stereo input. The PnP estimator needs `ekfInitMinPnpInliers` correspondences and
  // inliers. Keeps a reference to `parameters`, which must outlive the module.
  static std::unique_ptr<EkfInit> create(const Parameters& parameters);
  virtual ~EkfInit();

  // The sink (may be null, not owned) receives the matched reference points and the measured
  // camera-to-world pose.
  virtual void setSharedObject(VisualizationSink* sink) = 0;
  virtual bool isDone() const = 0;
  // Every gyroscope sample (rad/s) the filter is predicted with, at its time, while not done.
  virtual void addGyroscopeSample(double time, const Eigen::Vector3d& gyroscope) = 0;
  // One frame, after its visual update: `trail` holds the current frame as frame 0 (in step with
  // the filter's camera-pose trail: trail frame k is filter pose k - 1), `camera` is the model of
  // the first selected frame, `tracks` the frame's feature tracks and `frames` its selected camera
  // frames (not empty). True when a pose measurement was applied, and on a first call without any
  // camera pair (the module then switches itself off).
  virtual bool processFrame(Ekf& filter, FrameTrailObservations& trail,
                            const tracker::Camera& camera,
                            const std::vector<tracker::Feature>& tracks,
                            const std::vector<tracker::CameraFrame*>& frames,
                            const tracker::FrameSet& frameSet) = 0;
};

}  // namespace odometry

#endif
