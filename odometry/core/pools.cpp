/*
 * Builds the odometry's object pools through one shared template, so they differ only in element
 * type and the name given to the allocator.
 */
#include "odometry/core/pools.h"

namespace odometry {
namespace {

template <class Element>
std::unique_ptr<util::Allocator<Element>> createPool(const char* name) {
  // The factory value-initialises an element on creation only; a reused one does not pass through
  // it again and keeps its old contents.
  return std::make_unique<util::Allocator<Element>>([] { return std::make_unique<Element>(); },
                                                    name, 0);
}

}  // namespace

std::unique_ptr<PoseTrailPool> createBackendPoseTrailPool() {
  return createPool<PoseTrailList>("backend pose trail");
}

// Same element type as the backend pool but a separate instance, so neither uses up the other's
// elements.
std::unique_ptr<PoseTrailPool> createTransformerPoseTrailPool() {
  return createPool<PoseTrailList>("coordinate transformer pose trail");
}

std::unique_ptr<OutputFeaturePool> createSessionPointCloudPool() {
  return createPool<OutputFeatureList>("session point cloud");
}

std::unique_ptr<SlamInputPool> createSlamInputPool() {
  return createPool<slam::Slam::Input>("SLAM input store");
}

}  // namespace odometry
