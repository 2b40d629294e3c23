#ifndef QUORLIS_SLAM_BUILDING_TRACK_KEYPOINT_MATCHER_H
#define QUORLIS_SLAM_BUILDING_TRACK_KEYPOINT_MATCHER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/map/id_set.h"
#include "tracker/frames/feature.h"

namespace odometry {
struct SlamParameters;
}

namespace tracker {
class CameraFrame;
class FrameSet;
class KeypointDescriptors;
}  // namespace tracker

namespace slam {

class SlamMap;
struct KeyFrame;

// Pins the odometry's feature tracks onto the key frame's keypoints: a track whose map point the
// key frame observes takes the nearest unused keypoint of pyramid level 0 strictly within the
// search radius (trackMatchSearchRadius; negative: off). In mono mode the map point receives the
// keypoint's descriptors, with the direction and log size from the key frame; in stereo mode the
// map point that the stereo step made from that keypoint is folded into it (descriptors moved, the
// stereo point removed).
//
// A track qualifies when its first observation is valid, lies in the first selected frame and
// follows no caller-supplied feature.
class TrackKeypointMatcher {
 public:
  // `slam` is read at each call and must outlive the matcher.
  static std::unique_ptr<TrackKeypointMatcher> create(bool stereo,
                                                      const odometry::SlamParameters& slam);
  virtual ~TrackKeypointMatcher() = default;

  // `keypointMapPoints` (stereo only) holds per keypoint the map point the stereo step made from
  // it, -1 for none. Returns the number of tracks pinned to a keypoint.
  virtual std::int64_t match(SlamMap& map, const tracker::FrameSet& frameSet,
                             const std::vector<tracker::Feature>& tracks,
                             const tracker::KeypointDescriptors& keypoints,
                             const std::vector<std::int32_t>& keypointMapPoints,
                             const KeyFrame& keyFrame, const TrackMapPoints& trackToMapPoint) = 0;
};

}  // namespace slam

#endif
