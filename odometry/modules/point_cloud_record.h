#ifndef QUORLIS_ODOMETRY_MODULES_POINT_CLOUD_RECORD_H
#define QUORLIS_ODOMETRY_MODULES_POINT_CLOUD_RECORD_H

#include "tracker/frames/point_cloud_data.h"

namespace odometry {

// The odometry's point clouds (compensated lidar scans, coloured depth clouds) share the shape of
// the depth frames' clouds, so that a depth frame's cloud can be copied and published as it is.
// Its `colors` are the per-point attributes. Its `mean` carries the cloud's three trailing values:
// a compensated lidar scan sets them to zero, a copied depth cloud keeps its mean.
using PointCloudRecord = ::PointCloudData;

}  // namespace odometry

#endif
