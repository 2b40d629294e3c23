/*
 * Builds an ordered list of problem variables, beside which id sets of key frames and map points
 * answer membership questions. The add operations append to the list and, for those two kinds, to
 * the matching set; pruning shrinks both together, so a map point in the set has at least one list
 * entry. Constancy is kept apart, as keys in two further sets, and can change without touching the
 * list. Pruning by observers counts the key frames selected so far, so these have to be added
 * before it. The export copies the result out and drops the map pointer that reset had set.
 */
#include "slam/backend/ba_problem_selection.h"

#include <algorithm>
#include <cmath>

#include "slam/map/slam_map.h"

namespace slam {
namespace {

using Id = std::int32_t;
using Score = std::pair<Id, float>;

VariableKey mapPointKey(Id id) { return {VariableKind::MAP_POINT, id}; }
VariableKey keyFrameKey(Id id) { return {VariableKind::KEY_FRAME, id}; }
VariableKey cameraKey(Id id) { return {VariableKind::CAMERA, id}; }

// Whether `a` ranks before `b`: the higher score, on equal scores the higher id. NaN ranks after
// every number, so that the order stays strict whatever the score function returns.
bool ranksBefore(const Score& a, const Score& b) {
  // NaN has to be sorted out before the scores are compared: it compares false with everything, so
  // it would tie with every score and break the strict weak order that nth_element relies on. For
  // example (7, 0.5) ranks before (3, 0.5), and (3, 0.1) before (7, NaN).
  const bool aNumber = !std::isnan(a.second);
  const bool bNumber = !std::isnan(b.second);
  if (aNumber != bNumber) return aNumber;
  if (aNumber && a.second != b.second) return a.second > b.second;
  return a.first > b.first;
}

}  // namespace

std::unique_ptr<BaProblemSelection> BaProblemSelection::create() {
  return std::unique_ptr<BaProblemSelection>(new BaProblemSelection());
}

BaProblemSelection& BaProblemSelection::reset(SlamMap& map) {
  map_ = &map;
  variables_.clear();
  fixed_.clear();
  fixedPoses_.clear();
  mapPointIds_.clear();
  keyFrameIds_.clear();
  gaugeKeyFrameId_ = -1;
  fixGaugeOrientation_ = true;
  return *this;
}

BaProblemSelection& BaProblemSelection::addKeyFrame(Id id) {
  variables_.push_back(keyFrameKey(id));
  keyFrameIds_.insert(id);
  return *this;
}

BaProblemSelection& BaProblemSelection::addKeyFrameIfAbsent(Id id) {
  if (!keyFrameIds_.contains(id)) addKeyFrame(id);
  return *this;
}

BaProblemSelection& BaProblemSelection::addFixedKeyFrame(Id id) {
  addKeyFrame(id);
  fixed_.insert(keyFrameKey(id));
  return *this;
}

BaProblemSelection& BaProblemSelection::addKeyFrameWithFixedPose(Id id) {
  addKeyFrame(id);
  // The key goes into fixedPoses_ only, so setKeyFrameFixed(id, false) does not release this pose.
  fixedPoses_.insert(keyFrameKey(id));
  return *this;
}

BaProblemSelection& BaProblemSelection::setKeyFrameFixed(Id id, bool fixed) {
  return setFixed(keyFrameKey(id), fixed);
}

BaProblemSelection& BaProblemSelection::addMapPoint(Id id) {
  mapPointIds_.insert(id);
  variables_.push_back(mapPointKey(id));
  return *this;
}

BaProblemSelection& BaProblemSelection::setFixed(const VariableKey& key, bool fixed) {
  if (fixed) {
    fixed_.insert(key);
  } else {
    fixed_.erase(key);
  }
  return *this;
}

BaProblemSelection& BaProblemSelection::addObservedMapPoints(Id keyFrameId) {
  for (const Id id : map_->mapPointIdList(keyFrameId)) {
    if (!mapPointIds_.contains(id)) addMapPoint(id);
  }
  return *this;
}

BaProblemSelection& BaProblemSelection::addObservedMapPointsFiltered(Id keyFrameId,
                                                                     const MapPointFilter& filter) {
  for (const Observation& observation : map_->observationsOf(keyFrameId)) {
    const Id id = observation.mapPointId;
    // A point selected earlier is passed over before filter.fix is looked at, so it keeps its free
    // or fixed state.
    if (mapPointIds_.contains(id) || !passes(id, filter)) continue;
    addMapPoint(id);
    if (filter.fix) setFixed(mapPointKey(id), true);
  }
  return *this;
}

BaProblemSelection& BaProblemSelection::addWellObservedMapPoints(const MapPointFilter& filter) {
  for (const auto& [id, mapPoint] : map_->mapPoints()) {
    if (!passes(id, filter)) continue;
    // Without a membership test, a point selected earlier gets a second list entry here, and
    // filter.fix makes it constant even if it was free.
    addMapPoint(id);
    if (filter.fix) fixed_.insert(mapPointKey(id));
  }
  return *this;
}

BaProblemSelection& BaProblemSelection::addAllKeyFrames(bool includePending) {
  for (const auto& [id, keyFrame] : map_->keyFrames()) addKeyFrame(id);
  const KeyFrame* pending = map_->pendingKeyFrame();
  if (includePending && pending != nullptr) addKeyFrame(pending->id);
  return *this;
}

BaProblemSelection& BaProblemSelection::addFixedCameras() {
  for (const auto& [id, camera] : map_->cameras()) {
    variables_.push_back(cameraKey(id));
    fixed_.insert(cameraKey(id));
  }
  return *this;
}

BaProblemSelection& BaProblemSelection::addFreeCameras() {
  for (const auto& [id, camera] : map_->cameras()) variables_.push_back(cameraKey(id));
  return *this;
}

BaProblemSelection& BaProblemSelection::addCamerasFixingListed(const std::vector<Id>& fixedIds) {
  for (const auto& [id, camera] : map_->cameras()) {
    variables_.push_back(cameraKey(id));
    // The loop runs over the map's cameras, so a listed id without a camera there is ignored.
    if (std::find(fixedIds.begin(), fixedIds.end(), id) != fixedIds.end()) {
      fixed_.insert(cameraKey(id));
    }
  }
  return *this;
}

BaProblemSelection& BaProblemSelection::dropWeakMapPoints(std::uint32_t minKeyFrames) {
  std::size_t firstPoint = 0;
  // Swaps key frames and cameras down to the boundary. Their order survives but that of the map
  // points may not: [P1, K4, P2, K5] becomes [K4, K5, P2, P1]. This happens even when minKeyFrames
  // is 0.
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    if (variables_[i].kind == VariableKind::MAP_POINT) continue;
    if (i != firstPoint) std::swap(variables_[i], variables_[firstPoint]);
    ++firstPoint;
  }
  if (minKeyFrames == 0) return *this;

  std::size_t kept = firstPoint;
  for (std::size_t i = firstPoint; i < variables_.size(); ++i) {
    const VariableKey key = variables_[i];
    // Fixed points skip the count, so a point must be marked fixed before this call to be exempt.
    bool keep = fixed_.contains(key);
    if (!keep) {
      std::uint32_t selectedObservers = 0;
      for (const Id keyFrameId : map_->observers(key.id)) {
        if (keyFrameIds_.contains(keyFrameId)) ++selectedObservers;
      }
      keep = selectedObservers >= minKeyFrames;
    }
    if (keep) {
      // Compacts in place: kept never runs ahead of i, so no unread entry is overwritten. Repeated
      // entries of one point get the same verdict, so its id leaves the set only when all of them
      // go.
      variables_[kept++] = key;
    } else {
      mapPointIds_.erase(key.id);
    }
  }
  variables_.resize(kept);
  return *this;
}

BaProblemSelection& BaProblemSelection::keepBestMapPoints(std::uint64_t count,
                                                          const ScoreFunction& score) {
  if (count == 0 || count >= mapPointIds_.size()) return *this;
  scores_.clear();
  // Scores are taken while mapPointIds_ is still whole, so the score function can query the
  // complete selection.
  for (const Id id : mapPointIds_) scores_.emplace_back(id, score(id, *this));
  const auto cut = scores_.begin() + static_cast<std::ptrdiff_t>(count);
  // Splits without sorting, which is enough because the front part only refills a set. With count
  // 2 and scores 0.9, 0.4, 0.4 for ids 1, 2, 3, ids 1 and 3 stay.
  std::nth_element(scores_.begin(), cut, scores_.end(), ranksBefore);
  mapPointIds_.clear();
  for (auto it = scores_.begin(); it != cut; ++it) mapPointIds_.insert(it->first);
  variables_.erase(std::remove_if(variables_.begin(), variables_.end(),
                                  [&](const VariableKey& key) {
                                    // Fixed points get no exemption here, unlike in
                                    // dropWeakMapPoints; surviving entries keep their list order.
                                    return key.kind == VariableKind::MAP_POINT &&
                                           !mapPointIds_.contains(key.id);
                                  }),
                   variables_.end());
  return *this;
}

ObservationStats BaProblemSelection::observationStats(Id mapPointId) const {
  ObservationStats stats;
  for (const Id keyFrameId : keyFrameIds_) {
    const Observation* observation = map_->findObservation(keyFrameId, mapPointId);
    if (observation == nullptr) continue;
    ++stats.observingKeyFrames;
    stats.maxKeyFrameId = std::max(stats.maxKeyFrameId, keyFrameId);
    stats.maxEntries = std::max<std::uint64_t>(stats.maxEntries, observation->entries.size());
  }
  return stats;
}

BaProblemSelection& BaProblemSelection::exportVariables(BaProblemVariables& destination) {
  destination.variables = variables_;
  destination.fixed = fixed_;
  destination.fixedPoses = fixedPoses_;
  destination.gaugeKeyFrameId = gaugeKeyFrameId_;
  destination.fixGaugeOrientation = fixGaugeOrientation_;
  // From here until the next reset the map-reading operations have no map to work on; the list and
  // the sets stay readable.
  map_ = nullptr;
  return *this;
}

bool BaProblemSelection::passes(Id mapPointId, const MapPointFilter& filter) const {
  if (filter.minObservations != 0 && map_->observerCount(mapPointId) < filter.minObservations) {
    return false;
  }
  if (filter.mode != MapPointFilter::ANY) {
    return map_->hasDescriptors(mapPointId) == (filter.mode == MapPointFilter::WITH_DESCRIPTORS);
  }
  return true;
}

}  // namespace slam
