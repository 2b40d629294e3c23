/*
 * Dispatches bundle-adjustment requests to the adjuster and keeps the memory that links one run to
 * the next. Local and VIO runs receive a callback into mapPointPriority, which scores a point and
 * also records that it was asked about. After the run, rememberHeldMapPoints turns those records
 * into the ages that later scores use. Ages are differences of the run counter, which advances
 * before the request kind is looked at.
 */
#include "slam/backend/slam_backend.h"

#include <utility>

#include "util/errors.h"

namespace slam {
namespace {

// The consistency check of an unknown request kind.
constexpr int kRequestKindCheck = 220;

// Terms of the map-point priority.
constexpr std::int32_t kNotHeldBonus = 1000;
// The newest-observer term outweighs up to nine more entries in one key frame (9 × 10000 = 90000).
constexpr std::int32_t kNewestObserverWeight = 100000;
constexpr std::int32_t kMeasurementWeight = 10000;
constexpr std::int32_t kObserverWeight = 10;

}  // namespace

SlamBackend::SlamBackend(const odometry::Parameters& parameters, std::string name)
    : parameters_(parameters),
      name_(std::move(name)),
      map_(SlamMap::create()),
      bundleAdjuster_(BundleAdjuster::create(parameters_)),
      onlineCalibration_(parameters_.slam.calibrationOutputPath.empty()
                             ? nullptr
                             : OnlineCalibration::create(parameters_)),
      mapPointPriority_([this](std::int32_t id, const BaProblemSelection& selection) {
        // Captures `this`, so the stored function stays bound to this object's address; the
        // deleted copy operations also rule out moving it.
        return mapPointPriority(id, selection);
      }) {}

SlamBackend::~SlamBackend() = default;

std::uint32_t SlamBackend::bundleAdjust(const BaRequest& request) {
  BaProblemBuilder& builder = bundleAdjuster_->problemBuilder();
  ++bundleAdjustCount_;
  touchedMapPoints_.clear();
  const odometry::SlamParameters& slam = parameters_.slam;
  std::uint32_t result = BA_NOT_RUN;
  switch (request.kind) {
    case BaRequest::LOCAL:
      if (!slam.localBaEnabled) return BA_NOT_RUN;
      if (slam.localBaAsGlobal) {
        result = bundleAdjuster_->globalBa(*map_);
        adjustmentsSinceGlobal_ = 0;
        break;
      }
      placeWindowAnchor();
      result = bundleAdjuster_->localBa(
          *map_, slam.localBaAnchorRepeats == 0 ? -1 : windowAnchorId_, mapPointPriority_);
      break;
    case BaRequest::GLOBAL:
      result = bundleAdjuster_->globalBa(*map_);
      adjustmentsSinceGlobal_ = 0;
      break;
    case BaRequest::VIO: {
      static const std::vector<std::int32_t> kNone;
      result = bundleAdjuster_->vioBa(
          *map_, request.keyFrameIds != nullptr ? *request.keyFrameIds : kNone, mapPointPriority_);
      break;
    }
    case BaRequest::LOOP_CLOSURE:
      result = bundleAdjuster_->loopClosureBaPost(*map_, request.keyFrameId);
      break;
    default:
      util::failConsistencyCheck(kRequestKindCheck);
  }
  if (result == BA_IMPROVED && onlineCalibration_) onlineCalibration_->collect(*map_);
  // A failed run leaves the held points as they were; their ages still grow, because the counter
  // has advanced.
  if (result != BA_FAILED) rememberHeldMapPoints();
  bundleAdjuster_->endRun(name_.c_str());
  residualLines_.clear();
  builder.emptyHook();
  return result;
}

void SlamBackend::finishOnlineCalibration() {
  const odometry::SlamParameters& slam = parameters_.slam;
  if (onlineCalibration_ == nullptr || slam.calibrationOutputPath.empty() ||
      parameters_.calibrationJson.empty()) {
    return;
  }
  if (slam.slamEstimateExtrinsicTranslation || slam.slamEstimateExtrinsicRotation) {
    onlineCalibration_->finish();
  }
}

// Walks back from the newest key frame until the chain starts, the budget is used up or the old
// anchor is reached. With a window size of 3, linked key frames 1 to 10 and anchor 2, frames 10, 9
// and 8 use up the budget and 7 becomes the anchor.
void SlamBackend::placeWindowAnchor() {
  const odometry::SlamParameters& slam = parameters_.slam;
  if (slam.localBaAnchorRepeats == 0) return;
  std::uint32_t budget = slam.localBaWindowSize;
  std::int32_t candidate = windowAnchorId_;
  for (const auto& [id, keyFrame] : map_->keyFramesReversed()) {
    if (keyFrame.previous == nullptr || budget == 0) {
      candidate = id;
      break;
    }
    if (id == windowAnchorId_) break;
    --budget;
    const std::int32_t previousId = keyFrame.previous->id;
    if (previousId < windowAnchorId_) {
      candidate = id;
      break;
    }
    if (previousId == windowAnchorId_) {
      ++windowAnchorRepeats_;
      // With localBaAnchorRepeats 2 and a count of 1, the next call makes 2 and keeps the anchor;
      // the one after makes 3 and moves it one key frame on, where the count restarts at 1.
      if (static_cast<std::uint32_t>(windowAnchorRepeats_) > slam.localBaAnchorRepeats) {
        candidate = id;
      }
      break;
    }
  }
  if (candidate != windowAnchorId_) windowAnchorRepeats_ = 1;
  windowAnchorId_ = candidate;
}

float SlamBackend::mapPointPriority(std::int32_t mapPointId, const BaProblemSelection& selection) {
  touchedMapPoints_.insert(mapPointId);
  const ObservationStats stats = selection.observationStats(mapPointId);
  std::int32_t age = 0;
  std::int32_t bonus = kNotHeldBonus;
  const auto held = heldMapPoints_.find(mapPointId);
  if (held != heldMapPoints_.end()) {
    age = bundleAdjustCount_ - held->second;
    bonus = 0;
  }
  std::int32_t newest = 0;
  if (stats.observingKeyFrames > 0 && map_->keyFrameCount() > 0 &&
      stats.maxKeyFrameId == map_->keyFramesReversed().begin()->first) {
    newest = 1;
  }
  // A point held in the previous run, seen by the newest key frame, with at most 2 entries in a
  // key frame and 5 observers scores 1 + 100000 + 20000 + 50 = 120051; not held, it scores 121050.
  const std::int64_t priority =
      static_cast<std::int64_t>(age) + kNewestObserverWeight * newest +
      kMeasurementWeight * static_cast<std::int64_t>(stats.maxEntries) +
      kObserverWeight * static_cast<std::int64_t>(stats.observingKeyFrames) + bonus;
  return static_cast<float>(priority);
}

void SlamBackend::rememberHeldMapPoints() {
  for (const std::int32_t id : touchedMapPoints_) {
    // A point asked about but not held keeps its older number, so its age goes on growing.
    if (bundleAdjuster_->isMapPointFixed(id)) heldMapPoints_[id] = bundleAdjustCount_;
  }
  for (auto it = heldMapPoints_.begin(); it != heldMapPoints_.end();) {
    if (!touchedMapPoints_.contains(it->first)) {
      // The post-increment moves the iterator on before its element is erased, which would
      // invalidate it.
      heldMapPoints_.erase(it++);
    } else {
      ++it;
    }
  }
  // Erasing keeps the table's capacity; assigning a fresh map releases it.
  if (heldMapPoints_.empty()) heldMapPoints_ = {};
}

}  // namespace slam
