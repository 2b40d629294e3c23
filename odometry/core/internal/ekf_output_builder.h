#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_EKF_OUTPUT_BUILDER_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_EKF_OUTPUT_BUILDER_H

// The output records of the EKF odometry while its filter is sound: the filter's state
// (setOutputFromEkf) with the trail of camera poses, in the SLAM map's frame when SLAM is on,
// optionally interpolated to a time between the trail poses, the tracking status and, for a
// processed frame, the feature points (with SLAM, the map points and the tracks SLAM has no point
// of).

#include <memory>

#include "odometry/core/pools.h"

namespace util {
class QuantileEstimator;
}

namespace odometry {

class CoordinateTransformer;
class Ekf;
class FrameTrail;
class SlamBridge;
class VisualFrameStep;
struct EnuOrigin;
struct OdometrySession;
struct Output;
struct SyncedSample;

class EkfOutputBuilder {
 public:
  // Everything given must outlive this; the coordinate transformer (with SLAM only) may be null.
  // `frameRate` is the back end's estimate of the frame rate.
  EkfOutputBuilder(OdometrySession& session, const Ekf& filter, const FrameTrail& frameTrail,
                   CoordinateTransformer* coordinateTransformer,
                   util::QuantileEstimator& frameRate);
  ~EkfOutputBuilder();

  // The output at time t, with `interpolate` between the trail poses around t (Odometry::
  // computeOutputAt). `initialized` is the back end's flag; with `waitsForSlam` (a filter coupled
  // to SLAM that waits for its map) a tracking output is reported as not yet initialised.
  void fill(Output& output, bool interpolate, double t, bool waitsForSlam, bool initialized);
  // The output of the frame the frame step processed: `fill` at the frame's time with the
  // frame's tag, ENU reference and features (with `bridge`, the SLAM bridge or null, SLAM's
  // points); the output's pose trail goes to the tracking status.
  void fillFrameOutput(Output& output, const SyncedSample& sample, const EnuOrigin& origin,
                       const VisualFrameStep& frameStep, const SlamBridge* bridge,
                       bool waitsForSlam, bool initialized);

 private:
  void collectSlamFeatures(const SlamBridge& bridge, const OutputFeatureList& visualPoints,
                           OutputFeatureList& features) const;

  OdometrySession& session_;
  const Ekf& filter_;
  const FrameTrail& frameTrail_;
  CoordinateTransformer* coordinateTransformer_;
  util::QuantileEstimator& frameRate_;
  std::unique_ptr<PoseTrailPool> poseTrailPool_;
};

}  // namespace odometry

#endif
