#ifndef QUORLIS_SLAM_MAP_MAP_QUERIES_H
#define QUORLIS_SLAM_MAP_MAP_QUERIES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "slam/map/key_frame.h"

namespace slam {

class SlamMap;

// The neighbourhood questions that back-end modules ask of the map, and a full consistency check
// of its tables. An instance keeps only scratch space, reused from call to call so that the
// queries allocate nothing once warmed up: every module that asks creates its own, and uses it
// from one thread at a time. Map lookups inside propagate the map's errors.
class MapQueries {
 public:
  // Called with one key-frame or map-point id at a time; an empty one throws
  // std::bad_function_call.
  using IdCallback = std::function<void(std::int32_t)>;

  static std::unique_ptr<MapQueries> create();
  virtual ~MapQueries() = default;

  // Calls `callback` with every other key frame that observes at least `minShared` of the map
  // points in `keyFrame`'s list, by ascending id. A key frame counts once per shared map point (a
  // map point listed twice counts twice). Only the key frame's id is read.
  virtual void covisibleKeyFrames(SlamMap& map, const KeyFrame& keyFrame,
                                  const IdCallback& callback, std::int32_t minShared) = 0;
  // Calls `callback` once with every map point in the lists of the covisible key frames (committed
  // ones), in their order and list order; with `includeOwn` false, never with one of `keyFrame`'s
  // own map points.
  virtual void covisibleMapPoints(SlamMap& map, const KeyFrame& keyFrame,
                                  const IdCallback& callback, bool includeOwn,
                                  std::int32_t minShared) = 0;
  // Throws an internal consistency failure at the first broken invariant: a key frame stored under
  // another id, a listed map point that is missing or unobserved, a broken chain link (a
  // predecessor that is not the key frame just before, has a later time or is not the stored
  // record), a pending key frame not linked to the newest key frame, an observer that names no key
  // frame or lists the point other than once, a map point stored under another id.
  virtual void checkConsistency(SlamMap& map) = 0;
  // The committed key frames with an id above `afterId`, ascending, at most `maxCount`.
  virtual std::vector<KeyFrame*> keyFramesAfter(SlamMap& map, std::int32_t afterId,
                                                std::uint64_t maxCount) = 0;
  // Of the candidates (other than `keyFrame` itself and those without a point cloud), the key frame
  // whose cloud mean lies strictly nearest to that of `keyFrame`, in world coordinates, within
  // `radius`; ties keep the earlier candidate. Null when there is none, when `radius` is negative
  // and when `keyFrame` has no point cloud.
  virtual KeyFrame* nearestKeyFrame(SlamMap& map, const std::vector<std::int32_t>& candidates,
                                    const KeyFrame& keyFrame, float radius) = 0;
};

}  // namespace slam

#endif
