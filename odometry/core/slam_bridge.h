#ifndef QUORLIS_ODOMETRY_CORE_SLAM_BRIDGE_H
#define QUORLIS_ODOMETRY_CORE_SLAM_BRIDGE_H

#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/visual_update/robust_scorer.h"
#include "odometry/visual_update/slam_records.h"
#include "util/lidar_sample.h"

namespace mapping {
struct MeshData;
}

namespace slam {
class Slam;
}

namespace tracker {
class CameraFrame;
class FrameSet;
}  // namespace tracker

namespace odometry {

class CoordinateTransformer;
class Ekf;
class EkfPoseTrail;
class FrameTrail;
class GlobalPoseFusion;
class LidarInput;
class MapperOutputSink;
class VisualUpdate;
class VisualizationSink;
struct OdometrySession;
struct Parameters;
struct TrackingResult;

// Couples the EKF odometry to the SLAM core: per processed frame it picks SLAM candidates,
// submits them with their trail poses and applies the results that come back.
class SlamBridge {
 public:
  virtual ~SlamBridge() = default;

  // The per-frame step. `requestMade` tells whether this frame went towards SLAM (the next frame
  // then keeps its predecessor in the trail); `lost` asks the odometry to report LOST. True when a
  // SLAM result was applied in this frame.
  virtual bool processFrame(const Eigen::Vector3d& gyroscope, Ekf& filter, FrameTrail& frameTrail,
                            EkfPoseTrail& poseTrail, GlobalPoseFusion* globalPoseFusion,
                            VisualUpdate& visualUpdate, int trackingStatus,
                            const std::shared_ptr<tracker::FrameSet>& frameSet,
                            const std::vector<std::shared_ptr<util::LidarSample>>& lidarSamples,
                            const std::vector<tracker::CameraFrame*>& cameras,
                            const TrackingResult& tracking, bool frameUsable, bool& requestMade,
                            bool& lost) = 0;
  // The last applied result was valid.
  virtual bool slamReady() const = 0;
  // SLAM results correct the filter.
  virtual bool isFilterCouplingOn() const = 0;
  // Map points of the last applied result, in odometry world coordinates.
  virtual const std::vector<SlamPoint>& slamPoints() const = 0;
  // Track id -> index into slamPoints().
  virtual const TrackToSlamPoint& trackToSlamPoint() const = 0;
  virtual std::shared_ptr<const mapping::MeshData> latestMesh() const = 0;
  virtual void setVisualizationSink(VisualizationSink* sink) = 0;
};

// Makes the bridge of a back end with SLAM on (tests hand in scripted bridges).
using SlamBridgeFactory = std::function<std::unique_ptr<SlamBridge>(
    OdometrySession& session, CoordinateTransformer& transformer, LidarInput& lidarInput)>;

// Makes the SLAM object the bridge drives, with the session's parameters and mapper-output sink
// (may be null). The odometry does not link the SLAM library: the API hands this down.
using SlamFactory = std::function<std::unique_ptr<slam::Slam>(const Parameters& parameters,
                                                              MapperOutputSink* mapperOutputs)>;

// The bridge over a SLAM object made by `makeSlam` when `useSlam` is on (without SLAM it only
// feeds the lidar module). The session, the transformer and the lidar input must outlive it.
//
// Per frame it makes the frame a SLAM candidate when the frame is usable and tracked, at most one
// per `keyframeCandidateInterval` frames (0: every frame, one request at a time), picks the
// candidate whose tracks move least in the image out of `slamCandidateWindowSize` candidates,
// holds it back `delayFrames` frames while the filter refines its poses, submits it with the
// filter's trail poses, and applies at most one result per frame: non-blocking, a result once it
// is ready; otherwise it waits for it `delayFrames` + `waitForResultsFrames` frames after its
// frame. Applying re-ties the map frame to the odometry frame, keeps the map points in odometry
// coordinates and, with the map-point switches, corrects the filter.
//
// Throws "Quorlis error: Invalid SLAM config: ..." when the trail is too short to still hold a
// frame when its result is due. Destruction waits for every submitted request.
std::unique_ptr<SlamBridge> createSlamBridge(OdometrySession& session,
                                             CoordinateTransformer& transformer,
                                             LidarInput& lidarInput, const SlamFactory& makeSlam);

// A bridge factory that builds createSlamBridge's bridge over `makeSlam`.
SlamBridgeFactory slamBridgeFactory(SlamFactory makeSlam);

}  // namespace odometry

#endif
