#ifndef QUORLIS_SLAM_BUILDING_TRACK_MODULE_H
#define QUORLIS_SLAM_BUILDING_TRACK_MODULE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "slam/building/track_keypoint_matcher.h"
#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace slam {

class DebugSink;
class SlamMap;
struct CameraRecord;
struct KeyFrame;

// Gives a key frame its visual content in the map: detects keypoints with descriptors in its first
// image, pins the odometry's tracks onto them, ties free keypoints to map points of the local map
// by appearance, makes new map points (with the previous key frame, or across a stereo pair) and,
// with a stereo pair, fuses fresh map points with older ones of the same appearance. Keypoints that
// end up with a map point leave the key frame's keypoint set; the rest stay free for the next key
// frame to triangulate against.
//
// Reads slamKeypointCount (0: off), stereoLocalMapAssociation and
// stereoPreviousKeyFrameTriangulation at each call. Debug images go to channels 0 to 3 of the
// sink when it wants them. Not thread-safe; the map and the id counter belong to the caller's
// thread during a call.
class TrackModule {
 public:
  // Fixed by `frameSet`: stereo when it selects exactly two frames, the image size of its first
  // frame. With the positional camera layout (frames carrying keypoints with descriptors) every
  // call goes to a slam::TrackAssociationModule instead, whose result (always true) counts 1. The
  // id counter, the parameters and the sink (may be null) must outlive the module.
  static std::unique_ptr<TrackModule> create(std::int32_t* nextMapPointId,
                                             const tracker::FrameSet& frameSet,
                                             const odometry::Parameters& parameters,
                                             DebugSink* debugSink);
  virtual ~TrackModule() = default;

  // One key frame's pass for `camera` (second camera of a stereo pair: `secondCameraId`).
  // `previousKeyFrame` (may be null) is triangulated against; `relativePose` is its body pose in
  // `keyFrame`'s body frame. `tracks` (may be null) are pinned to keypoints through
  // `trackToMapPoint`. Fusion works on `camera` alone, or on every camera with `allCameras`; with
  // `mergeIntoNew` the fresh map point takes over the older one, else the key frame's observation
  // moves to the older one. Returns the number of associations, new map points and fusions; 0
  // without keypoints to extract or without an image.
  virtual std::int64_t process(float focalLength, SlamMap& map, const KeyFrame& keyFrame,
                               const KeyFrame* previousKeyFrame, const tracker::FrameSet& frameSet,
                               const std::vector<tracker::Feature>* tracks,
                               const CameraRecord& camera, std::int32_t secondCameraId,
                               TrackMapPoints& trackToMapPoint,
                               TrackMapPoints& mapPointToTrack, const util::Transform& relativePose,
                               bool mergeIntoNew, bool allCameras) = 0;
  // The module keeps no tracks: always false.
  virtual bool isTrackedMapPoint(std::int32_t mapPointId) const = 0;
};

}  // namespace slam

#endif
