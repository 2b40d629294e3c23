#ifndef QUORLIS_SLAM_BACKEND_BA_PROBLEM_SELECTION_H
#define QUORLIS_SLAM_BACKEND_BA_PROBLEM_SELECTION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "slam/backend/ba_problem_variables.h"
#include "slam/map/id_set.h"
#include "slam/map/variable_key.h"

namespace slam {

class SlamMap;

// Which map points the filtered map-point operations take.
struct MapPointFilter {
  enum Mode : std::int32_t {
    ANY = 0,
    WITH_DESCRIPTORS = 1,
    // Any other value too.
    WITHOUT_DESCRIPTORS = 2,
  };

  // Each map point taken is also held constant.
  bool fix = false;
  // When not 0, map points with fewer observers are skipped.
  std::uint32_t minObservations = 0;
  std::int32_t mode = ANY;
};

// Of one map point, over the selected key frames that observe it.
struct ObservationStats {
  std::int32_t maxKeyFrameId = 0;
  std::uint64_t observingKeyFrames = 0;
  // The most entries of one of those observations.
  std::uint64_t maxEntries = 0;
};

// Assembles the variables of one least-squares problem against a map: reset, add cameras, key
// frames (anchored ones fixed) and map points, prune the map points, check the counts, export.
// Made once by its owner and reused for every run. Entries are not deduplicated by the list: an id
// added twice is listed twice. The map-reading operations may only be called while the selection
// is bound to a map (between reset and exportVariables); they propagate the map's lookup errors.
class BaProblemSelection {
 public:
  // Scores a map point for keepBestMapPoints: (map-point id, this selection) -> score.
  using ScoreFunction = std::function<float(std::int32_t, const BaProblemSelection&)>;

  // No map, nothing selected, no gauge key frame, gauge orientation fixed.
  static std::unique_ptr<BaProblemSelection> create();

  // Binds the selection to the map and empties it (keeping the list's capacity).
  BaProblemSelection& reset(SlamMap& map);
  BaProblemSelection& addKeyFrame(std::int32_t id);
  BaProblemSelection& addKeyFrameIfAbsent(std::int32_t id);
  BaProblemSelection& addFixedKeyFrame(std::int32_t id);
  // The key frame with its pose held; its velocity and biases stay free.
  BaProblemSelection& addKeyFrameWithFixedPose(std::int32_t id);
  // Marks or unmarks the key frame fixed; the list is untouched.
  BaProblemSelection& setKeyFrameFixed(std::int32_t id, bool fixed);
  // Appends the map point whether or not it is listed already.
  BaProblemSelection& addMapPoint(std::int32_t id);
  BaProblemSelection& setFixed(const VariableKey& key, bool fixed);
  // The key frame's map points that are not selected yet, in list order.
  BaProblemSelection& addObservedMapPoints(std::int32_t keyFrameId);
  // The same through the filter.
  BaProblemSelection& addObservedMapPointsFiltered(std::int32_t keyFrameId,
                                                   const MapPointFilter& filter);
  // Every map point of the map that passes the filter, selected or not, by ascending id.
  BaProblemSelection& addWellObservedMapPoints(const MapPointFilter& filter);
  // Every committed key frame by ascending id, then the pending one when asked and present.
  BaProblemSelection& addAllKeyFrames(bool includePending);
  // Every camera of the map by ascending id: all fixed, all free, or fixed when listed.
  BaProblemSelection& addFixedCameras();
  BaProblemSelection& addFreeCameras();
  BaProblemSelection& addCamerasFixingListed(const std::vector<std::int32_t>& fixedIds);
  // Moves the key-frame and camera entries to the front (keeping their order); with
  // minKeyFrames > 0 then drops each free map-point entry whose point fewer than minKeyFrames
  // selected key frames observe.
  BaProblemSelection& dropWeakMapPoints(std::uint32_t minKeyFrames);
  // Keeps the `count` map points of highest score (equal scores: the higher id; NaN ranks last)
  // and drops the others' entries; nothing when count is 0 or not below the number selected.
  BaProblemSelection& keepBestMapPoints(std::uint64_t count, const ScoreFunction& score);

  bool containsKeyFrame(std::int32_t id) const { return keyFrameIds_.contains(id); }
  bool containsMapPoint(std::int32_t id) const { return mapPointIds_.contains(id); }
  // Distinct ids, not list entries.
  std::uint64_t keyFrameCount() const { return keyFrameIds_.size(); }
  std::uint64_t mapPointCount() const { return mapPointIds_.size(); }
  ObservationStats observationStats(std::int32_t mapPointId) const;
  // Copies the list, the fixed sets and the gauge settings into `destination` and unbinds the
  // selection from its map.
  BaProblemSelection& exportVariables(BaProblemVariables& destination);

  // The map the selection is bound to, or null.
  const SlamMap* map() const { return map_; }
  const std::vector<VariableKey>& variables() const { return variables_; }
  const VariableSet& fixed() const { return fixed_; }

 private:
  BaProblemSelection() = default;
  bool passes(std::int32_t mapPointId, const MapPointFilter& filter) const;

  SlamMap* map_ = nullptr;
  std::vector<VariableKey> variables_;
  VariableSet fixed_;
  VariableSet fixedPoses_;
  std::int32_t gaugeKeyFrameId_ = -1;
  bool fixGaugeOrientation_ = true;
  IdSet mapPointIds_;
  IdSet keyFrameIds_;
  std::vector<std::pair<std::int32_t, float>> scores_;
};

}  // namespace slam

#endif
