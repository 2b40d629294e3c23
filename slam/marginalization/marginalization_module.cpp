/*
 * Chooses how a single key frame leaves the map, by its place in the chain and by which components
 * the settings created. A key frame with a predecessor and a successor goes to the merger, one
 * without a predecessor to the chain-start marginalizer, and a null component means plain removal.
 * A component's result is passed on unchanged, so its failure reaches the caller.
 */
#include "slam/marginalization/marginalization_module.h"

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "slam/marginalization/imu_factor_merger.h"
#include "slam/marginalization/permanent_marginalization.h"

namespace slam {
namespace {

// Removes the key frame without keeping its information. Its incoming constraint goes first, so
// that the map's removal never meets constraints on both chain links.
void removeOutright(SlamMap& map, const KeyFrame& keyFrame) {
  if (keyFrame.previous != nullptr) map.removeConstraint(keyFrame.previous->id, keyFrame.id);
  map.removeKeyFrame(keyFrame.id, false);
}

class MarginalizationModuleImpl : public MarginalizationModule {
 public:
  MarginalizationModuleImpl(const odometry::Parameters& parameters,
                            bool withPermanentMarginalization) {
    const bool inertial = !parameters.slam.imuFactorsDisabled;
    if (inertial) merger_ = createImuFactorMerger(parameters);
    if (withPermanentMarginalization && inertial) {
      chainStart_ = createPermanentMarginalizer(parameters);
    }
    // The sync depends on its own setting and is made even when IMU factors are disabled.
    if (withPermanentMarginalization && parameters.slam.permanentMarginalization) {
      sync_ = createPermanentPriorSync(parameters);
    }
  }

  bool removeKeyFrame(SlamMap& map, const KeyFrame& keyFrame, std::int32_t nextId,
                      std::int32_t unused) override {
    // Checked first, because without a following key frame there is no second constraint to merge
    // with.
    if (nextId == -1) {
      removeOutright(map, keyFrame);
      return true;
    }
    if (keyFrame.previous != nullptr) {
      if (merger_) return merger_->merge(map, keyFrame, nextId, unused);
      removeOutright(map, keyFrame);
      return true;
    }
    if (chainStart_) return chainStart_->marginalize(map, keyFrame, nextId, unused);
    // A chain start has no incoming constraint to drop. The reset must follow the removal, so that
    // it finds the new first key frame.
    map.removeKeyFrame(keyFrame.id, false);
    resetFirstReferencePose(map);
    return true;
  }

  void syncWithPermanentPrior(SlamMap& map) override {
    if (sync_) sync_->syncWithPermanentPrior(map);
  }

 private:
  // Destroyed in reverse order: the sync first, the merger last.
  std::unique_ptr<ImuFactorMerger> merger_;
  std::unique_ptr<PermanentMarginalizer> chainStart_;
  std::unique_ptr<PermanentPriorSync> sync_;
};

}  // namespace

std::unique_ptr<MarginalizationModule> createMarginalizationModule(
    const odometry::Parameters& parameters, bool withPermanentMarginalization) {
  return std::make_unique<MarginalizationModuleImpl>(parameters, withPermanentMarginalization);
}

void resetFirstReferencePose(SlamMap& map) {
  auto keyFrames = map.keyFrames();
  if (keyFrames.empty()) return;
  // Taken by reference so that the assignment changes the key frame in the map.
  KeyFrame& first = keyFrames.begin()->second;
  first.odometryPose = first.pose;
}

}  // namespace slam
