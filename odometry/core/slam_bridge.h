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
class VisualUpdate;
class VisualizationSink;
struct OdometrySession;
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

// Makes the bridge of a back end with SLAM on. The SLAM coupling is not part of this engine yet:
// without a factory, a back end with `useSlam` fails to build.
using SlamBridgeFactory = std::function<std::unique_ptr<SlamBridge>(
    OdometrySession& session, CoordinateTransformer& transformer, LidarInput& lidarInput)>;

}  // namespace odometry

#endif
