#ifndef QUORLIS_SLAM_BUILDING_MAP_POINT_CREATION_H
#define QUORLIS_SLAM_BUILDING_MAP_POINT_CREATION_H

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "util/transform.h"

namespace tracker {
class KeypointDescriptors;
}

namespace slam {

class SlamMap;
struct KeyFrame;
struct Observation;

// Adds a map point under the id `nextMapPointId` (then incremented) at `point`, given in the frame
// of the camera whose body-to-camera transform is `cameraExtrinsic`, seen from `keyFrame`. Every
// descriptor row of keypoint `keypoint` of `rows` is stored with the viewing direction from the
// camera and the log size ln(|point| / focalLength × scaleFactor^level). Returns the key frame's
// new observation of the point, for the caller to fill.
Observation& createMapPoint(SlamMap& map, std::int32_t& nextMapPointId, float scaleFactor,
                            const KeyFrame& keyFrame, const util::Transform& cameraExtrinsic,
                            const Eigen::Vector3d& point, float focalLength,
                            const tracker::KeypointDescriptors& rows, std::size_t keypoint);

// The point where the rays along the unit bearings b1 (in frame 1) and b2 (in frame 2) pass
// closest, in frame 1; `secondToFirst` takes frame-2 points into frame 1. Fails for parallel rays,
// for a point behind either camera and unless minDistance < |X| <= maxDistance.
bool triangulateRays(const Eigen::Vector3d& b1, const Eigen::Vector3d& b2,
                     const util::Transform& secondToFirst, double minDistance, double maxDistance,
                     Eigen::Vector3d& point);

}  // namespace slam

#endif
