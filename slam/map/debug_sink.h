#ifndef QUORLIS_SLAM_MAP_DEBUG_SINK_H
#define QUORLIS_SLAM_MAP_DEBUG_SINK_H

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>

#include "slam/map/key_frame.h"
#include "slam/map/map_point.h"

namespace tracker {
class CameraFrame;
struct FrameSetDebugRecord;
}  // namespace tracker

namespace slam {

class SlamMap;
struct PoseSampleMaybeWgs;
// The debug fields of a loop candidate's accepted pose estimate, defined by place recognition.
struct LoopDiagnostics;

// Where a back end sends its debug output: images of the modules, status codes and the debug map
// (points, key frames, links, clouds and markers between beginMap and endMap). A viewer or a
// recorder attached by the host implements it; the back end only calls it, never reads anything
// back, and does no debug work at all without a sink. Every operation does nothing unless a sink
// overrides it; `wants` answers false.
//
// 4 × 4 matrices are rigid transforms as util::Transform::toMatrix gives them.
class DebugSink {
 public:
  using Matrix4 = Eigen::Matrix4d;
  // A point set handed to the ICP views; the sink may keep it.
  using Points = std::shared_ptr<const std::vector<Eigen::Vector3d>>;

  virtual ~DebugSink() = default;

  // Whether the debug image or view of `channel` is wanted.
  virtual bool wants(std::int32_t /*channel*/) { return false; }
  virtual void beginMap() {}
  virtual void publishMapPoint(std::int32_t /*id*/, const MapPoint& /*mapPoint*/,
                               std::uint64_t& /*flags*/) {}
  // `cameraToWorld` is camera 0's pose.
  virtual void publishKeyFrame(std::int32_t /*id*/, const Matrix4& /*cameraToWorld*/,
                               std::uint64_t& /*flags*/, double /*time*/) {}
  // Kinds: 0 predecessor, 1 neighbour, 2 best match.
  virtual void publishLink(std::int32_t /*firstId*/, std::int32_t /*secondId*/,
                           std::int32_t /*kind*/) {}
  virtual void publishPointCloud(std::int32_t /*keyFrameId*/,
                                 std::shared_ptr<KeyFramePointCloud> /*cloud*/) {}
  virtual void publishInertialState(std::int32_t /*keyFrameId*/,
                                    const Eigen::Vector3f& /*velocity*/,
                                    const Eigen::Vector3f& /*firstBias*/,
                                    const Eigen::Vector3f& /*secondBias*/) {}
  // The ICP registrations of the odometry, of relocalization and of loop closing: the key frame,
  // three poses and the two point sets that were registered.
  virtual void publishVioIcp(std::int32_t /*keyFrameId*/, const Matrix4& /*a*/,
                             const Matrix4& /*b*/, const Matrix4& /*c*/, Points /*source*/,
                             Points /*target*/) {}
  virtual void publishRelocalizationIcp(std::int32_t /*keyFrameId*/, const Matrix4& /*a*/,
                                        const Matrix4& /*b*/, const Matrix4& /*c*/,
                                        Points /*source*/, Points /*target*/) {}
  virtual void publishLoopIcp(std::int32_t /*keyFrameId*/, const Matrix4& /*a*/,
                              const Matrix4& /*b*/, const Matrix4& /*c*/, Points /*source*/,
                              Points /*target*/) {}
  virtual void publishSegment(const Eigen::Vector3d& /*a*/, const Eigen::Vector3d& /*b*/,
                              const Eigen::Vector3d& /*c*/, std::int32_t /*tag*/, bool /*flag*/,
                              float /*value*/) {}
  virtual void publishLoopClosure(const Eigen::Vector3d& /*positionA*/,
                                  const Eigen::Vector3d& /*positionB*/,
                                  const KeyFrame& /*keyFrameA*/, double /*score*/) {}
  virtual void publishLoopEstimate(const LoopDiagnostics& /*estimate*/) {}
  // Status codes of the step: 0 begun, 6 loop closing failed, 7 loop closed, and the codes of
  // place recognition.
  virtual void reportStatus(std::int32_t /*code*/) {}
  virtual void publishPosePrior(const PoseSampleMaybeWgs& /*sample*/,
                                const Matrix4& /*keyFramePose*/) {}
  virtual void publishMarkerPose(const Matrix4& /*tagToWorld*/) {}
  virtual void publishMarker(const Matrix4& /*tagToWorld*/, const Matrix4& /*tagPose*/,
                             bool /*verified*/) {}
  virtual void publishImage(std::int32_t /*channel*/, const cv::Mat& /*image*/) {}
  virtual void publishFrameSetExtras(const tracker::FrameSetDebugRecord* /*record*/,
                                     std::int32_t /*frameSetIndex*/) {}
  // The step's selected frames (null entries kept) and its key frame.
  virtual void publishFrames(const std::vector<tracker::CameraFrame*>& /*frames*/,
                             std::int32_t /*keyFrameId*/) {}
  virtual void setMap(const SlamMap& /*map*/) {}
  virtual void endMap() {}
};

}  // namespace slam

#endif
