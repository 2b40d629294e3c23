#ifndef QUORLIS_SLAM_OUTPUTS_INTERNAL_KEY_FRAME_ASSEMBLY_H
#define QUORLIS_SLAM_OUTPUTS_INTERNAL_KEY_FRAME_ASSEMBLY_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "quorlis/mapping.h"
#include "slam/map/key_frame.h"
#include "util/transform.h"

namespace slam {
class SlamMap;
}

namespace mapping {

// Map-point and key-frame id sets as the builder keeps them: newest (largest) id first.
using DescendingIds = std::set<std::int64_t, std::greater<std::int64_t>>;
using MapPointPositions = std::map<std::int64_t, quorlis::Vector3d>;

// The frame's camera pose at time `time` for the key-frame pose `keyFramePose` (primary camera to
// world) and the camera's transform into the primary camera, and the camera centre's velocity
// R v + (R w) x (c - p) from the key frame's motion (key-frame coordinates). The frame's camera
// object is kept.
void setFramePose(double time, quorlis::mapping::Frame& frame,
                  const util::Transform& keyFramePose, const util::Transform& cameraToPrimary,
                  const slam::KeyFrameMotion& motion);

// Refills the frame's sparse features with the map points that key frame `keyFrameId` observes
// through the map camera `cameraId` and that convert to pixels, recording their positions: by the
// map camera itself, or, with `pixelCamera`, from the map camera's normalised point by that camera
// (the cameras of a map file have no pixels of their own). With `collect`, every observed map
// point's id is inserted, whatever camera sees it.
void updateSparseFeatures(quorlis::mapping::Frame& frame, DescendingIds* collect,
                          MapPointPositions& positions, const slam::SlamMap& map,
                          std::int32_t keyFrameId, std::int32_t cameraId,
                          const quorlis::Camera* pixelCamera);

// Appends the key frame's AprilTag detections as markers: those of camera 0 to `primary` and
// `rgb`, those of camera 1 to `secondary` (each when not null). Detections whose centre or a
// corner the map camera cannot convert are skipped.
void addVisualMarkers(const slam::SlamMap& map, std::int32_t keyFrameId,
                      quorlis::mapping::Frame* primary, quorlis::mapping::Frame* rgb,
                      quorlis::mapping::Frame* secondary);

}  // namespace mapping

#endif
