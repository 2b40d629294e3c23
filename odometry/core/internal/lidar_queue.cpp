/*
 * Appends shared scan pointers at the back of a queue and erases from its front only.
 */
#include "odometry/core/internal/lidar_queue.h"

#include "odometry/modules/pose_trail.h"

namespace odometry {

void queueLidarScans(const LidarQueue& scans, int model, LidarQueue& queue) {
  for (const std::shared_ptr<util::LidarSample>& scan : scans) {
    if (model < 0 || scan->model == model) queue.push_back(scan);
  }
}

void dropLidarScansBefore(double time, LidarQueue& queue) {
  // Stops at the first scan not older than `time`, so an older one queued behind it stays.
  std::size_t drop = 0;
  while (drop < queue.size() && queue[drop]->time < time) ++drop;
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drop));
}

void trimLidarQueue(const PoseTrail& trail, LidarQueue& queue) {
  const int count = trail.count();
  if (count <= 0) return;
  dropLidarScansBefore(trail.time(count - 1), queue);
  // With 18 scans left, the first 3 go.
  if (queue.size() > kMaxQueuedLidarScans) {
    queue.erase(queue.begin(), queue.end() - static_cast<std::ptrdiff_t>(kMaxQueuedLidarScans));
  }
}

}  // namespace odometry
