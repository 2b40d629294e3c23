#ifndef QUORLIS_ODOMETRY_CORE_POOLS_H
#define QUORLIS_ODOMETRY_CORE_POOLS_H

#include <memory>

#include "odometry/core/output.h"
#include "slam/slam.h"
#include "util/allocator.h"

// The odometry's object pools: the per-output and per-request objects are reused instead of being
// allocated for every frame. Each pool starts empty and grows by 5 elements up to 100; an element
// is free again once the pool holds its only reference. Elements are handed out as they were
// left: the taker empties or overwrites them.
namespace odometry {

using PoseTrailPool = util::Allocator<PoseTrailList>;
using OutputFeaturePool = util::Allocator<OutputFeatureList>;
using SlamInputPool = util::Allocator<slam::Slam::Input>;

// Pose trails of the outputs made from the main filter ("backend pose trail").
std::unique_ptr<PoseTrailPool> createBackendPoseTrailPool();
// Pose trails of the outputs expressed in the SLAM map frame ("coordinate transformer pose
// trail").
std::unique_ptr<PoseTrailPool> createTransformerPoseTrailPool();
// Feature lists of the outputs ("session point cloud").
std::unique_ptr<OutputFeaturePool> createSessionPointCloudPool();
// Requests to the SLAM core ("SLAM input store"); a new one has no frame.
std::unique_ptr<SlamInputPool> createSlamInputPool();

}  // namespace odometry

#endif
