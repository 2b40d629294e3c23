#include "odometry/core/internal/lidar_queue.h"

#include "odometry/modules/pose_trail.h"

namespace odometry {

void queueLidarScans(const LidarQueue& scans, int model, LidarQueue& queue) {
  for (const std::shared_ptr<util::LidarSample>& scan : scans) {
    if (model < 0 || scan->model == model) queue.push_back(scan);
  }
}

void trimLidarQueue(const PoseTrail& trail, LidarQueue& queue) {
  const int count = trail.count();
  if (count <= 0) return;
  const double oldest = trail.time(count - 1);
  std::size_t drop = 0;
  while (drop < queue.size() && queue[drop]->time < oldest) ++drop;
  if (queue.size() - drop > kMaxQueuedLidarScans) drop = queue.size() - kMaxQueuedLidarScans;
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace odometry
