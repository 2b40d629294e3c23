/*
 * Wraps one SLAM bridge behind the same interface and passes each call through unchanged, so a
 * subclass overrides only the calls it cares about and reaches the wrapped bridge through the base
 * version. The wrapper keeps no state besides the bridge it owns.
 */
#ifndef QUORLIS_TOOLS_RUNNER_FORWARDING_SLAM_BRIDGE_H
#define QUORLIS_TOOLS_RUNNER_FORWARDING_SLAM_BRIDGE_H

#include <memory>
#include <utility>
#include <vector>

#include "odometry/core/slam_bridge.h"

namespace tools {

// A SLAM bridge that hands every call to the bridge it wraps; the runner's SLAM observer and the
// tests override what they watch or change.
class ForwardingSlamBridge : public odometry::SlamBridge {
 public:
  // Takes ownership. `inner` must not be null, as the methods use it unchecked.
  explicit ForwardingSlamBridge(std::unique_ptr<odometry::SlamBridge> inner)
      : inner_(std::move(inner)) {}

  // `requestMade`, `lost` and the other non-const references go on as they are, so the wrapped
  // bridge's changes reach the caller directly; an override sees them once the base call returns.
  bool processFrame(const Eigen::Vector3d& gyroscope, odometry::Ekf& filter,
                    odometry::FrameTrail& frameTrail, odometry::EkfPoseTrail& poseTrail,
                    odometry::GlobalPoseFusion* globalPoseFusion,
                    odometry::VisualUpdate& visualUpdate, int trackingStatus,
                    const std::shared_ptr<tracker::FrameSet>& frameSet,
                    const std::vector<std::shared_ptr<util::LidarSample>>& lidarSamples,
                    const std::vector<tracker::CameraFrame*>& cameras,
                    const odometry::TrackingResult& tracking, bool frameUsable, bool& requestMade,
                    bool& lost) override {
    return inner_->processFrame(gyroscope, filter, frameTrail, poseTrail, globalPoseFusion,
                                visualUpdate, trackingStatus, frameSet, lidarSamples, cameras,
                                tracking, frameUsable, requestMade, lost);
  }
  bool slamReady() const override { return inner_->slamReady(); }
  bool isFilterCouplingOn() const override { return inner_->isFilterCouplingOn(); }
  // The reference comes from the wrapped bridge, not from a copy held here, so it must not outlive
  // this object.
  const std::vector<odometry::SlamPoint>& slamPoints() const override {
    return inner_->slamPoints();
  }
  const odometry::TrackToSlamPoint& trackToSlamPoint() const override {
    return inner_->trackToSlamPoint();
  }
  std::shared_ptr<const mapping::MeshData> latestMesh() const override {
    return inner_->latestMesh();
  }
  void setVisualizationSink(odometry::VisualizationSink* sink) override {
    inner_->setVisualizationSink(sink);
  }

 private:
  // Private, so subclasses can't replace or release the bridge.
  std::unique_ptr<odometry::SlamBridge> inner_;
};

}  // namespace tools

#endif
