#ifndef QUORLIS_SLAM_BUILDING_MAP_PRUNER_H
#define QUORLIS_SLAM_BUILDING_MAP_PRUNER_H

#include <memory>

namespace odometry {
struct SlamParameters;
}

namespace slam {

class SlamMap;
struct KeyFrame;

// Keeps the map small: drops what a key frame no longer needs once its successor exists, weakly
// observed map points of a key frame some steps back, and the oldest key frame beyond the
// key-frame limit. Reads the SLAM group at every call (marginalizationMaxKeyFrames,
// dropNewestKeyFrames, mapPointMinObservers); map errors propagate.
class MapPruner {
 public:
  // `slam` must outlive the pruner.
  static std::unique_ptr<MapPruner> create(const odometry::SlamParameters& slam);
  virtual ~MapPruner() = default;

  // Removes the key frame's map points that no other key frame observes and that have no
  // descriptors, and the key frame's descriptor index.
  virtual void finishKeyFrame(SlamMap& map, const KeyFrame& keyFrame) = 0;
  // Removes the map points with descriptors but fewer than mapPointMinObservers observers from the
  // key frame that has exactly dropNewestKeyFrames newer ones (none when the map is shorter);
  // then, when marginalizationMaxKeyFrames is not 0 and the map holds more key frames, removes the
  // oldest key frame. Returns whether it removed one.
  virtual bool pruneOld(SlamMap& map) = 0;
};

}  // namespace slam

#endif
