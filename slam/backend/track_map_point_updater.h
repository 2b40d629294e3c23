#ifndef QUORLIS_SLAM_BACKEND_TRACK_MAP_POINT_UPDATER_H
#define QUORLIS_SLAM_BACKEND_TRACK_MAP_POINT_UPDATER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/map/id_set.h"
#include "tracker/descriptors/keypoint_descriptors.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class CameraFrame;
struct TrackCullingOutput;
}  // namespace tracker

namespace slam {

class SlamMap;
struct KeyFrame;

// A feature of the frame that stands for a map point: camera index, the feature's position in its
// camera's observation list, map point.
using TrackAssociation = tracker::DescriptorIndex::PayloadEntry;

// Turns the feature tracks of a key frame into map content. Each track that the track map links
// to a map point, or for which a new point can be placed, gives the map point an observation by
// the key frame (the normalised coordinates per camera, the measured depth) and a descriptor per
// camera (viewing direction, log of the feature's metric size). A new point comes, by the first
// rule that applies, from the first observation's depth, from the two cameras of the frame, or
// from the earlier key frame, with the same first camera, whose camera lies farthest away among
// those that saw the track while it had no point; those key frames get observations of the new
// point too. A track that cannot be placed yet is remembered with its rays.
//
// Each unlinked track takes the next id from the caller's counter at every call, whether or not
// its point is made. Only tracks seen in the frame keep their links in the track map and the
// map-point track map. Triangulated points lie in (triangulationMinDistance,
// triangulationMaxDistance] from the first camera. Nothing happens while slamMapPointUpdate is
// off. The parameters and the counter must outlive the updater; not thread-safe.
class TrackMapPointUpdater {
 public:
  static std::unique_ptr<TrackMapPointUpdater> create(std::int32_t* nextMapPointId,
                                                      const odometry::Parameters& parameters);
  virtual ~TrackMapPointUpdater() = default;

  // `keyFrame`'s tracks are `features`, seen in `cameraFrames` (indexed by camera index, which is
  // also the map's camera id). `trackMap` links track ids to map points and `mapPointTracks` the
  // reverse; both persist between calls. With slamMapPointMerge on, every used observation of a
  // track with a map point is appended to `associations`. A camera index beyond the frames or a
  // descriptor index beyond the keypoints throws std::out_of_range.
  virtual void update(SlamMap& map, const KeyFrame& keyFrame, TrackMapPoints& trackMap,
                      TrackMapPoints& mapPointTracks, std::vector<TrackAssociation>& associations,
                      const std::vector<tracker::CameraFrame*>& cameraFrames,
                      const tracker::TrackCullingOutput& features) = 0;
};

}  // namespace slam

#endif
