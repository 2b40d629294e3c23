#ifndef QUORLIS_SLAM_VIO_VIO_RECORDS_H
#define QUORLIS_SLAM_VIO_VIO_RECORDS_H

#include <cstdint>

#include <absl/container/flat_hash_map.h>

#include "slam/map/pose_source.h"
#include "slam/vio_mapper.h"

namespace slam {

// Absolute-pose priors waiting for their key frame, by key-frame id.
using PendingGlobalPoses = absl::flat_hash_map<std::int32_t, PoseSource::Sample>;

}  // namespace slam

#endif
