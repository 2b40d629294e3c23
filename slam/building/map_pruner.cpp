#include "slam/building/map_pruner.h"

#include <algorithm>
#include <functional>

#include "parameters/parameters.h"
#include "slam/map/id_set.h"
#include "slam/map/slam_map.h"

namespace slam {
namespace {

class MapPrunerImpl : public MapPruner {
 public:
  explicit MapPrunerImpl(const odometry::SlamParameters& slam) : slam_(&slam) {}

  void finishKeyFrame(SlamMap& map, const KeyFrame& keyFrame) override {
    removeMapPointsOf(map, keyFrame.id, [&map](std::int32_t id) {
      return map.observerCount(id) <= 1 && !map.hasDescriptors(id);
    });
    if (map.hasDescriptorIndex(keyFrame.id)) map.removeDescriptorIndex(keyFrame.id);
  }

  bool pruneOld(SlamMap& map) override {
    const std::int64_t newer = kNewerKeyFramesBeforeExamination;
    std::int64_t stepped = 0;
    const KeyFrame* examined = nullptr;
    for (const auto& entry : map.keyFramesReversed()) {
      if (stepped++ == newer) {
        examined = &entry.second;
        break;
      }
    }
    if (examined == nullptr) return false;

    // A map saved for later runs keeps the described points that few key frames saw: they are
    // what a later run over the same place is recognised by. Without them an early key frame
    // keeps only the few points it shared with the next, too few to relocalise there.
    if (slam_->mapSavePath.empty()) {
      const std::uint64_t minObservers =
          static_cast<std::uint64_t>(std::max(0, slam_->mapPointMinObservers));
      removeMapPointsOf(map, examined->id, [&map, minObservers](std::int32_t id) {
        return map.observerCount(id) < minObservers && map.hasDescriptors(id);
      });
    }

    if (map.keyFrameCount() <= kMaxKeyFrames) return false;
    map.removeKeyFrame(map.keyFrames().begin()->first, false);
    return true;
  }

 private:
  void removeMapPointsOf(SlamMap& map, std::int32_t keyFrameId,
                         const std::function<bool(std::int32_t)>& doomedIf) {
    emptyKeepingCapacity(doomed_);
    for (const std::int32_t id : map.mapPointIdList(keyFrameId)) {
      if (doomedIf(map.mapPoint(id).id)) doomed_.insert(id);
    }
    map.removeMapPoints(doomed_);
  }

  const odometry::SlamParameters* slam_;
  IdSet doomed_;
};

}  // namespace

std::unique_ptr<MapPruner> MapPruner::create(const odometry::SlamParameters& slam) {
  return std::make_unique<MapPrunerImpl>(slam);
}

}  // namespace slam
