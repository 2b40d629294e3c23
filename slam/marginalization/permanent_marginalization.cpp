/*
 * Folds the oldest key frame into a prior over its successor, and trims a map to what its prior
 * covers. The marginalizer selects the two key frames and the fixed cameras, lets the builder
 * compute the prior, and touches the map only once that prior is in square-root form. The sync
 * reads the prior's variables, drops chain constraints while it walks the key frames, and removes
 * uncovered key frames afterwards.
 */
#include "slam/marginalization/permanent_marginalization.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_builder.h"
#include "slam/backend/ba_problem_selection.h"
#include "slam/backend/ba_problem_variables.h"
#include "slam/map/slam_map.h"

namespace slam {
namespace {

class PermanentMarginalizerImpl : public PermanentMarginalizer {
 public:
  explicit PermanentMarginalizerImpl(const odometry::Parameters& parameters)
      : parameters_(parameters),
        builder_(BaProblemBuilder::create(parameters, BA_BUILDER_MARGINALIZING)),
        selection_(BaProblemSelection::create()) {}

  bool marginalize(SlamMap& map, const KeyFrame& keyFrame, std::int32_t nextId,
                   std::int32_t) override {
    // Copied because keyFrame may refer into the map, where removeKeyFrame ends its life before
    // the function returns.
    const std::int32_t id = keyFrame.id;
    selection_->reset(map).addFixedCameras().addKeyFrame(nextId).addKeyFrame(id).exportVariables(
        variables_);
    // Only the next key frame is kept; this same list later tells the map which variables the new
    // prior is over.
    keep_.assign(1, VariableKey{VariableKind::KEY_FRAME, nextId});
    if (builder_->marginalize(map, variables_, keep_, prior_,
                              parameters_.slam.permanentMarginalizationEpsilon) == 0) {
      std::fputs("Quorlis WARN: unexpected permanent marginalization failure\n", stderr);
      return false;
    }
    // Converted before anything changes, so that a prior without a square-root form leaves the
    // map with its old prior and the key frame.
    if (!prior_.toSquareRootForm()) return false;
    map.removeKeyFrame(id, false);
    map.setPrior(prior_, keep_);
    return true;
  }

 private:
  const odometry::Parameters& parameters_;
  std::unique_ptr<BaProblemBuilder> builder_;
  std::vector<VariableKey> keep_;
  BaProblemVariables variables_;
  std::unique_ptr<BaProblemSelection> selection_;
  LinearPrior prior_;
};

class PermanentPriorSyncImpl : public PermanentPriorSync {
 public:
  void syncWithPermanentPrior(SlamMap& map) override {
    covered_.clear();
    if (!map.hasPriorVariables()) return;
    std::int32_t newest = map.priorVariables().front().id;
    for (const VariableKey& key : map.priorVariables()) {
      covered_.insert(key.id);
      newest = std::max(newest, key.id);
    }
    // Removal waits until the walk is over, since erasing key frames inside the loop would disturb
    // the iteration. With a prior over 7 and key frames 4 to 8, the constraints 4-5, 5-6 and 6-7
    // go, then 4, 5 and 6; 7-8 stays.
    removed_.clear();
    for (auto& [id, keyFrame] : map.keyFrames()) {
      // Stopping here relies on keyFrames() running in ascending id order.
      if (id > newest) break;
      if (!covered_.contains(id)) removed_.push_back(id);
      if (keyFrame.previous != nullptr) map.removeConstraint(keyFrame.previous->id, id);
    }
    for (const std::int32_t id : removed_) map.removeKeyFrame(id, false);
  }

 private:
  IdSet covered_;
  std::vector<std::int32_t> removed_;
};

}  // namespace

std::unique_ptr<PermanentMarginalizer> createPermanentMarginalizer(
    const odometry::Parameters& parameters) {
  return std::make_unique<PermanentMarginalizerImpl>(parameters);
}

std::unique_ptr<PermanentPriorSync> createPermanentPriorSync(const odometry::Parameters&) {
  return std::make_unique<PermanentPriorSyncImpl>();
}

}  // namespace slam
