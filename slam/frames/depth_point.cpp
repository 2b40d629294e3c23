#include "slam/frames/depth_point.h"

#include "slam/map/slam_map.h"
#include "util/errors.h"

namespace slam {

bool pointFromDepth(const Observation& observation, const util::Transform& keyFramePose,
                    const SlamMap& map, Eigen::Vector3d& out) {
  if (observation.distance < 0.0f) return false;
  util::checkConsistency(!observation.entries.empty(), 1301);
  const ObservationEntry& entry = observation.entries.front();
  const CameraRecord& camera = map.camera(entry.cameraId);
  Eigen::Vector3d bearing;
  if (camera.model == nullptr ||
      !camera.model->pixelToBearing(Eigen::Vector2f(entry.x, entry.y), bearing)) {
    return false;
  }
  const Eigen::Vector3d inCamera = static_cast<double>(observation.distance) * bearing;
  out = util::transformPoint(
      keyFramePose, util::transformPoint(util::Transform::inverse(camera.transform), inCamera));
  return true;
}

}  // namespace slam
