#ifndef QUORLIS_SLAM_ENTRY_INTERNAL_SYNC_SLAM_CORE_H
#define QUORLIS_SLAM_ENTRY_INTERNAL_SYNC_SLAM_CORE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <absl/container/flat_hash_set.h>

#include "mesh/dense_reconstruction.h"
#include "odometry/core/mapper_output_sink.h"
#include "parameters/parameters.h"
#include "slam/backend/slam_backend.h"
#include "slam/building/map_pruner.h"
#include "slam/building/vio_constraint_module.h"
#include "slam/entry/sync_slam.h"
#include "slam/frames/frame_set_access.h"
#include "slam/loops/key_frame_pose_refiner.h"
#include "slam/loops/landmark_visibility.h"
#include "slam/loops/loop_candidate.h"
#include "slam/loops/loop_closer.h"
#include "slam/loops/relocalization_module.h"
#include "slam/loops/submap_loop_closer.h"
#include "slam/map/map_point_merger.h"
#include "slam/map/map_queries.h"
#include "slam/map/registration_result.h"
#include "slam/markers/april_tag_module.h"
#include "slam/markers/landmark_anchoring.h"
#include "slam/outputs/mapper_output_builder.h"
#include "slam/registration/icp.h"
#include "util/transform.h"

namespace slam {

// What one step learnt about loops: the visual closure, its candidate and ICP pose, and the ICP
// loop search.
struct LoopClosureInfo {
  bool visualLoopClosed = false;
  KeyFrame* candidate = nullptr;
  bool useIcp = false;
  RegistrationResult icpMatch;
  bool icpLoopAttempted = false;
  bool icpLoopClosed = false;
  KeyFrame* icpLoopCandidate = nullptr;
  RegistrationResult icpLoopMatch;
};

// Removes key frame `b`, which lies between `a` and `c` on the chain, and joins its two
// constraints into one relative-pose constraint from `a` to `c` (weights summed).
void mergeOutKeyFrame(const KeyFrame& a, const KeyFrame& b, const KeyFrame& c, SlamMap& map);

// The synchronous SLAM core (see sync_slam.h). The modules are made in a fixed order and
// destroyed in reverse.
class SyncSlamCore : public SyncSlam {
 public:
  SyncSlamCore(const odometry::Parameters& parameters, const Slam::Input& request,
               odometry::MapperOutputSink* mapperOutputs, DebugSink* debugSink);
  ~SyncSlamCore() override;

  int process(const Slam::Input& request, Slam::Result& result) override;

  // Read-only views for the tests of the step's state.
  bool isTracking() const { return tracking_; }
  bool isInitialized() const { return initialized_; }
  bool isMapLoaded() const { return mapLoaded_; }
  std::int32_t nextMapPointId() const { return nextMapPointId_; }
  SlamMap& map() { return backend_.map(); }

 private:
  // A mapper sink for hosts without one: a dense reconstruction still needs the outputs.
  class SilentMapperSink : public odometry::MapperOutputSink {
   public:
    bool hasMapperCallback() const override { return false; }
    void addMapperOutput(std::shared_ptr<const odometry::MapperOutputDelivery>) override {}
  };

  void loadMap();
  void teardown();
  void reportTeardownError(const char* what, const std::string& path, const std::exception& e);

  bool localMapTracking(KeyFrame& keyFrame, bool relaxed);
  void attemptLoopClosure(KeyFrame& keyFrame, const CameraRecord& camera,
                          const util::Bitmap* bitmap, bool icpUsable, bool& mapChanged,
                          LoopClosureInfo& info);
  // Each ICP call runs only when both of its switches allow it: the step's (icpRelocalization,
  // icpLoopClosure) and the registration's (icpRefineLoopClosures, icpProximityDetection).
  // `icpUsable`: ICP is on and the step's key frame carries a cloud.
  bool icpRefinesMatches(bool icpUsable) const;
  bool icpSearchesLoops(bool icpUsable) const;
  bool relocalizeWithIcp(KeyFrame& keyFrame, LoopClosureInfo& info, util::Transform& pose);
  // Adds the loop edge of a closed loop from `keyFrame` to `candidate`.
  void addLoopEdge(const KeyFrame& keyFrame, const KeyFrame& candidate,
                   const util::Transform& relativePose);
  // Removes `previous`, merging it out when its two constraints allow.
  void removePrevious(KeyFrame& previous, KeyFrame& keyFrame);
  void keyFrameDecision(KeyFrame* previous, KeyFrame& keyFrame, bool& mapChanged);
  bool cullable(const KeyFrame& previous);
  // With useLandmarks the anchoring decides, else the tracking state.
  bool notTracking() const;
  void publishImage(std::int32_t channel, const util::Bitmap* bitmap, const cv::Mat& image);
  cv::Mat bitmapMat(const util::Bitmap* bitmap) const;

  // Result and debug map (sync_slam_output.cpp).
  void fillResult(const KeyFrame& keyFrame, Slam::Result& result, bool trackingOk,
                  bool numericalFailure);
  void fillFrames(const KeyFrame& keyFrame, Slam::Result& result);
  void publishDebugMap(const KeyFrame& keyFrame, const RegistrationResult* icpMatch,
                       const LoopClosureInfo& info, const tracker::FrameSet& frameSet);
  void drawKeyFrame(const KeyFrame& keyFrame, std::uint64_t flags);

  const odometry::Parameters& parameters_;
  DebugSink* debugSink_;
  SlamBackend backend_;
  std::int32_t nextMapPointId_ = 1;
  SilentMapperSink silentSink_;

  // The modules, in creation order.
  std::unique_ptr<VioConstraintModule> vioConstraints_;
  std::unique_ptr<KeyFramePoseRefiner> localMapTracker_;
  std::unique_ptr<MapPointMerger> mapPointMerger_;
  std::unique_ptr<LoopCloser> loopCloser_;
  std::unique_ptr<LandmarkVisibility> landmarkVisibility_;
  std::unique_ptr<MapPruner> mapPruner_;
  std::unique_ptr<MapQueries> mapQueries_;
  std::unique_ptr<mapping::DenseReconstruction> denseReconstruction_;
  std::unique_ptr<ICP> icp_;
  std::unique_ptr<SubmapLoopCloser> submapLoopCloser_;
  std::unique_ptr<mapping::MapperOutputBuilder> mapperOutputBuilder_;
  std::unique_ptr<RelocalizationModule> relocalizer_;
  std::unique_ptr<AprilTagModule> aprilTagModule_;
  std::unique_ptr<LandmarkAnchoring> landmarkAnchoring_;

  // Step state.
  bool mapLoaded_ = false;
  bool tracking_ = true;
  bool initialized_ = false;
  std::uint32_t lostCount_ = 0;
  std::uint32_t relocalizationFailures_ = 0;
  std::uint64_t alignmentAttempts_ = 0;
  std::uint32_t keyFramesSinceGlobalBa_ = 0;
  bool useRequestPointCloud_ = false;
  Eigen::Matrix4d outputTransform_ = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d cameraExtrinsic_ = Eigen::Matrix4d::Identity();
  FrameList selectedFrames_;
  LoopCandidate frameMatch_;
  std::int32_t anchorState_ = 0;
  Eigen::Vector3d anchorPosition_ = Eigen::Vector3d::Zero();
  absl::flat_hash_set<std::int32_t> inconsistentPoints_;
  // Where the odometry's outputs put the camera of each committed key frame of this run, when its
  // requests carried their tie to the map.
  std::map<std::int32_t, Eigen::Vector3d> outputPositions_;
};

}  // namespace slam

#endif
