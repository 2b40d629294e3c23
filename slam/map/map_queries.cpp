/*
 * Answers neighbourhood questions about a SlamMap by going from a key frame's map-point list to
 * the observers of those points, and from these covisible key frames on to their own lists. The
 * covisibility queries and the consistency check run on the same two private walks, which hand ids
 * to a visitor instead of building a result. The walks refill shared scratch members when they
 * start, so nothing in them carries over to the next query. The map's tables are left unchanged,
 * but the key frames returned are mutable pointers into them.
 */
#include "slam/map/map_queries.h"

#include <algorithm>

#include "slam/map/id_set.h"
#include "slam/map/slam_map.h"
#include "util/errors.h"

namespace slam {
namespace {

using Id = std::int32_t;

// The key frame's cloud mean in world coordinates.
Eigen::Vector3d cloudCentre(const KeyFrame& keyFrame) {
  // The cloud pointer is followed unchecked, so callers test it for null first. The mean is
  // rotated by the pose before the translation is added, in double precision.
  const Eigen::Vector3d mean = keyFrame.pointCloud->mean.cast<double>();
  return keyFrame.pose.translation + util::quaternionToMatrix3(keyFrame.pose) * mean;
}

class MapQueriesImpl final : public MapQueries {
 public:
  void covisibleKeyFrames(SlamMap& map, const KeyFrame& keyFrame, const IdCallback& callback,
                          Id minShared) override {
    forEachCovisible(map, keyFrame.id, minShared, [&](Id id) { callback(id); });
  }

  void covisibleMapPoints(SlamMap& map, const KeyFrame& keyFrame, const IdCallback& callback,
                          bool includeOwn, Id minShared) override {
    forEachCovisibleMapPoint(map, keyFrame.id, includeOwn, minShared, [&](Id id) { callback(id); });
  }

  void checkConsistency(SlamMap& map) override {
    // The key frame visited just before. Comparing it with `previous` proves that the chain
    // follows the table's order and that only the first key frame lacks a predecessor.
    const KeyFrame* before = nullptr;
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      util::checkConsistency(keyFrame.id == id, 1221);
      for (const Id mapPointId : map.mapPointIdList(id)) {
        util::checkConsistency(map.hasMapPoint(mapPointId), 1222);
        util::checkConsistency(map.hasObservation(id, mapPointId), 1223);
      }
      forEachCovisibleMapPoint(map, id, true, 1, [&](Id mapPointId) {
        util::checkConsistency(map.hasMapPoint(mapPointId), 1224);
      });
      const KeyFrame* previous = keyFrame.previous;
      if (previous != nullptr) {
        util::checkConsistency(previous->id < id, 1225);
        util::checkConsistency(keyFrame.time >= previous->time, 1226);
        // Compares addresses, not ids: a link to a copy of the predecessor fails although its id
        // matches.
        util::checkConsistency(map.findKeyFrame(previous->id, false) == previous, 1227);
        util::checkConsistency(before != nullptr, 1228);
        util::checkConsistency(before == previous, 1229);
      } else {
        util::checkConsistency(before == nullptr, 1230);
      }
      before = &keyFrame;
    }

    const KeyFrame* pending = map.pendingKeyFrame();
    if (pending != nullptr) {
      for (const Id mapPointId : map.mapPointIdList(pending->id)) {
        util::checkConsistency(map.hasMapPoint(mapPointId), 1231);
        util::checkConsistency(map.hasObservation(pending->id, mapPointId), 1232);
      }
      if (pending->previous != nullptr) {
        util::checkConsistency(map.findKeyFrame(pending->previous->id, false) == pending->previous,
                               1233);
        // Taking the first element needs a non-empty table, which the check above has just
        // established by finding the predecessor in it.
        util::checkConsistency(&map.keyFramesReversed().begin()->second == pending->previous, 1234);
      } else {
        util::checkConsistency(map.keyFrameCount() == 0, 1235);
      }
    }

    for (const auto& [id, mapPoint] : map.mapPoints()) {
      util::checkConsistency(mapPoint.id == id, 1236);
      for (const Id keyFrameId : map.observers(id)) {
        // Observations are recorded under a key frame's id before it is committed, so the pending
        // key frame is a legitimate observer too.
        const bool stored = map.findKeyFrame(keyFrameId, false) != nullptr ||
                            (pending != nullptr && pending->id == keyFrameId);
        util::checkConsistency(stored, 1237);
        const std::vector<Id>& list = map.mapPointIdList(keyFrameId);
        util::checkConsistency(!list.empty(), 1238);
        util::checkConsistency(std::count(list.begin(), list.end(), id) == 1, 1239);
      }
      util::checkConsistency(&map.mapPoint(id) == &mapPoint, 1240);
    }
  }

  std::vector<KeyFrame*> keyFramesAfter(SlamMap& map, Id afterId, std::uint64_t maxCount) override {
    std::vector<KeyFrame*> result;
    // The limit is tested after an element has been added, so a limit of 0 would never match
    // there. With ids 2, 5, 9, `afterId` 2 and `maxCount` 1 the result is just key frame 5.
    if (maxCount == 0) return result;
    for (auto& [id, keyFrame] : map.keyFrames()) {
      if (id <= afterId) continue;
      result.push_back(&keyFrame);
      if (result.size() == maxCount) break;
    }
    return result;
  }

  KeyFrame* nearestKeyFrame(SlamMap& map, const std::vector<Id>& candidates,
                            const KeyFrame& keyFrame, float radius) override {
    if (radius < 0.0f || candidates.empty() || keyFrame.pointCloud == nullptr) return nullptr;
    const Eigen::Vector3d centre = cloudCentre(keyFrame);
    KeyFrame* best = nullptr;
    // Starting from the squared radius lets one strict comparison serve both as range limit and as
    // search for the minimum. With radius 2 a candidate at distance 2 is rejected (4 < 4 fails),
    // and radius 0 finds nothing.
    float bestSquared = radius * radius;
    for (const Id candidateId : candidates) {
      if (candidateId == keyFrame.id) continue;
      KeyFrame& candidate = map.keyFrame(candidateId, true);
      if (candidate.pointCloud == nullptr) continue;
      const float squared = static_cast<float>((centre - cloudCentre(candidate)).squaredNorm());
      if (squared < bestSquared) {
        best = &candidate;
        bestSquared = squared;
      }
    }
    return best;
  }

 private:
  // Counts, for every other key frame, the map points of `keyFrameId`'s list that it observes,
  // then visits those with at least `minShared` by ascending id. The counts come from one sorted
  // run of observer ids, which needs no allocation once the scratch vector has grown.
  template <class Visit>
  void forEachCovisible(SlamMap& map, Id keyFrameId, Id minShared, Visit&& visit) {
    sharedObservers_.clear();
    for (const Id mapPointId : map.mapPointIdList(keyFrameId)) {
      for (const Id observer : map.observers(mapPointId)) {
        if (observer != keyFrameId) sharedObservers_.push_back(observer);
      }
    }
    std::sort(sharedObservers_.begin(), sharedObservers_.end());
    std::size_t runStart = 0;
    // Indexes, not iterators: a visit that asks this object again must not invalidate the walk.
    for (std::size_t i = 1; i <= sharedObservers_.size(); ++i) {
      // A run ends where the id changes or the vector ends, hence the loop bound one past the last
      // index. For 3, 3, 5 and `minShared` 2, i = 2 closes the run of 3 with length 2 and visits
      // it; i = 3 closes the run of 5 with length 1 and skips it. An empty vector never enters the
      // loop.
      if (i < sharedObservers_.size() && sharedObservers_[i] == sharedObservers_[runStart]) {
        continue;
      }
      const Id observer = sharedObservers_[runStart];
      if (static_cast<std::int64_t>(i - runStart) >= minShared) visit(observer);
      runStart = i;
    }
  }

  // Visits the map points listed by the covisible key frames, once each. Excluding the key frame's
  // own points works by marking them as visited beforehand; with `includeOwn` they are reported
  // when a covisible key frame lists them.
  template <class Visit>
  void forEachCovisibleMapPoint(SlamMap& map, Id keyFrameId, bool includeOwn, Id minShared,
                                Visit&& visit) {
    emptyKeepingCapacity(visitedMapPoints_);
    if (!includeOwn) {
      for (const Id mapPointId : map.mapPointIdList(keyFrameId)) {
        visitedMapPoints_.insert(mapPointId);
      }
    }
    forEachCovisible(map, keyFrameId, minShared, [&](Id covisibleId) {
      // The observer sets can name the pending key frame, which is not in the committed table and
      // is passed over here.
      if (map.findKeyFrame(covisibleId, false) == nullptr) return;
      for (const Id mapPointId : map.mapPointIdList(covisibleId)) {
        if (visitedMapPoints_.contains(mapPointId)) continue;
        visit(mapPointId);
        visitedMapPoints_.insert(mapPointId);
      }
    });
  }

  std::vector<Id> sharedObservers_;
  IdSet visitedMapPoints_;
};

}  // namespace

std::unique_ptr<MapQueries> MapQueries::create() { return std::make_unique<MapQueriesImpl>(); }

}  // namespace slam
