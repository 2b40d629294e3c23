#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_LIDAR_SCAN_COMPENSATION_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_LIDAR_SCAN_COMPENSATION_H

#include <vector>

#include <Eigen/Core>

#include "odometry/modules/point_cloud_record.h"
#include "util/lidar_sample.h"

namespace odometry {

struct Parameters;
class PoseTrail;

// One return that survived the filters, in lidar coordinates.
struct LidarWorkEntry {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  double time = 0.0;
  float intensity = 0.0f;
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();
};

// Filters the returns of `scan` (valid flag, range, exclusion sector, and, with
// `pointCloudNormalsEnabled`, a normal from the scan-grid neighbours) and maps each survivor with
// T · P(τ) · C⁻¹ into `out`, where P(τ) is the trail pose interpolated at the return's 0.5 ms time
// bin and C the lidar's `imuToLidar`. Returns before the oldest trail pose are dropped; returns
// after the current pose end the scan with a warning. `work` is scratch space kept by the caller.
void compensateLidarScan(const util::LidarSample& scan, const Eigen::Matrix4d& transform,
                         PointCloudRecord& out, const Eigen::Matrix4d& imuToLidar,
                         const PoseTrail& trail, const Parameters& parameters,
                         std::vector<LidarWorkEntry>& work);

}  // namespace odometry

#endif
