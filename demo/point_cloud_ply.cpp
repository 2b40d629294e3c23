/*
 * Writes a point list as text PLY, the header with its vertex count first, and reports a failed
 * write by exception.
 */
#include "demo/point_cloud_ply.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace demo {

void writePointsPly(const std::filesystem::path& path, const std::vector<Eigen::Vector3d>& points) {
  std::ofstream out(path);
  if (!out) throw std::runtime_error(path.string() + ": cannot open for writing");
  out << "ply\nformat ascii 1.0\nelement vertex " << points.size()
      << "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
  // Nine significant digits tell every float apart.
  char line[64];
  for (const Eigen::Vector3d& point : points) {
    const Eigen::Vector3f p = point.cast<float>();
    std::snprintf(line, sizeof(line), "%.9g %.9g %.9g\n", p.x(), p.y(), p.z());
    out << line;
  }
  // Closing flushes the last buffered text, so a disk that fills up only now still fails the check
  // below.
  out.close();
  if (!out) throw std::runtime_error(path.string() + ": writing failed");
}

}  // namespace demo
