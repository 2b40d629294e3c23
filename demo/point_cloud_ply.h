#ifndef QUORLIS_DEMO_POINT_CLOUD_PLY_H
#define QUORLIS_DEMO_POINT_CLOUD_PLY_H

// Points for other tools: an ASCII PLY 1.0 file of vertices with float coordinates x, y, z, as
// MeshLab and CloudCompare open it.

#include <filesystem>
#include <vector>

#include <Eigen/Core>

namespace demo {

// Writes the points in their order, each coordinate as the float nearest to it, printed so that
// it reads back exactly. Creates or truncates the file; throws std::runtime_error naming the file
// when it cannot be written.
void writePointsPly(const std::filesystem::path& path, const std::vector<Eigen::Vector3d>& points);

}  // namespace demo

#endif
