#ifndef QUORLIS_ODOMETRY_CORE_INTERNAL_LIDAR_QUEUE_H
#define QUORLIS_ODOMETRY_CORE_INTERNAL_LIDAR_QUEUE_H

#include <cstddef>
#include <memory>
#include <vector>

#include "util/lidar_sample.h"

namespace odometry {

class PoseTrail;

using LidarQueue = std::vector<std::shared_ptr<util::LidarSample>>;

// Scans a back end keeps waiting for frames once its trail has poses.
constexpr std::size_t kMaxQueuedLidarScans = 15;

// Appends the scans of lidar model `model` to the queue, every scan when `model` is negative.
void queueLidarScans(const LidarQueue& scans, int model, LidarQueue& queue);

// Drops the scans at the front of the queue that started before `time`.
void dropLidarScansBefore(double time, LidarQueue& queue);

// With poses in the trail: drops the scans that started before its oldest pose (they can no longer
// be motion-compensated), then the oldest ones beyond kMaxQueuedLidarScans. Nothing without poses.
void trimLidarQueue(const PoseTrail& trail, LidarQueue& queue);

}  // namespace odometry

#endif
