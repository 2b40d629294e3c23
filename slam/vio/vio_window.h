#ifndef QUORLIS_SLAM_VIO_VIO_WINDOW_H
#define QUORLIS_SLAM_VIO_VIO_WINDOW_H

#include <array>
#include <cstdint>
#include <memory>

#include "slam/map/variable_key.h"

namespace odometry {
struct Output;
struct Parameters;
}  // namespace odometry

namespace slam {

class PoseTrailModule;
class SlamMap;
struct KeyFrame;
struct VioImuSample;

// Keeps the VIO mapper's key-frame window at cameraTrailLength (W) key frames by removing one key
// frame per call when there are more: the second-newest when it adds nothing new
// (vioNovelKeyFrameDistance, novelKeyFrameAngle), else with a sparse band (sparseFrameOffset B > 0,
// sparseFrameStride K > 1) the first id not divisible by K in the band from position
// W - 1 - B - sparseFrameCount onwards, else the spacing rule: over successive calls the positions
// m - A + (lowest set bit of the call count among its A = sparseFrameCount low bits), and the
// oldest one every 2^A calls, which keeps older key frames at growing spacing. Positions count
// committed key frames from the newest (0). Key frames listed in the merged-variable set (when
// given) are never chosen. The chosen key frame goes to the marginalization module, which merges
// its IMU factors into its neighbours' or folds the chain start into the map prior (without a
// merged-variable set, or with mappingPermanentMarginalization). With a merged-variable set and
// mappingDropDetachedKeyFrames, key frames that no successor links to any more leave first
// (unless listed) and are not counted.
class VioMapperMarginalization {
 public:
  // `mergedVariables` (null without asynchronous mapping) and `parameters` must outlive the owner.
  static std::unique_ptr<VioMapperMarginalization> create(const odometry::Parameters& parameters,
                                                          const VariableSet* mergedVariables);
  virtual ~VioMapperMarginalization() = default;

  // False when the marginalization module failed; true otherwise, also when nothing was removed.
  virtual bool marginalizeIfNeeded(SlamMap& map) = 0;
  // After a mapping job's result was merged into the map.
  virtual void onResultMerged(SlamMap& map) = 0;
  // Removes the key frame at `position` (0: newest); nothing when the map is shorter. `failed`
  // tells whether the module failed.
  virtual void marginalizeAt(SlamMap& map, std::int32_t position, bool& failed) = 0;
};

// Turns the VIO mapper's newest key frame into the odometry's output: the pending key frame's pose
// for each frame-carrying sample, and after each frame the status, pose, velocity, biases, angular
// velocity and acceleration, the pose trail of every older key frame and the newest key frame's
// map points. Trail and point buffers come from two pools that the outputs hand back by releasing
// them.
class PoseTrailStore {
 public:
  // `poseTrail` gives the feature tracks of map points and must outlive the store.
  static std::unique_ptr<PoseTrailStore> create(const odometry::Parameters& parameters,
                                                const PoseTrailModule& poseTrail);
  virtual ~PoseTrailStore() = default;

  virtual void resetOutput(odometry::Output& output) = 0;
  // Position and orientation (w, x, y, z: the conjugate of the key frame's rotation).
  virtual void keyFramePose(const KeyFrame& keyFrame, std::array<double, 3>& position,
                            std::array<double, 4>& orientation) = 0;
  // Status 3 (lost, zero quality) when `failed`, 0 (initialising) until `resultFlag`, then 2 with
  // the inertial state, the trail and the feature points.
  virtual void fillOutput(const SlamMap& map, const KeyFrame& newest, const VioImuSample& sample,
                          bool resultFlag, bool failed, odometry::Output& output) = 0;
};

}  // namespace slam

#endif
