/*
 * Takes one key frame out of the chain and joins the constraints on its two sides into one.
 * Depending on their kinds, the work goes through the condensed problem of the marginalization
 * prior or straight through the IMU merge engine, and either result lands in the same scratch
 * constraint. When both constraints exist, the map is edited only after that result is ready, so a
 * failed merge leaves it as it was. The scratch members are reused from call to call.
 */
#include "slam/marginalization/imu_factor_merger.h"

#include <cstdio>

#include "slam/backend/ba_problem_selection.h"
#include "slam/backend/ba_problem_variables.h"
#include "slam/map/slam_map.h"
#include "slam/marginalization/marginalization_prior.h"
#include "slam/optimization/inertial/imu_factor_merge_engine.h"
#include "util/errors.h"

namespace slam {
namespace {

// Id of the consistency check of the constraint kinds.
constexpr int kConstraintKindCheck = 97;
// The key frames of a prior merge that must see a map point for it to stay in the problem.
constexpr std::uint32_t kMinObservingKeyFrames = 2;

class ImuFactorMergerImpl : public ImuFactorMerger {
 public:
  explicit ImuFactorMergerImpl(const odometry::Parameters& parameters)
      : engine_(createImuFactorMergeEngine()),
        prior_(createMarginalizationPrior(parameters)),
        selection_(BaProblemSelection::create()) {}

  bool merge(SlamMap& map, const KeyFrame& keyFrame, std::int32_t nextId, std::int32_t) override {
    // The ids are copied first, since the key frame itself is gone by the time the new constraint
    // is added.
    const std::int32_t id = keyFrame.id;
    const std::int32_t previousId = keyFrame.previous->id;
    if (!map.hasConstraint(previousId, id) || !map.hasConstraint(id, nextId)) {
      // At most one of the two constraints exists here, so the removal cannot meet constraints on
      // both chain links.
      map.removeKeyFrame(id, false);
      return true;
    }
    KeyFrameConstraint& first = map.constraint(previousId, id);
    KeyFrameConstraint& second = map.constraint(id, nextId);
    const KeyFrame& next = map.keyFrame(nextId, true);
    merged_ = KeyFrameConstraint();

    bool merged;
    // One VIO factor is enough to take this path, so a mixed pair never reaches the check for two
    // IMU factors.
    if (first.kind == KeyFrameConstraint::VIO_FACTOR ||
        second.kind == KeyFrameConstraint::VIO_FACTOR) {
      selection_->reset(map)
          .addFixedCameras()
          .addKeyFrame(previousId)
          .addKeyFrame(nextId)
          .addKeyFrame(id)
          .addObservedMapPoints(id)
          .dropWeakMapPoints(kMinObservingKeyFrames)
          .exportVariables(variables_);
      // Without refinement the factor is made at the poses the map holds now, and no pose is
      // written back.
      merged = prior_->update(map, variables_, previousId, nextId, priorOutput_, nullptr, false);
      if (merged) merged_.setPriorPayload(priorOutput_);
    } else {
      util::checkConsistency(first.kind == KeyFrameConstraint::IMU_FACTOR &&
                                 second.kind == KeyFrameConstraint::IMU_FACTOR,
                             kConstraintKindCheck);
      const KeyFrame& previous = *keyFrame.previous;
      // The new factor spans both intervals: key frames at 2.0, 2.5 and 3.0 seconds give a
      // duration of 1.0.
      const ImuFactorMergeInput<vek::NonLinearRecoveredImuFactor> input = {
          &first.imuPayload(),
          &second.imuPayload(),
          &previous.pose,
          &keyFrame.pose,
          &next.pose,
          map.inertialState(previousId).values.data(),
          map.inertialState(id).values.data(),
          map.inertialState(nextId).values.data(),
          static_cast<float>(next.time - previous.time)};
      merged = engine_->mergeNonLinearRecovered(input, imuOutput_);
      if (merged) merged_.setImuPayload(imuOutput_);
    }
    if (!merged) {
      std::fputs("Quorlis WARN: unexpected IMU factor merge failure\n", stderr);
      return false;
    }
    // The references first and second must not be used from here on; merged_ already holds the
    // result.
    map.removeConstraint(previousId, id);
    map.removeConstraint(id, nextId);
    map.removeKeyFrame(id, false);
    map.addConstraint(previousId, nextId) = merged_;
    return true;
  }

 private:
  std::unique_ptr<ImuFactorMergeEngine> engine_;
  std::unique_ptr<MarginalizationPrior> prior_;
  BaProblemVariables variables_;
  std::unique_ptr<BaProblemSelection> selection_;
  VioFactorData priorOutput_{};
  vek::NonLinearRecoveredImuFactor imuOutput_{};
  KeyFrameConstraint merged_;
};

}  // namespace

std::unique_ptr<ImuFactorMerger> createImuFactorMerger(const odometry::Parameters& parameters) {
  return std::make_unique<ImuFactorMergerImpl>(parameters);
}

}  // namespace slam
