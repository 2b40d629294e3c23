#ifndef QUORLIS_SLAM_BUILDING_MAP_PRUNER_H
#define QUORLIS_SLAM_BUILDING_MAP_PRUNER_H

#include <cstdint>
#include <memory>

namespace odometry {
struct SlamParameters;
}

namespace slam {

class SlamMap;
struct KeyFrame;

// Keeps the map small: drops what a key frame no longer needs once its successor exists, weakly
// observed map points of a key frame some steps back, and the oldest key frame beyond the
// key-frame limit. The depth and the limit are the pruner's own; it reads mapPointMinObservers of
// the SLAM group at every call. Map errors propagate.
class MapPruner {
 public:
  // A key frame is examined once this many newer ones exist.
  static constexpr std::int32_t kNewerKeyFramesBeforeExamination = 3;
  // The most key frames the map keeps.
  static constexpr std::uint64_t kMaxKeyFrames = 200;

  // `slam` must outlive the pruner.
  static std::unique_ptr<MapPruner> create(const odometry::SlamParameters& slam);
  virtual ~MapPruner() = default;

  // Removes the key frame's map points that no other key frame observes and that have no
  // descriptors, and the key frame's descriptor index.
  virtual void finishKeyFrame(SlamMap& map, const KeyFrame& keyFrame) = 0;
  // Removes the map points with descriptors but fewer than mapPointMinObservers observers from the
  // key frame that has exactly kNewerKeyFramesBeforeExamination newer ones (none when the map is
  // shorter); then, when the map holds more than kMaxKeyFrames key frames, removes the oldest one.
  // Returns whether it removed one.
  virtual bool pruneOld(SlamMap& map) = 0;
};

}  // namespace slam

#endif
