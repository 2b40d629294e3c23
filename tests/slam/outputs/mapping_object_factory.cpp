/*
 * Wraps given point cloud data, mesh data and frames in the concrete classes of mapping_objects.h
 * and hands them back as public interface types. The cloud and mesh wrappers just take over the
 * shared pointer passed in, while the frame set is built first and then given its frames.
 */
#include "tests/slam/outputs/mapping_object_factory.h"

#include <utility>

#include "slam/outputs/internal/mapping_objects.h"

namespace mapping_fixtures {

std::shared_ptr<quorlis::mapping::PointCloud> pointCloudOf(
    std::shared_ptr<const PointCloudData> cloud) {
  return std::make_shared<mapping::PointCloudImpl>(std::move(cloud));
}

std::shared_ptr<quorlis::mapping::Mesh> meshOf(std::shared_ptr<const mapping::MeshData> mesh) {
  return std::make_shared<mapping::MeshImpl>(std::move(mesh));
}

std::shared_ptr<quorlis::mapping::FrameSet> frameSetOf(
    std::shared_ptr<const quorlis::mapping::Frame> primary,
    std::shared_ptr<const quorlis::mapping::Frame> secondary,
    std::shared_ptr<const quorlis::mapping::Frame> rgb,
    std::shared_ptr<const quorlis::mapping::Frame> depth, bool depthRegistered) {
  // Both caches are new on each call, so two sets made here share none. A null frame is simply
  // moved into its field.
  auto set = std::make_shared<mapping::FrameSetImpl>(
      depthRegistered, std::make_shared<mapping::DepthAlignerCache>(),
      std::make_shared<mapping::UndistorterCache>(), slam::KeyFrameMotion{});
  set->primaryFrame = std::move(primary);
  set->secondaryFrame = std::move(secondary);
  set->rgbFrame = std::move(rgb);
  set->depthFrame = std::move(depth);
  return set;
}

}  // namespace mapping_fixtures
