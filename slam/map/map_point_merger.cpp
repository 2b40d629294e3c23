#include "slam/map/map_point_merger.h"

#include <vector>

#include "slam/map/id_set.h"
#include "slam/map/slam_map.h"

namespace slam {
namespace {

class MapPointMergerImpl : public MapPointMerger {
 public:
  void merge(SlamMap& map, const std::vector<DescriptorMatch>& matches) override {
    emptyKeepingCapacity(mergedInto_);
    for (const DescriptorMatch& match : matches) {
      if (match.query == match.mapPointId) continue;
      const std::int32_t survivor = map.mapPoint(match.query).id;
      const std::int32_t merged = match.mapPointId;
      mergedInto_[merged] = survivor;
      // Adding an observation of the survivor changes only the survivor's observer set, not the
      // one walked here.
      for (std::int32_t keyFrameId : map.observers(merged)) {
        if (map.hasObservation(keyFrameId, survivor)) continue;
        // Copied out first: adding an observation may move the key frame's observations.
        measured_.assign(map.observation(keyFrameId, merged));
        measured_.mapPointId = survivor;
        map.addObservation(keyFrameId, survivor).assign(measured_);
      }
    }
    for (const auto& entry : mergedInto_) map.removeMapPoint(entry.first);
  }

 private:
  // Merged map point → survivor; scratch of one call.
  absl::flat_hash_map<std::int32_t, std::int32_t> mergedInto_;
  Observation measured_;
};

}  // namespace

std::unique_ptr<MapPointMerger> MapPointMerger::create(const odometry::Parameters& /*parameters*/) {
  return std::make_unique<MapPointMergerImpl>();
}

}  // namespace slam
