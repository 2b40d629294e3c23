#ifndef QUORLIS_TRACKER_CULLING_TRACK_CULLING_H
#define QUORLIS_TRACKER_CULLING_TRACK_CULLING_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/frames/camera_overlap.h"
#include "tracker/frames/feature.h"
#include "tracker/frames/frame_set_config.h"
#include "tracker/frames/track_types.h"

namespace odometry {
struct Parameters;
class FrameObserver;
}  // namespace odometry

namespace tracker {

class CameraFrame;
struct FrameSetDebugRecord;

// The binary descriptors of delivered tracks, stored back to back.
struct TrackDescriptors {
  // Keypoint attributes of one stored descriptor; only the scale carries information here.
  struct Attributes {
    float x = 0.0f;
    float y = 0.0f;
    std::int32_t octave = 0;
    float scale = 1.0f;   // the observation's keypoint size when positive, else 1
    float angle = -1.0f;  // no orientation
  };

  // The descriptors of one track: positions in `attributes` (and descriptor rows in `bytes`).
  struct Entry {
    bool hasFirst = false;
    std::uint64_t first = 0;  // of the first observation
    bool hasSecond = false;
    std::uint64_t second = 0;  // of the second observation
  };

  // 32 (ORB) or 64 (FREAK) once a descriptor was stored; 0 when empty.
  std::uint64_t descriptorLength = 0;
  std::vector<Attributes> attributes;
  // Descriptor e occupies bytes e * descriptorLength to (e + 1) * descriptorLength - 1.
  std::vector<std::uint8_t> bytes;
  std::vector<Entry> entries;
};

// What TrackCulling::processFrame delivers: the tracks matched or opened in the frame set, and
// their descriptors, entries[i] belonging to features[i].
struct TrackCullingOutput {
  std::vector<Feature> features;
  TrackDescriptors descriptors;
};

// Builds feature tracks from keypoints that the frames carry with binary descriptors (ORB or
// FREAK), instead of following corners with optical flow. Per frame set it files every camera's
// keypoints in an image grid, matches the previous frame set's observations of each camera to the
// current ones by descriptor near the owner's predicted positions, opens a track for every
// current observation that nothing claimed (in the first descriptorMatchMaxCameras cameras),
// matches observations across overlapping cameras as second observations, drops tracks inside
// tracker masks or against the two-view motion, caps the number of live tracks and delivers the
// tracks seen in the frame set with their descriptors.
//
// Track ids count from 0 and are never reused. A track that misses a frame set is not matched
// again; it is forgotten once it has not been seen for more than cameraTrailLength frame sets.
// Every random draw comes from one std::mt19937 seeded with randomSeed, so the same seed and
// input give the same tracks.
//
// The parameter record is read on every call and must outlive the object. Not thread-safe.
class TrackCulling {
 public:
  // A scored pairing of a source item with a target item, as ranked by TrackCullingStrategy.
  struct Candidate {
    std::int32_t sourceIndex = 0;
    std::int32_t targetIndex = 0;
    std::int32_t tag = -1;  // carried through unchanged
    float score = 0.0f;     // lower is better
  };

  // Internal records, defined with the implementation.
  template <std::size_t DescriptorBytes>
  struct Observation;
  struct Match;
  struct TrackKey;
  struct BucketSize;

  virtual ~TrackCulling() = default;

  // Processes one frame set and fills `output`. `frames` are the frame set's selected frames
  // (the same cameras, indexed by camera position, in every call), each with a camera model;
  // `frameNumber` is the frame set's sequence number; `debug` may be null. Fails with
  // "Track culling: camera frame %zu has no frame or camera model." before changing anything,
  // and with std::out_of_range when descriptorMatchMaxCameras exceeds the number of frames, a
  // camera pair names a camera beyond the frames, or later calls bring more cameras than the
  // first one.
  virtual void processFrame(const std::vector<CameraFrame*>& frames,
                            const TrackPredictor& predictor, std::int32_t frameNumber,
                            TrackCullingOutput& output, FrameSetDebugRecord* debug) = 0;
  // Where the tracks seen in each frame set go while publishTrackerFeatures is on; not owned,
  // null for none.
  virtual void setObserver(odometry::FrameObserver* observer) = 0;

  // `kind` ORB or FREAK; `forOdometry` selects the odometry's track limit and grid-levelled
  // culling, else the SLAM limit and culling by track length. Only the camera indices of
  // `cameraPairs` are used for matching. Another kind fails with
  // "Quorlis error: Unknown FrameDescriptorKind.".
  static std::unique_ptr<TrackCulling> create(FrameDescriptorKind kind, bool forOdometry,
                                              const std::vector<CameraPair>& cameraPairs,
                                              const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
