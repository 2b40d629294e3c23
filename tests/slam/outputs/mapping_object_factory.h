#ifndef QUORLIS_TESTS_SLAM_OUTPUTS_MAPPING_OBJECT_FACTORY_H
#define QUORLIS_TESTS_SLAM_OUTPUTS_MAPPING_OBJECT_FACTORY_H

// The map output's own point cloud, mesh and frame set classes, made from given values, for tests
// outside slam/ (the Python module's) that cannot reach the classes' private header.

#include <memory>

#include "mesh/mesh_data.h"
#include "quorlis/mapping.h"
#include "tracker/frames/point_cloud_data.h"

namespace mapping_fixtures {

std::shared_ptr<quorlis::mapping::PointCloud> pointCloudOf(
    std::shared_ptr<const PointCloudData> cloud);
std::shared_ptr<quorlis::mapping::Mesh> meshOf(std::shared_ptr<const mapping::MeshData> mesh);
// A frame set of these frames (each may be null) with caches of its own and no motion.
std::shared_ptr<quorlis::mapping::FrameSet> frameSetOf(
    std::shared_ptr<const quorlis::mapping::Frame> primary,
    std::shared_ptr<const quorlis::mapping::Frame> secondary,
    std::shared_ptr<const quorlis::mapping::Frame> rgb,
    std::shared_ptr<const quorlis::mapping::Frame> depth, bool depthRegistered);

}  // namespace mapping_fixtures

#endif
